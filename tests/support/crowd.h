#pragma once
// Many browsers at once for load and fault tests of a server in this thread: plain
// non-blocking loopback sockets, each sending its request and reading until the server
// closes, all driven together while the Qt event loop keeps running.

#include <QByteArray>
#include <functional>
#include <vector>

class BrowserCrowd
{
public:
    struct Browser
    {
        int fd = -1;
        QByteArray request;
        qsizetype sent = 0;
        QByteArray received;
        bool connected = false; // the connect succeeded
        bool ended = false;     // the server closed (or reset), or we closed
        bool reset = false;     // the server's end was a reset
    };

    explicit BrowserCrowd(quint16 port);
    ~BrowserCrowd();
    BrowserCrowd(const BrowserCrowd &) = delete;
    BrowserCrowd &operator=(const BrowserCrowd &) = delete;

    // Opens one more connection that sends `request`; returns its index.
    int add(const QByteArray &request);
    // Closes a connection from our side (with `reset`, abortively).
    void close(int i, bool reset = false);

    // Sends, receives and runs the event loop until `done` holds or `timeoutMs` passes.
    bool run(const std::function<bool()> &done, int timeoutMs = 20000);
    // Until every connection has ended.
    bool runUntilAllEnded(int timeoutMs = 20000);

    const Browser &operator[](int i) const { return m_browsers[size_t(i)]; }
    int size() const { return int(m_browsers.size()); }
    int endedCount() const;

private:
    void pump();
    quint16 m_port;
    std::vector<Browser> m_browsers;
};
