#include "scriptedorigin.h"

#include "bytetext.h"

#include <QByteArrayList>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <vector>

namespace {

// Length of a complete request at the front of `buf` (header plus Content-Length body), or -1.
qsizetype completeLength(const QByteArray &buf)
{
    const qsizetype end = buf.indexOf("\r\n\r\n");
    if (end < 0)
        return -1;
    qint64 body = 0;
    for (const QByteArray &raw : buf.left(end).split('\n')) {
        const QByteArray line = raw.trimmed();
        if (bytetext::startsWithNoCase(line, "content-length:"))
            body = line.mid(15).trimmed().toLongLong();
    }
    return buf.size() >= end + 4 + body ? end + 4 + body : -1;
}

struct Conn
{
    QByteArray in;
    QByteArray out;
    qsizetype sent = 0;
    bool answered = false;
    ScriptedOrigin::After after = ScriptedOrigin::After::Close;
};

} // namespace

ScriptedOrigin::ScriptedOrigin(Script script) : m_script(std::move(script))
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(m_listenFd, 4096);
    socklen_t len = sizeof addr;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = std::thread([this] { loop(); });
}

ScriptedOrigin::~ScriptedOrigin()
{
    m_stopping = true;
    wake();
    m_thread.join();
    ::close(m_listenFd);
    ::close(m_wakeFd);
}

QByteArray ScriptedOrigin::url(const QByteArray &path) const
{
    return "http://127.0.0.1:" + QByteArray::number(m_port) + path;
}

QByteArray ScriptedOrigin::okReply(const QByteArray &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\nConnection: close\r\n\r\n" + body;
}

void ScriptedOrigin::releaseHeld()
{
    m_release = true;
    wake();
}

void ScriptedOrigin::wake()
{
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

void ScriptedOrigin::loop()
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
    std::vector<pollfd> polls;
    char buf[64 * 1024];
    while (!m_stopping) {
        polls.clear();
        polls.push_back({m_wakeFd, POLLIN, 0});
        polls.push_back({m_listenFd, POLLIN, 0});
        for (const auto &[fd, c] : conns)
            polls.push_back({fd, short(POLLIN | (c.sent < c.out.size() ? POLLOUT : 0)), 0});
        if (::poll(polls.data(), nfds_t(polls.size()), 1000) < 0 && errno != EINTR)
            break;
        if (polls[0].revents & POLLIN) {
            quint64 v;
            [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &v, sizeof v);
        }
        if (m_release.exchange(false)) {
            std::vector<int> held;
            for (const auto &[fd, c] : conns)
                if (c.answered && c.after == After::Hold)
                    held.push_back(fd);
            for (int fd : held)
                drop(fd, false);
        }
        if (polls[1].revents & POLLIN) {
            for (int fd; (fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
                conns[fd];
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
                        if (!c.answered)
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
                if (!c.answered && completeLength(c.in) >= 0) {
                    c.answered = true;
                    ++m_requests;
                    const Reply r = m_script(c.in);
                    c.in.clear();
                    c.out = r.bytes;
                    c.after = r.after;
                }
            }
            if (c.sent < c.out.size()) {
                const ssize_t n = ::send(fd, c.out.constData() + c.sent, size_t(c.out.size() - c.sent), MSG_NOSIGNAL);
                if (n > 0)
                    c.sent += n;
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    drop(fd, false);
                    continue;
                }
            }
            if (c.answered && c.sent == c.out.size() && c.after != After::Hold)
                drop(fd, c.after == After::Reset);
        }
    }
    for (auto it = conns.begin(); it != conns.end();)
        it = (::close(it->first), conns.erase(it));
}
