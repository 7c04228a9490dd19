#pragma once
// Loopback ports for tests. Our own servers and programs listen on port 0 and report the
// port they bound; only external peers (lighttpd, tinyproxy, openssl, php -S), which cannot
// say which port they took, are given one found free, and are started again on another
// when a parallel test took it first.

#include "testsockets.h"

#include <QByteArray>
#include <QtGlobal>
#include <vector>

// What sorvel logs before the port it bound when its setting Port is 0.
inline constexpr char SorvelBoundPortLine[] = "Start service(Port=0, BoundPort=";
// What sorvel-relay writes before the port it listens on (on 127.0.0.1).
inline constexpr char RelayListeningLine[] = "listening on 127.0.0.1 port ";

// The port number that follows `before` in `text` (a program's output or log line), once
// something other than a digit ends it; 0 when there is none (yet).
inline quint16 reportedPort(const QByteArray &text, const QByteArray &before)
{
    const qsizetype at = text.indexOf(before);
    if (at < 0)
        return 0;
    const qsizetype begin = at + before.size();
    qsizetype end = begin;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    // Digits at the very end may still be growing.
    if (end == begin || end == text.size() || end - begin > 5)
        return 0;
    const uint port = text.mid(begin, end - begin).toUInt();
    return port <= 65535 ? quint16(port) : 0;
}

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
    testsock::Handle m_listenFd = testsock::Invalid;
    std::vector<testsock::Handle> m_fillers;
    quint16 m_port = 0;
    bool m_ok = false;
};
