// The threads of the request handling and the posts between them.

#include "sorvelengine.h"

#include "curlmulti.h"
#include "curlworkers.h"
#include "eventguard.h"
#include "httpcli.h"
#include "httpacceptor.h"
#include "httpconnection.h"
#include "httpserver.h"
#include "httpsintercept.h"
#include "relaytransaction.h"
#include "requestenv.h"
#include "settingsstore.h"
#include "platform.h"
#include "strtoint.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QTimer>

#include <utility>

namespace sorvel::proxy {

// What the GUI thread gets of a browser request: a copy, so that the connection itself stays
// in its worker thread.
struct TSorvelEngine::Request
{
    quint64 id = 0;
    int worker = 0;
    TRequestRecord record;
};

// What a plan reads from the form, copied in the GUI thread, and the versions it was copied
// at: worker threads plan from it while both still hold.
struct TSorvelEngine::PlanState
{
    PlanInputs inputs; // without the request's number, the draw and the cool-downs
    relayhealth::TRelayHealth *health = nullptr;
    quint64 settingsVersion = 0;
    quint64 envVersion = 0;
};

// The state of one worker thread; touched only from inside that thread.
struct TSorvelEngine::Worker final : TransactionHost
{
    TSorvelEngine *engine = nullptr;
    int index = 0;
    QObject *context = nullptr;
    net::CurlMulti *curl = nullptr;
    std::unique_ptr<HttpAcceptor> acceptor; // serves the connections this thread accepts
    // Requests handed over by their connection that have not finished.
    std::unordered_map<quint64, std::unique_ptr<RelayTransaction>> transactions;
    std::unique_ptr<net::WakePolicy::Poller> awake;

    net::CurlMulti &multi() override { return *curl; }
    // Drivers of kept connections, by key; each closes its connections when it goes.
    struct Kept
    {
        std::shared_ptr<net::CurlMulti> multi;
        QElapsedTimer used;
    };
    std::unordered_map<QByteArray, Kept> kept;
    QTimer *keptSweep = nullptr;
    // Once the thread has no request and no browser connection left, the memory they took
    // goes back to the system (after a moment, so that a page's next request does not pay it).
    QTimer *trim = nullptr;
    void maybeTrim()
    {
        if (!transactions.empty() || !acceptor || !acceptor->connections().isEmpty())
            return;
        if (!trim) {
            trim = new QTimer(context);
            trim->setSingleShot(true);
            trim->setInterval(1000);
            QObject::connect(trim, &QTimer::timeout, context, [this] {
                if (transactions.empty() && acceptor && acceptor->connections().isEmpty()) {
                    sorvel::platform::ReturnFreeMemory();
                    // The GUI thread freed what this thread handed it (lines, records), and
                    // its own cache of freed blocks keeps some of them, and so pages of this
                    // thread's heap; the memory a thread caches is let go only by itself.
                    if (!engine->m_guiTrimAsked.exchange(true))
                        engine->m_toGui->post([e = engine] {
                            e->m_guiTrimAsked = false;
                            sorvel::platform::ReturnFreeMemory();
                        });
                }
            });
        }
        trim->start();
    }
    // Runs the kept-connection calls of its shares of keys, for every thread.
    std::unique_ptr<KeptOwner> keptOwner;
    KeptRoute keptRoute(const QByteArray &key, bool oneOwner) override
    {
        const std::vector<KeptShard> shards = KeptShards(key, engine->m_workers->size(), KeptPerHost, oneOwner);
        std::vector<int> running(shards.size());
        for (size_t i = 0; i < shards.size(); ++i)
            running[i] = engine->m_keptLoads->running(key, shards[i].thread);
        const KeptShard &chosen = shards[size_t(ChooseKeptShard(index, shards, running))];
        KeptRoute route;
        route.connections = chosen.connections;
        route.ticket = engine->m_keptLoads->count(key, chosen.thread);
        Worker &owner = *engine->m_workerState[size_t(chosen.thread)];
        route.owner = owner.keptOwner.get();
        if (&owner == this) {
            route.here = keptMulti(key, chosen.connections); // no hand-over needed
        } else {
            route.toHere = [workers = engine->m_workers.get(), i = index](std::function<void()> fn) {
                workers->post(i, std::move(fn));
            };
        }
        return route;
    }
    // This thread's share of the connections of `key`: `connections` of them (the same
    // every time for one key).
    std::shared_ptr<net::CurlMulti> keptMulti(const QByteArray &key, int connections)
    {
        Kept &k = kept[key];
        if (!k.multi) {
            k.multi = std::make_shared<net::CurlMulti>();
            k.multi->limitConnections(connections, connections);
        }
        k.used.start();
        if (!keptSweep) {
            keptSweep = new QTimer(context);
            keptSweep->setInterval(KeptIdleSeconds * 1000 / 3);
            QObject::connect(keptSweep, &QTimer::timeout, context, [this] { sweepKept(false); });
        }
        keptSweep->start();
        return k.multi;
    }
    // Drivers unused for the idle time (or all, `all`) go, and with them their connections;
    // one still running a fetch goes when that fetch's transaction ends.
    void sweepKept(bool all)
    {
        for (auto it = kept.begin(); it != kept.end();) {
            if (all || (it->second.multi->runningTransfers() == 0 && it->second.used.hasExpired(KeptIdleSeconds * 1000)))
                it = kept.erase(it);
            else
                ++it;
        }
        if (kept.empty() && keptSweep)
            keptSweep->stop();
    }
    void fetchStarted() override { awake->stayAwake(net::WakePolicy::AfterFetchStart); }
    void answered() override { awake->stayAwake(net::WakePolicy::AfterAnswer); }
    void transactionEnded(quint64 id, QByteArrayList lines, bool report) override
    {
        auto it = transactions.find(id);
        if (it == transactions.end())
            return;
        // Gone at the end of this call; the transaction touches nothing of itself after it.
        const std::unique_ptr<RelayTransaction> ended = std::move(it->second);
        transactions.erase(it);
        engine->m_wake.requestsEnded();
        maybeTrim();
        if (report) {
            // The lines waiting so far go with this request's own, in one hand-over.
            const std::lock_guard<std::mutex> lock(engine->m_planMutex);
            engine->m_lineBatch.push_back([e = engine, id, lines = std::move(lines)] { e->onEnded(id, lines); });
            linesComplete();
        }
    }
    void logLines(QByteArrayList lines) override
    {
        const std::lock_guard<std::mutex> lock(engine->m_planMutex);
        engine->m_lineBatch.push_back([e = engine, lines = std::move(lines)] {
            for (const QByteArray &l : lines)
                e->m_env.AddLog(l);
        });
        linesComplete();
    }
    // Lines queued here reach the GUI thread in batches: each hand-over wakes that thread
    // (and may take this one off its core), so they go at most every LineGap, and a plan
    // line whose request goes on waits at most LineWait (a long fetch still shows at once).
    QTimer *lineFlush = nullptr;
    // Under the engine's plan lock.
    void flushWithin(std::chrono::milliseconds wait)
    {
        if (!lineFlush) {
            lineFlush = new QTimer(context);
            lineFlush->setSingleShot(true);
            QObject::connect(lineFlush, &QTimer::timeout, context, [e = engine] {
                const std::lock_guard<std::mutex> lock(e->m_planMutex);
                e->flushLines();
            });
        }
        if (!lineFlush->isActive() || lineFlush->remainingTime() > wait.count())
            lineFlush->start(int(wait.count()));
    }
    // Under the engine's plan lock: a request's lines are all queued.
    void linesComplete()
    {
        const auto since = std::chrono::steady_clock::now() - engine->m_lastFlush;
        if (since >= LineGap) {
            engine->flushLines();
            if (lineFlush)
                lineFlush->stop();
        } else {
            flushWithin(std::chrono::ceil<std::chrono::milliseconds>(LineGap - since));
        }
    }
    relayhealth::TRelayHealth *relayHealth() override { return engine->m_env.RelayHealth(); }
    bool firstNote(const QByteArray &what) override
    {
        const std::lock_guard<std::mutex> lock(engine->m_notesMutex);
        if (engine->m_notes.contains(what))
            return false;
        engine->m_notes.insert(what);
        return true;
    }
};

TSorvelEngine::TSorvelEngine(IRequestEnv &env, QObject *parent, int workerThreads, int awakeLimit)
    : QObject(parent), m_env(env), m_server(std::make_unique<THttpServer>()),
      m_workers(std::make_unique<net::CurlWorkers>(workerThreads)), m_toGui(std::make_unique<net::TaskQueue>(this)),
      m_keptLoads(std::make_unique<KeptLoads>(m_workers->size())),
      m_wake(awakeLimit), m_acceptGroup(std::make_shared<net::AcceptGroup>([this] { return m_wake.lightLoad(); }))
{
    // The listener only listens; the workers accept from it, each for itself.
    for (int i = 0; i < m_workers->size(); ++i) {
        auto w = std::make_unique<Worker>();
        w->engine = this;
        w->index = i;
        w->context = m_workers->context(i);
        Worker *raw = w.get();
        m_workerState.push_back(std::move(w));
        m_workers->run(i, [this, raw] {
            raw->curl = &m_workers->multi(raw->index);
            raw->acceptor = std::make_unique<HttpAcceptor>();
            raw->acceptor->setAcceptGroup(m_acceptGroup);
            connect(raw->acceptor.get(), &HttpAcceptor::requestReady, raw->context,
                    [this, raw](TMyHttpConnection *c) { onRequestReady(*raw, c); }, Qt::DirectConnection);
            connect(raw->acceptor.get(), &HttpAcceptor::allClosed, raw->context, [raw] { raw->maybeTrim(); },
                    Qt::DirectConnection);
            connect(raw->acceptor.get(), &HttpAcceptor::tlsFailed, raw->context,
                    [this](const QByteArray &target, const QByteArray &reason) {
                        m_toGui->post([this, target, reason] { onTlsFailed(target, reason); });
                    },
                    Qt::DirectConnection);
            connect(raw->acceptor.get(), &HttpAcceptor::spoolFailed, raw->context,
                    [this](const QByteArray &path, const QByteArray &reason) {
                        m_toGui->post([this, path, reason] { onSpoolFailed(path, reason); });
                    },
                    Qt::DirectConnection);
            connect(raw->acceptor.get(), &HttpAcceptor::foreignOrigin, raw->context,
                    [this](const QByteArray &method) { m_toGui->post([this, method] { onForeignOrigin(method); }); },
                    Qt::DirectConnection);
            raw->awake = std::make_unique<net::WakePolicy::Poller>(m_wake);
            raw->keptOwner = std::make_unique<KeptOwner>(
                [workers = m_workers.get(), i = raw->index](std::function<void()> fn) { workers->post(i, std::move(fn)); },
                [raw](const QByteArray &key, int connections) { return raw->keptMulti(key, connections); },
                [raw] { raw->fetchStarted(); });
        });
        m_workers->atStop(i, [this, raw] {
            // Silently: the engine is going, no request finishes any more.
            m_wake.requestsEnded(int(raw->transactions.size()));
            raw->transactions.clear();
            // The calls it ran for others end silently, here in its thread; the owner object
            // itself stays until every thread has stopped, since others may still reach for it.
            raw->keptOwner->stopAll();
            raw->kept.clear();      // in the thread that made them
            delete raw->keptSweep;
            raw->keptSweep = nullptr;
            delete raw->trim;
            raw->trim = nullptr;
            delete raw->lineFlush;
            raw->lineFlush = nullptr;
            raw->acceptor.reset();
            raw->awake.reset();
        });
    }
    m_wake.watchPlanner(this, *m_toGui);
    // After a change of the form's state the copy is taken again at the next pass of this
    // thread's event loop, so that the requests after it need not come here to be planned.
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(thread()))
        connect(dispatcher, &QAbstractEventDispatcher::awake, this, [this] { refreshPlanState(true); },
                Qt::DirectConnection);
}

TSorvelEngine::~TSorvelEngine()
{
    setWorkersAccepting(false);
    m_server.reset();
    m_workers.reset(); // stops every thread: their connections and transfers end silently
    m_pending = 0;
}

THttpServer &TSorvelEngine::HttpServer1()
{
    return *m_server;
}

int TSorvelEngine::pendingFetches() const
{
    return m_pending.load(std::memory_order_acquire);
}

int TSorvelEngine::openConnections() const
{
    int n = 0;
    m_workers->runEverywhere([this, &n](int i) { n += int(m_workerState[size_t(i)]->acceptor->connections().size()); });
    return n;
}

int TSorvelEngine::workerThreads() const
{
    return m_workers->size();
}

int TSorvelEngine::NextRandom()
{
    m_randNext = m_randNext * 1103515245u + 12345u;
    return int((m_randNext / 65536u) % 32768u);
}

void TSorvelEngine::setRelayConnectTimeout(std::chrono::milliseconds timeout)
{
    const std::lock_guard<std::mutex> lock(m_planMutex);
    m_relayConnectTimeout = timeout;
    m_planState = makePlanState();
}

void TSorvelEngine::setWorkersAccepting(bool on)
{
    const qintptr fd = on ? m_server->listeningDescriptor() : -1;
    m_workers->runEverywhere([this, fd](int i) { m_workerState[size_t(i)]->acceptor->acceptFrom(fd); });
}

void TSorvelEngine::StartService()
{
    settings::TSettingsList &settings = m_env.Settings();
    qint32 port = 0;
    if (!common::TryStrToInt(settings.value(settings::SettingKey::Port), port)) {
        settings.setValue(settings::SettingKey::Port, "8080");
        port = 8080;
    }
    // Port 0 lets the system choose (for tests): the start line then names the port bound.
    if (port < 0 || port > 65535)
        throw ESocketError("Port " + std::to_string(port) + " is outside 0 to 65535");
    {
        const std::lock_guard<std::mutex> lock(m_planMutex);
        m_serving = true;
        m_planState = makePlanState();
    }
    // A new port means a new listening socket: no worker may still watch the old one.
    setWorkersAccepting(false);
    // Interception follows the setting as it stands at this start.
    std::shared_ptr<HttpsInterceptor> interceptor;
    if (settings.flag(settings::SettingKey::HttpsRelay) && !m_httpsDisabled && !m_caFolder.isEmpty()) {
        if (!m_interceptor)
            m_interceptor = std::make_shared<HttpsInterceptor>(m_caFolder);
        interceptor = m_interceptor;
    }
    m_workers->runEverywhere(
        [this, interceptor](int i) { m_workerState[size_t(i)]->acceptor->setInterceptor(interceptor); });
    try {
        m_server->setPort(quint16(port));
        m_server->Start();
    } catch (...) {
        setWorkersAccepting(m_server->isListening());
        throw;
    }
    setWorkersAccepting(true);
    const QByteArray bound = port == 0 ? ", BoundPort=" + QByteArray::number(m_server->serverPort()) : QByteArray();
    m_env.AddLog("Start service(Port=" + settings.value(settings::SettingKey::Port) + bound + ")");
}

void TSorvelEngine::StopService()
{
    {
        const std::lock_guard<std::mutex> lock(m_planMutex);
        m_serving = false;
        flushLines(); // what was planned before the stop is logged before its line
    }
    m_toGui->runPending();
    m_env.AddLog("Stop service");
    setWorkersAccepting(false);
    m_server->Stop();
    // Every browser connection is aborted before this returns, and the requests that were
    // under way have ended and written their lines.
    m_workers->runEverywhere([this](int i) {
        m_workerState[size_t(i)]->acceptor->Stop();
        m_workerState[size_t(i)]->sweepKept(true); // kept connections close with the service
    });
    {
        const std::lock_guard<std::mutex> lock(m_planMutex);
        flushLines();
    }
    m_toGui->runPending();
}

void TSorvelEngine::AbortPendingFetches()
{
    // Each worker ends its fetches now and answers their browsers; the lines are written
    // here, before this returns.
    m_workers->runEverywhere([this](int i) {
        Worker &w = *m_workerState[size_t(i)];
        std::vector<RelayTransaction *> fetching;
        for (auto &[id, t] : w.transactions)
            if (t->fetching())
                fetching.push_back(t.get());
        for (RelayTransaction *t : fetching)
            t->abortFetch();
    });
    {
        const std::lock_guard<std::mutex> lock(m_planMutex);
        flushLines();
    }
    m_toGui->runPending();
}

// ---------------------------------------------------------------------------------------
// Worker threads

void TSorvelEngine::onRequestReady(Worker &w, TMyHttpConnection *conn)
{
    const quint64 id = m_nextId.fetch_add(1, std::memory_order_relaxed);
    auto owned = std::make_unique<RelayTransaction>(id, conn, w);
    RelayTransaction *transaction = owned.get();
    w.transactions.emplace(id, std::move(owned));
    m_wake.requestStarted();
    if (std::optional<RoutePlan> plan = planHere(conn->request())) {
        {
            const std::lock_guard<std::mutex> lock(m_planMutex);
            if (plan->refused)
                w.linesComplete(); // its only line
            else
                w.flushWithin(LineWait);
        }
        // The fetch starts now, in this pass of the event loop; the transaction may even
        // finish (and go) inside start().
        transaction->start(std::move(*plan));
        return;
    }
    m_toGui->post([this, rq = Request{id, w.index, conn->request()}] { HandleRequest(rq); });
    w.awake->stayAwake(net::WakePolicy::AfterHandOver);
}

std::optional<RoutePlan> TSorvelEngine::planHere(const TRequestRecord &record)
{
    const std::lock_guard<std::mutex> lock(m_planMutex);
    const PlanState *st = m_planState.get();
    if (!st)
        return std::nullopt;
    // Both read without touching what they count: a change made before this request was
    // sent is seen here.
    const std::optional<quint64> envVersion = m_env.PlanStateVersion();
    if (!envVersion || *envVersion != st->envVersion || m_env.Settings().version() != st->settingsVersion)
        return std::nullopt;
    PlanInputs in = st->inputs;
    in.requestNo = FRequestNo;
    in.draw = [this] { return NextRandom(); };
    if (st->health)
        in.relayCooling = st->health->cooling();
    RoutePlan plan = PlanRequest(record, std::move(in));
    FRequestNo += 1;
    m_pending.fetch_add(1, std::memory_order_acq_rel);
    queueLine(plan.logLine, plan.refused);
    m_plannedInWorkers.fetch_add(1, std::memory_order_relaxed);
    return plan;
}

// ---------------------------------------------------------------------------------------
// GUI thread

void TSorvelEngine::onEnded(quint64 id, const QByteArrayList &lines)
{
    Q_UNUSED(id);
    for (const QByteArray &l : lines)
        m_env.AddLog(l);
    m_pending.fetch_sub(1, std::memory_order_acq_rel);
    // The next request is planned here only when this one was.
    if (m_plannedOnGui)
        m_wake.expectPlannerEvent();
}

void TSorvelEngine::queueLine(QByteArray line, bool endsRequest)
{
    m_linesQueued.fetch_add(1, std::memory_order_relaxed);
    m_lineBatch.push_back([this, line = std::move(line), endsRequest] {
        m_env.AddLog(line);
        m_linesQueued.fetch_sub(1, std::memory_order_relaxed);
        m_plannedOnGui = false;
        if (endsRequest)
            m_pending.fetch_sub(1, std::memory_order_acq_rel);
    });
}

void TSorvelEngine::flushLines()
{
    if (m_lineBatch.empty())
        return;
    std::vector<std::function<void()>> batch;
    batch.swap(m_lineBatch);
    m_lastFlush = std::chrono::steady_clock::now();
    m_toGui->post([batch = std::move(batch)] {
        // One that fails (for want of memory) drops itself, not the ones after it.
        for (const auto &fn : batch)
            common::RunGuarded(fn);
    });
}

// Written at once unless lines numbered before it still wait in the queue.
void TSorvelEngine::numberedLine(const std::function<QByteArray(qint32)> &make)
{
    QByteArray line;
    {
        const std::lock_guard<std::mutex> lock(m_planMutex);
        line = make(FRequestNo);
        FRequestNo += 1;
        if (m_linesQueued.load(std::memory_order_relaxed) > 0) {
            queueLine(std::move(line), false);
            flushLines();
            return;
        }
    }
    m_env.AddLog(line);
}

// A failed handshake takes the next request number for its line.
void TSorvelEngine::onTlsFailed(const QByteArray &target, const QByteArray &reason)
{
    numberedLine([&](qint32 n) { return "CONNECT " + QByteArray::number(n) + ":Err TLS " + target + " " + reason; });
}

// An upload that could not be spooled never reaches the planning: its line takes the next
// request number, as a failed handshake's does.
void TSorvelEngine::onSpoolFailed(const QByteArray &path, const QByteArray &reason)
{
    numberedLine([&](qint32 n) { return "POST " + QByteArray::number(n) + ":Err Spool " + path + " " + reason; });
}

// A request inside a tunnel for another origin is never planned: its line takes the next
// request number.
void TSorvelEngine::onForeignOrigin(const QByteArray &method)
{
    numberedLine([&](qint32 n) { return method + " " + QByteArray::number(n) + ":Err 400 not this tunnel's origin"; });
}

// The form's state that a plan reads, taken now, so that later changes apply to later
// requests only.
PlanInputs SettingsPlanInputs(const settings::TSettingsList &settings, const QByteArray &basicAuthPassword)
{
    PlanInputs in;
    in.killUnsupport = settings.flag(settings::SettingKey::KillUnsupport);
    in.basicAuth = settings.flag(settings::SettingKey::BasicAuth);
    if (in.basicAuth) {
        in.user = settings.value(settings::SettingKey::User);
        in.password = basicAuthPassword;
    }
    in.useProxy = settings.flag(settings::SettingKey::UseProxy);
    if (in.useProxy) {
        in.proxyServer = settings.value(settings::SettingKey::ProxyServer);
        in.proxyPort = settings.value(settings::SettingKey::ProxyPort);
    }
    in.caFile = settings.value(settings::SettingKey::CaFile);
    in.reuseConnections = settings.flag(settings::SettingKey::ReuseConnections);
    return in;
}

// Under m_planMutex.
PlanInputs TSorvelEngine::planInputs()
{
    PlanInputs in = SettingsPlanInputs(m_env.Settings(), m_env.BasicAuthPassword());
    in.requestNo = FRequestNo;
    in.bypass = m_env.Bypass();
    in.relayUrls = m_env.RelayUrls();
    in.relayUrlNum = m_env.RelayUrlNum();
    in.draw = [this] { return NextRandom(); };
    if (relayhealth::TRelayHealth *health = m_env.RelayHealth())
        in.relayCooling = health->cooling();
    in.relayConnectTimeoutMs = long(m_relayConnectTimeout.count());
    in.keyValid = m_env.RandKeyValid();
    return in;
}

// Under m_planMutex. The versions are read before the state they stand for, so that a
// change made meanwhile can only make the copy look older than it is.
std::shared_ptr<const TSorvelEngine::PlanState> TSorvelEngine::makePlanState()
{
    const std::optional<quint64> envVersion = m_env.PlanStateVersion();
    if (!envVersion)
        return nullptr;
    auto st = std::make_shared<PlanState>();
    st->envVersion = *envVersion;
    st->settingsVersion = m_env.Settings().version();
    st->inputs = planInputs();
    st->inputs.draw = nullptr;
    st->inputs.relayCooling.clear();
    st->health = m_env.RelayHealth();
    return st;
}

void TSorvelEngine::refreshPlanState(bool onlyWhenOutdated)
{
    const std::lock_guard<std::mutex> lock(m_planMutex);
    if (onlyWhenOutdated) {
        // Only while the service runs (StartService takes the first copy).
        if (!m_serving)
            return;
        const std::optional<quint64> envVersion = m_env.PlanStateVersion();
        if (!envVersion)
            return;
        if (m_planState && *envVersion == m_planState->envVersion
            && m_env.Settings().version() == m_planState->settingsVersion)
            return;
    }
    m_planState = makePlanState();
}

void TSorvelEngine::HandleRequest(const Request &request)
{
    RoutePlan plan;
    bool now = true;
    {
        const std::lock_guard<std::mutex> lock(m_planMutex);
        plan = PlanRequest(request.record, planInputs());
        FRequestNo += 1;
        // The form's state as this plan saw it: the next requests plan in their workers.
        m_planState = makePlanState();
        if (!plan.refused)
            m_pending.fetch_add(1, std::memory_order_acq_rel);
        // Lines numbered before this one that still wait in the queue are written first.
        now = m_linesQueued.load(std::memory_order_relaxed) == 0;
        if (!now) {
            m_pending.fetch_add(1, std::memory_order_acq_rel);
            queueLine(plan.logLine, true);
            flushLines();
        }
    }
    m_plannedOnGui = true;
    // The plan goes back before its line is written: the fetch need not wait for the log.
    const QByteArray line = now ? plan.logLine : QByteArray();
    Worker *w = m_workerState[size_t(request.worker)].get();
    m_workers->post(w->index, [w, id = request.id, plan = std::move(plan)]() mutable {
        auto it = w->transactions.find(id);
        if (it != w->transactions.end())
            it->second->start(std::move(plan));
    });
    if (now)
        m_env.AddLog(line);
}

} // namespace sorvel::proxy
