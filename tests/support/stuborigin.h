#pragma once
// A small origin server for tests that need exact bytes: listens on 127.0.0.1 on a port of
// the system's choosing, serves each connection on its own thread (so a test may block
// while it answers), records every request it received, and answers as the test scripts.

#include <QByteArray>
#include <QByteArrayList>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct StubReply
{
    QByteArray bytes;          // sent as they stand
    bool closeAfter = true;    // close after sending (otherwise read the next request)
    bool resetAfter = false;   // abortive close (RST) after sending
    bool hang = false;         // send `bytes`, then hold the connection until released
    int delayMs = 0;           // wait before answering
};

class StubOrigin
{
public:
    using Responder = std::function<StubReply(const QByteArray &request)>;

    // `port`: 0 for one of the system's choosing (port() tells which).
    explicit StubOrigin(Responder responder, quint16 port = 0);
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
    int requestCount() const;
    // Waits (without an event loop) until `n` requests have arrived; false on timeout.
    bool waitForRequests(int n, int timeoutMs = 5000) const;
    // Lets every hanging connection go (they are closed).
    void releaseHanging();

    // A plain answer: status line, Content-Length, the body.
    static QByteArray okReply(const QByteArray &body, const QByteArray &contentType = "text/html",
                              const QByteArray &status = "200 OK");

private:
    void acceptLoop();
    void serve(int fd);

    Responder m_responder;
    int m_listenFd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    QByteArrayList m_requests;
    bool m_released = false;
    std::vector<std::thread> m_workers;
    std::vector<int> m_openFds;
};
