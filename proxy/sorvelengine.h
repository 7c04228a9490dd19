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
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// Threads: the thread that creates the engine (the GUI thread) listens and writes every
// log line. Worker threads accept the browser connections and own their socket I/O; each
// request there has one RelayTransaction, which carries out its plan (envelope, fetch,
// answer) and finishes it. A request is planned (its route, its number, its log line) from
// the form's state: where the form tells when that state changes (PlanStateVersion), in its
// own worker from a copy of the state taken in the GUI thread, with no hand-over at all;
// otherwise, and whenever the state has changed since the copy, in the GUI thread, which a
// copy of what the browser sent reaches and whose plan goes back to the transaction. Plans
// take their numbers and queue their lines under one lock, so that the lines keep the order
// of the numbers; a request's result lines follow its plan line when it finishes.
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

    // The number the next request takes; set only while no request is being planned (before
    // StartService), otherwise changed under the engine's planning lock.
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

    // The next number of the relay choice's pseudo-random generator (0..32767); plans call
    // it under the engine's planning lock.
    int NextRandom();

    // How long a relay URL may take to accept the connection (relay requests only).
    void setRelayConnectTimeout(std::chrono::milliseconds timeout);

    // When its threads poll awake; idle() after a load tells that nothing spins on.
    const net::WakePolicy &wakePolicy() const { return m_wake; }

    // Requests planned in their worker threads, without the GUI thread (for tests).
    quint64 plannedInWorkers() const { return m_plannedInWorkers.load(std::memory_order_relaxed); }

private:
    struct Request;
    struct Worker;
    struct PlanState;

    // GUI thread.
    void HandleRequest(const Request &rq);
    PlanInputs planInputs();
    void onEnded(quint64 id, const QByteArrayList &lines);
    void onTlsFailed(const QByteArray &target, const QByteArray &reason);
    void onSpoolFailed(const QByteArray &path, const QByteArray &reason);
    void onForeignOrigin(const QByteArray &method);
    void setWorkersAccepting(bool on);

    // GUI thread: the copy of the form's state that worker threads plan from (none when
    // the form does not tell its changes); under m_planMutex.
    std::shared_ptr<const PlanState> makePlanState();
    void refreshPlanState(bool onlyWhenOutdated = false);
    // A line that takes the next request number (a failed handshake and the like).
    void numberedLine(const std::function<QByteArray(qint32)> &make);
    // Under m_planMutex: `line` goes to the log through the GUI thread's queue, after every
    // line queued before it. `endsRequest`: it is the request's last line (a refusal's).
    void queueLine(QByteArray line, bool endsRequest);
    // Under m_planMutex: hands what is queued to the GUI thread, in one task.
    void flushLines();
    static constexpr std::chrono::milliseconds LineGap{2};
    static constexpr std::chrono::milliseconds LineWait{20};

    // Worker threads.
    void onRequestReady(Worker &w, TMyHttpConnection *conn);
    // The plan of `record`, made here from the copy of the form's state, or none when that
    // copy is out of date (the GUI thread plans it then).
    std::optional<RoutePlan> planHere(const TRequestRecord &record);

    IRequestEnv &m_env;
    std::unique_ptr<THttpServer> m_server;
    std::unique_ptr<net::CurlWorkers> m_workers;
    std::vector<std::unique_ptr<Worker>> m_workerState; // each touched only in its own thread
    std::unique_ptr<net::TaskQueue> m_toGui;
    std::unique_ptr<KeptLoads> m_keptLoads; // the kept-connection calls each owner runs, per key
    // Requests planned whose lines have not all been written.
    std::atomic<int> m_pending{0};
    std::atomic<quint64> m_nextId{1};
    // Set while the GUI thread has a memory trim waiting: the workers that go idle together
    // ask for one.
    std::atomic<bool> m_guiTrimAsked{false};
    // The numbering, the relay draw and the order of the plan lines, from every thread.
    std::mutex m_planMutex;
    std::uint32_t m_randNext = 1; // under m_planMutex
    std::shared_ptr<const PlanState> m_planState; // under m_planMutex
    bool m_serving = false;                       // under m_planMutex: between start and stop
    std::atomic<int> m_linesQueued{0}; // plan lines queued, not yet written
    // The GUI thread's work for the log (lines, and the ends of requests), in order, not yet
    // handed over; under m_planMutex.
    std::vector<std::function<void()>> m_lineBatch;
    std::chrono::steady_clock::time_point m_lastFlush; // under m_planMutex
    std::atomic<quint64> m_plannedInWorkers{0};
    bool m_plannedOnGui = false; // GUI thread: the last plan was made here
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
