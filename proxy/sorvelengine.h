#pragma once
// The request handling's threads and the posts between them: the listener, the worker
// threads with their acceptors and transactions, and the GUI-thread step that plans each
// request. What a request does lives in routeplan, relaytransaction and answerassembly.

#include "answerassembly.h"
#include "relayhealth.h"
#include "routeplan.h"
#include "socketacceptor.h"
#include "wakepolicy.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QObject>
#include <QSet>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace sorvel::net { class CurlWorkers; }
namespace sorvel::net { class TaskQueue; }
namespace sorvel::settings { class TSettingsList; }

namespace sorvel::proxy {

class HttpsInterceptor;
class KeptLoads;
class IRequestEnv;
class THttpServer;
class TMyHttpConnection;

// Threads: the thread that creates the engine (the GUI thread) listens, plans every
// request (its route, from a snapshot of the settings) and writes every log line. Worker
// threads accept the browser connections and own their socket I/O; each request there has
// one RelayTransaction, which carries out its plan (envelope, fetch, answer) and finishes
// it. A request reaches the GUI thread as a copy of what the browser sent, its plan goes
// back to its transaction, and its result lines come back to the GUI thread when it
// finishes. Each request's steps therefore run in order, and its log lines too.
// What a plan reads from the settings: "KillUnsupport", the relay's Basic credentials when
// "BasicAuth" is on, the upstream proxy when "UseProxy" is on.
PlanInputs SettingsPlanInputs(const settings::TSettingsList &settings, const QByteArray &basicAuthPassword);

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

    // Where the local CA lives (beside sorvel.ini). While "HttpsRelay" is on and a folder
    // is set, each start of the service intercepts CONNECT; otherwise CONNECT gets 501.
    void setCaFolder(const QString &folder) { m_caFolder = folder; }
    // HTTPS stays off for the rest of the run (the CA key was refused at start).
    void disableHttps() { m_httpsDisabled = true; }

    // The listener (the browser connections themselves live in the worker threads).
    THttpServer &HttpServer1();
    int pendingFetches() const;
    // The browser connections open now, in every worker (waits for each worker in turn).
    int openConnections() const;
    int workerThreads() const;

    // The next number of the relay choice's pseudo-random generator (0..32767).
    int NextRandom();

    // How long a relay URL may take to accept the connection (relay requests only).
    void setRelayConnectTimeout(std::chrono::milliseconds timeout) { m_relayConnectTimeout = timeout; }

    // When its threads poll awake; idle() after a load tells that nothing spins on.
    const net::WakePolicy &wakePolicy() const { return m_wake; }

private:
    struct Request;
    struct Worker;

    // GUI thread.
    void HandleRequest(const Request &rq);
    PlanInputs planInputs();
    void onEnded(quint64 id, const QByteArrayList &lines);
    void onTlsFailed(const QByteArray &target, const QByteArray &reason);
    void onSpoolFailed(const QByteArray &path, const QByteArray &reason);
    void onForeignOrigin(const QByteArray &method);
    void setWorkersAccepting(bool on);

    // Worker threads.
    void onRequestReady(Worker &w, TMyHttpConnection *conn);

    IRequestEnv &m_env;
    std::unique_ptr<THttpServer> m_server;
    std::unique_ptr<net::CurlWorkers> m_workers;
    std::vector<std::unique_ptr<Worker>> m_workerState; // each touched only in its own thread
    std::unique_ptr<net::TaskQueue> m_toGui;
    std::unique_ptr<KeptLoads> m_keptLoads; // the kept-connection calls each owner runs, per key
    std::unordered_map<quint64, int> m_pending; // request id -> its worker, until it has finished
    std::atomic<quint64> m_nextId{1};
    // Set while the GUI thread has a memory trim waiting: the workers that go idle together
    // ask for one.
    std::atomic<bool> m_guiTrimAsked{false};
    std::uint32_t m_randNext = 1;
    net::WakePolicy m_wake; // counts the requests between their reading and their finish
    std::shared_ptr<net::AcceptGroup> m_acceptGroup; // the workers' acceptors rest while quiet
    std::chrono::milliseconds m_relayConnectTimeout = relayhealth::ConnectTimeout;
    QString m_caFolder;
    bool m_httpsDisabled = false;
    std::shared_ptr<HttpsInterceptor> m_interceptor; // made once, kept for the run
    // What the workers noted once in this run (see TransactionHost::firstNote).
    std::mutex m_notesMutex;
    QSet<QByteArray> m_notes;
};

} // namespace sorvel::proxy
