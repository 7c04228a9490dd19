#pragma once
// A plain POSIX socket client on 127.0.0.1 for tests of servers that run in the test's own
// Qt event loop: every wait keeps processing Qt events, so the server makes progress.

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
    RawHttpClient(const RawHttpClient &) = delete;
    RawHttpClient &operator=(const RawHttpClient &) = delete;

    bool isConnected() const { return m_fd >= 0; }
    // Sends every byte (false when the connection failed).
    bool send(QByteArrayView bytes);
    // Reads until `done(received())` holds, the server closes, or the time is up.
    bool readUntil(const std::function<bool(const QByteArray &)> &done, int timeoutMs = 5000);
    bool readBytes(qsizetype count, int timeoutMs = 5000);
    // Reads until the end of the stream; true when it came.
    bool readToEnd(int timeoutMs = 5000);
    // Closes the socket (with `reset`, abortively: SO_LINGER 0).
    void close(bool reset = false);

    QByteArray &received() { return m_received; }
    bool atEnd() const { return m_eof; }
    bool wasReset() const { return m_reset; }

private:
    bool readSome(int waitMs);
    int m_fd = -1;
    QByteArray m_received;
    bool m_eof = false;
    bool m_reset = false;
};
