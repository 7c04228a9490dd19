// The request handling of Sorvel: every browser request passes route selection, the header
// filter and envelope, the upstream fetch and the answer assembly, in that order. Fetches
// never block the event loop: each request's state lives in its Transaction until its
// outcome comes back to its own answer step.

#include "sorvelengine.h"

#include "bytetext.h"
#include "cipher.h"
#include "httpcli.h"
#include "httpserver.h"
#include "requestenv.h"
#include "settingsstore.h"
#include "strtoint.h"

#include <new>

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
    const qsizetype end = headerEnd(answer);
    const QByteArrayView head = end < 0 ? answer : answer.first(end);
    for (qsizetype from = 0; from < head.size();) {
        const qsizetype next = head.indexOf(QByteArrayView("\r\n"), from);
        const QByteArrayView line = head.sliced(from, (next < 0 ? head.size() : next) - from);
        if (bytetext::startsWithNoCase(line, "content-length:")) {
            qint32 v = 0;
            return TryStrToInt(QByteArrayView(line.sliced(15)).trimmed(), v) && v >= 0 ? v : -1;
        }
        if (next < 0)
            break;
        from = next + 2;
    }
    return -1;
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
    // A length that does not convert tells the browser nothing it can trust.
    const qsizetype end = headerEnd(head);
    const QByteArrayView lines = end < 0 ? head : head.first(end);
    for (qsizetype from = 0; from < lines.size();) {
        const qsizetype next = lines.indexOf(QByteArrayView("\r\n"), from);
        const QByteArrayView line = lines.sliced(from, (next < 0 ? lines.size() : next) - from);
        if (bytetext::startsWithNoCase(line, "content-length:")) {
            qint32 v = 0;
            return TryStrToInt(QByteArrayView(line.sliced(15)).trimmed(), v) && v >= 0 && v == bodySize;
        }
        if (next < 0)
            break;
        from = next + 2;
    }
    return true;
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

// One request from route selection to its answer.
struct TSorvelEngine::Transaction
{
    QPointer<TMyHttpConnection> conn;
    std::unique_ptr<THttpCli, void (*)(THttpCli *)> client{nullptr, [](THttpCli *c) { c->deleteLater(); }};
    RouteKind route = rkRelayGet;
    qint32 n = 0;
    QByteArray version;
    QMetaObject::Connection abortedConnection;
};

TSorvelEngine::TSorvelEngine(IRequestEnv &env, QObject *parent)
    : QObject(parent), m_env(env), m_server(std::make_unique<THttpServer>())
{
    connect(m_server.get(), &THttpServer::requestReady, this, &TSorvelEngine::HandleRequest);
}

TSorvelEngine::~TSorvelEngine()
{
    for (auto &[raw, t] : m_pending) {
        QObject::disconnect(t->abortedConnection);
        if (t->client)
            t->client->Abort();
    }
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

int TSorvelEngine::NextRandom()
{
    m_randNext = m_randNext * 1103515245u + 12345u;
    return int((m_randNext / 65536u) % 32768u);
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
    m_server->setPort(quint16(port));
    m_server->Start();
    m_env.AddLog("Start service(Port=" + settings.value(SettingKey::Port) + ")");
}

void TSorvelEngine::StopService()
{
    m_env.AddLog("Stop service");
    m_server->Stop();
}

void TSorvelEngine::AbortPendingFetches()
{
    std::vector<Transaction *> pending;
    pending.reserve(m_pending.size());
    for (auto &[raw, t] : m_pending)
        pending.push_back(raw);
    for (Transaction *t : pending) {
        t->client->Abort();
        finishFetch(t);
    }
}

void TSorvelEngine::answer404(TMyHttpConnection *client, const QByteArray &version)
{
    // No length and no body: the end of the answer is the end of the connection.
    client->SendStream(version + " 404 Not Found\r\n\r\n", false);
}

void TSorvelEngine::HandleRequest(TMyHttpConnection *client)
{
    const TRequestRecord &rq = client->request();

    // Route selection. The number is taken before any test, so refusals use numbers too.
    auto t = std::make_unique<Transaction>();
    t->conn = client;
    t->version = rq.version;
    t->client.reset(new THttpCli(this));
    t->client->Tag = FRequestNo;
    FRequestNo += 1;
    t->n = t->client->Tag;
    const QByteArray n = num(t->n);
    THttpCli &cli = *t->client;

    const QByteArray M = bytetext::toUpperAscii(rq.method);
    if (M != "GET" && M != "POST") {
        m_env.AddLog(M + ": Unknown method");
        answer404(client, rq.version);
        return;
    }
    const QByteArray U = rq.query.isEmpty() ? rq.path : rq.path + "?" + rq.query;
    const bool isGet = M == "GET";

    if (m_env.Bypass()) {
        t->route = isGet ? rkBypassGet : rkBypassPost;
        cli.URL = U;
    } else {
        t->route = isGet ? rkRelayGet : rkRelayPost;
        if (sorvel::IsDirectExtension(sorvel::ExtensionOf(U))) {
            if (m_env.Settings().value(SettingKey::KillUnsupport) == "1") {
                m_env.AddLog(M + " " + n + ":Kill " + rq.path);
                answer404(client, rq.version);
                return;
            }
            t->route = rkDirect;
            cli.URL = U;
        }
    }

    if (isRelayRoute(t->route)) {
        const QByteArrayList &urls = m_env.RelayUrls();
        const int c = int(urls.size());
        if (c == 0) {
            m_env.AddLog("No relay servers");
            answer404(client, rq.version);
            return;
        }
        const int chosen = m_env.RelayUrlNum();
        // A choice outside the list falls back to the random choice.
        const int i = (chosen >= 1 && chosen <= c) ? chosen - 1 : NextRandom() % c;
        const QByteArray mark = c >= 2 ? "(" + num(i + 1) + ")" : QByteArray();
        cli.URL = urls[i];
        m_env.AddLog(M + " " + n + ":Crypt" + mark + " " + rq.path);
        // Relay credentials, read now so that later changes apply to later requests only.
        if (m_env.Settings().value(SettingKey::BasicAuth) == "1") {
            cli.Username = m_env.Settings().value(SettingKey::User);
            cli.Password = m_env.BasicAuthPassword();
        }
    } else {
        m_env.AddLog(M + " " + n + ":Bypass " + rq.path);
    }

    startFetch(std::move(t), rq.headers);
}

void TSorvelEngine::startFetch(std::unique_ptr<Transaction> owned, QByteArrayList headers)
{
    Transaction *t = owned.get();
    THttpCli &cli = *t->client;
    TMyHttpConnection *conn = t->conn;
    const bool relay = isRelayRoute(t->route);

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
            cli.Username = line.mid(15);
            cli.ExtraAuthorization = cli.Username;
            cli.OnBeforeHeaderSend = &HttpCli1BeforeHeaderSend;
        }
        if (bytetext::startsWithNoCase(line, "pragma: no-cache"))
            cli.NoCache = true;
        ++i;
    }

    TSettingsList &settings = m_env.Settings();
    if (settings.value(SettingKey::UseProxy) == "1") {
        cli.Proxy = settings.value(SettingKey::ProxyServer);
        cli.ProxyPort = settings.value(SettingKey::ProxyPort);
    }
    cli.OnDocBegin = [this](THttpCli *sender) { HttpCli1DocBegin(sender); };
    cli.RcvdStream.reset();

    // The POST body ends at its first zero byte, as the buffer's text does.
    auto bodyText = [conn]() -> QByteArray {
        const QByteArray &buf = conn->FPostBuf;
        const qsizetype nul = buf.indexOf('\0');
        return nul < 0 ? buf : buf.left(nul);
    };

    if (relay) {
        const TRequestRecord &rq = conn->request();
        const QByteArray U = rq.query.isEmpty() ? rq.path : rq.path + "?" + rq.query;
        const QByteArray block = joinLines(headers);
        const QByteArray envelope = t->route == rkRelayGet ? "GET|" + U + "|" + block
                                                            : "POST|" + U + "|" + block + "|" + bodyText();
        // The key start is the envelope's own middle byte (1-based position L div 2).
        const char start = envelope[envelope.size() / 2 - 1];
        cli.SendStream = Encrypt(envelope, start);
        cli.Post();
    } else if (t->route == rkBypassPost) {
        cli.SendStream = bodyText();
        cli.Post();
    } else {
        cli.Get();
    }

    t->abortedConnection = connect(conn, &TMyHttpConnection::aborted, this, [this, t] {
        // The browser went away: the fetch ends now and nothing is answered.
        t->conn = nullptr;
        t->client->Abort();
        finishFetch(t);
    });
    connect(&cli, &THttpCli::requestDone, this, [this, t] { finishFetch(t); });
    m_pending.emplace(t, std::move(owned));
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

void TSorvelEngine::finishFetch(Transaction *t)
{
    auto it = m_pending.find(t);
    if (it == m_pending.end())
        return;
    std::unique_ptr<Transaction> owned = std::move(it->second);
    m_pending.erase(it);
    QObject::disconnect(t->abortedConnection);
    THttpCli &cli = *t->client;
    const QByteArray n = num(t->n);

    if (cli.Failed)
        m_env.AddLog("RESP " + n + ":Err " + num(cli.StatusCode) + " " + cli.ReasonPhrase);
    cli.SendStream = QByteArray();

    TMyHttpConnection *conn = t->conn;
    if (cli.Failed && cli.RcvdHeader.isEmpty()) {
        // Nothing came back: a complete error answer that says it is one.
        static const QByteArray body = "Sorvel: Error\n";
        if (conn)
            conn->SendStream(t->version + " 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: "
                                 + num(body.size()) + "\r\n\r\n" + body);
        return;
    }

    if (!cli.RcvdStream) {
        const QByteArray answer = joinLines(cli.RcvdHeader) + CRLF;
        if (conn)
            conn->SendStream(answer, !cli.Failed && sorvel::AnswerEndIsKnown(answer));
        return;
    }

    std::unique_ptr<QByteArray> received = std::move(cli.RcvdStream);
    QByteArray answer;
    if (!isRelayRoute(t->route)) {
        m_env.AddLog("RESP " + n + ":Bypass");
        QByteArrayList head = cli.RcvdHeader;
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
            if (!head.isEmpty() && !cli.BrokenOff)
                head.append("Content-Length: " + num(received->size()));
        }
        const QByteArray headText = joinLines(head) + CRLF;
        // A body cut short (the origin broke off, or its length promises more) must not be
        // taken for the whole one.
        const bool known = !head.isEmpty() && !cli.BrokenOff && sorvel::HeaderFitsBody(headText, received->size());
        if (conn)
            conn->SendStream(headText, *received, known);
    } else {
        answer = readRelayAnswer(t, *received);
        received.reset();
        // The connection stays open only for an answer that is whole: a relay answer that
        // broke off, or whose deciphered length promises more than it holds, would leave the
        // browser waiting for bytes that never come.
        if (conn)
            conn->SendStream(answer, !cli.BrokenOff && sorvel::AnswerIsWhole(answer));
    }
    if (conn && (t->route == rkRelayPost || t->route == rkBypassPost))
        conn->ReleasePostBuf();
}

QByteArray TSorvelEngine::readRelayAnswer(Transaction *t, const QByteArray &received)
{
    const QByteArray n = num(t->n);
    sorvel::RelayAnswer read = sorvel::ReadRelayAnswer(received);
    if (!read.ok) {
        m_env.AddLog("RESP " + n + ":Err(Relay server)");
        // A complete answer, so that the browser can read the relay's own text.
        return t->version + " 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: "
               + num(read.text.size()) + "\r\n\r\n" + read.text;
    }
    m_env.AddLog("RESP " + n + ":Decrypt OK");
    return std::move(read.text);
}
