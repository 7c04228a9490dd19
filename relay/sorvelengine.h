#pragma once
// The request handling: route selection, envelope and header filter, upstream fetch and
// answer assembly, and the listening service.

#include "cipher.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

class CurlWorkers;
class TaskQueue;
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

// Threads: the thread that creates the engine (the GUI thread) listens, selects every
// request's route, reads the settings and writes every log line. Worker threads accept the
// browser connections and own their socket I/O, the upstream transfers and the answer steps.
// A request reaches the GUI thread as a copy of what the browser sent; its fetch goes back
// to the same worker as a copy of what the client needs, settings included; the outcome goes
// to that request's own answer step there, whose log lines return to the GUI thread. Each
// request's steps therefore run in order, and its log lines too.
class TSorvelEngine : public QObject
{
    Q_OBJECT
public:
    // `workerThreads`: threads for socket and libcurl work; 0: half the cores, at least two.
    // `awakeLimit`: up to this many requests under way, a thread that expects its next event
    // within microseconds polls for it awake for a moment instead of sleeping (0: never;
    // negative: a quarter of the cores).
    explicit TSorvelEngine(IRequestEnv &env, QObject *parent = nullptr, int workerThreads = 0, int awakeLimit = -1);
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
    // The browser connections open now, in every worker (waits for each worker in turn).
    int openConnections() const;
    int workerThreads() const;

    // The next number of the relay choice's pseudo-random generator (0..32767).
    int NextRandom();

private:
    struct Request;
    struct Fetch;
    struct Outcome;
    struct Worker;

    // GUI thread.
    void HandleRequest(const Request &rq);
    void answer404(const Request &rq);
    void startFetch(Fetch f, const Request &rq, QByteArrayList headers);
    void sendAnswer(int worker, quint64 id, QByteArray answer);
    void onEnded(quint64 id, const QByteArrayList &lines);
    void setWorkersAccepting(bool on);

    // Worker threads.
    void onRequestReady(Worker &w, TMyHttpConnection *conn);
    void startTransfer(Worker &w, quint64 id, Fetch f);
    void onTransferDone(Worker &w, quint64 id);
    void onConnectionAborted(Worker &w, quint64 id);
    void answerStep(Worker &w, quint64 id, const Outcome &o, QByteArrayList &lines);
    static QByteArray readRelayAnswer(const Fetch &t, const QByteArray &received, QByteArrayList &lines);
    static void HttpCli1DocBegin(THttpCli *sender);
    bool lightLoad() const;
    void stayAwake(Worker &w, std::chrono::microseconds howLong);

    IRequestEnv &m_env;
    std::unique_ptr<THttpServer> m_server;
    std::unique_ptr<CurlWorkers> m_workers;
    std::vector<std::unique_ptr<Worker>> m_workerState; // each touched only in its own thread
    std::unique_ptr<TaskQueue> m_toGui;
    std::unordered_map<quint64, int> m_pending; // request id -> its worker, until its answer step reports
    std::atomic<quint64> m_nextId{1};
    std::uint32_t m_randNext = 1;
    int m_awakeLimit = 0;              // see lightLoad()
    std::atomic<int> m_underWay{0};    // requests between reading and their answer step
    bool m_guiAwake = false;           // GUI thread: poll awake once before sleeping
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
// Whether an answer's end is known and its body is as long as its "Content-Length" says
// (a length that does not convert is no promise kept). For an answer in one piece, and for
// a header (up to its empty line) with the size of the body that follows it.
bool AnswerIsWhole(QByteArrayView answer);
bool HeaderFitsBody(QByteArrayView head, qint64 bodySize);

// What a relay's answer body reads as.
struct RelayAnswer
{
    bool ok = false;  // deciphered: `text` is the plain answer for the browser
    QByteArray text;  // otherwise the relay's own text (its error page), or empty
};
// Reads a relay's answer body: normalised by lines (it ends at the first zero byte, every
// line end becomes CR LF), then the payload between its first two "|" is deciphered from
// the key position of its first byte.
RelayAnswer ReadRelayAnswer(QByteArrayView received, const TKeyTable &table = KeyTable);
} // namespace sorvel
