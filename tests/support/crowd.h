#pragma once
// Many stand-in browsers at once for load and fault tests of a server in this thread, each
// sending its request and reading until the server closes, all driven together while the Qt
// event loop keeps running.

#include "rawhttpclient.h"

#include <QByteArray>
#include <functional>
#include <vector>

class BrowserCrowd
{
public:
    explicit BrowserCrowd(quint16 port) : m_port(port) {}

    // Opens one more connection that sends `request`; returns its index.
    int add(const QByteArray &request);
    // Closes a connection from our side (with `reset`, abortively).
    void close(int i, bool reset = false) { m_browsers[size_t(i)].close(reset); }

    // Sends, receives and runs the event loop until `done` holds or `timeoutMs` passes.
    bool run(const std::function<bool()> &done, int timeoutMs = 20000);
    // Until every connection has ended.
    bool runUntilAllEnded(int timeoutMs = 20000);

    const RawHttpClient &operator[](int i) const { return m_browsers[size_t(i)]; }
    int size() const { return int(m_browsers.size()); }
    int endedCount() const;

private:
    void pump();
    quint16 m_port;
    std::vector<RawHttpClient> m_browsers;
};
