#include "stuborigin.h"

#include "bytetext.h"
#include "strtoint.h"
#include "testsockets.h"

#include <chrono>

#include <algorithm>
#include <map>
#include <vector>

using namespace sorvel::common;

namespace {

using Clock = std::chrono::steady_clock;

// Length of a complete request at the front of `buf` (header plus Content-Length body), or -1.
qsizetype completeRequestLength(const QByteArray &buf)
{
    const qsizetype end = buf.indexOf("\r\n\r\n");
    if (end < 0)
        return -1;
    const qsizetype headerLen = end + 4;
    qint64 body = 0;
    for (const QByteArray &raw : buf.left(end).split('\n')) {
        const QByteArray line = raw.trimmed();
        if (bytetext::startsWithNoCase(line, "content-length:")) {
            qint32 v = 0;
            if (TryStrToInt(line.mid(15).trimmed(), v) && v > 0)
                body = v;
        }
    }
    return buf.size() >= headerLen + body ? headerLen + body : -1;
}

struct Conn
{
    QByteArray in;
    QByteArray out;
    qsizetype sent = 0;
    bool answering = false; // a reply is due or being sent: input waits
    bool held = false;      // the reply is out and the connection is held
    StubReply reply;
    Clock::time_point due;  // when the reply's bytes start
};

} // namespace

StubOrigin::StubOrigin(Responder responder, quint16 port, bool everyAddress) : m_responder(std::move(responder))
{
    m_listenFd = testsock::listenLoopback(port, 4096, &m_port, everyAddress);
    m_waker = std::make_unique<testsock::Waker>();
    m_thread = std::thread([this] { loop(); });
}

StubOrigin::StubOrigin(const QByteArray &fixedReply)
    : StubOrigin([fixedReply](const QByteArray &) { return StubReply{fixedReply}; })
{
}

StubOrigin::~StubOrigin()
{
    m_stopping = true;
    wake();
    m_thread.join();
    testsock::close(m_listenFd);
}

QByteArray StubOrigin::url(const QByteArray &path) const
{
    return "http://127.0.0.1:" + QByteArray::number(m_port) + path;
}

QByteArrayList StubOrigin::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

int StubOrigin::requestCount() const
{
    std::lock_guard lock(m_mutex);
    return m_count;
}

bool StubOrigin::waitForRequests(int n, int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_count >= n; });
}

void StubOrigin::releaseHanging()
{
    m_release = true;
    wake();
}

QByteArray StubOrigin::okReply(const QByteArray &body, const QByteArrayView contentType, const QByteArrayView status)
{
    return "HTTP/1.1 " + status.toByteArray() + "\r\nContent-Type: " + contentType.toByteArray()
           + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void StubOrigin::wake()
{
    m_waker->wake();
}

void StubOrigin::loop()
{
    using testsock::Handle;
    std::map<Handle, Conn> conns;
    auto drop = [&](Handle fd, bool reset) {
        testsock::close(fd, reset);
        conns.erase(fd);
        m_open = int(conns.size());
    };
    // Takes the next complete request of `c`, if any, and schedules its reply.
    auto takeRequest = [&](Conn &c) {
        const qsizetype len = completeRequestLength(c.in);
        if (len < 0)
            return;
        const QByteArray request = c.in.left(len);
        c.in.remove(0, len);
        {
            std::lock_guard lock(m_mutex);
            ++m_count;
            if (m_keep)
                m_requests.append(request);
        }
        m_cv.notify_all();
        c.reply = m_responder(request);
        c.answering = true;
        c.due = Clock::now() + std::chrono::milliseconds(c.reply.delayMs);
    };
    std::vector<testsock::PollEntry> polls;
    char buf[64 * 1024];
    while (!m_stopping) {
        // The next delayed reply bounds the wait.
        int timeoutMs = 1000;
        const Clock::time_point now = Clock::now();
        for (const auto &[fd, c] : conns)
            if (c.answering && c.out.isEmpty())
                timeoutMs = std::min<int>(timeoutMs, int(std::max<qint64>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(c.due - now).count() + 1)));
        polls.clear();
        polls.push_back({m_waker->handle(), testsock::Readable, 0});
        polls.push_back({m_listenFd, testsock::Readable, 0});
        for (const auto &[fd, c] : conns)
            polls.push_back({fd, short(testsock::Readable | (c.sent < c.out.size() ? testsock::Writable : 0)), 0});
        if (testsock::poll(polls, timeoutMs) < 0)
            break;
        if (polls[0].got & testsock::Readable)
            m_waker->drain();
        if (m_release.exchange(false)) {
            std::vector<Handle> held;
            for (const auto &[fd, c] : conns)
                if (c.held)
                    held.push_back(fd);
            for (Handle fd : held)
                drop(fd, false);
        }
        if (polls[1].got & testsock::Readable) {
            for (Handle fd; (fd = testsock::acceptNonBlocking(m_listenFd)) != testsock::Invalid;) {
                conns[fd];
                ++m_accepted;
            }
            m_open = int(conns.size());
        }
        for (size_t k = 2; k < polls.size(); ++k) {
            const Handle fd = polls[k].handle;
            auto it = conns.find(fd);
            if (it == conns.end())
                continue;
            Conn &c = it->second;
            if (polls[k].got & (testsock::Readable | testsock::Hangup)) {
                bool gone = false;
                for (;;) {
                    const testsock::Io r = testsock::recv(fd, buf, sizeof buf);
                    if (r.status == testsock::Status::Done) {
                        if (!c.held)
                            c.in.append(buf, r.bytes);
                        continue;
                    }
                    gone = r.status != testsock::Status::WouldBlock;
                    break;
                }
                if (gone) {
                    drop(fd, false);
                    continue;
                }
                if (!c.answering && !c.held)
                    takeRequest(c);
            }
            if (c.answering && c.out.isEmpty() && c.sent == 0 && Clock::now() >= c.due) {
                c.out = c.reply.bytes;
                if (c.out.isEmpty())
                    c.sent = -1; // nothing to send: the reply is out at once
            }
            if (c.sent >= 0 && c.sent < c.out.size()) {
                const testsock::Io w = testsock::send(fd, c.out.constData() + c.sent, c.out.size() - c.sent);
                if (w.status == testsock::Status::Done)
                    c.sent += w.bytes;
                else if (w.status != testsock::Status::WouldBlock) {
                    drop(fd, false);
                    continue;
                }
            }
            const bool out = c.answering && (c.sent == -1 || (!c.out.isEmpty() && c.sent == c.out.size()));
            if (!out)
                continue;
            c.answering = false;
            c.out.clear();
            c.sent = 0;
            if (c.reply.hang) {
                c.held = true;
            } else if (c.reply.resetAfter || c.reply.closeAfter) {
                drop(fd, c.reply.resetAfter);
            } else {
                takeRequest(c); // the next request may be waiting already
            }
        }
    }
    for (auto it = conns.begin(); it != conns.end();)
        it = (testsock::close(it->first), conns.erase(it));
}

QByteArray ExchangeBlocking(quint16 port, const QByteArray &request)
{
    const testsock::Handle fd = testsock::connectLoopback(port);
    QByteArray out;
    if (fd == testsock::Invalid)
        return out;
    for (qsizetype sent = 0; sent < request.size();) {
        const testsock::Io w = testsock::send(fd, request.constData() + sent, request.size() - sent);
        if (w.status != testsock::Status::Done)
            break;
        sent += w.bytes;
    }
    char buf[65536];
    for (testsock::Io r; (r = testsock::recv(fd, buf, sizeof buf)).status == testsock::Status::Done;)
        out.append(buf, r.bytes);
    testsock::close(fd);
    return out;
}
