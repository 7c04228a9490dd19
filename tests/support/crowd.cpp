#include "crowd.h"
#include "rawhttpclient.h" // spinUntil

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

BrowserCrowd::BrowserCrowd(quint16 port) : m_port(port) {}

BrowserCrowd::~BrowserCrowd()
{
    for (int i = 0; i < size(); ++i)
        close(i);
}

int BrowserCrowd::add(const QByteArray &request)
{
    Browser b;
    b.request = request;
    b.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(m_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A loopback connect completes in the kernel's backlog without the server's loop.
    if (b.fd >= 0 && ::connect(b.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        b.connected = true;
        ::fcntl(b.fd, F_SETFL, ::fcntl(b.fd, F_GETFL) | O_NONBLOCK);
    } else {
        if (b.fd >= 0)
            ::close(b.fd);
        b.fd = -1;
        b.ended = true;
    }
    m_browsers.push_back(std::move(b));
    return size() - 1;
}

void BrowserCrowd::close(int i, bool reset)
{
    Browser &b = m_browsers[size_t(i)];
    if (b.fd < 0)
        return;
    if (reset) {
        linger l{1, 0};
        ::setsockopt(b.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(b.fd);
    b.fd = -1;
    b.ended = true;
}

int BrowserCrowd::endedCount() const
{
    int n = 0;
    for (const Browser &b : m_browsers)
        n += b.ended ? 1 : 0;
    return n;
}

void BrowserCrowd::pump()
{
    std::vector<pollfd> polls;
    std::vector<int> which;
    for (int i = 0; i < size(); ++i) {
        const Browser &b = m_browsers[size_t(i)];
        if (b.fd < 0)
            continue;
        polls.push_back({b.fd, short(POLLIN | (b.sent < b.request.size() ? POLLOUT : 0)), 0});
        which.push_back(i);
    }
    if (polls.empty() || ::poll(polls.data(), nfds_t(polls.size()), 1) <= 0)
        return;
    char buf[64 * 1024];
    for (size_t k = 0; k < polls.size(); ++k) {
        Browser &b = m_browsers[size_t(which[k])];
        if (polls[k].revents & POLLOUT) {
            const ssize_t n = ::send(b.fd, b.request.constData() + b.sent, size_t(b.request.size() - b.sent),
                                     MSG_NOSIGNAL);
            if (n > 0)
                b.sent += n;
        }
        if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        for (;;) {
            const ssize_t n = ::recv(b.fd, buf, sizeof buf, 0);
            if (n > 0) {
                b.received.append(buf, n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                b.reset = n < 0 && errno == ECONNRESET;
                ::close(b.fd);
                b.fd = -1;
                b.ended = true;
            }
            break;
        }
    }
}

bool BrowserCrowd::run(const std::function<bool()> &done, int timeoutMs)
{
    return spinUntil([&] {
        pump();
        return done();
    }, timeoutMs);
}

bool BrowserCrowd::runUntilAllEnded(int timeoutMs)
{
    return run([this] { return endedCount() == size(); }, timeoutMs);
}
