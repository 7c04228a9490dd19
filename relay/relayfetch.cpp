#include "relayfetch.h"

#include "answerhead.h"
#include "bytetext.h"
#include "curlmulti.h"
#include "curlsafety.h"
#include "httphead.h"
#include "originpool.h"
#include "relayprobe.h"
#include "platform.h"
#include "sysnet.h"
#include "targetfence.h"

#include <cstring>
#include <curl/curl.h>

namespace sorvel::relay {

namespace {

QByteArray addressText(const sockaddr *addr)
{
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, buf, sizeof buf);
    else if (addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, buf, sizeof buf);
    return buf;
}

QByteArray badGateway(QByteArrayView text)
{
    return RelayErrorAnswer(502, "Bad Gateway", text);
}

// The header lines handed to libcurl. libcurl's own Accept, Expect and (for a POST)
// Content-Type would otherwise be added to what the browser sent; an empty value has to be
// written "Name;" because "Name:" tells libcurl to remove the header.
curl_slist *curlHeaderList(const QByteArrayList &filtered, bool post)
{
    curl_slist *list = nullptr;
    bool accept = false;
    bool contentType = false;
    for (const QByteArray &line : filtered) {
        const qsizetype colon = line.indexOf(':');
        const QByteArrayView name = QByteArrayView(line).first(colon);
        accept = accept || common::bytetext::equalsNoCase(name, "accept");
        contentType = contentType || common::bytetext::equalsNoCase(name, "content-type");
        const QByteArray entry = QByteArrayView(line).sliced(colon + 1).trimmed().isEmpty()
                                     ? name.toByteArray() + ';'
                                     : line;
        list = curl_slist_append(list, entry.constData());
    }
    if (!accept)
        list = curl_slist_append(list, "Accept:");
    if (post && !contentType)
        list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
    return list;
}

} // namespace

struct OriginFetch::Impl
{
    net::CurlMulti *multi;
    const bool allowPrivateTargets;
    const QByteArray caFile;
    OriginPool *const pool;
    QByteArray poolKey; // empty: the connection closes after the fetch
    std::vector<curl_socket_t> opened; // sockets of new connections this fetch opened
    QObject context; // queued deliveries die with the object
    CURL *easy = nullptr;
    bool added = false;
    curl_slist *headerList = nullptr;
    QByteArray url;
    QByteArray postBody;
    UploadSource *upload = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    QByteArray statusLine;
    QByteArrayList headers;
    bool headersDone = false;
    bool headReported = false;
    qint64 headerBytes = 0;
    bool headerTooLarge = false;
    QByteArray badHead; // why the origin's head is refused
    bool outOfMemory = false;
    bool recvPaused = false;
    bool sendPaused = false;
    QByteArray refusedAddress;
    OriginReceiver *receiver = nullptr;

    Impl(net::CurlMulti &m, bool allow, const QByteArray &ca, OriginPool *p)
        : multi(&m), allowPrivateTargets(allow), caFile(ca), pool(p)
    {
    }

    ~Impl()
    {
        if (added)
            multi->remove(easy);
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
    }

    void failLater(const QByteArray &answer)
    {
        QMetaObject::invokeMethod(
            &context, [this, answer] { receiver->originFailed(answer); }, Qt::QueuedConnection);
    }

    void reportHead()
    {
        if (headReported)
            return;
        headReported = true;
        receiver->originHead(statusLine, headers);
    }

    // libcurl calls these; no exception may pass back through it. One raised in a handler
    // (an allocation failure above all) ends this fetch with the relay's 502.
    template <size_t (*Handler)(char *, size_t, size_t, void *)>
    static size_t guarded(char *data, size_t size, size_t count, void *userp)
    {
        try {
            return Handler(data, size, count, userp);
        } catch (...) {
            static_cast<Impl *>(userp)->outOfMemory = true;
            return Handler == &onRead ? CURL_READFUNC_ABORT : Handler == &onBody ? CURL_WRITEFUNC_ERROR : 0;
        }
    }

    static size_t onHeader(char *data, size_t size, size_t count, void *userp)
    {
        auto *self = static_cast<Impl *>(userp);
        const size_t len = size * count;
        self->headerBytes += qint64(len);
        if (self->headerBytes > 1024 * 1024) {
            self->headerTooLarge = true;
            return 0;
        }
        QByteArrayView line(data, qsizetype(len));
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (self->headersDone)
            return len; // trailers of a chunked body
        if (line.startsWith("HTTP/")) {
            // An interim 1xx answer is followed by the final one; keep only the last.
            self->statusLine = line.toByteArray();
            self->headers.clear();
        } else if (line.isEmpty()) {
            long code = 0;
            curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200 || code == 0) {
                self->headersDone = true;
                // A head that a browser would read otherwise than the relay does is never
                // passed on: the fetch stops here and the relay answers 502.
                self->badHead = common::answerhead::Fault(QByteArrayList{self->statusLine} + self->headers);
                if (!self->badHead.isEmpty())
                    return 0;
                if (!self->poolKey.isEmpty())
                    self->decideKeeping();
            }
        } else {
            self->headers.append(line.toByteArray());
        }
        return len;
    }

    static size_t onBody(char *data, size_t size, size_t count, void *userp)
    {
        auto *self = static_cast<Impl *>(userp);
        const size_t len = size * count;
        self->reportHead();
        // The piece is always taken; when the client is behind, reading pauses after it.
        // Declining it instead would make libcurl keep it, and every further piece it still
        // reads, in one growing buffer that it copies at each pause.
        if (!self->receiver->originBody(QByteArrayView(data, qsizetype(len)))) {
            self->recvPaused = true;
            curl_easy_pause(self->easy, CURLPAUSE_RECV | (self->sendPaused ? CURLPAUSE_SEND : 0));
        }
        return len;
    }

    static size_t onRead(char *buffer, size_t size, size_t count, void *userp)
    {
        auto *self = static_cast<Impl *>(userp);
        const qint64 n = self->upload->readUpload(buffer, qint64(size * count));
        if (n < 0)
            return 0;
        if (n == 0) {
            self->sendPaused = true;
            return CURL_READFUNC_PAUSE;
        }
        return size_t(n);
    }

    // Whether this fetch's connection may stay open after the answer, decided once its head
    // is in: libcurl reads the choice only when the transfer is done. The ledger bounds the
    // kept connections for the whole process; one it does not take closes after the answer.
    void decideKeeping()
    {
        // A fetch that opened nothing is on a kept connection (one the ledger did not take
        // was closed after its answer). Of the sockets this fetch opened, the one libcurl
        // still holds is its connection (the other attempts, if any, were let go).
        if (opened.empty())
            return;
        curl_socket_t socket = CURL_SOCKET_BAD;
        for (const curl_socket_t s : opened) {
            if (keptledger::isOpen(s)) {
                if (socket != CURL_SOCKET_BAD) {
                    socket = CURL_SOCKET_BAD; // not told apart: not kept
                    break;
                }
                socket = s;
            }
        }
        bool closes = statusLine.startsWith("HTTP/1.0");
        for (const QByteArray &line : headers) {
            if (common::httphead::IsHeader(line, "connection")) {
                const QByteArray value = common::bytetext::toLowerAscii(common::httphead::ValueOf(line).toByteArray());
                closes = closes ? !value.contains("keep-alive") : value.contains("close");
            }
        }
        if (socket == CURL_SOCKET_BAD || closes || !keptledger::take(socket, poolKey))
            curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }

    void applyPause()
    {
        if (added)
            curl_easy_pause(easy, (recvPaused ? CURLPAUSE_RECV : 0) | (sendPaused ? CURLPAUSE_SEND : 0));
    }

    // Every connection of the fetch opens here, so the address checked is the address
    // connected to, whatever the name resolved to and however often.
    static curl_socket_t onOpenSocket(void *userp, curlsocktype purpose, curl_sockaddr *address)
    {
        auto *self = static_cast<Impl *>(userp);
        if (purpose != CURLSOCKTYPE_IPCXN)
            return CURL_SOCKET_BAD;
        const QByteArray refusal = self->allowPrivateTargets ? QByteArray() : FenceRefusal(&address->addr);
        if (!refusal.isEmpty()) {
            if (self->refusedAddress.isEmpty())
                self->refusedAddress = addressText(&address->addr) + " (" + refusal + ')';
            return CURL_SOCKET_BAD;
        }
        const auto socket = curl_socket_t(sorvel::platform::OpenSocket(address->family, address->socktype, address->protocol));
        if (socket != CURL_SOCKET_BAD && !self->poolKey.isEmpty()) {
            self->opened.push_back(socket);
            keptledger::opened(socket);
        }
        return socket;
    }

    QByteArray failureAnswer(CURLcode rc) const
    {
        if (!refusedAddress.isEmpty())
            return RelayErrorAnswer(403, "Forbidden",
                                    "the target " + refusedAddress
                                        + " is not a public web address; the relay does not fetch from such "
                                          "targets unless AllowPrivateTargets=1 is set in sorvel-relay.ini");
        if (headerTooLarge)
            return badGateway("the origin's header is larger than the relay holds (1 MiB)");
        if (!badHead.isEmpty())
            return badGateway("the origin's answer head is refused: " + badHead);
        if (outOfMemory || rc == CURLE_OUT_OF_MEMORY)
            return badGateway("the relay ran out of memory");
        switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return badGateway("cannot resolve the origin's host name");
        case CURLE_COULDNT_CONNECT: {
            long osErrno = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
            return badGateway("cannot connect to the origin: "
                              + QByteArray(osErrno ? std::strerror(int(osErrno)) : curl_easy_strerror(rc)));
        }
        case CURLE_OPERATION_TIMEDOUT:
            return badGateway("the origin did not answer in time");
        case CURLE_PEER_FAILED_VERIFICATION:
            return badGateway("the origin's certificate is not trusted: "
                              + QByteArray(errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc)));
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
            return badGateway("no TLS connection with the origin: "
                              + QByteArray(errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc)));
        default:
            return badGateway("no usable answer from the origin: "
                              + QByteArray(errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc)));
        }
    }

    void finished(CURLcode rc)
    {
        added = false;
        if (rc != CURLE_OK) {
            receiver->originFailed(failureAnswer(rc));
        } else if (statusLine.isEmpty()) {
            receiver->originFailed(badGateway("the origin sent no status line"));
        } else {
            reportHead();
            receiver->originEnd();
        }
    }
};

OriginFetch::OriginFetch(net::CurlMulti &multi, bool allowPrivateTargets, const QByteArray &caFile, OriginPool *pool)
    : d(std::make_unique<Impl>(multi, allowPrivateTargets, caFile, pool))
{
}

OriginFetch::~OriginFetch() = default;

void OriginFetch::start(const RelayEnvelope &envelope, OriginReceiver &receiver, UploadSource *upload,
                        qint64 uploadLength)
{
    d->receiver = &receiver;
    if (!common::bytetext::startsWithNoCase(envelope.url, "http://") && !common::bytetext::startsWithNoCase(envelope.url, "https://")) {
        const qsizetype colon = envelope.url.indexOf("://");
        d->failLater(badGateway(colon > 0 ? "the URL scheme \"" + envelope.url.left(colon)
                                                + "\" is not fetched; the relay fetches http and https URLs only"
                                          : QByteArray("the target is not an absolute http or https URL")));
        return;
    }
    // The body form sends its body, with whatever method the envelope names.
    const bool post = envelope.bodyForm;
    d->url = envelope.url;
    d->postBody = envelope.body;
    d->upload = post ? upload : nullptr;
    const QByteArrayList filtered = FilterRequestHeaders(envelope.headers);
    d->headerList = curlHeaderList(filtered, post);
    if (d->upload && uploadLength < 0)
        d->headerList = curl_slist_append(d->headerList, "Transfer-Encoding: chunked");

    CURL *e = d->easy = curl_easy_init();
    if (!e) {
        d->failLater(badGateway("cannot start a fetch"));
        return;
    }
    curl_easy_setopt(e, CURLOPT_URL, d->url.constData());
    // https targets are always verified; CaFile replaces the system's bundle. The browser
    // follows redirects itself, and no proxy from the environment is used.
    net::ApplyCurlSafety(e, {QByteArray(), d->caFile});
    curl_easy_setopt(e, CURLOPT_SHARE, net::ThreadTlsSessionShare());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    // Every new connection opens through the opensocket callback and its address check. A
    // kept one serves only its own driver, whose fetches all go to the origin and with the
    // credentials it was opened for, at the address checked then.
    const OriginConnectionPlan plan = d->pool ? PlanOriginConnection(envelope.method, envelope.url, filtered, d->upload != nullptr)
                                              : OriginConnectionPlan{};
    net::CurlMulti *pooled = plan.key.isEmpty() ? nullptr : d->pool->multiFor(plan.key);
    if (pooled) {
        d->poolKey = plan.key;
        d->multi = pooled;
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 0L); // decideKeeping() may still forbid it
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, plan.reuse ? 0L : 1L);
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, long(d->pool->idleSeconds()));
    } else {
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
    // No limit on the whole fetch: the exchange ends one that makes no progress.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, d->errorBuffer);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, d->headerList);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::guarded<&Impl::onHeader>);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, d.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::guarded<&Impl::onBody>);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, d.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, d.get());
    if (post && d->upload) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::guarded<&Impl::onRead>);
        curl_easy_setopt(e, CURLOPT_READDATA, d.get());
        curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 128L * 1024);
        if (uploadLength >= 0)
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(uploadLength));
    } else if (post) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(d->postBody.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, d->postBody.constData());
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    if (envelope.method != "GET" && envelope.method != "POST")
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, envelope.method.constData());
    // The answer to HEAD ends at its empty line, whatever length it names.
    if (envelope.method == "HEAD")
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    d->added = true;
    Impl *impl = d.get();
    d->multi->add(e, [impl](CURLcode rc) { impl->finished(rc); });
}

void OriginFetch::resume()
{
    if (!d->recvPaused)
        return;
    d->recvPaused = false;
    d->applyPause(); // may hand over the held piece at once
}

void OriginFetch::resumeUpload()
{
    if (!d->sendPaused)
        return;
    d->sendPaused = false;
    d->applyPause();
}

namespace {

// The declared length of an envelope's body, from its Content-Length line; -1 without a
// valid one.
qint64 envelopeBodyLength(const RelayEnvelope &envelope)
{
    return DeclaredBodyLength(envelope.headers);
}

constexpr qint64 ReadPiece = 256 * 1024;

} // namespace

RelayExchange::RelayExchange(const RelayConfig &config, net::CurlMulti &multi, QObject *parent, OriginPool *pool)
    : QObject(parent), m_config(config),
      m_fetch(std::make_unique<OriginFetch>(multi, config.allowPrivateTargets, config.caFile, pool))
{
    m_stall.setSingleShot(true);
    m_stall.setInterval(StallTimeoutMs);
    connect(&m_stall, &QTimer::timeout, this, &RelayExchange::onStall);
}

RelayExchange::~RelayExchange()
{
    if (m_source)
        m_source->readable = nullptr;
    if (m_sink) {
        m_sink->drained = nullptr;
        m_sink->gone = nullptr;
    }
}

void RelayExchange::start(RequestSource &source, AnswerSink &sink, std::function<void()> finished)
{
    m_source = &source;
    m_sink = &sink;
    m_finished = std::move(finished);
    m_answer.emplace(m_config.keyTable);
    source.readable = [this] { onReadable(); };
    sink.drained = [this] {
        progress();
        resumeFetch();
    };
    sink.gone = [this] { finish(); };
    m_stall.start();
    source.setReading(true);
    QMetaObject::invokeMethod(this, &RelayExchange::onReadable, Qt::QueuedConnection);
}

void RelayExchange::onReadable()
{
    m_readQueued = false;
    if (m_done || (m_fetching && !m_decrypt))
        return;
    if (m_source->length() <= StreamThreshold)
        readWhole();
    else
        readStreamed();
}

void RelayExchange::readWhole()
{
    for (;;) {
        const QByteArray piece = m_source->read(ReadPiece);
        if (piece.isEmpty())
            break;
        progress();
        m_body += piece;
    }
    if (m_source->failed()) {
        m_sink->answer(400, "Bad Request", "sorvel-relay: the request body ended before its length\n");
        finish();
        return;
    }
    if (!m_source->atEnd())
        return;
    m_source->setReading(false);
    const std::optional<QByteArray> plain = DecipherRequestBody(m_body, m_config.keyTable);
    const std::optional<RelayEnvelope> envelope = plain ? SplitEnvelope(*plain) : std::nullopt;
    m_body = QByteArray();
    if (!envelope) {
        refuse();
        return;
    }
    if (!keyMatches(*envelope))
        return;
    if (common::relayprobe::IsProbe(envelope->method, envelope->url)) {
        // The proxy's relay check: answered here, nothing is fetched.
        m_sink->answer(200, "OK", EncipherAnswer(common::relayprobe::Answer("sorvel-relay"), m_config.keyTable));
        finish();
        return;
    }
    startFetch(*envelope, false, -1);
}

void RelayExchange::readStreamed()
{
    // A POST body without a declared length is held until its end, so that the origin gets
    // it with its length: libcurl's chunked upload cannot be paused reliably.
    auto holdingWhole = [this] {
        return !m_fetching && m_reader.state() == EnvelopeStreamReader::State::Body
               && envelopeBodyLength(m_reader.envelope()) < 0;
    };
    const qsizetype before = m_upload.size() - m_uploadPos;
    while (holdingWhole() || m_upload.size() - m_uploadPos < HighWater) {
        QByteArray piece = m_source->read(ReadPiece);
        if (piece.isEmpty())
            break;
        progress();
        if (!m_decrypt) {
            const auto start = static_cast<unsigned char>(piece[0]);
            if (start < 32 || start > 127) {
                refuse();
                return;
            }
            m_decrypt.emplace(start, m_config.keyTable);
            piece.remove(0, 1);
        }
        if (m_uploadPos > 0 && m_uploadPos == m_upload.size()) {
            m_upload.clear();
            m_uploadPos = 0;
        } else if (m_uploadPos >= HighWater) {
            // What the fetch has taken goes, even while it never quite catches up: otherwise
            // the buffer would grow with the whole upload.
            m_upload.remove(0, m_uploadPos);
            m_uploadPos = 0;
        }
        QByteArray plain;
        m_decrypt->append(piece, plain);
        m_reader.feed(plain, m_upload);
        if (m_reader.state() == EnvelopeStreamReader::State::Bad)
            break;
    }
    if (m_source->failed()) {
        if (m_fetching && m_answer->started()) {
            m_sink->abort();
            finish();
        } else {
            m_sink->answer(400, "Bad Request", "sorvel-relay: the request body ended before its length\n");
            finish();
        }
        return;
    }
    if (m_source->atEnd() && !m_uploadEnded && m_reader.state() != EnvelopeStreamReader::State::Bad) {
        QByteArray plain;
        m_decrypt->finish(plain);
        m_reader.feed(plain, m_upload);
        m_reader.finish();
        m_uploadEnded = true;
        m_source->setReading(false);
    }
    if (m_reader.state() == EnvelopeStreamReader::State::Bad) {
        if (m_fetching) {
            originFailed(badGateway("the request body does not continue its envelope"));
        } else {
            refuse();
        }
        return;
    }
    m_source->setReading(!m_uploadEnded && (holdingWhole() || m_upload.size() - m_uploadPos < HighWater));
    if (m_reader.state() != EnvelopeStreamReader::State::Body)
        return;
    if (!m_fetching) {
        // Checked as soon as the head is here, before the body is held or anything fetched.
        if (!m_check.isEmpty() && !keyMatches(m_reader.envelope()))
            return;
        if (holdingWhole() && !m_uploadEnded)
            return;
        const bool post = m_reader.envelope().bodyForm;
        const qint64 declared = envelopeBodyLength(m_reader.envelope());
        startFetch(m_reader.envelope(), post, declared >= 0 ? declared : m_upload.size() - m_uploadPos);
    } else if (m_uploadWaiting && (m_uploadEnded || m_upload.size() - m_uploadPos > before)) {
        m_uploadWaiting = false;
        m_fetch->resumeUpload();
    }
}

void RelayExchange::refuse()
{
    // No "|" in this text: the proxy shows it to the browser as the relay's own words.
    m_sink->answer(400, "Bad Request",
                   "sorvel-relay: the request body does not decipher to a relay envelope "
                   "(is the RandKey the same on both sides?)\n");
    finish();
}

bool RelayExchange::keyMatches(const RelayEnvelope &envelope)
{
    if (m_check.isEmpty() || EnvelopeCheckMatches(envelope, m_check, m_config.keyTable)) {
        m_check.clear(); // checked once
        return true;
    }
    // The word "key mismatch" is what the proxy's relay check reads; nothing is fetched.
    m_sink->answer(400, "Bad Request",
                   "sorvel-relay: key mismatch: the request's key check differs "
                   "(is the RandKey the same on both sides?)\n");
    finish();
    return false;
}

void RelayExchange::startFetch(const RelayEnvelope &envelope, bool streamedBody, qint64 bodyLength)
{
    m_fetching = true;
    m_headOnly = envelope.method == "HEAD";
    if (streamedBody)
        m_fetch->start(envelope, *this, this, bodyLength);
    else
        m_fetch->start(envelope, *this);
}

qint64 RelayExchange::readUpload(char *out, qint64 max)
{
    const qint64 n = std::min<qint64>(max, m_upload.size() - m_uploadPos);
    if (n > 0) {
        std::memcpy(out, m_upload.constData() + m_uploadPos, size_t(n));
        m_uploadPos += n;
        progress();
    }
    if (m_uploadPos == m_upload.size() && m_uploadPos > 0) {
        m_upload.clear();
        m_uploadPos = 0;
    }
    if (!m_uploadEnded && !m_readQueued && m_upload.size() - m_uploadPos < HighWater / 2) {
        // Read on outside libcurl's callback.
        m_readQueued = true;
        m_source->setReading(true);
        QMetaObject::invokeMethod(this, &RelayExchange::onReadable, Qt::QueuedConnection);
    }
    if (n > 0)
        return n;
    if (m_uploadEnded)
        return -1;
    m_uploadWaiting = true;
    return 0;
}

void RelayExchange::deliver(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    m_sink->write(bytes);
}

void RelayExchange::originHead(const QByteArray &statusLine, const QByteArrayList &headers)
{
    progress();
    const bool before = m_answer->started();
    const QByteArray out = m_answer->head(statusLine, headers, m_headOnly);
    if (!before && m_answer->started())
        m_sink->begin();
    deliver(out);
}

bool RelayExchange::originBody(QByteArrayView piece)
{
    progress();
    const bool before = m_answer->started();
    const QByteArray out = m_answer->body(piece);
    if (!before && m_answer->started())
        m_sink->begin();
    deliver(out);
    if (m_answer->started() && m_sink->pending() >= HighWater) {
        m_fetchPaused = true;
        return false;
    }
    // libcurl may hand over more pieces after the fetch paused (the rest of what it has
    // read). When the sink takes one with everything that waited at once, no drained call
    // will follow, so the fetch resumes from the event loop (never inside libcurl).
    if (m_fetchPaused && !m_resumeQueued) {
        m_resumeQueued = true;
        QMetaObject::invokeMethod(this, [this] {
            m_resumeQueued = false;
            resumeFetch();
        }, Qt::QueuedConnection);
    }
    return true;
}

// Outside libcurl: a paused fetch goes on once the client is no longer behind.
void RelayExchange::resumeFetch()
{
    if (m_done || !m_fetchPaused || m_sink->pending() >= HighWater)
        return;
    m_fetchPaused = false;
    m_fetch->resume();
}

void RelayExchange::originEnd()
{
    if (m_done)
        return;
    if (!m_answer->started()) {
        m_sink->answer(200, "OK", m_answer->end());
    } else {
        deliver(m_answer->end());
        m_sink->end();
    }
    finish();
}

void RelayExchange::originFailed(const QByteArray &plainAnswer)
{
    if (m_done)
        return;
    if (!m_answer->started())
        m_sink->answer(200, "OK", EncipherAnswer(plainAnswer, m_config.keyTable));
    else
        m_sink->abort(); // the origin broke off: no closing "|"
    finish();
}

void RelayExchange::progress()
{
    m_stall.start();
}

void RelayExchange::onStall()
{
    if (m_done)
        return;
    if (!m_fetching) {
        m_sink->answer(408, "Request Timeout", "sorvel-relay: the request body stopped arriving\n");
        finish();
        return;
    }
    originFailed(badGateway("no progress for " + QByteArray::number(StallTimeoutMs / 1000) + " seconds"));
}

void RelayExchange::finish()
{
    if (m_done)
        return;
    m_done = true;
    m_stall.stop();
    m_fetch.reset(); // cancels a fetch still running
    if (m_source)
        m_source->setReading(false);
    if (m_finished)
        QMetaObject::invokeMethod(this, [f = std::move(m_finished)] { f(); }, Qt::QueuedConnection);
}

// The whole-body form: a source over the bytes and a sink that collects the answer.
struct RelayExchange::WholeRun : RequestSource, AnswerSink
{
    QByteArray body;
    qsizetype at = 0;
    bool reading = false;
    RelayResult result;

    qint64 length() const override { return body.size(); }
    QByteArray read(qint64 max) override
    {
        const QByteArray piece = body.mid(at, qsizetype(max));
        at += piece.size();
        return piece;
    }
    bool atEnd() const override { return at == body.size(); }
    bool failed() const override { return false; }
    void setReading(bool on) override { reading = on; }

    void answer(int status, const QByteArray &reason, const QByteArray &bytes) override
    {
        result = RelayResult{status, reason, bytes};
    }
    void begin() override { result = RelayResult{200, "OK", {}}; }
    void write(const QByteArray &bytes) override { result.body += bytes; }
    qint64 pending() const override { return 0; }
    void end() override {}
    void abort() override {}
};

void RelayExchange::start(const QByteArray &requestBody, Done done)
{
    m_whole = std::make_unique<WholeRun>();
    m_whole->body = requestBody;
    start(*m_whole, *m_whole, [this, done = std::move(done)] { done(m_whole->result); });
}

} // namespace sorvel::relay
