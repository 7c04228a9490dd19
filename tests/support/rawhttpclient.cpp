#include "rawhttpclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <utility>

bool spinUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::usleep(200);
    }
    return true;
}

RawHttpClient::RawHttpClient(quint16 port)
{
    // A loopback connect completes in the kernel's backlog without the server's loop.
    m_fd = testsock::connectLoopback(port);
    if (m_fd == testsock::Invalid)
        return;
    m_wasConnected = true;
    testsock::setNonBlocking(m_fd);
}

RawHttpClient::RawHttpClient(RawHttpClient &&other) noexcept
    : m_fd(std::exchange(other.m_fd, testsock::Invalid)), m_wasConnected(other.m_wasConnected), m_closeAtEnd(other.m_closeAtEnd),
      m_out(std::move(other.m_out)), m_outSent(other.m_outSent), m_received(std::move(other.m_received)),
      m_eof(other.m_eof), m_reset(other.m_reset)
{
}

RawHttpClient::~RawHttpClient()
{
    close();
}

void RawHttpClient::close(bool reset)
{
    if (m_fd == testsock::Invalid)
        return;
    testsock::close(m_fd, reset);
    m_fd = testsock::Invalid;
}

bool RawHttpClient::send(QByteArrayView bytes)
{
    // Straight from the caller's bytes: a test may send far more than it could hold twice.
    qsizetype done = 0;
    QElapsedTimer t;
    t.start();
    while (m_fd != testsock::Invalid && done < bytes.size()) {
        const testsock::Io w = testsock::send(m_fd, bytes.data() + done, bytes.size() - done);
        if (w.status == testsock::Status::Done) {
            done += w.bytes;
            continue;
        }
        if (w.status != testsock::Status::WouldBlock)
            return false;
        if (t.elapsed() > 10000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::vector<testsock::PollEntry> p{{m_fd, testsock::Writable, 0}};
        testsock::poll(p, 1);
    }
    return m_fd != testsock::Invalid;
}

short RawHttpClient::wantedEvents() const
{
    return short(testsock::Readable | (m_outSent < m_out.size() ? testsock::Writable : 0));
}

void RawHttpClient::step(short revents)
{
    if (m_fd == testsock::Invalid)
        return;
    if ((revents & testsock::Writable) && m_outSent < m_out.size()) {
        const testsock::Io w = testsock::send(m_fd, m_out.constData() + m_outSent, m_out.size() - m_outSent);
        if (w.status == testsock::Status::Done)
            m_outSent += w.bytes;
        else if (w.status != testsock::Status::WouldBlock) {
            m_eof = true;
            m_reset = w.status == testsock::Status::Reset;
        }
    }
    if (revents & (testsock::Readable | testsock::Hangup)) {
        char buf[256 * 1024];
        for (;;) {
            const testsock::Io r = testsock::recv(m_fd, buf, sizeof buf);
            if (r.status == testsock::Status::Done) {
                m_received.append(buf, r.bytes);
                continue;
            }
            if (r.status != testsock::Status::WouldBlock) {
                m_eof = true;
                m_reset = r.status == testsock::Status::Reset;
            }
            break;
        }
    }
    if (m_eof && m_closeAtEnd)
        close();
}

bool RawHttpClient::readSome(int waitMs)
{
    if (m_fd == testsock::Invalid || m_eof)
        return false;
    std::vector<testsock::PollEntry> p{{m_fd, testsock::Readable, 0}};
    if (testsock::poll(p, waitMs) <= 0)
        return false;
    const qsizetype before = m_received.size();
    step(p[0].got);
    return m_received.size() > before;
}

bool RawHttpClient::readUntil(const std::function<bool(const QByteArray &)> &done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done(m_received)) {
        if (m_eof || m_fd == testsock::Invalid || t.elapsed() > timeoutMs)
            return done(m_received);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        readSome(1);
    }
    return true;
}

bool RawHttpClient::readBytes(qsizetype count, int timeoutMs)
{
    return readUntil([count](const QByteArray &r) { return r.size() >= count; }, timeoutMs);
}

bool RawHttpClient::readToEnd(int timeoutMs)
{
    readUntil([this](const QByteArray &) { return m_eof; }, timeoutMs);
    return m_eof;
}
