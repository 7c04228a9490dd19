#pragma once
// Loopback ports for tests.
#include "testsockets.h"

#include <QtGlobal>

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
    quint16 m_port = 0;
    testsock::Handle m_fd = testsock::Invalid;
};
