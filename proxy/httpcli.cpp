#include "httpcli.h"

#include "eventguard.h"

#include "bytetext.h"
#include "curlmulti.h"
#include "curlsafety.h"
#include "httphead.h"
#include "strtoint.h"
#include "uploadsource.h"

#include <QMetaObject>
#include <algorithm>
#include <cerrno>
#include <QSet>
#include <cstring>
#include <mutex>
#include <vector>

namespace sorvel::proxy {

// The request is written by us, line by line: libcurl only connects, sends what we give it
// and reads the answer. Every header libcurl would add of its own is switched off, an
// upstream proxy is spoken to as if it were the origin (absolute URL in the request line),
// and a Basic challenge is answered here with a fresh transfer, so that credentials and the
// request body are under our control at every step. Redirects go to the browser as they came.

namespace {

// Entries with an empty value suppress libcurl's own header of that name. libcurl only reads
// a header list, so one list, built once, serves every request of every thread.
curl_slist *suppressedHeaders()
{
    static char names[][20] = {"Host:",  "Accept:",           "Content-Type:", "Content-Length:", "Expect:",
                               "User-Agent:", "Proxy-Connection:", "Pragma:",       "Connection:",     "Transfer-Encoding:"};
    constexpr size_t n = sizeof names / sizeof names[0];
    static curl_slist entries[n];
    static const bool built = [] {
        for (size_t i = 0; i < n; ++i)
            entries[i] = curl_slist{names[i], i + 1 < n ? &entries[i + 1] : nullptr};
        return true;
    }();
    Q_UNUSED(built);
    return &entries[0];
}

// Relay URLs (and origins) that have asked for Basic credentials: with kept connections,
// later calls to them send the credentials with their first request, as browsers do.
struct Challenged
{
    std::mutex lock;
    QSet<QByteArray> urls;
};
Challenged &challenged()
{
    static Challenged c;
    return c;
}

const QByteArray AcceptValue = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
const QByteArray AgentValue = "Mozilla/4.0 (compatible; ICS)";
const QByteArray ContentTypePost = "application/x-www-form-urlencoded";
const QByteArray ResolveFailed = "can't resolve hostname to IP address";
const QByteArray OutOfMemoryText = "Out of memory"; // status 502

// The parts of an absolute http URL that the request needs.
struct UrlParts
{
    QByteArray host;      // as CURLU gives it ("[::1]" for IPv6)
    QByteArray port;      // as named in the URL; empty when none
    QByteArray target;    // path and query exactly as written; "/" when neither
    bool hasUser = false; // user information written before the host
    QByteArray user;
    QByteArray password;
    bool tls = false;     // an https URL

    QByteArray defaultPort() const { return tls ? QByteArray("443") : QByteArray("80"); }
    QByteArray connectPort() const { return port.isEmpty() ? defaultPort() : port; }
    QByteArray hostKey() const
    {
        return (tls ? "https://" : "http://") + common::bytetext::toLowerAscii(host) + ':' + connectPort();
    }
};

enum class UrlVerdict { Ok, NoHost, OtherScheme };

// Whether an answer carries a body by its header: a "Content-Length" above 0 (`length`), or
// none (-1) with a status that has a body; a redirect or an unanswered challenge
// without a length is header-only whatever bytes follow it.
bool carriesBody(int status, qint64 length)
{
    if (length >= 0)
        return length > 0;
    switch (status) {
    case 204:
    case 301:
    case 302:
    case 304:
    case 401:
    case 407:
        return false;
    default:
        return status >= 200;
    }
}

struct CurlUrl
{
    CURLU *h = curl_url();
    ~CurlUrl() { curl_url_cleanup(h); }
    QByteArray get(CURLUPart part, unsigned flags = 0) const
    {
        char *text = nullptr;
        if (curl_url_get(h, part, &text, flags) != CURLUE_OK)
            return {};
        QByteArray out(text);
        curl_free(text);
        return out;
    }
    bool has(CURLUPart part) const
    {
        char *text = nullptr;
        const bool ok = curl_url_get(h, part, &text, 0) == CURLUE_OK;
        curl_free(text);
        return ok;
    }
};

// The scheme written before "://", or empty when the text is not an absolute URL.
QByteArray schemeOf(const QByteArray &url)
{
    const qsizetype sep = url.indexOf("://");
    if (sep <= 0)
        return {};
    for (qsizetype i = 0; i < sep; ++i) {
        const char c = url[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))))
            return {};
    }
    return url.left(sep);
}

// Splits an absolute http or https URL. The request target is taken from the text itself, so that the
// path and query reach the server byte for byte as written; CURLU only validates and gives the
// host, port and user information.
UrlVerdict splitUrl(const QByteArray &url, UrlParts &parts, QByteArray &scheme)
{
    scheme = schemeOf(url);
    if (scheme.isEmpty())
        return UrlVerdict::NoHost;
    parts.tls = common::bytetext::equalsNoCase(scheme, "https");
    if (!parts.tls && !common::bytetext::equalsNoCase(scheme, "http"))
        return UrlVerdict::OtherScheme;
    CurlUrl u;
    if (curl_url_set(u.h, CURLUPART_URL, url.constData(), CURLU_PATH_AS_IS) != CURLUE_OK)
        return UrlVerdict::NoHost;
    parts.host = u.get(CURLUPART_HOST);
    if (parts.host.isEmpty())
        return UrlVerdict::NoHost;
    parts.port = u.get(CURLUPART_PORT);
    parts.hasUser = u.has(CURLUPART_USER);
    parts.user = u.get(CURLUPART_USER, CURLU_URLDECODE);
    parts.password = u.get(CURLUPART_PASSWORD, CURLU_URLDECODE);

    const qsizetype authorityStart = url.indexOf("://") + 3;
    qsizetype end = url.size();
    for (const char stop : {'/', '?', '#'}) {
        const qsizetype at = url.indexOf(stop, authorityStart);
        if (at >= 0 && at < end)
            end = at;
    }
    QByteArray rest = url.mid(end);
    const qsizetype fragment = rest.indexOf('#');
    if (fragment >= 0)
        rest.truncate(fragment);
    if (rest.isEmpty() || rest.startsWith('?'))
        rest.prepend('/');
    parts.target = rest;
    return UrlVerdict::Ok;
}

// Whether a WWW-Authenticate value offers the Basic scheme (parameters may follow).
bool offersBasic(QByteArrayView value)
{
    if (!common::bytetext::startsWithNoCase(value, "basic"))
        return false;
    return value.size() == 5 || value[5] == ' ' || value[5] == '\t' || value[5] == ',';
}

} // namespace

struct THttpCli::Impl
{
    THttpCli *q;
    net::CurlMulti &multi;

    // The call's life: Running (a transfer under way), Paused (OnDocData declined a piece),
    // AbortedInCallback (Abort came from inside a libcurl callback, which then fails the
    // transfer), back to Idle when it ends.
    enum class Call { Idle, Running, Paused, AbortedInCallback };
    Call call = Call::Idle;
    bool pending() const { return call == Call::Running || call == Call::Paused; }
    quint64 callSerial = 0;
    bool post = false;
    QByteArray body;       // shared with SendStream; libcurl reads it in place
    std::shared_ptr<UploadSource> source; // SendSource, read by onRead instead of body
    qint64 sourceLength = 0;
    qint64 sourceOffset = 0;  // where libcurl reads next
    QByteArray sourceError;   // set when the source failed during the transfer
    QByteArray currentUrl;
    QByteArray originHostKey; // host and port of URL: credentials go to it alone
    // A Basic challenge has been answered (or is known from before): every request of the
    // call from now on carries basicUser and basicPassword.
    bool challengeAnswered = false;
    QByteArray basicUser, basicPassword;

    // The transfer of one request of the call.
    CURL *easy = nullptr;
    // The header list of the transfer: `blockEntry` (holding `headerBlock`) before the
    // shared suppressing entries, or those alone.
    curl_slist *headers = nullptr;
    curl_slist blockEntry{};
    QByteArray headerBlock;
    // With kept connections: one entry per header line, as HTTP/2 needs them.
    QByteArrayList lineTexts;
    std::vector<curl_slist> lineEntries;
    QByteArray connectUrl;  // libcurl keeps pointers to these while the transfer runs
    QByteArray tunnelProxy;
    char errorText[CURL_ERROR_SIZE] = {};
    // How far the answer to the request has been read.
    enum class Answer {
        StatusLine,  // the next header line is a status line (none yet, or after an interim answer)
        HeaderLines, // inside an answer's header lines
        HeadDone,    // the final answer's header has ended
        Body,        // the final answer's body is arriving
        HeadlessBody // bytes came without any status line (HTTP/0.9): all of them are the body
    };
    Answer answer = Answer::StatusLine;
    bool statusSeen() const { return answer == Answer::HeaderLines || answer == Answer::HeadDone || answer == Answer::Body; }
    bool headersDone() const { return answer == Answer::HeadDone || answer == Answer::Body; }
    bool bodyStarted() const { return answer == Answer::Body || answer == Answer::HeadlessBody; }
    bool bodyKept = false;       // the answer carries a body by its header: its bytes are kept
    bool follow = false;         // this answer is a challenge answered by another request
    bool inCallback = false;
    int answerCode = 0;
    QByteArray answerReason;
    qint64 answerLength = -1;
    bool basicOffered = false;

    Impl(THttpCli *owner, net::CurlMulti &m) : q(owner), multi(m) {}
    ~Impl() { dropTransfer(); }

    void start(bool asPost);
    void startRequest();
    void failNow(int code, const QByteArray &reason);
    void finish();
    void dropTransfer();
    void transferDone(CURLcode rc);
    void decideFollow();
    bool credentialsFor(const UrlParts &parts, QByteArray &user, QByteArray &password) const;

    static size_t onHeader(char *data, size_t size, size_t count, void *user);
    static size_t onBody(char *data, size_t size, size_t count, void *user);
    // libcurl calls these, and no exception may pass back through libcurl: an allocation
    // failure (or any other exception) in a handler ends the transfer as failed instead.
    static size_t guardedHeader(char *data, size_t size, size_t count, void *user);
    static size_t guardedBody(char *data, size_t size, size_t count, void *user);
    static size_t onRead(char *out, size_t size, size_t count, void *user);
    static size_t guardedRead(char *out, size_t size, size_t count, void *user);
    static int onSeek(void *user, curl_off_t offset, int origin);
    template <class F>
    static size_t guarded(void *user, size_t failure, F &&call);
    bool outOfMemory = false; // a handler of this transfer could not get memory
};

THttpCli::THttpCli(QObject *owner) : THttpCli(net::CurlMulti::forThread(), owner) {}

THttpCli::THttpCli(net::CurlMulti &multi, QObject *owner) : QObject(owner), d(std::make_unique<Impl>(this, multi)) {}

THttpCli::~THttpCli() = default; // Impl's destructor cancels the transfer; nothing is emitted

void THttpCli::Get()
{
    d->start(false);
}

void THttpCli::Post()
{
    d->start(true);
}

bool THttpCli::isPending() const
{
    return d->pending();
}

void THttpCli::Resume()
{
    if (d->call != Impl::Call::Paused || !d->easy || d->inCallback)
        return;
    d->call = Impl::Call::Running;
    // May hand over the declined piece at once.
    curl_easy_pause(d->easy, CURLPAUSE_CONT);
}

void THttpCli::Abort()
{
    if (!d->pending())
        return;
    Failed = true;
    StatusCode = 404;
    ReasonPhrase = AbortedOnRequest;
    RcvdHeader.clear();
    ++d->callSerial; // a completion already queued is dropped
    if (d->inCallback) {
        // libcurl must not be called from its own callback: the callback ends the transfer,
        // and its completion is swallowed.
        d->call = Impl::Call::AbortedInCallback;
        return;
    }
    d->call = Impl::Call::Idle;
    d->dropTransfer();
}

void THttpCli::Impl::start(bool asPost)
{
    if (pending())
        return; // one call at a time
    call = Call::Running;
    ++callSerial;
    q->Failed = false;
    q->BrokenOff = false;
    q->ConnectFailed = false;
    q->TunnelRefused = false;
    q->StatusCode = 0;
    q->ReasonPhrase.clear();
    q->RcvdHeader.clear();
    q->ContentLengthHint = -1;
    post = asPost;
    body = post ? q->SendStream : QByteArray();
    source = post ? q->SendSource : nullptr;
    currentUrl = q->URL;
    challengeAnswered = false;
    UrlParts parts;
    QByteArray scheme;
    originHostKey = splitUrl(currentUrl, parts, scheme) == UrlVerdict::Ok ? parts.hostKey() : QByteArray();
    if (q->ReuseConnections && !originHostKey.isEmpty()) {
        bool asked = false;
        {
            std::lock_guard<std::mutex> guard(challenged().lock);
            asked = challenged().urls.contains(currentUrl);
        }
        if (asked && credentialsFor(parts, basicUser, basicPassword)) {
            // As if the challenge had come: one request, with the credentials.
            challengeAnswered = true;
        }
    }
    startRequest();
}

void THttpCli::Impl::failNow(int code, const QByteArray &reason)
{
    q->Failed = true;
    q->ConnectFailed = code == 404 && !challengeAnswered;
    q->StatusCode = code;
    q->ReasonPhrase = reason;
    q->RcvdHeader.clear();
    // Never report synchronously from Get or Post: the caller has not connected yet.
    const quint64 serial = callSerial;
    QMetaObject::invokeMethod(
        q,
        [this, serial] {
            if (pending() && serial == callSerial)
                finish();
        },
        Qt::QueuedConnection);
}

void THttpCli::Impl::finish()
{
    dropTransfer();
    call = Call::Idle;
    emit q->requestDone(); // the receiver may delete the client: nothing follows
}

void THttpCli::Impl::dropTransfer()
{
    if (easy) {
        multi.remove(easy);
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    headers = nullptr;
}

bool THttpCli::Impl::credentialsFor(const UrlParts &parts, QByteArray &user, QByteArray &password) const
{
    if (parts.hasUser) {
        user = parts.user;
        password = parts.password;
    } else if (parts.hostKey() == originHostKey) {
        user = q->Username;
        password = q->Password;
    } else {
        return false; // the client's credentials belong to the host of URL only
    }
    return !user.isEmpty() && !password.isEmpty();
}

void THttpCli::Impl::startRequest()
{
    dropTransfer();
    q->RcvdHeader.clear();
    answer = Answer::StatusLine;
    call = Call::Running;
    bodyKept = follow = false;
    answerCode = 0;
    answerReason.clear();
    answerLength = -1;
    basicOffered = false;
    errorText[0] = 0;
    sourceOffset = 0;
    sourceError.clear();
    if (post && source) {
        sourceLength = source->length();
        if (sourceLength < 0) {
            failNow(404, "can't read the upload: " + source->error());
            q->ConnectFailed = false; // the same on every relay: nothing to retry
            return;
        }
    }

    UrlParts origin;
    QByteArray scheme;
    switch (splitUrl(currentUrl, origin, scheme)) {
    case UrlVerdict::NoHost:
        return failNow(404, ResolveFailed);
    case UrlVerdict::OtherScheme:
        return failNow(501, "Protocol \"" + scheme + "\" not implemented");
    case UrlVerdict::Ok:
        break;
    }
    const bool sameHost = origin.hostKey() == originHostKey;

    // Where to connect: the origin, or the proxy (a port written in Proxy wins over ProxyPort).
    QByteArray connectHost = origin.host;
    QByteArray connectPort = origin.connectPort();
    const bool viaProxy = !q->Proxy.trimmed().isEmpty();
    if (viaProxy) {
        QByteArray proxyUrl = q->Proxy.trimmed();
        if (schemeOf(proxyUrl).isEmpty())
            proxyUrl.prepend("http://");
        CurlUrl u;
        if (curl_url_set(u.h, CURLUPART_URL, proxyUrl.constData(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK
            || u.get(CURLUPART_HOST).isEmpty())
            return failNow(404, ResolveFailed);
        connectHost = u.get(CURLUPART_HOST);
        connectPort = u.get(CURLUPART_PORT);
        if (connectPort.isEmpty()) {
            const QByteArray portText = q->ProxyPort.trimmed();
            qint32 port = 80;
            if (!portText.isEmpty() && (!common::TryStrToInt(portText, port) || port < 1 || port > 65535))
                return failNow(404, "can't connect: invalid proxy port \"" + q->ProxyPort + "\"");
            connectPort = QByteArray::number(port);
        }
    }

    // The request, line by line. An https request goes through the proxy's tunnel, so it
    // names its target as to the origin itself.
    // The browser's method, also when a challenge is answered (redirects go to the browser).
    const QByteArray method = !q->Method.isEmpty() ? q->Method : QByteArray(post ? "POST" : "GET");
    const QByteArray target = viaProxy && !origin.tls
                                  ? "http://" + origin.host + (origin.port.isEmpty() ? "" : ":" + origin.port) + origin.target
                                  : origin.target;
    QByteArrayList lines;
    lines << method + ' ' + target + " HTTP/1.0";
    lines << "Accept: " + AcceptValue;
    if (post)
        lines << "Content-Type: " + ContentTypePost;
    lines << "User-Agent: " + AgentValue;
    lines << "Host: " + origin.host
                 + (!origin.port.isEmpty() && origin.port != origin.defaultPort() ? ":" + origin.port : "");
    if (q->NoCache)
        lines << "Pragma: no-cache";
    lines << q->ExtraHeaders;
    if (post)
        lines << "Content-Length: " + QByteArray::number(source ? sourceLength : body.size());
    if (challengeAnswered)
        lines << "Authorization: Basic " + (basicUser + ':' + basicPassword).toBase64();
    else if (!q->ExtraAuthorization.isEmpty() && sameHost)
        lines << "Authorization: " + q->ExtraAuthorization;
    if (q->OnBeforeHeaderSend) {
        inCallback = true;
        q->OnBeforeHeaderSend(q, method, lines);
        inCallback = false;
        if (!pending())
            return; // the handler aborted the call
    }

    // The request line may have been changed: send its method and target as they stand.
    QByteArray sendMethod = method;
    QByteArray sendTarget = target;
    if (!lines.isEmpty()) {
        const QByteArray &first = lines.first();
        const qsizetype sp1 = first.indexOf(' ');
        const qsizetype sp2 = first.lastIndexOf(' ');
        if (sp1 > 0 && sp2 > sp1 + 1) {
            sendMethod = first.left(sp1);
            sendTarget = first.mid(sp1 + 1, sp2 - sp1 - 1);
        }
    }
    // All header lines travel as one libcurl header entry, which libcurl sends as it stands:
    // a line beginning "Host:" given on its own would be moved right behind the request line.
    QByteArray block;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        if (line.isEmpty() || line.contains('\r') || line.contains('\n'))
            continue; // would end the header early or smuggle in lines
        if (!block.isEmpty())
            block += "\r\n";
        block += line;
    }
    headerBlock = std::move(block);
    headers = suppressedHeaders();
    if (q->ReuseConnections) {
        // One entry per line: libcurl writes each (over HTTP/2 as a header field of its
        // own), and the Host line becomes HTTP/2's authority.
        lineTexts = headerBlock.isEmpty() ? QByteArrayList() : headerBlock.split('\r');
        for (QByteArray &l : lineTexts)
            if (l.startsWith('\n'))
                l.remove(0, 1);
        lineEntries.assign(size_t(lineTexts.size()), curl_slist{});
        for (qsizetype i = lineTexts.size() - 1; i >= 0; --i) {
            lineEntries[size_t(i)].data = lineTexts[i].data();
            lineEntries[size_t(i)].next = headers;
            headers = &lineEntries[size_t(i)];
        }
    } else if (!headerBlock.isEmpty()) {
        blockEntry.data = headerBlock.data();
        blockEntry.next = headers;
        headers = &blockEntry;
    }

    easy = curl_easy_init();
    if (origin.tls) {
        // TLS with the origin itself (the proxy, if any, only tunnels), always verified.
        connectUrl = "https://" + origin.host + ':' + origin.connectPort() + '/';
        tunnelProxy = viaProxy ? "http://" + connectHost + ':' + connectPort : QByteArray();
        curl_easy_setopt(easy, CURLOPT_URL, connectUrl.constData());
        curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, viaProxy ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // The request is HTTP/1.0: nothing to negotiate, and a peer may not answer an offer
        // it does not share.
        curl_easy_setopt(easy, CURLOPT_SSL_ENABLE_ALPN, 0L);
        curl_easy_setopt(easy, CURLOPT_SHARE, net::ThreadTlsSessionShare());
    } else {
        connectUrl = "http://" + connectHost + ':' + connectPort + '/';
        curl_easy_setopt(easy, CURLOPT_URL, connectUrl.constData());
    }
    // A plain request names its proxy in connectUrl: libcurl itself is given none.
    net::ApplyCurlSafety(easy, {origin.tls ? tunnelProxy : QByteArray(), q->CaFile});
    if (q->ReuseConnections) {
        const bool h2 = q->AllowHttp2 && origin.tls;
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
        if (h2) {
            curl_easy_setopt(easy, CURLOPT_SSL_ENABLE_ALPN, 1L);
            curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L); // wait for the shared connection
        }
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, q->ResendSafe ? 0L : 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 0L);
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, long(KeptIdleSeconds));
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HTTP09_ALLOWED, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L); // bodies pass as the server sent them
    curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 1L); // but without chunk framing
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, sendMethod.constData());
    curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, sendTarget.constData());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADEROPT, long(CURLHEADER_SEPARATE));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    if (q->ConnectTimeoutMs > 0)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, q->ConnectTimeoutMs);
    if (post && source) {
        // Its exact length goes ahead of it: never chunked.
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(sourceLength));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Impl::guardedRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Impl::onSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
    } else if (post) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.constData());
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, sendMethod.constData());
    }
    // The answer to HEAD ends at its empty line, whatever length it names.
    if (sendMethod == "HEAD")
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::guardedHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::guardedBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

    const quint64 serial = callSerial;
    multi.add(easy, [this, serial, handle = easy](CURLcode rc) {
        if (pending() && serial == callSerial)
            transferDone(rc);
        else if (handle == easy)
            dropTransfer(); // aborted from inside a callback: only the handle is left to release
    });
}

template <class F>
size_t THttpCli::Impl::guarded(void *user, size_t failure, F &&call)
{
    auto *self = static_cast<Impl *>(user);
    try {
        return call();
    } catch (...) {
        common::ReportEndedByException(common::CurrentExceptionText());
        // Whatever the handler held is let go by its owners; the transfer ends now.
        self->inCallback = false;
        self->outOfMemory = true;
        return failure;
    }
}

size_t THttpCli::Impl::guardedHeader(char *data, size_t size, size_t count, void *user)
{
    return guarded(user, 0, [&] { return onHeader(data, size, count, user); });
}

size_t THttpCli::Impl::guardedBody(char *data, size_t size, size_t count, void *user)
{
    return guarded(user, CURL_WRITEFUNC_ERROR, [&] { return onBody(data, size, count, user); });
}

size_t THttpCli::Impl::guardedRead(char *out, size_t size, size_t count, void *user)
{
    return guarded(user, CURL_READFUNC_ABORT, [&] { return onRead(out, size, count, user); });
}

size_t THttpCli::Impl::onRead(char *out, size_t size, size_t count, void *user)
{
    auto *self = static_cast<Impl *>(user);
    if (self->call == Call::AbortedInCallback)
        return CURL_READFUNC_ABORT;
    const qint64 want = std::min<qint64>(qint64(size * count), self->sourceLength - self->sourceOffset);
    if (want <= 0)
        return 0;
    const qint64 got = self->source->read(self->sourceOffset, out, want);
    if (got <= 0) {
        self->sourceError = got < 0 ? self->source->error() : QByteArray("it ended before its length");
        return CURL_READFUNC_ABORT;
    }
    self->sourceOffset += got;
    return size_t(got);
}

int THttpCli::Impl::onSeek(void *user, curl_off_t offset, int origin)
{
    auto *self = static_cast<Impl *>(user);
    if (origin != SEEK_SET || offset < 0 || offset > self->sourceLength)
        return CURL_SEEKFUNC_CANTSEEK;
    self->sourceOffset = offset;
    return CURL_SEEKFUNC_OK;
}

size_t THttpCli::Impl::onHeader(char *data, size_t size, size_t count, void *user)
{
    auto *self = static_cast<Impl *>(user);
    const size_t length = size * count;
    if (self->call == Call::AbortedInCallback)
        return 0;
    if (self->headersDone() || self->answer == Answer::HeadlessBody)
        return length; // trailers of a chunked body are not header lines of the answer
    QByteArray line(data, qsizetype(length));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    THttpCli *q = self->q;
    if (line.isEmpty()) {
        if (self->answerCode >= 100 && self->answerCode < 200) {
            // An interim answer ("100 Continue") is not kept; the real one follows.
            q->RcvdHeader.clear();
            self->answer = Answer::StatusLine;
            self->answerCode = 0;
            return length;
        }
        self->answer = Answer::HeadDone;
        // The answer's length by the one strict rule: none when it is absent or refused.
        const common::httphead::Length declared =
            q->RcvdHeader.isEmpty() ? common::httphead::Length() : common::httphead::ContentLength(common::httphead::Lines(q->RcvdHeader).subspan(1));
        self->answerLength = declared.state == common::httphead::Length::State::Valid ? declared.value : -1;
        self->decideFollow();
        return length;
    }
    if (self->answer == Answer::StatusLine) {
        self->answer = Answer::HeaderLines;
        q->RcvdHeader.clear();
        self->basicOffered = false;
        self->answerLength = -1;
        // "HTTP/1.1 200 OK": three digits after the version, then the rest after one blank.
        const common::httphead::StatusLine status = common::httphead::ReadStatusLine(line);
        if (status.code >= 0) {
            self->answerCode = status.code;
            self->answerReason = status.reason.toByteArray();
        } else {
            long code = 0;
            curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
            self->answerCode = int(code);
            self->answerReason.clear();
        }
    } else if (common::httphead::IsHeader(line, "www-authenticate")) {
        if (offersBasic(common::httphead::ValueOf(line)))
            self->basicOffered = true;
    }
    q->RcvdHeader.append(line);
    return length;
}

void THttpCli::Impl::decideFollow()
{
    // A redirect is never followed here: the browser gets it as it came and follows it under
    // its own rules. Followed inside the proxy, a page could read the user's loopback and
    // LAN services under its own origin. Only a Basic challenge is answered, once.
    follow = false;
    if (challengeAnswered || answerCode != 401 || !basicOffered)
        return;
    UrlParts parts;
    QByteArray scheme;
    if (splitUrl(currentUrl, parts, scheme) == UrlVerdict::Ok && credentialsFor(parts, basicUser, basicPassword))
        follow = true;
}

size_t THttpCli::Impl::onBody(char *data, size_t size, size_t count, void *user)
{
    auto *self = static_cast<Impl *>(user);
    const size_t length = size * count;
    if (self->call == Call::AbortedInCallback)
        return CURL_WRITEFUNC_ERROR;
    if (length == 0)
        return 0;
    THttpCli *q = self->q;
    if (!self->bodyStarted()) {
        const bool statusSeen = self->statusSeen();
        self->answer = statusSeen ? Answer::Body : Answer::HeadlessBody;
        self->bodyKept = !statusSeen || carriesBody(self->answerCode, self->answerLength);
        q->ContentLengthHint = statusSeen ? self->answerLength : -1;
        if (self->bodyKept && q->OnDocBegin) {
            self->inCallback = true;
            q->OnDocBegin(q);
            self->inCallback = false;
            if (self->call == Call::AbortedInCallback)
                return CURL_WRITEFUNC_ERROR;
        }
        if (self->follow) {
            // The body of an answer that is followed does not stay: stop reading it.
            return CURL_WRITEFUNC_ERROR;
        }
    }
    // Bytes after the header of an answer that has no body by its header are read and dropped.
    if (!self->bodyKept)
        return length;
    if (q->OnDocData) {
        self->inCallback = true;
        const bool took = q->OnDocData(q, QByteArrayView(data, qsizetype(length)));
        self->inCallback = false;
        if (self->call == Call::AbortedInCallback)
            return CURL_WRITEFUNC_ERROR;
        if (!took) {
            self->call = Call::Paused;
            return CURL_WRITEFUNC_PAUSE;
        }
        return length;
    }
    if (q->RcvdStream)
        q->RcvdStream->append(data, qsizetype(length));
    return length;
}

void THttpCli::Impl::transferDone(CURLcode rc)
{
    long osError = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);

    if (outOfMemory || rc == CURLE_OUT_OF_MEMORY) {
        // This request ends; the others go on. What arrived is not passed on.
        q->Failed = true;
        q->BrokenOff = true;
        q->StatusCode = 502;
        q->ReasonPhrase = OutOfMemoryText;
        return finish();
    }
    if (!sourceError.isEmpty()) {
        // The body could not be read while it was sent: whatever came back is not an answer
        // to the whole request.
        q->Failed = true;
        q->BrokenOff = true;
        q->StatusCode = 404;
        q->ReasonPhrase = "can't read the upload: " + sourceError;
        q->RcvdHeader.clear();
        return finish();
    }

    if (headersDone() && follow) {
        challengeAnswered = true;
        if (q->ReuseConnections) {
            std::lock_guard<std::mutex> guard(challenged().lock);
            challenged().urls.insert(currentUrl);
        }
        startRequest();
        return;
    }

    if (statusSeen()) {
        q->StatusCode = answerCode;
        q->ReasonPhrase = answerReason;
        q->Failed = rc != CURLE_OK || (answerCode >= 400 && answerCode != 401 && answerCode != 407);
        q->BrokenOff = rc != CURLE_OK;
        return finish();
    }
    if (answer == Answer::HeadlessBody) {
        // HTTP/0.9: no status line, no header; everything received is the body.
        q->StatusCode = 200;
        q->ReasonPhrase = "OK";
        q->Failed = rc != CURLE_OK;
        q->BrokenOff = rc != CURLE_OK;
        return finish();
    }

    q->RcvdHeader.clear();
    q->Failed = true;
    q->StatusCode = 404;
    // Only the first request of a call can fail without anything sent anywhere.
    const bool first = !challengeAnswered;
    curl_off_t connectTime = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime);
    long tunnelCode = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnelCode);
    if (tunnelCode != 0 && (tunnelCode < 200 || tunnelCode > 299)) {
        // The upstream proxy refused the tunnel: the request itself was never sent.
        q->ReasonPhrase = "can't connect: the proxy answered the tunnel's CONNECT with " + QByteArray::number(tunnelCode);
        q->TunnelRefused = first;
        return finish();
    }
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_URL_MALFORMAT:
        q->ReasonPhrase = ResolveFailed;
        q->ConnectFailed = first;
        break;
    case CURLE_COULDNT_CONNECT:
        q->ReasonPhrase = "can't connect: "
                          + (osError != 0 ? common::bytetext::systemErrorText(int(osError)) : QByteArray(errorText));
        q->ConnectFailed = first;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        if (connectTime == 0) {
            // The connect timeout: no answer to the connect in time.
            q->ReasonPhrase = "can't connect: " + common::bytetext::systemErrorText(ETIMEDOUT);
            q->ConnectFailed = first;
            break;
        }
        q->ReasonPhrase = osError != 0 ? common::bytetext::systemErrorText(int(osError)) : QByteArray(curl_easy_strerror(rc));
        break;
    default:
        // The connection was made but no answer came (closed, reset, garbage).
        q->ReasonPhrase = osError != 0 ? common::bytetext::systemErrorText(int(osError))
                          : errorText[0] ? QByteArray(errorText)
                                         : QByteArray(curl_easy_strerror(rc));
        break;
    }
    finish();
}

// Compiled here rather than in the library-wide moc unit, so the client links on its own.
#include "moc_httpcli.cpp"

} // namespace sorvel::proxy
