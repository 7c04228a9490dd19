#pragma once
// Loopback ports for tests. Our own servers and programs listen on port 0 and report the
// port they bound; only external peers (lighttpd, tinyproxy, openssl, php -S), which cannot
// say which port they took, are given one found free, and are started again on another
// when a parallel test took it first.

#include <QtGlobal>
#include <vector>

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
quint16 freeLoopbackPort();

// A TCP port on 127.0.0.1 that refuses every connection for as long as the object lives: a
// socket is bound there but never listens, so a connect gets a reset and no other test can
// take the port meanwhile (a port merely found free may be taken by a parallel test).
class RefusingPort
{
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;

    quint16 port() const { return m_port; }

private:
    struct Socket;
    Socket *m_socket = nullptr;
    quint16 m_port = 0;
};

// A loopback port whose connect is never answered: it listens, but its accept queue is full
// and nothing accepts from it, so a new connection's SYN is dropped, as by a host that drops
// packets.
class FullBacklogPort
{
public:
    FullBacklogPort();
    ~FullBacklogPort();
    FullBacklogPort(const FullBacklogPort &) = delete;
    FullBacklogPort &operator=(const FullBacklogPort &) = delete;

    // False when the queue could not be filled (the port would answer).
    bool ok() const { return m_ok; }
    quint16 port() const { return m_port; }

private:
    int m_listenFd = -1;
    std::vector<int> m_fillers;
    quint16 m_port = 0;
    bool m_ok = false;
};
