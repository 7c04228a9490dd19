#pragma once
// The request handling: route selection, envelope and header filter, upstream fetch and
// answer assembly, and the listening service.

#include <QByteArray>
#include <QByteArrayList>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

class CurlWorkers;
class IRequestEnv;
class THttpCli;
class THttpServer;
class TMyHttpConnection;

enum RouteKind : std::int8_t {
    rkRelayGet = 0,
    rkRelayPost = 1,
    rkDirect = 2,
    rkBypassGet = 3,
    rkBypassPost = 4,
};

inline bool isRelayRoute(RouteKind r) { return r == rkRelayGet || r == rkRelayPost; }

// Threads: the thread that creates the engine (the GUI thread) accepts the browser
// connections, selects every request's route, reads the settings, writes every log line and
// assembles every answer. Worker threads own the browser connections' socket I/O and the
// upstream transfers; a request reaches the GUI thread as a copy of what the browser sent,
// its fetch goes to the worker as a copy of what the client needs, and its outcome comes back
// the same way. Each request's steps therefore run in order, and its log lines too.
class TSorvelEngine : public QObject
{
    Q_OBJECT
public:
    // `workerThreads`: threads for socket and libcurl work; 0: one per core.
    explicit TSorvelEngine(IRequestEnv &env, QObject *parent = nullptr, int workerThreads = 0);
    ~TSorvelEngine() override;

    // Listens on the port of the setting "Port" (repaired to 8080 when it does not convert);
    // raises when it cannot listen or the port lies outside 1..65535.
    void StartService();
    // Closes the listener and aborts every browser connection (their fetches end too).
    void StopService();
    // Ends every pending fetch as "Connection aborted on request".
    void AbortPendingFetches();

    qint32 FRequestNo = 1;

    // The listener (the browser connections themselves live in the worker threads).
    THttpServer &HttpServer1();
    int pendingFetches() const;
    int workerThreads() const;

    // The next number of the relay choice's pseudo-random generator (0..32767).
    int NextRandom();

private:
    struct Request;
    struct Fetch;
    struct Outcome;
    struct Transaction;
    struct Worker;

    // GUI thread.
    void HandleRequest(const Request &rq);
    void answer404(const Request &rq);
    void startFetch(Transaction t, Fetch f, const Request &rq, QByteArrayList headers);
    void onOutcome(const Outcome &o);
    void onBrowserGone(quint64 id);
    void finishFetch(const Transaction &t, const Outcome &o, bool browserThere);
    QByteArray readRelayAnswer(const Transaction &t, const QByteArray &received);
    void sendAnswer(int worker, quint64 id, QByteArray head, QByteArray body, bool mayKeepAlive, bool releasePost);

    // Worker threads.
    void onRequestReady(Worker &w, TMyHttpConnection *conn);
    void startTransfer(Worker &w, quint64 id, const Fetch &f);
    void onTransferDone(Worker &w, quint64 id);
    void onConnectionAborted(Worker &w, quint64 id);
    static void HttpCli1DocBegin(THttpCli *sender);

    IRequestEnv &m_env;
    std::unique_ptr<THttpServer> m_server;
    std::unique_ptr<CurlWorkers> m_workers;
    std::vector<std::unique_ptr<Worker>> m_workerState; // each touched only in its own thread
    std::unordered_map<quint64, Transaction> m_pending;
    std::atomic<quint64> m_nextId{1};
    std::uint32_t m_randNext = 1;
};

// Helpers of the request handling, exposed for tests.
namespace sorvel {
// The extension of a target text: from its last ".", "\\" or ":" when that is a ".", lower case.
QByteArray ExtensionOf(QByteArrayView target);
bool IsDirectExtension(QByteArrayView extension);
// The "Content-Length" of an answer's header, or -1.
qint64 DeclaredLength(QByteArrayView answer);
// Whether the browser can tell where an answer ends from its header alone.
bool AnswerEndIsKnown(QByteArrayView answer);
} // namespace sorvel
