#pragma once
// Loopback TCP sockets for the test helpers (stub origins, raw clients, ports that refuse):
// one small interface with a POSIX side (testsockets_posix.cpp) and a Winsock side
// (testsockets_windows.cpp), so that the helpers themselves are the same on both systems.
// Every socket here is on 127.0.0.1 (a listener in a test's own network namespace may take
// every address) and is not inherited by child processes.

#include <QtGlobal>

#include <cstdint>
#include <vector>

namespace testsock {

using Handle = std::intptr_t;
constexpr Handle Invalid = -1;

// Events of poll(): what is wanted and what came.
enum Event : short {
    Readable = 1,
    Writable = 2,
    Hangup = 4, // the peer closed or the socket failed (also reported when not wanted)
};

struct PollEntry
{
    Handle handle = Invalid;
    short want = 0;
    short got = 0;
};

// What a send or receive did: bytes moved (> 0), or why not.
enum class Status { Done, WouldBlock, End, Reset, Failed };
struct Io
{
    Status status = Status::Failed;
    qsizetype bytes = 0;
};

// A non-blocking listening socket on 127.0.0.1:`port` (0: one of the system's choosing);
// `boundPort` gets the port. With `everyAddress`, on every local address instead (for tests
// in a network namespace of their own). Invalid when it cannot listen.
Handle listenLoopback(quint16 port, int backlog, quint16 *boundPort, bool everyAddress = false);
// A socket bound to a port of the system's choosing on 127.0.0.1 that never listens.
Handle bindLoopback(quint16 *boundPort);
// The next pending connection of a listening socket, non-blocking; Invalid when none.
Handle acceptNonBlocking(Handle listener);
// A blocking connect to 127.0.0.1:`port`; Invalid when it failed.
Handle connectLoopback(quint16 port);
// A non-blocking connect to 127.0.0.1:`port`: `done` tells whether it completed at once,
// else it is under way (poll() for Writable). Invalid when it failed outright.
Handle startConnectLoopback(quint16 port, bool *done);
void setNonBlocking(Handle h);

// Never raises SIGPIPE.
Io send(Handle h, const char *data, qsizetype size);
Io recv(Handle h, char *data, qsizetype size);
// With `reset`, abortively (SO_LINGER 0: the peer gets a reset).
void close(Handle h, bool reset = false);

// Waits up to `timeoutMs` for the wanted events; fills `got`. Returns how many entries got
// an event, 0 on timeout, -1 on failure (an interrupted wait counts as a timeout).
int poll(std::vector<PollEntry> &entries, int timeoutMs);

// While it lives, writing to a socket whose peer has gone is left to the system's default
// (POSIX: SIGPIPE, which ends the process), so a test shows the program under test guards
// its own writes. Windows has no such signal: there it does nothing.
class DefaultBrokenPipe
{
public:
    DefaultBrokenPipe();
    ~DefaultBrokenPipe();
    DefaultBrokenPipe(const DefaultBrokenPipe &) = delete;
    DefaultBrokenPipe &operator=(const DefaultBrokenPipe &) = delete;

private:
    void (*m_previous)(int) = nullptr;
};

// A handle that poll() sees readable once wake() was called, until drain().
class Waker
{
public:
    Waker();
    ~Waker();
    Waker(const Waker &) = delete;
    Waker &operator=(const Waker &) = delete;

    Handle handle() const { return m_read; }
    void wake();
    void drain();

private:
    Handle m_read = Invalid;
    Handle m_write = Invalid;
};

} // namespace testsock
