// The request handling of Sorvel: every browser request passes route selection, the header
// filter and envelope, the upstream fetch and the answer assembly, in that order. Fetches
// never block the event loop: each request's state lives in its Transaction until its
// outcome comes back to its own answer step.

#include "sorvelengine.h"

#include "bytetext.h"
#include "cipher.h"
#include "curlmulti.h"
#include "curlworkers.h"
#include "httpcli.h"
#include "httpserver.h"
#include "requestenv.h"
#include "settingsstore.h"
#include "strtoint.h"

#include <QAbstractEventDispatcher>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <new>
#include <optional>
#include <utility>

namespace {

// Media and archives go direct (or are refused), compared after lower-casing.
constexpr const char *DirectExtensions[] = {".jpg", ".jpeg", ".gif", ".png", ".swf",
                                            ".class", ".mp3", ".ico", ".zip", ".lzh"};

// Header lines that never travel in the envelope or to the origin, and the one that only
// stays on direct routes.
constexpr const char *DroppedOnEveryRoute[] = {"accept-encoding:", "connection:", "keep-alive:"};
constexpr char DroppedOnRelayRoutes[] = "host:";

// A receive stream is reserved from the answer's declared length, but a hostile origin
// must not make us reserve more than this up front; beyond it the stream grows as bytes come.
constexpr qint64 MaxReserve = qint64(512) << 20;

const QByteArray CRLF = "\r\n";

// Waking a sleeping thread can cost more than a whole fetch from a nearby server (tens of
// microseconds on a virtual machine). While few requests are under way, so that cores are
// idle anyway, a thread that expects its next event within microseconds polls for it awake
// this long before it sleeps: a worker after handing a request to the GUI thread, after
// sending it upstream and after an answer, the GUI thread after a request has ended (the
// browser's next one usually follows at once).
constexpr auto WorkerAwake = std::chrono::microseconds(150);
constexpr auto WorkerAwakeAfterAnswer = std::chrono::microseconds(300);
constexpr int GuiAwakeMicroseconds = 300;

// Requests under way up to which threads poll awake by default: a quarter of the cores, so
// that the polling never takes a core that the browser, the servers or the other threads need.
int defaultAwakeLimit()
{
    return QThread::idealThreadCount() / 4;
}

QByteArray num(qint64 n)
{
    return QByteArray::number(n);
}

// Every line followed by CR LF.
QByteArray joinLines(const QByteArrayList &lines)
{
    qsizetype size = 0;
    for (const QByteArray &l : lines)
        size += l.size() + 2;
    QByteArray out;
    out.reserve(size);
    for (const QByteArray &l : lines) {
        out += l;
        out += CRLF;
    }
    return out;
}

// Relay text normalised by lines: ends at the first zero byte, every line end becomes CR LF
// and the last line gets one too.
QByteArray normaliseLines(QByteArrayView text)
{
    const qsizetype nul = bytetext::findSeparator(text, '\0');
    if (nul >= 0)
        text = text.first(nul);
    QByteArray out;
    out.reserve(text.size() + text.size() / 32 + 2);
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        qsizetype j = i;
        while (j < n && text[j] != '\r' && text[j] != '\n')
            ++j;
        out.append(text.data() + i, j - i);
        out += CRLF;
        if (j < n && text[j] == '\r' && j + 1 < n && text[j + 1] == '\n')
            j += 2;
        else if (j < n)
            j += 1;
        i = j;
    }
    return out;
}

// Position just after the header block of an HTTP answer (after its empty line), or -1.
qsizetype headerEnd(QByteArrayView answer)
{
    const qsizetype crlf = QByteArrayView(answer).indexOf(QByteArrayView("\r\n\r\n"));
    return crlf < 0 ? -1 : crlf + 4;
}

// Every Authorization line the client emits carries the browser's credentials word for word.
void HttpCli1BeforeHeaderSend(THttpCli *sender, const QByteArray &, QByteArrayList &headers)
{
    for (QByteArray &line : headers)
        if (line.startsWith("Authorization"))
            line = "Authorization: " + sender->Username;
}

// Whether the status line at the start of `head` ("HTTP/1.x NNN ...") is of a status
// without a body, whose answer ends at the empty line.
bool hasNoBody(QByteArrayView head)
{
    const qsizetype eol = head.indexOf(QByteArrayView("\r\n"));
    const QByteArrayView statusLine = eol < 0 ? head : head.first(eol);
    const qsizetype sp = statusLine.indexOf(' ');
    if (sp < 0 || statusLine.size() < sp + 4)
        return false;
    const QByteArrayView code = statusLine.sliced(sp + 1, 3);
    return code[0] == '1' || code == QByteArrayView("204") || code == QByteArrayView("304");
}

// The value of the first "Content-Length" line of an answer's header, trimmed; none when
// the header has no such line.
std::optional<QByteArrayView> contentLengthText(QByteArrayView answer)
{
    const qsizetype end = headerEnd(answer);
    const QByteArrayView head = end < 0 ? answer : answer.first(end);
    for (qsizetype from = 0; from < head.size();) {
        const qsizetype next = head.indexOf(QByteArrayView("\r\n"), from);
        const QByteArrayView line = head.sliced(from, (next < 0 ? head.size() : next) - from);
        if (bytetext::startsWithNoCase(line, "content-length:"))
            return line.sliced(15).trimmed();
        if (next < 0)
            break;
        from = next + 2;
    }
    return std::nullopt;
}

} // namespace

namespace sorvel {

QByteArray ExtensionOf(QByteArrayView target)
{
    const qsizetype pos = bytetext::findLastOf(target, QByteArrayView(".\\:"));
    if (pos < 0 || target[pos] != '.')
        return {};
    return bytetext::toLowerAscii(target.sliced(pos));
}

bool IsDirectExtension(QByteArrayView extension)
{
    for (const char *e : DirectExtensions)
        if (extension == QByteArrayView(e))
            return true;
    return false;
}

qint64 DeclaredLength(QByteArrayView answer)
{
    const std::optional<QByteArrayView> value = contentLengthText(answer);
    qint32 v = 0;
    return value && TryStrToInt(*value, v) && v >= 0 ? v : -1;
}

bool AnswerEndIsKnown(QByteArrayView answer)
{
    const qsizetype end = headerEnd(answer);
    if (end < 0)
        return false;
    const QByteArrayView head = answer.first(end - 4);
    const qsizetype eol = head.indexOf(QByteArrayView("\r\n"));
    if (hasNoBody(head))
        return true;
    // Header lines follow the status line; either framing tells the end.
    for (qsizetype from = eol + 2; from > 1 && from <= head.size();) {
        const qsizetype next = head.indexOf(QByteArrayView("\r\n"), from);
        const QByteArrayView line = head.sliced(from, (next < 0 ? head.size() : next) - from);
        if (bytetext::startsWithNoCase(line, "content-length:") || bytetext::startsWithNoCase(line, "transfer-encoding:"))
            return true;
        if (next < 0)
            break;
        from = next + 2;
    }
    return false;
}

bool AnswerIsWhole(QByteArrayView answer)
{
    const qsizetype end = headerEnd(answer);
    return end >= 0 && HeaderFitsBody(answer.first(end), answer.size() - end);
}

bool HeaderFitsBody(QByteArrayView head, qint64 bodySize)
{
    if (!AnswerEndIsKnown(head))
        return false;
    if (hasNoBody(head))
        return true;
    // Framed by its transfer coding alone, or by a length that must be met; a length that
    // does not convert tells the browser nothing it can trust.
    const std::optional<QByteArrayView> value = contentLengthText(head);
    if (!value)
        return true;
    qint32 v = 0;
    return TryStrToInt(*value, v) && v >= 0 && v == bodySize;
}

RelayAnswer ReadRelayAnswer(QByteArrayView received, const TKeyTable &table)
{
    QByteArray text = normaliseLines(received);
    const qsizetype first = bytetext::findSeparator(text, '|');
    if (first < 0)
        return {false, std::move(text)};
    QByteArrayView payload = QByteArrayView(text).sliced(first + 1);
    const qsizetype second = bytetext::findSeparator(payload, '|');
    if (second >= 0)
        payload = payload.first(second);
    if (payload.isEmpty())
        return {};
    const auto key = static_cast<unsigned char>(payload[0]);
    // The relay never sends a key position of 128 or more: that answer is unusable.
    if (key > 127)
        return {};
    return {true, Decrypt(payload.sliced(1), key, table)};
}

} // namespace sorvel

// What the GUI thread gets of a browser request: a copy, so that the connection itself stays
// in its worker thread.
struct TSorvelEngine::Request
{
    quint64 id = 0;
    int worker = 0;
    TRequestRecord record;
    QByteArray postBuf; // FPostBuf; shares its bytes with the connection's buffer
};

// Everything the request's client and its answer step are given before the fetch starts,
// read on the GUI thread.
struct TSorvelEngine::Fetch
{
    RouteKind route = rkRelayGet;
    qint32 n = 0; // the request number, also the client's Tag
    QByteArray version;
    bool post = false;
    QByteArray url;
    QByteArray username;
    QByteArray password;
    QByteArray proxy;
    QByteArray proxyPort;
    bool noCache = false;
    QByteArray sendStream;
    QByteArray extraAuthorization;
    bool rewriteAuthorization = false; // the browser's own credentials go to the origin
};

// What the request's client hands to the answer step.
struct TSorvelEngine::Outcome
{
    bool failed = false;
    int statusCode = 0;
    QByteArray reasonPhrase;
    QByteArrayList rcvdHeader;
    bool hasStream = false; // a body began (RcvdStream was attached)
    QByteArray rcvdStream;
    bool brokenOff = false; // the transfer failed after the answer began

    static Outcome of(THttpCli &cli)
    {
        Outcome o;
        o.failed = cli.Failed;
        o.statusCode = cli.StatusCode;
        o.reasonPhrase = cli.ReasonPhrase;
        o.rcvdHeader = cli.RcvdHeader;
        o.brokenOff = cli.BrokenOff;
        if (cli.RcvdStream) {
            o.hasStream = true;
            o.rcvdStream = std::move(*cli.RcvdStream);
        }
        return o;
    }
    static Outcome aborted()
    {
        Outcome o;
        o.failed = true;
        o.statusCode = 404;
        o.reasonPhrase = "Connection aborted on request";
        return o;
    }
};

// The state of one worker thread; touched only from inside that thread.
struct TSorvelEngine::Worker
{
    int index = 0;
    QObject *context = nullptr;
    CurlMulti *multi = nullptr;
    std::unique_ptr<HttpAcceptor> acceptor; // serves the connections this thread accepts
    struct Entry
    {
        QPointer<TMyHttpConnection> conn;
        bool gone = false; // the browser went away before the fetch started
        QMetaObject::Connection aborted;
        bool fetching = false;
        Fetch fetch;
        std::unique_ptr<THttpCli> cli;
    };
    // Requests handed to the GUI thread whose answer step has not run yet.
    std::unordered_map<quint64, Entry> entries;
    // While active, the event loop polls without sleeping, until `awakeUntil`.
    QTimer *awake = nullptr;
    std::chrono::steady_clock::time_point awakeUntil;
};

TSorvelEngine::TSorvelEngine(IRequestEnv &env, QObject *parent, int workerThreads, int awakeLimit)
    : QObject(parent), m_env(env), m_server(std::make_unique<THttpServer>()),
      m_workers(std::make_unique<CurlWorkers>(workerThreads)), m_toGui(std::make_unique<TaskQueue>(this))
{
    // The listener only listens; the workers accept from it, each for itself.
    m_awakeLimit = awakeLimit < 0 ? defaultAwakeLimit() : awakeLimit;
    for (int i = 0; i < m_workers->size(); ++i) {
        auto w = std::make_unique<Worker>();
        w->index = i;
        w->context = m_workers->context(i);
        Worker *raw = w.get();
        m_workerState.push_back(std::move(w));
        m_workers->run(i, [this, raw] {
            raw->multi = &m_workers->multi(raw->index);
            raw->acceptor = std::make_unique<HttpAcceptor>();
            connect(raw->acceptor.get(), &HttpAcceptor::requestReady, raw->context,
                    [this, raw](TMyHttpConnection *c) { onRequestReady(*raw, c); }, Qt::DirectConnection);
            raw->awake = new QTimer(raw->context);
            raw->awake->setInterval(0);
            connect(raw->awake, &QTimer::timeout, raw->context, [this, raw] {
                if (std::chrono::steady_clock::now() >= raw->awakeUntil || !lightLoad())
                    raw->awake->stop();
            });
        });
        m_workers->atStop(i, [this, raw] {
            // Silently: the engine is going, no answer step runs any more.
            for (auto &[id, e] : raw->entries)
                QObject::disconnect(e.aborted);
            m_underWay.fetch_sub(int(raw->entries.size()), std::memory_order_relaxed);
            raw->entries.clear();
            raw->acceptor.reset();
            delete raw->awake;
            raw->awake = nullptr;
        });
    }
    if (QAbstractEventDispatcher *gui = QAbstractEventDispatcher::instance(thread()); gui && m_awakeLimit > 0)
        connect(gui, &QAbstractEventDispatcher::aboutToBlock, this,
                [this] {
                    if (std::exchange(m_guiAwake, false) && lightLoad())
                        m_toGui->spinForTask(GuiAwakeMicroseconds);
                },
                Qt::DirectConnection);
}

bool TSorvelEngine::lightLoad() const
{
    return m_underWay.load(std::memory_order_relaxed) <= m_awakeLimit;
}

void TSorvelEngine::stayAwake(Worker &w, std::chrono::microseconds howLong)
{
    if (!lightLoad())
        return;
    w.awakeUntil = std::max(w.awakeUntil, std::chrono::steady_clock::now() + howLong);
    if (!w.awake->isActive())
        w.awake->start();
}

TSorvelEngine::~TSorvelEngine()
{
    setWorkersAccepting(false);
    m_server.reset();
    m_workers.reset(); // stops every thread: their connections and transfers end silently
    m_pending.clear();
}

THttpServer &TSorvelEngine::HttpServer1()
{
    return *m_server;
}

int TSorvelEngine::pendingFetches() const
{
    return int(m_pending.size());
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

void TSorvelEngine::setWorkersAccepting(bool on)
{
    const qintptr fd = on ? m_server->listeningDescriptor() : -1;
    m_workers->runEverywhere([this, fd](int i) { m_workerState[size_t(i)]->acceptor->acceptFrom(fd); });
}

void TSorvelEngine::StartService()
{
    TSettingsList &settings = m_env.Settings();
    qint32 port = 0;
    if (!TryStrToInt(settings.value(SettingKey::Port), port)) {
        settings.setValue(SettingKey::Port, "8080");
        port = 8080;
    }
    if (port < 1 || port > 65535)
        throw ESocketError("Port " + std::to_string(port) + " is outside 1 to 65535");
    // A new port means a new listening socket: no worker may still watch the old one.
    setWorkersAccepting(false);
    try {
        m_server->setPort(quint16(port));
        m_server->Start();
    } catch (...) {
        setWorkersAccepting(m_server->isListening());
        throw;
    }
    setWorkersAccepting(true);
    m_env.AddLog("Start service(Port=" + settings.value(SettingKey::Port) + ")");
}

void TSorvelEngine::StopService()
{
    m_env.AddLog("Stop service");
    setWorkersAccepting(false);
    m_server->Stop();
    // Every browser connection is aborted before this returns, and the requests that were
    // under way have ended and written their lines.
    m_workers->runEverywhere([this](int i) { m_workerState[size_t(i)]->acceptor->Stop(); });
    m_toGui->runPending();
}

void TSorvelEngine::AbortPendingFetches()
{
    // Each worker ends its transfers now and runs their answer steps; the lines are written
    // here, before this returns.
    std::vector<std::pair<quint64, QByteArrayList>> ended;
    m_workers->runEverywhere([this, &ended](int i) {
        Worker &w = *m_workerState[size_t(i)];
        std::vector<quint64> ids;
        for (auto &[id, e] : w.entries)
            if (e.cli)
                ids.push_back(id);
        for (quint64 id : ids) {
            Worker::Entry &e = w.entries[id];
            e.cli->Abort();
            QByteArrayList lines;
            answerStep(w, id, Outcome::of(*e.cli), lines);
            ended.emplace_back(id, std::move(lines));
        }
    });
    for (auto &[id, lines] : ended)
        onEnded(id, lines);
}

// ---------------------------------------------------------------------------------------
// Worker threads

void TSorvelEngine::onRequestReady(Worker &w, TMyHttpConnection *conn)
{
    const quint64 id = m_nextId.fetch_add(1, std::memory_order_relaxed);
    Worker::Entry &e = w.entries[id];
    e.conn = conn;
    e.aborted = connect(conn, &TMyHttpConnection::aborted, w.context,
                        [this, &w, id] { onConnectionAborted(w, id); }, Qt::DirectConnection);
    m_underWay.fetch_add(1, std::memory_order_relaxed);
    Request rq{id, w.index, conn->request(), conn->FPostBuf};
    m_toGui->post([this, rq = std::move(rq)] { HandleRequest(rq); });
    stayAwake(w, WorkerAwake); // its route comes back within microseconds
}

void TSorvelEngine::onConnectionAborted(Worker &w, quint64 id)
{
    auto it = w.entries.find(id);
    if (it == w.entries.end())
        return;
    Worker::Entry &e = it->second;
    QObject::disconnect(e.aborted);
    e.conn = nullptr;
    if (!e.fetching) {
        e.gone = true; // the fetch (or refusal) is still on its way from the GUI thread
        return;
    }
    // The browser went away during the fetch: it ends now and nothing is answered.
    if (e.cli)
        e.cli->Abort();
    QByteArrayList lines;
    answerStep(w, id, Outcome::aborted(), lines);
    m_toGui->post([this, id, lines] { onEnded(id, lines); });
}

void TSorvelEngine::sendAnswer(int worker, quint64 id, QByteArray answer)
{
    Worker *w = m_workerState[size_t(worker)].get();
    m_workers->post(worker, [this, w, id, answer = std::move(answer)] {
        auto it = w->entries.find(id);
        if (it == w->entries.end())
            return;
        Worker::Entry e = std::move(it->second);
        w->entries.erase(it);
        m_underWay.fetch_sub(1, std::memory_order_relaxed);
        QObject::disconnect(e.aborted);
        if (e.conn)
            e.conn->SendStream(answer, false);
    });
}

void TSorvelEngine::startTransfer(Worker &w, quint64 id, Fetch f)
{
    auto it = w.entries.find(id);
    if (it == w.entries.end())
        return;
    Worker::Entry &e = it->second;
    e.fetching = true;
    e.fetch = std::move(f);
    const Fetch &fetch = e.fetch;
    if (e.gone || !e.conn) {
        QByteArrayList lines;
        answerStep(w, id, Outcome::aborted(), lines);
        m_toGui->post([this, id, lines] { onEnded(id, lines); });
        return;
    }
    auto cli = std::make_unique<THttpCli>(*w.multi, nullptr);
    cli->Tag = fetch.n;
    cli->URL = fetch.url;
    cli->Username = fetch.username;
    cli->Password = fetch.password;
    cli->Proxy = fetch.proxy;
    cli->ProxyPort = fetch.proxyPort;
    cli->NoCache = fetch.noCache;
    cli->SendStream = fetch.sendStream;
    cli->ExtraAuthorization = fetch.extraAuthorization;
    if (fetch.rewriteAuthorization)
        cli->OnBeforeHeaderSend = &HttpCli1BeforeHeaderSend;
    cli->OnDocBegin = &TSorvelEngine::HttpCli1DocBegin;
    cli->RcvdStream.reset();
    connect(cli.get(), &THttpCli::requestDone, w.context, [this, &w, id] { onTransferDone(w, id); },
            Qt::DirectConnection);
    THttpCli *raw = cli.get();
    e.cli = std::move(cli);
    if (fetch.post)
        raw->Post();
    else
        raw->Get();
    stayAwake(w, WorkerAwake); // a nearby server answers within microseconds
}

void TSorvelEngine::onTransferDone(Worker &w, quint64 id)
{
    auto it = w.entries.find(id);
    if (it == w.entries.end() || !it->second.cli)
        return;
    QByteArrayList lines;
    answerStep(w, id, Outcome::of(*it->second.cli), lines);
    m_toGui->post([this, id, lines] { onEnded(id, lines); });
    stayAwake(w, WorkerAwakeAfterAnswer); // the browser's next request usually follows at once
}

void TSorvelEngine::HttpCli1DocBegin(THttpCli *sender)
{
    auto stream = std::make_unique<QByteArray>();
    if (sender->ContentLengthHint > 0) {
        try {
            stream->reserve(qsizetype(std::min(sender->ContentLengthHint, MaxReserve)));
        } catch (const std::bad_alloc &) {
            // Grow as the bytes come instead.
        }
    }
    sender->RcvdStream = std::move(stream);
}

// The answer step of one request, in its worker: the outcome becomes the browser's answer.
// The log lines are collected in `lines` for the GUI thread. The request's entry (with its
// client) is gone afterwards.
void TSorvelEngine::answerStep(Worker &w, quint64 id, const Outcome &o, QByteArrayList &lines)
{
    auto it = w.entries.find(id);
    if (it == w.entries.end())
        return;
    Worker::Entry e = std::move(it->second);
    w.entries.erase(it);
    m_underWay.fetch_sub(1, std::memory_order_relaxed);
    QObject::disconnect(e.aborted);
    const Fetch &t = e.fetch;
    TMyHttpConnection *conn = e.conn;
    const QByteArray n = num(t.n);
    const bool post = t.route == rkRelayPost || t.route == rkBypassPost;
    auto answer = [&](QByteArray head, QByteArray body, bool mayKeepAlive) {
        if (!conn)
            return;
        if (head.isEmpty())
            conn->SendStream(std::move(body), mayKeepAlive);
        else
            conn->SendStream(std::move(head), std::move(body), mayKeepAlive);
        if (post)
            conn->ReleasePostBuf();
    };

    if (o.failed)
        lines.append("RESP " + n + ":Err " + num(o.statusCode) + " " + o.reasonPhrase);

    if (o.failed && o.rcvdHeader.isEmpty()) {
        // Nothing came back: a complete error answer that says it is one.
        static const QByteArray body = "Sorvel: Error\n";
        answer({}, t.version + " 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: " + num(body.size())
                       + "\r\n\r\n" + body,
               true);
        return;
    }

    if (!o.hasStream) {
        const QByteArray head = joinLines(o.rcvdHeader) + CRLF;
        answer({}, head, !o.failed && sorvel::AnswerEndIsKnown(head));
        return;
    }

    if (!isRelayRoute(t.route)) {
        lines.append("RESP " + n + ":Bypass");
        QByteArrayList head = o.rcvdHeader;
        // A chunked body arrives de-chunked: its framing line no longer describes it.
        bool dechunked = false;
        for (qsizetype i = head.size() - 1; i >= 1; --i) {
            if (bytetext::startsWithNoCase(head[i], "transfer-encoding:")) {
                head.removeAt(i);
                dechunked = true;
            }
        }
        if (dechunked) {
            for (qsizetype i = head.size() - 1; i >= 1; --i)
                if (bytetext::startsWithNoCase(head[i], "content-length:"))
                    head.removeAt(i);
            // A body that broke off gets no length: it would tell the browser the page is whole.
            if (!head.isEmpty() && !o.brokenOff)
                head.append("Content-Length: " + num(o.rcvdStream.size()));
        }
        QByteArray headText = joinLines(head) + CRLF;
        // A body cut short (the origin broke off, or its length promises more) must not be
        // taken for the whole one.
        const bool known = !head.isEmpty() && !o.brokenOff && sorvel::HeaderFitsBody(headText, o.rcvdStream.size());
        // The body is handed on as it is, never joined to its header.
        answer(std::move(headText), o.rcvdStream, known);
    } else {
        QByteArray plain = readRelayAnswer(t, o.rcvdStream, lines);
        // The connection stays open only for an answer that is whole: a relay answer that
        // broke off, or whose deciphered length promises more than it holds, would leave the
        // browser waiting for bytes that never come.
        const bool known = !o.brokenOff && sorvel::AnswerIsWhole(plain);
        answer({}, std::move(plain), known);
    }
}

QByteArray TSorvelEngine::readRelayAnswer(const Fetch &t, const QByteArray &received, QByteArrayList &lines)
{
    const QByteArray n = num(t.n);
    sorvel::RelayAnswer read = sorvel::ReadRelayAnswer(received);
    if (!read.ok) {
        lines.append("RESP " + n + ":Err(Relay server)");
        // A complete answer, so that the browser can read the relay's own text.
        return t.version + " 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: "
               + num(read.text.size()) + "\r\n\r\n" + read.text;
    }
    lines.append("RESP " + n + ":Decrypt OK");
    return std::move(read.text);
}

// ---------------------------------------------------------------------------------------
// GUI thread

void TSorvelEngine::onEnded(quint64 id, const QByteArrayList &lines)
{
    for (const QByteArray &l : lines)
        m_env.AddLog(l);
    m_pending.erase(id);
    m_guiAwake = true; // the browser's next request usually follows at once
}

void TSorvelEngine::answer404(const Request &rq)
{
    // No length and no body: the end of the answer is the end of the connection.
    sendAnswer(rq.worker, rq.id, rq.record.version + " 404 Not Found\r\n\r\n");
}

void TSorvelEngine::HandleRequest(const Request &request)
{
    const TRequestRecord &rq = request.record;

    // Route selection. The number is taken before any test, so refusals use numbers too.
    Fetch f;
    f.version = rq.version;
    f.n = FRequestNo;
    FRequestNo += 1;
    const QByteArray n = num(f.n);

    const QByteArray M = bytetext::toUpperAscii(rq.method);
    if (M != "GET" && M != "POST") {
        m_env.AddLog(M + ": Unknown method");
        answer404(request);
        return;
    }
    const QByteArray U = rq.query.isEmpty() ? rq.path : rq.path + "?" + rq.query;
    const bool isGet = M == "GET";

    if (m_env.Bypass()) {
        f.route = isGet ? rkBypassGet : rkBypassPost;
        f.url = U;
    } else {
        f.route = isGet ? rkRelayGet : rkRelayPost;
        if (sorvel::IsDirectExtension(sorvel::ExtensionOf(U))) {
            if (m_env.Settings().value(SettingKey::KillUnsupport) == "1") {
                m_env.AddLog(M + " " + n + ":Kill " + rq.path);
                answer404(request);
                return;
            }
            f.route = rkDirect;
            f.url = U;
        }
    }

    if (isRelayRoute(f.route)) {
        const QByteArrayList &urls = m_env.RelayUrls();
        const int c = int(urls.size());
        if (c == 0) {
            m_env.AddLog("No relay servers");
            answer404(request);
            return;
        }
        const int chosen = m_env.RelayUrlNum();
        // A choice outside the list falls back to the random choice.
        const int i = (chosen >= 1 && chosen <= c) ? chosen - 1 : NextRandom() % c;
        const QByteArray mark = c >= 2 ? "(" + num(i + 1) + ")" : QByteArray();
        f.url = urls[i];
        m_env.AddLog(M + " " + n + ":Crypt" + mark + " " + rq.path);
        // Relay credentials, read now so that later changes apply to later requests only.
        if (m_env.Settings().value(SettingKey::BasicAuth) == "1") {
            f.username = m_env.Settings().value(SettingKey::User);
            f.password = m_env.BasicAuthPassword();
        }
    } else {
        m_env.AddLog(M + " " + n + ":Bypass " + rq.path);
    }

    startFetch(std::move(f), request, rq.headers);
}

void TSorvelEngine::startFetch(Fetch f, const Request &request, QByteArrayList headers)
{
    const bool relay = isRelayRoute(f.route);

    // Header filter, in place; a removal never skips the line that moves up.
    for (qsizetype i = 0; i < headers.size();) {
        const QByteArray &line = headers[i];
        bool drop = false;
        for (const char *p : DroppedOnEveryRoute)
            drop = drop || bytetext::startsWithNoCase(line, p);
        drop = drop || (relay && bytetext::startsWithNoCase(line, DroppedOnRelayRoutes));
        if (drop) {
            headers.removeAt(i);
            continue;
        }
        if (!relay && bytetext::startsWithNoCase(line, "authorization")) {
            // The browser's credentials, scheme and value, for the origin; the last line wins.
            f.username = line.mid(15);
            f.extraAuthorization = f.username;
            f.rewriteAuthorization = true;
        }
        if (bytetext::startsWithNoCase(line, "pragma: no-cache"))
            f.noCache = true;
        ++i;
    }

    TSettingsList &settings = m_env.Settings();
    if (settings.value(SettingKey::UseProxy) == "1") {
        f.proxy = settings.value(SettingKey::ProxyServer);
        f.proxyPort = settings.value(SettingKey::ProxyPort);
    }

    // The POST body ends at its first zero byte, as the buffer's text does.
    auto bodyText = [&request]() -> QByteArray {
        const QByteArray &buf = request.postBuf;
        const qsizetype nul = buf.indexOf('\0');
        return nul < 0 ? buf : buf.left(nul);
    };

    if (relay) {
        const TRequestRecord &rq = request.record;
        const QByteArray U = rq.query.isEmpty() ? rq.path : rq.path + "?" + rq.query;
        const QByteArray block = joinLines(headers);
        const QByteArray envelope = f.route == rkRelayGet ? "GET|" + U + "|" + block
                                                           : "POST|" + U + "|" + block + "|" + bodyText();
        // The key start is the envelope's own middle byte (1-based position L div 2).
        const char start = envelope[envelope.size() / 2 - 1];
        f.sendStream = Encrypt(envelope, start);
        f.post = true;
    } else if (f.route == rkBypassPost) {
        f.sendStream = bodyText();
        f.post = true;
    }

    Worker *w = m_workerState[size_t(request.worker)].get();
    const quint64 id = request.id;
    m_pending.emplace(id, request.worker);
    m_workers->post(w->index, [this, w, id, f = std::move(f)]() mutable { startTransfer(*w, id, std::move(f)); });
}
