#include "relaytransaction.h"

#include "answerhead.h"
#include "bytetext.h"
#include "ownanswer.h"

#include "httpcli.h"
#include "httpconnection.h"
#include "relayhealth.h"
#include "uploadsource.h"

#include <QTimer>

#include <new>

namespace sorvel::proxy {

namespace {

// A receive stream is reserved from the answer's declared length up to what is ever held
// whole: a claimed length reserves nothing beyond it.
constexpr qint64 MaxReserve = AnswerHoldLimit;
// Bytes of a spooled upload counted per pass of the event loop before its fetch starts.
constexpr qint64 MeasureSlice = 16 * 1024 * 1024;

// Every Authorization line the client emits carries the browser's credentials word for word.
void HttpCli1BeforeHeaderSend(THttpCli *sender, const QByteArray &, QByteArrayList &headers)
{
    for (QByteArray &line : headers)
        if (line.startsWith("Authorization"))
            line = "Authorization: " + sender->Username;
}

// A body begins: a fresh receive stream, reserved from the declared length.
void HttpCli1DocBegin(THttpCli *sender)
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

FetchOutcome outcomeOf(THttpCli &cli)
{
    FetchOutcome o;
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

} // namespace

RelayTransaction::RelayTransaction(quint64 id, TMyHttpConnection *connection, TransactionHost &host)
    : m_id(id), m_host(host), m_conn(connection), m_postBody(connection->takePostBody())
{
    connect(connection, &TMyHttpConnection::aborted, this, &RelayTransaction::onBrowserGone);
}

RelayTransaction::~RelayTransaction() = default;

void RelayTransaction::start(RoutePlan plan)
{
    m_plan = std::move(plan);
    m_planned = true;
    if (m_plan.refused) {
        // Refusals end here; the plan's own line was their only one.
        if (m_conn)
            m_conn->SendStream(m_plan.refusalStatus == 405 ? MethodNotAllowedAnswer(m_plan.version)
                                                           : RefusalAnswer(m_plan.version),
                               false);
        finish({});
        return;
    }
    if (!m_conn) {
        // The browser went away while the plan was on its way.
        finish(AssembleAnswer(m_plan, FetchOutcome::aborted()).lines);
        return;
    }
    if (!m_plan.failWithoutFetch.isEmpty()) {
        FetchOutcome failed;
        failed.failed = true;
        failed.statusCode = m_plan.failStatus;
        failed.reasonPhrase = m_plan.failWithoutFetch;
        const BrowserAnswer a = AssembleAnswer(m_plan, failed);
        answer(a);
        finish(a.lines);
        return;
    }
    fetch(m_plan.url);
}

// One fetch of the plan from `url` (the plan's own; another relay's on a retry).
void RelayTransaction::fetch(const QByteArray &url)
{
    const RoutePlan &p = m_plan;
    // The envelope is enciphered here, in the worker, from the connection's own body; a
    // spooled body is read (and enciphered) as the fetch sends it, again on a retry. Its
    // length is counted first, a slice per pass of the event loop, so that the other
    // requests of this thread go on meanwhile.
    if (m_postBody.spool() && !m_upload)
        m_upload = SpooledUpstreamBody(p, m_postBody.spool());
    m_measuring = m_upload && !m_upload->measure(MeasureSlice);
    if (m_measuring) {
        QTimer::singleShot(0, this, [this, url] {
            if (m_measuring)
                fetch(url);
        });
        return;
    }
    m_kept.reset();
    m_cli.reset();
    m_keptTicket.reset();
    TransactionHost::KeptRoute route;
    QByteArray key;
    if (p.reuseConnections) {
        key = ReuseKey(p, url);
        route = m_host.keptRoute(key, ReuseMultiplexes(p, url));
        m_keptTicket = std::move(route.ticket);
    }
    m_keptHere = route.here;
    // With kept connections owned by another thread the client is only the call's face
    // here: it never starts itself.
    auto cli = std::make_unique<THttpCli>(m_keptHere ? *m_keptHere : m_host.multi(), nullptr);
    ConfigureClient(*cli, p, url);
    if (m_upload)
        cli->SendSource = m_upload;
    else
        cli->SendStream = UpstreamBody(p, m_postBody.held());
    if (p.rewriteAuthorization)
        cli->OnBeforeHeaderSend = &HttpCli1BeforeHeaderSend;
    cli->OnDocBegin = &HttpCli1DocBegin;
    cli->OnDocData = [this](THttpCli *sender, QByteArrayView piece) { return onBodyPiece(*sender, piece); };
    connect(cli.get(), &THttpCli::requestDone, this, &RelayTransaction::onFetchDone);
    m_cli = std::move(cli);
    if (p.reuseConnections && !m_keptHere) {
        m_kept = std::make_unique<KeptCall>(*m_cli, *route.owner, std::move(key), route.connections,
                                            std::move(route.toHere));
        m_kept->start(p.post);
    } else if (p.post) {
        m_cli->Post();
    } else {
        m_cli->Get();
    }
    m_host.fetchStarted();
}

void RelayTransaction::abortUpstream()
{
    if (m_kept)
        m_kept->abort();
    else if (m_cli)
        m_cli->Abort();
}

void RelayTransaction::resumeUpstream()
{
    if (m_kept)
        m_kept->resume();
    else if (m_cli)
        m_cli->Resume();
}

// A body piece, inside the transfer. Held while the answer may be assembled whole; once it
// is known to be larger than that (a declared length past the limit, or the bytes passing
// it) the answer streams, and the transfer pauses while the browser is behind.
bool RelayTransaction::onBodyPiece(THttpCli &cli, QByteArrayView piece)
{
    if (m_stream) {
        if (m_waitDrain)
            return false;
        writeStreamed(m_stream->feed(piece));
        return true;
    }
    QByteArray &held = *cli.RcvdStream;
    const bool relay = isRelayRoute(m_plan.route);
    // A head a browser would read otherwise than we do is never passed on, however large
    // or endless the body behind it.
    if (!relay && !m_headChecked) {
        m_headChecked = true;
        if (!common::answerhead::Fault(cli.RcvdHeader).isEmpty()) {
            m_refusedHead = cli.RcvdHeader; // Abort() forgets it
            abortUpstream();
            QMetaObject::invokeMethod(this, &RelayTransaction::refuseHead, Qt::QueuedConnection);
            return true;
        }
    }
    if (relay) {
        // The relay's body is read once, as it arrives: its plain answer (or the relay's
        // own text) is what is held.
        if (!m_relayReader || m_readerFor != cli.RcvdStream.get()) {
            m_relayReader = std::make_unique<RelayAnswerReader>(cipher::KeyTable, AnswerHoldLimit);
            m_readerFor = cli.RcvdStream.get();
            m_relayReceived = 0;
        }
        const bool large = m_relayReceived + piece.size() > AnswerHoldLimit;
        m_relayReceived += piece.size();
        m_relayReader->feed(piece, held);
        // Only a payload streams; a relay's own text (no "|" before the text ends) is an
        // error page, of which the first part is enough to show.
        if (!large || !m_relayReader->separatorSeen())
            return true;
        if (!m_conn)
            return true; // the browser is gone; the transaction ends with the fetch
        QByteArray out;
        m_streamPlainHttp = held.startsWith("HTTP/");
        m_stream = AnswerStream::relay(m_plan.version, std::move(m_relayReader), std::move(held), out);
        held = QByteArray(); // the held bytes are the stream's now
        startStreaming();
        writeStreamed(std::move(out));
        return true;
    }
    const bool large = held.size() + piece.size() > AnswerHoldLimit || cli.ContentLengthHint > AnswerHoldLimit;
    if (!large) {
        held.append(piece.data(), piece.size());
        return true;
    }
    if (!m_conn)
        return true; // the browser is gone; the transaction ends with the fetch
    m_stream = AnswerStream::direct(cli.RcvdHeader, m_plan.version);
    startStreaming();
    QByteArray out = m_stream->feed(held);
    held = QByteArray(); // the held bytes are the stream's now
    out += m_stream->feed(piece);
    writeStreamed(std::move(out));
    return true;
}

void RelayTransaction::startStreaming()
{
    m_conn->setDrainedHandler([this] {
        m_waitDrain = false;
        resumeUpstream();
    });
}

// The outcome of the fetch as it stands; on relay routes with the reading of the relay's
// body finished, so that failover and the assembly share it.
FetchOutcome RelayTransaction::outcome()
{
    THttpCli &cli = *m_cli;
    FetchOutcome::RelayRead read = FetchOutcome::RelayRead::Unread;
    bool relayClosed = false;
    sorvel::cipher::TrailerVerdict relayCheck = sorvel::cipher::TrailerVerdict::Absent;
    if (m_relayReader && cli.RcvdStream && m_readerFor == cli.RcvdStream.get()) {
        m_relayReader->finish(*cli.RcvdStream);
        relayClosed = m_relayReader->closed();
        relayCheck = m_relayReader->check();
        if (m_relayReader->payload()) {
            read = FetchOutcome::RelayRead::Deciphered;
        } else {
            read = FetchOutcome::RelayRead::NotDeciphered;
            *cli.RcvdStream = m_relayReader->ownText();
        }
    }
    m_relayReader.reset();
    m_readerFor = nullptr;
    FetchOutcome o = outcomeOf(cli);
    o.relayRead = read;
    o.relayClosed = relayClosed;
    o.relayCheck = relayCheck;
    if (isRelayRoute(m_plan.route) && o.hasStream && read == FetchOutcome::RelayRead::Unread) {
        // A body that never reached the reader (a stream an earlier answer of the call
        // began): read in one piece, once.
        RelayAnswer whole = ReadRelayAnswer(o.rcvdStream);
        o.relayRead = whole.ok ? FetchOutcome::RelayRead::Deciphered : FetchOutcome::RelayRead::NotDeciphered;
        o.relayClosed = whole.closed;
        o.relayCheck = whole.check;
        o.rcvdStream = std::move(whole.text);
    }
    return o;
}

void RelayTransaction::writeStreamed(QByteArray bytes)
{
    if (!m_conn || bytes.isEmpty())
        return;
    AnswerWriter &writer = *m_conn;
    if (!writer.writeBody(std::move(bytes)))
        m_waitDrain = true;
}

// The end of a streamed answer: whole, it ends as the browser can tell; otherwise the
// connection is cut, never passed on as complete. Its lines come as an assembled answer's.
void RelayTransaction::endStream(bool aborted)
{
    THttpCli &c = *m_cli;
    writeStreamed(m_stream->finish(!aborted && !c.BrokenOff));
    // A streamed answer tells of its relay as a held one does, but is never sent again: part
    // of it has reached the browser.
    if (isRelayRoute(m_plan.route))
        reportHealth(m_streamPlainHttp && !m_stream->checkFailed(), aborted, false);
    const QByteArray n = QByteArray::number(m_plan.n);
    QByteArrayList lines;
    if (c.Failed)
        lines.append("RESP " + n + ":Err " + QByteArray::number(c.StatusCode) + " " + c.ReasonPhrase);
    if (!isRelayRoute(m_plan.route))
        lines.append("RESP " + n + ":Bypass");
    else if (m_stream->checkFailed())
        lines.append("RESP " + n + ":Err 502 " + KeyCheckFailedReason);
    else
        lines.append("RESP " + n + (m_stream->started() ? ":Decrypt OK" : ":Err(Relay server)"));
    if (m_stream->unchecked())
        noteUnchecked(lines);
    if (m_conn) {
        AnswerWriter &writer = *m_conn;
        if (m_stream->whole()) {
            writer.end(m_stream->endKnown());
        } else if (!m_stream->started()) {
            // Nothing has gone out (the relay's plain head was refused or never ended): the
            // relay error, and the connection closes after it.
            writer.writeWhole({}, common::ownanswer::build(m_plan.version + " 502 Bad Gateway", "text/plain",
                                                   "Sorvel: the relay's answer is refused\n"),
                              false);
        } else {
            writer.abort();
        }
    }
    m_host.answered();
    finish(lines);
}

void RelayTransaction::refuseHead()
{
    if (m_finished)
        return;
    FetchOutcome o;
    o.rcvdHeader = m_refusedHead;
    const BrowserAnswer a = AssembleAnswer(m_plan, o);
    answer(a);
    m_host.answered();
    finish(a.lines);
}

// A relay of before the other methods answers their envelope with its plain 400: the relay
// works, it only does not speak the method.
bool RelayTransaction::refusedMethod(const FetchOutcome &o) const
{
    return isRelayRoute(m_plan.route) && m_plan.method != "GET" && m_plan.method != "POST" && o.statusCode == 400
           && o.relayRead != FetchOutcome::RelayRead::Deciphered && !o.rcvdStream.contains("key mismatch");
}

void RelayTransaction::noteUnchecked(QByteArrayList &lines)
{
    if (m_host.firstNote("unchecked " + m_plan.url))
        lines.append("Relay " + QByteArray::number(m_plan.relayIndex + 1) + " does not check keys");
}

void RelayTransaction::onFetchDone()
{
    m_keptTicket.reset(); // its connection is free for the next call
    if (m_stream)
        return endStream(false);
    const FetchOutcome o = outcome();
    if (failOver(o))
        return;
    BrowserAnswer a = AssembleAnswer(m_plan, o);
    if (a.relayUnchecked)
        noteUnchecked(a.lines);
    if (refusedMethod(o) && m_host.firstNote("method " + m_plan.url))
        a.lines.append("Relay " + QByteArray::number(m_plan.relayIndex + 1) + " does not speak " + m_plan.method);
    answer(a);
    m_host.answered();
    finish(a.lines);
}

// A drawn relay's outcome goes to the cool-downs; when the relay could not be reached, the
// same request goes to the next relay URL that neither cools down nor has been tried, with
// the failure and the new relay line logged. False when the request ends with this outcome.
relayhealth::Effect RelayTransaction::reportHealth(bool relayAnswer, bool aborted, bool refusedMethod)
{
    relayhealth::TRelayHealth *health = m_host.relayHealth();
    if (!health || !m_plan.failover)
        return relayhealth::Effect::None;
    const THttpCli &cli = *m_cli;
    relayhealth::RequestFacts facts;
    facts.method = m_plan.method;
    facts.connectFailed = cli.ConnectFailed;
    facts.tunnelRefused = cli.TunnelRefused;
    facts.viaProxy = !m_plan.proxy.trimmed().isEmpty();
    facts.aborted = aborted;
    facts.answered = !cli.RcvdHeader.isEmpty();
    facts.status = cli.StatusCode;
    facts.relayAnswer = relayAnswer;
    // Not a relay that fails: one that does not speak the method (it stays as it is).
    const relayhealth::Effect effect = refusedMethod ? relayhealth::Effect::None : relayhealth::EffectOf(facts);
    health->report(m_plan.relayIndex, effect, m_plan.url);
    return effect;
}

bool RelayTransaction::failOver(const FetchOutcome &o)
{
    // The body as the fetch's one reading found it, never deciphered again here.
    // An answer that fails its key check is no relay answer of ours.
    const bool relayAnswer = o.relayRead == FetchOutcome::RelayRead::Deciphered && o.rcvdStream.startsWith("HTTP/")
                             && o.relayCheck != sorvel::cipher::TrailerVerdict::Differs;
    const relayhealth::Effect effect = reportHealth(relayAnswer, false, refusedMethod(o));
    if (effect != relayhealth::Effect::Retry || !m_conn)
        return false;
    const THttpCli &cli = *m_cli;
    const int failed = m_plan.relayIndex;
    m_triedRelays.resize(size_t(m_plan.relayUrls.size()), false);
    m_triedRelays[size_t(failed)] = true;
    // Decrypted requests never go to a plain http relay: those count as tried.
    for (qsizetype k = 0; m_plan.httpsOnly && k < m_plan.relayUrls.size(); ++k)
        if (!common::bytetext::startsWithNoCase(m_plan.relayUrls[k], "https://"))
            m_triedRelays[size_t(k)] = true;
    const std::optional<int> next = m_host.relayHealth()->nextToTry(failed, m_triedRelays);
    if (!next || *next >= m_plan.relayUrls.size())
        return false;
    m_host.logLines({"RESP " + QByteArray::number(m_plan.n) + ":Err " + QByteArray::number(cli.StatusCode) + " "
                         + cli.ReasonPhrase,
                     RelayLogLine(m_plan, *next)});
    m_plan.relayIndex = *next;
    m_plan.url = m_plan.relayUrls[*next];
    fetch(m_plan.url); // the failed client goes: this runs inside its last signal, which allows it
    return true;
}

void RelayTransaction::abortFetch()
{
    if (m_measuring && !m_cli) {
        // Nothing has gone upstream yet: the fetch ends before it starts.
        m_measuring = false;
        const BrowserAnswer a = AssembleAnswer(m_plan, FetchOutcome::aborted());
        answer(a);
        finish(a.lines);
        return;
    }
    if (!m_cli)
        return;
    abortUpstream();
    if (m_stream)
        return endStream(true);
    const BrowserAnswer a = AssembleAnswer(m_plan, outcome());
    answer(a);
    finish(a.lines);
}

void RelayTransaction::onBrowserGone()
{
    m_conn = nullptr;
    if (!m_planned)
        return; // the plan is on its way; start() ends the request
    // The browser went away during the fetch: it ends now and nothing is answered.
    abortUpstream();
    finish(AssembleAnswer(m_plan, FetchOutcome::aborted()).lines);
}

void RelayTransaction::answer(const BrowserAnswer &a)
{
    if (!m_conn)
        return;
    AnswerWriter &writer = *m_conn;
    writer.writeWhole(a.head, a.body, a.mayKeepAlive);
}

void RelayTransaction::finish(QByteArrayList lines)
{
    if (m_finished)
        return;
    m_finished = true;
    // The browser's POST body went with every fetch of the request; it goes now, here only.
    m_postBody = PostBody();
    m_upload.reset();
    if (m_conn) {
        disconnect(m_conn, nullptr, this, nullptr);
        m_conn->setDrainedHandler(nullptr);
    }
    // Only requests that went upstream report; a refusal logged its line when planned.
    const bool report = m_planned && !m_plan.refused;
    // The host destroys this transaction: nothing of it is touched after the call.
    m_host.transactionEnded(m_id, std::move(lines), report);
}

} // namespace sorvel::proxy
