#include "stuborigin.h"

#include "bytetext.h"
#include "strtoint.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

bool sendAll(int fd, const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// Length of a complete request at the front of `buf` (header plus Content-Length body), or -1.
qsizetype completeRequestLength(const QByteArray &buf)
{
    const qsizetype end = buf.indexOf("\r\n\r\n");
    if (end < 0)
        return -1;
    const qsizetype headerLen = end + 4;
    qint64 body = 0;
    const QByteArrayList lines = buf.left(end).split('\n');
    for (const QByteArray &raw : lines) {
        const QByteArray line = raw.trimmed();
        if (bytetext::startsWithNoCase(line, "content-length:")) {
            qint32 v = 0;
            if (TryStrToInt(line.mid(15).trimmed(), v) && v > 0)
                body = v;
        }
    }
    return buf.size() >= headerLen + body ? headerLen + body : -1;
}

} // namespace

StubOrigin::StubOrigin(Responder responder, quint16 port) : m_responder(std::move(responder))
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(m_listenFd, 1024);
    socklen_t len = sizeof addr;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

StubOrigin::StubOrigin(const QByteArray &fixedReply)
    : StubOrigin([fixedReply](const QByteArray &) { return StubReply{fixedReply}; })
{
}

StubOrigin::~StubOrigin()
{
    m_stopping = true;
    releaseHanging();
    ::shutdown(m_listenFd, SHUT_RDWR);
    m_acceptThread.join();
    ::close(m_listenFd);
    {
        std::lock_guard lock(m_mutex);
        for (int fd : m_openFds)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread &t : m_workers)
        t.join();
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
    return int(m_requests.size());
}

bool StubOrigin::waitForRequests(int n, int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_requests.size() >= n; });
}

void StubOrigin::releaseHanging()
{
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_cv.notify_all();
}

QByteArray StubOrigin::okReply(const QByteArray &body, const QByteArray &contentType, const QByteArray &status)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType + "\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void StubOrigin::acceptLoop()
{
    while (!m_stopping) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (m_stopping)
                return;
            continue;
        }
        std::lock_guard lock(m_mutex);
        m_openFds.push_back(fd);
        m_workers.emplace_back([this, fd] { serve(fd); });
    }
}

void StubOrigin::serve(int fd)
{
    QByteArray buf;
    char chunk[65536];
    bool open = true;
    while (open && !m_stopping) {
        qsizetype len;
        while ((len = completeRequestLength(buf)) < 0) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                open = false;
                break;
            }
            buf.append(chunk, n);
        }
        if (!open)
            break;
        const QByteArray request = buf.left(len);
        buf.remove(0, len);
        {
            std::lock_guard lock(m_mutex);
            m_requests.append(request);
            m_cv.notify_all();
        }
        const StubReply reply = m_responder(request);
        if (reply.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        sendAll(fd, reply.bytes);
        if (reply.hang) {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [&] { return m_released; });
            break;
        }
        if (reply.resetAfter) {
            linger lg{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            break;
        }
        if (reply.closeAfter)
            break;
    }
    {
        std::lock_guard lock(m_mutex);
        m_openFds.erase(std::remove(m_openFds.begin(), m_openFds.end(), fd), m_openFds.end());
    }
    ::close(fd);
}
