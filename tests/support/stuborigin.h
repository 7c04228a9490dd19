#pragma once
// The origin of the tests: listens on 127.0.0.1 on a port of the system's choosing, serves
// every connection from one thread with poll() (so thousands of held connections cost no
// threads, and a test may block while it answers), records every request it received, and
// answers each as the test scripts: bytes after an optional delay, then close, reset, hold
// until released, or read the connection's next request.

#include "testsockets.h"

#include <QByteArray>
#include <QByteArrayList>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

struct StubReply
{
    QByteArray bytes;          // sent as they stand
    bool closeAfter = true;    // close after sending (otherwise read the next request)
    bool resetAfter = false;   // abortive close (RST) after sending
    bool hang = false;         // send `bytes`, then hold the connection until released
    int delayMs = 0;           // wait before answering (other connections go on meanwhile)
};

class StubOrigin
{
public:
    using Responder = std::function<StubReply(const QByteArray &request)>;

    // `port`: 0 for one of the system's choosing (port() tells which). `everyAddress`: it
    // listens on every local address, not only 127.0.0.1 (for tests in a network namespace
    // of their own).
    explicit StubOrigin(Responder responder, quint16 port = 0, bool everyAddress = false);
    // Answers every request with the same bytes and closes.
    explicit StubOrigin(const QByteArray &fixedReply);
    ~StubOrigin();
    StubOrigin(const StubOrigin &) = delete;
    StubOrigin &operator=(const StubOrigin &) = delete;

    quint16 port() const { return m_port; }
    // "http://127.0.0.1:PORT" + path
    QByteArray url(const QByteArray &path = "/") const;

    // Every request received so far, header and body (read by Content-Length) as sent.
    QByteArrayList requests() const;
    // Whether requests() keeps them (on by default); loads that count memory turn it off,
    // so that the origin's own record is not taken for the proxy's growth.
    void keepRequests(bool keep) { m_keep = keep; }
    int requestCount() const;
    // Waits (without an event loop) until `n` requests have arrived; false on timeout.
    bool waitForRequests(int n, int timeoutMs = 5000) const;
    // Closes every connection held now (from the origin's thread, soon after the call).
    void releaseHanging();
    // Connections open now (held ones included).
    int openConnections() const { return m_open.load(); }
    // Connections accepted so far.
    int acceptedConnections() const { return m_accepted.load(); }

    // A plain answer: status line, Content-Type, Content-Length, "Connection: close", the body.
    static QByteArray okReply(const QByteArray &body, const QByteArrayView contentType = "text/html",
                              const QByteArrayView status = "200 OK");

private:
    void loop();
    void wake();

    Responder m_responder;
    testsock::Handle m_listenFd = testsock::Invalid;
    std::unique_ptr<testsock::Waker> m_waker;
    quint16 m_port = 0;
    std::atomic<int> m_open{0};
    std::atomic<int> m_accepted{0};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_release{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    QByteArrayList m_requests;
    int m_count = 0; // requests received, kept or not
    std::atomic<bool> m_keep{true};
    std::thread m_thread;
};

// Sends `request` to 127.0.0.1:port and reads until the peer closes, blocking: for a stub's
// responder (which runs in the stub's own thread) that passes a request on to a real peer.
QByteArray ExchangeBlocking(quint16 port, const QByteArray &request);
