#pragma once
// An origin for load and fault tests: one thread serves every connection with poll(), so
// that thousands of held connections cost no threads and every socket is closed the moment
// its script says so. Each request is answered as the script says: bytes, then close,
// reset, or hold until released.

#include <QByteArray>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

class ScriptedOrigin
{
public:
    enum class After { Close, Reset, Hold };
    struct Reply
    {
        QByteArray bytes;
        After after = After::Close;
    };
    using Script = std::function<Reply(const QByteArray &request)>;

    explicit ScriptedOrigin(Script script);
    ~ScriptedOrigin();
    ScriptedOrigin(const ScriptedOrigin &) = delete;
    ScriptedOrigin &operator=(const ScriptedOrigin &) = delete;

    quint16 port() const { return m_port; }
    QByteArray url(const QByteArray &path = "/") const;

    int requestCount() const { return m_requests.load(); }
    // Connections open now (held ones included).
    int openConnections() const { return m_open.load(); }
    // Closes every held connection (from the origin's thread, soon after the call).
    void releaseHeld();

    // "HTTP/1.1 200 OK" with Content-Length and Connection: close.
    static QByteArray okReply(const QByteArray &body);

private:
    void loop();
    void wake();

    Script m_script;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    quint16 m_port = 0;
    std::atomic<int> m_requests{0};
    std::atomic<int> m_open{0};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_release{false};
    std::thread m_thread;
};
