/*
 * Carries out the socket interface on Winsock, with SOCKET values carried in a Handle. New sockets
 * come from newSocket(), which starts Winsock first and keeps them from being inherited; accepted
 * ones get that setting after accept(). Errors come from WSAGetLastError() and are mapped to the
 * shared Status values, so callers see no difference between the systems. Non-blocking mode is a
 * step of its own here, and its place before or after the other calls matters.
 */
#include "testsockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

namespace testsock {

namespace {

// Winsock is started once for the process, before the first socket of these helpers (a test
// may make one before anything of Qt's networking did).
void startWinsock()
{
    // The static is initialised once, even when several threads arrive together. A failed start is
    // not tried again: socket creation then fails and the callers return Invalid.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    Q_UNUSED(started);
}

sockaddr_in loopback(quint16 port, bool everyAddress = false)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(everyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

quint16 portOf(SOCKET s)
{
    sockaddr_in a{};
    int len = sizeof a;
    return ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

SOCKET newSocket(int type)
{
    startWinsock();
    // WSASocketW() takes the no-inherit flag at creation, so there is no moment at which a child
    // process started by another thread could inherit the socket. The overlapped flag is what
    // plain socket() sets by itself.
    const SOCKET s = ::WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s;
}

Handle handleOf(SOCKET s)
{
    // The two invalid values have different types, one unsigned and one signed, so they are mapped
    // by name and callers can compare with Invalid.
    return s == INVALID_SOCKET ? Invalid : Handle(s);
}

SOCKET sock(Handle h)
{
    return SOCKET(h);
}

Status failure()
{
    // Must run directly after the failing call, before another Winsock call replaces the error. An
    // aborted connection is reported as Reset, like one the peer reset.
    switch (WSAGetLastError()) {
    case WSAEWOULDBLOCK:
    case WSAEINTR:
        return Status::WouldBlock;
    case WSAECONNRESET:
    case WSAECONNABORTED:
        return Status::Reset;
    default:
        return Status::Failed;
    }
}

} // namespace

Handle listenLoopback(quint16 port, int backlog, quint16 *boundPort, bool everyAddress)
{
    const SOCKET s = newSocket(SOCK_STREAM);
    if (s == INVALID_SOCKET)
        return Invalid;
    // No SO_REUSEADDR: on Windows it would let another socket take the port from this one.
    const sockaddr_in a = loopback(port, everyAddress);
    if (::bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || ::listen(s, backlog) != 0) {
        ::closesocket(s);
        return Invalid;
    }
    // bind() and listen() do not wait, so it is enough to switch the mode before the first accept.
    setNonBlocking(handleOf(s));
    if (boundPort)
        *boundPort = portOf(s);
    return handleOf(s);
}

Handle bindLoopback(quint16 *boundPort)
{
    const SOCKET s = newSocket(SOCK_STREAM);
    if (s == INVALID_SOCKET)
        return Invalid;
    // Must be set before bind(). It keeps the port for this socket even against another one that
    // sets SO_REUSEADDR, so a port meant to refuse goes on refusing.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&exclusive), sizeof exclusive);
    const sockaddr_in a = loopback(0);
    if (::bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        ::closesocket(s);
        return Invalid;
    }
    if (boundPort)
        *boundPort = portOf(s);
    return handleOf(s);
}

Handle acceptNonBlocking(Handle listener)
{
    const SOCKET s = ::accept(sock(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET)
        return Invalid;
    // accept() has no flag against inheritance, so it is taken off the new socket here.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    setNonBlocking(handleOf(s));
    return handleOf(s);
}

Handle connectLoopback(quint16 port)
{
    const SOCKET s = newSocket(SOCK_STREAM);
    if (s == INVALID_SOCKET)
        return Invalid;
    const sockaddr_in a = loopback(port);
    if (::connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        ::closesocket(s);
        return Invalid;
    }
    return handleOf(s);
}

Handle startConnectLoopback(quint16 port, bool *done)
{
    const SOCKET s = newSocket(SOCK_STREAM);
    if (s == INVALID_SOCKET)
        return Invalid;
    // Must come before connect(), which would otherwise block until the peer accepts or refuses.
    setNonBlocking(handleOf(s));
    const sockaddr_in a = loopback(port);
    const bool now = ::connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    // Winsock reports a connect under way as WSAEWOULDBLOCK, where POSIX says EINPROGRESS.
    if (!now && WSAGetLastError() != WSAEWOULDBLOCK) {
        ::closesocket(s);
        return Invalid;
    }
    if (done)
        *done = now;
    return handleOf(s);
}

void setNonBlocking(Handle h)
{
    u_long on = 1;
    ::ioctlsocket(sock(h), FIONBIO, &on);
}

Io send(Handle h, const char *data, qsizetype size)
{
    // Winsock takes the length as an int, so a larger size is cut: of 3 GiB at most 1 GiB goes
    // out, and the returned count tells the caller where to continue.
    const int chunk = int(qMin<qsizetype>(size, 1 << 30));
    const int n = ::send(sock(h), data, chunk, 0);
    if (n > 0)
        return {Status::Done, qsizetype(n)};
    return {n == 0 ? Status::WouldBlock : failure(), 0};
}

Io recv(Handle h, char *data, qsizetype size)
{
    const int n = ::recv(sock(h), data, int(qMin<qsizetype>(size, 1 << 30)), 0);
    if (n > 0)
        return {Status::Done, qsizetype(n)};
    return {n == 0 ? Status::End : failure(), 0};
}

void close(Handle h, bool reset)
{
    if (h == Invalid)
        return;
    if (reset) {
        // Linger on with a time of 0: closing drops unsent data and resets the connection.
        linger lg{1, 0};
        ::setsockopt(sock(h), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&lg), sizeof lg);
    }
    ::closesocket(sock(h));
}

int poll(std::vector<PollEntry> &entries, int timeoutMs)
{
    std::vector<WSAPOLLFD> polls;
    polls.reserve(entries.size());
    // Asks for normal data and room to write; errors and hangups are reported without being asked
    // for. The order of `entries` is kept for the copy back.
    for (const PollEntry &e : entries)
        polls.push_back({sock(e.handle), short(((e.want & Readable) ? POLLRDNORM : 0) | ((e.want & Writable) ? POLLWRNORM : 0)), 0});
    const int n = ::WSAPoll(polls.data(), ULONG(polls.size()), timeoutMs);
    if (n == SOCKET_ERROR)
        return WSAGetLastError() == WSAEINTR ? 0 : -1;
    // A timeout passes through here too, and its zero revents clear an earlier `got`.
    for (size_t i = 0; i < polls.size(); ++i) {
        const short r = polls[i].revents;
        entries[i].got = short(((r & (POLLRDNORM | POLLRDBAND)) ? Readable : 0) | ((r & POLLWRNORM) ? Writable : 0)
                               | ((r & (POLLHUP | POLLERR | POLLNVAL)) ? Hangup : 0));
    }
    return n;
}

// Windows has no eventfd: a UDP socket on loopback sends itself a byte.
Waker::Waker()
{
    const SOCKET s = newSocket(SOCK_DGRAM);
    // On failure both ends stay Invalid, which the destructor checks for.
    if (s == INVALID_SOCKET)
        return;
    sockaddr_in a = loopback(0);
    int len = sizeof a;
    // The order matters: bind() gets a port, getsockname() writes it into `a`, and connect() makes
    // that address the socket's own peer. After that send() needs no address, and datagrams from
    // other senders are not delivered.
    if (::bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0
        || ::connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        ::closesocket(s);
        return;
    }
    setNonBlocking(handleOf(s));
    m_read = m_write = handleOf(s);
}

Waker::~Waker()
{
    // Both ends are the same socket, so it is closed once.
    if (m_read != Invalid)
        ::closesocket(sock(m_read));
}

void Waker::wake()
{
    const char one = 1;
    ::send(sock(m_write), &one, 1, 0);
}

void Waker::drain()
{
    char buf[64];
    // Each recv() takes one datagram, so after three wakes three reads succeed and the fourth ends
    // the loop. This relies on the non-blocking mode set in the constructor; a blocking socket
    // would hang here.
    while (::recv(sock(m_read), buf, sizeof buf, 0) > 0) {
    }
}

DefaultBrokenPipe::DefaultBrokenPipe() = default;
DefaultBrokenPipe::~DefaultBrokenPipe() = default;

} // namespace testsock
