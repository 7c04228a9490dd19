#include "rawhttpclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A loopback connect completes in the kernel's backlog without the server's loop.
    if (::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    m_wasConnected = true;
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
}

RawHttpClient::RawHttpClient(RawHttpClient &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_wasConnected(other.m_wasConnected), m_closeAtEnd(other.m_closeAtEnd),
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
    if (m_fd < 0)
        return;
    if (reset) {
        linger l{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(m_fd);
    m_fd = -1;
}

bool RawHttpClient::send(QByteArrayView bytes)
{
    // Straight from the caller's bytes: a test may send far more than it could hold twice.
    qsizetype done = 0;
    QElapsedTimer t;
    t.start();
    while (m_fd >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.data() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (t.elapsed() > 10000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pollfd p{m_fd, POLLOUT, 0};
        ::poll(&p, 1, 1);
    }
    return m_fd >= 0;
}

short RawHttpClient::wantedEvents() const
{
    return short(POLLIN | (m_outSent < m_out.size() ? POLLOUT : 0));
}

void RawHttpClient::step(short revents)
{
    if (m_fd < 0)
        return;
    if ((revents & POLLOUT) && m_outSent < m_out.size()) {
        const ssize_t n = ::send(m_fd, m_out.constData() + m_outSent, size_t(m_out.size() - m_outSent), MSG_NOSIGNAL);
        if (n > 0)
            m_outSent += n;
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            m_eof = true;
            m_reset = errno == ECONNRESET;
        }
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[256 * 1024];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n > 0) {
                m_received.append(buf, n);
                continue;
            }
            if (n == 0) {
                m_eof = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                m_eof = true;
                m_reset = errno == ECONNRESET;
            }
            break;
        }
    }
    if (m_eof && m_closeAtEnd)
        close();
}

bool RawHttpClient::readSome(int waitMs)
{
    if (m_fd < 0 || m_eof)
        return false;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0)
        return false;
    const qsizetype before = m_received.size();
    step(p.revents);
    return m_received.size() > before;
}

bool RawHttpClient::readUntil(const std::function<bool(const QByteArray &)> &done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done(m_received)) {
        if (m_eof || m_fd < 0 || t.elapsed() > timeoutMs)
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
