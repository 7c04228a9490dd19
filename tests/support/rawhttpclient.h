#pragma once
// The stand-in browser of the tests: one plain non-blocking socket on 127.0.0.1, for
// servers that run in the test's own Qt event loop (every wait keeps processing Qt events,
// so the server makes progress). BrowserCrowd drives many of them at once; browse() is one
// request and its answer.

#include "testsockets.h"

#include <QByteArray>
#include <QByteArrayView>
#include <functional>

// Processes Qt events until `done` holds or `timeoutMs` has passed; returns `done()`.
bool spinUntil(const std::function<bool()> &done, int timeoutMs = 5000);

class RawHttpClient
{
public:
    explicit RawHttpClient(quint16 port);
    ~RawHttpClient();
    RawHttpClient(RawHttpClient &&other) noexcept;
    RawHttpClient(const RawHttpClient &) = delete;
    RawHttpClient &operator=(const RawHttpClient &) = delete;

    // The socket is open (the connect succeeded and nobody closed it yet).
    bool isConnected() const { return m_fd != testsock::Invalid; }
    // The connect succeeded.
    bool wasConnected() const { return m_wasConnected; }

    // Sends every byte, waiting while the socket is full (false when the connection failed).
    bool send(QByteArrayView bytes);
    // Reads until `done(received())` holds, the server closes, or the time is up.
    bool readUntil(const std::function<bool(const QByteArray &)> &done, int timeoutMs = 5000);
    bool readBytes(qsizetype count, int timeoutMs = 5000);
    // Reads until the end of the stream; true when it came.
    bool readToEnd(int timeoutMs = 5000);
    // Closes the socket (with `reset`, abortively: SO_LINGER 0).
    void close(bool reset = false);

    // Without waiting: queues bytes to be sent as the socket takes them, and makes one step
    // (sends what it can, reads what there is) when testsock::poll() reported `revents`
    // (testsock::Event bits) for fd().
    void queue(QByteArrayView bytes) { m_out += bytes; }
    testsock::Handle fd() const { return m_fd; }
    short wantedEvents() const;
    void step(short revents);
    // Closes the socket as soon as the server's end arrives (a crowd keeps no dead sockets).
    void setCloseAtEnd(bool on) { m_closeAtEnd = on; }

    QByteArray &received() { return m_received; }
    const QByteArray &received() const { return m_received; }
    qsizetype queuedSent() const { return m_outSent; }
    // The server closed (or reset), or we closed.
    bool ended() const { return m_fd == testsock::Invalid || m_eof; }
    bool atEnd() const { return m_eof; }
    bool wasReset() const { return m_reset; }

private:
    bool readSome(int waitMs);
    testsock::Handle m_fd = testsock::Invalid;
    bool m_wasConnected = false;
    bool m_closeAtEnd = false;
    QByteArray m_out;
    qsizetype m_outSent = 0;
    QByteArray m_received;
    bool m_eof = false;
    bool m_reset = false;
};
