/*
 * Carries out the socket interface directly on POSIX calls, with a Handle holding a plain file
 * descriptor. Functions that make a socket hand it to the caller, who ends it with close(); when a
 * later step fails they close the descriptor themselves and return Invalid. Sends and receives
 * turn the return value and errno into an Io, so callers branch on a Status. poll() translates
 * event bits in both directions, and a Waker's handle can stand in the same list as sockets, so
 * that another thread can end the wait.
 */
#include "testsockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsock {

namespace {

sockaddr_in loopback(quint16 port, bool everyAddress = false)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(everyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

quint16 portOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

// Reads errno, so it must run directly after the failing call. An interrupted call counts as
// WouldBlock: no bytes moved and the caller can try again.
Status failure()
{
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return Status::WouldBlock;
    return errno == ECONNRESET ? Status::Reset : Status::Failed;
}

} // namespace

Handle listenLoopback(quint16 port, int backlog, quint16 *boundPort, bool everyAddress)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Invalid;
    // Must be set before bind(): it lets a fixed port be taken again while connections of an
    // earlier listener are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = loopback(port, everyAddress);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return Invalid;
    }
    // For port 0 the system picks the number in bind(), so it is read back from the socket.
    if (boundPort)
        *boundPort = portOf(fd);
    return fd;
}

Handle bindLoopback(quint16 *boundPort)
{
    // No SO_REUSEADDR: another socket cannot bind the same port while this one holds it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Invalid;
    const sockaddr_in a = loopback(0);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return Invalid;
    }
    if (boundPort)
        *boundPort = portOf(fd);
    return fd;
}

Handle acceptNonBlocking(Handle listener)
{
    const int fd = ::accept4(int(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    return fd < 0 ? Invalid : fd;
}

Handle connectLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Invalid;
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return Invalid;
    }
    return fd;
}

Handle startConnectLoopback(quint16 port, bool *done)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Invalid;
    const sockaddr_in a = loopback(port);
    const bool now = ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    // EINPROGRESS is the normal start of a non-blocking connect and not a failure.
    if (!now && errno != EINPROGRESS) {
        ::close(fd);
        return Invalid;
    }
    if (done)
        *done = now;
    return fd;
}

void setNonBlocking(Handle h)
{
    ::fcntl(int(h), F_SETFL, ::fcntl(int(h), F_GETFL) | O_NONBLOCK);
}

Io send(Handle h, const char *data, qsizetype size)
{
    const ssize_t n = ::send(int(h), data, size_t(size), MSG_NOSIGNAL);
    if (n > 0)
        return {Status::Done, qsizetype(n)};
    return {n == 0 ? Status::WouldBlock : failure(), 0};
}

Io recv(Handle h, char *data, qsizetype size)
{
    const ssize_t n = ::recv(int(h), data, size_t(size), 0);
    if (n > 0)
        return {Status::Done, qsizetype(n)};
    // With a size above 0, a result of 0 is the peer's orderly close; errno says nothing then, so
    // failure() is not asked.
    return {n == 0 ? Status::End : failure(), 0};
}

void close(Handle h, bool reset)
{
    if (h == Invalid)
        return;
    if (reset) {
        // Linger on with a time of 0: closing drops unsent data and sends a reset in place of the
        // normal FIN.
        linger lg{1, 0};
        ::setsockopt(int(h), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(int(h));
}

int poll(std::vector<PollEntry> &entries, int timeoutMs)
{
    std::vector<pollfd> polls;
    polls.reserve(entries.size());
    // Keeps the order of `entries`, so results go back by index. Hangups need no request bit: the
    // system reports them unasked.
    for (const PollEntry &e : entries)
        polls.push_back({int(e.handle), short(((e.want & Readable) ? POLLIN : 0) | ((e.want & Writable) ? POLLOUT : 0)), 0});
    const int n = ::poll(polls.data(), nfds_t(polls.size()), timeoutMs);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    // Runs after a timeout too, when each revents is 0, which clears a `got` left from an earlier
    // call.
    for (size_t i = 0; i < polls.size(); ++i) {
        const short r = polls[i].revents;
        entries[i].got = short(((r & POLLIN) ? Readable : 0) | ((r & POLLOUT) ? Writable : 0)
                               | ((r & (POLLHUP | POLLERR | POLLNVAL)) ? Hangup : 0));
    }
    return n;
}

Waker::Waker()
{
    // One eventfd serves as both ends: a write adds to its counter, and it polls readable while
    // the counter is above 0.
    m_read = m_write = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Waker::~Waker()
{
    // Both members hold the same descriptor, so it is closed once.
    if (m_read >= 0)
        ::close(int(m_read));
}

void Waker::wake()
{
    // An eventfd takes 8-byte values. Three wakes before a drain make the counter 3, and a single
    // read takes it back to 0.
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t n = ::write(int(m_write), &one, sizeof one);
}

void Waker::drain()
{
    quint64 v;
    [[maybe_unused]] const ssize_t n = ::read(int(m_read), &v, sizeof v);
}

// Signal handling belongs to the whole process, so this affects every thread. The former handler
// is kept for the destructor; nested objects must therefore end in reverse order.
DefaultBrokenPipe::DefaultBrokenPipe() : m_previous(std::signal(SIGPIPE, SIG_DFL)) {}

DefaultBrokenPipe::~DefaultBrokenPipe()
{
    std::signal(SIGPIPE, m_previous);
}

} // namespace testsock
