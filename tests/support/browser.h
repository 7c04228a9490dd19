#pragma once
// A browser for tests of the proxy: sends raw bytes on a loopback connection and keeps this
// thread's event loop running until the proxy closes (or a bound passes), so that the parts
// of the proxy that live in this thread (the listener, the planning of requests, the log)
// work meanwhile.
#include "rawhttpclient.h"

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
