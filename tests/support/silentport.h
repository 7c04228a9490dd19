#pragma once
// A loopback port whose connect is never answered: it listens, but its accept queue is full
// and nothing accepts from it, so a new connection's SYN is dropped, as by a host that drops
// packets.

#include <QtGlobal>
#include <vector>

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
