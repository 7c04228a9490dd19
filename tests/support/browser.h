#pragma once
// A browser for tests of the proxy in this thread: sends raw bytes on a loopback connection
// and keeps the event loop running until the proxy closes (or a bound passes), so that the
// proxy, living in the same thread, can work meanwhile.
#include "rawhttpclient.h" // spinUntil

#include <QByteArray>
#include <functional>

struct BrowserResult
{
    QByteArray received;
    bool closedByPeer = false; // the proxy ended the connection (EOF)
};

// Sends `request`, then reads until the peer closes, `expectBytes` (> 0) have arrived, or
// `timeoutMs` passes.
BrowserResult browse(quint16 port, const QByteArray &request, int timeoutMs = 10000, qsizetype expectBytes = 0);
