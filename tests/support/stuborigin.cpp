#include "stuborigin.h"

#include "bytetext.h"
#include "strtoint.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(everyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(m_listenFd, 4096);
    socklen_t len = sizeof addr;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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
    ::close(m_listenFd);
    ::close(m_wakeFd);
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
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

void StubOrigin::loop()
{
    std::map<int, Conn> conns;
    auto drop = [&](int fd, bool reset) {
        if (reset) {
            linger lg{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        ::close(fd);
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
    std::vector<pollfd> polls;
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
        polls.push_back({m_wakeFd, POLLIN, 0});
        polls.push_back({m_listenFd, POLLIN, 0});
        for (const auto &[fd, c] : conns)
            polls.push_back({fd, short(POLLIN | (c.sent < c.out.size() ? POLLOUT : 0)), 0});
        if (::poll(polls.data(), nfds_t(polls.size()), timeoutMs) < 0 && errno != EINTR)
            break;
        if (polls[0].revents & POLLIN) {
            quint64 v;
            [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &v, sizeof v);
        }
        if (m_release.exchange(false)) {
            std::vector<int> held;
            for (const auto &[fd, c] : conns)
                if (c.held)
                    held.push_back(fd);
            for (int fd : held)
                drop(fd, false);
        }
        if (polls[1].revents & POLLIN) {
            for (int fd; (fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                conns[fd];
                ++m_accepted;
            }
            m_open = int(conns.size());
        }
        for (size_t k = 2; k < polls.size(); ++k) {
            const int fd = polls[k].fd;
            auto it = conns.find(fd);
            if (it == conns.end())
                continue;
            Conn &c = it->second;
            if (polls[k].revents & (POLLIN | POLLHUP | POLLERR)) {
                bool gone = false;
                for (;;) {
                    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n > 0) {
                        if (!c.held)
                            c.in.append(buf, n);
                        continue;
                    }
                    gone = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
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
                const ssize_t n = ::send(fd, c.out.constData() + c.sent, size_t(c.out.size() - c.sent), MSG_NOSIGNAL);
                if (n > 0)
                    c.sent += n;
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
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
        it = (::close(it->first), conns.erase(it));
}

QByteArray ExchangeBlocking(quint16 port, const QByteArray &request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray out;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        for (qsizetype sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            out.append(buf, n);
    }
    if (fd >= 0)
        ::close(fd);
    return out;
}
