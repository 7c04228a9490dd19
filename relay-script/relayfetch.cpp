#include "relayfetch.h"

#include "bytetext.h"
#include "curlmulti.h"
#include "relayprobe.h"
#include "targetfence.h"

#include <arpa/inet.h>
#include <cstring>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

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
        accept = accept || bytetext::equalsNoCase(name, "accept");
        contentType = contentType || bytetext::equalsNoCase(name, "content-type");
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
    CurlMulti &multi;
    const bool allowPrivateTargets;
    const QByteArray caFile;
    QObject context; // queued deliveries die with the object
    CURL *easy = nullptr;
    bool added = false;
    curl_slist *headerList = nullptr;
    QByteArray url;
    QByteArray postBody;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    QByteArray statusLine;
    QByteArrayList headers;
    bool headersDone = false;
    qint64 headerBytes = 0;
    QByteArray body;
    bool tooLarge = false;
    QByteArray refusedAddress;
    Done done;

    Impl(CurlMulti &m, bool allow, const QByteArray &ca) : multi(m), allowPrivateTargets(allow), caFile(ca) {}

    ~Impl()
    {
        if (added)
            multi.remove(easy);
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
    }

    void deliverLater(const QByteArray &answer)
    {
        QMetaObject::invokeMethod(
            &context, [this, answer] { finishWith(answer); }, Qt::QueuedConnection);
    }

    void finishWith(const QByteArray &answer)
    {
        Done d = std::move(done);
        if (d)
            d(answer); // may destroy this object: nothing after it
    }

    static size_t onHeader(char *data, size_t size, size_t count, void *userp)
    {
        auto *self = static_cast<Impl *>(userp);
        const size_t len = size * count;
        self->headerBytes += qint64(len);
        if (self->headerBytes > 1024 * 1024) {
            self->tooLarge = true;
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
            if (code >= 200 || code == 0)
                self->headersDone = true;
        } else {
            self->headers.append(line.toByteArray());
        }
        return len;
    }

    static size_t onBody(char *data, size_t size, size_t count, void *userp)
    {
        auto *self = static_cast<Impl *>(userp);
        const size_t len = size * count;
        if (self->body.size() + qint64(len) > MaxBodyBytes) {
            self->tooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        self->body.append(data, qsizetype(len));
        return len;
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
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }

    QByteArray failureAnswer(CURLcode rc) const
    {
        if (!refusedAddress.isEmpty())
            return RelayErrorAnswer(403, "Forbidden",
                                    "the target " + refusedAddress
                                        + " is not a public web address; the relay does not fetch from such "
                                          "targets unless AllowPrivateTargets=1 is set in sorvel-relay.ini");
        if (tooLarge)
            return badGateway("the origin's answer is larger than the relay holds ("
                              + QByteArray::number(MaxBodyBytes) + " bytes)");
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
        if (rc != CURLE_OK)
            finishWith(failureAnswer(rc));
        else if (statusLine.isEmpty())
            finishWith(badGateway("the origin sent no status line"));
        else
            finishWith(BuildPlainAnswer(statusLine, FilterAnswerHeaders(headers), body));
    }
};

OriginFetch::OriginFetch(CurlMulti &multi, bool allowPrivateTargets, const QByteArray &caFile)
    : d(std::make_unique<Impl>(multi, allowPrivateTargets, caFile))
{
}

OriginFetch::~OriginFetch() = default;

void OriginFetch::start(const RelayEnvelope &envelope, Done done)
{
    d->done = std::move(done);
    if (!bytetext::startsWithNoCase(envelope.url, "http://") && !bytetext::startsWithNoCase(envelope.url, "https://")) {
        const qsizetype colon = envelope.url.indexOf("://");
        d->deliverLater(badGateway(colon > 0 ? "the URL scheme \"" + envelope.url.left(colon)
                                                   + "\" is not fetched; the relay fetches http and https URLs only"
                                             : QByteArray("the target is not an absolute http or https URL")));
        return;
    }
    const bool post = envelope.method == "POST";
    d->url = envelope.url;
    d->postBody = envelope.body;
    d->headerList = curlHeaderList(FilterRequestHeaders(envelope.headers), post);

    CURL *e = d->easy = curl_easy_init();
    if (!e) {
        d->deliverLater(badGateway("cannot start a fetch"));
        return;
    }
    curl_easy_setopt(e, CURLOPT_URL, d->url.constData());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // https targets are always verified; CaFile replaces the system's bundle.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!d->caFile.isEmpty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, d->caFile.constData());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L); // the browser follows redirects itself
    curl_easy_setopt(e, CURLOPT_PROXY, "");          // never a proxy from the environment
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    // A reused connection would skip the address check of the opensocket callback.
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 300L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, d->errorBuffer);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, d->headerList);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, d.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, d.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, d.get());
    if (post) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(d->postBody.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, d->postBody.constData());
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    d->added = true;
    Impl *impl = d.get();
    d->multi.add(e, [impl](CURLcode rc) { impl->finished(rc); });
}

RelayExchange::RelayExchange(const RelayConfig &config, CurlMulti &multi, QObject *parent)
    : QObject(parent), m_config(config), m_fetch(multi, config.allowPrivateTargets, config.caFile)
{
}

RelayExchange::~RelayExchange() = default;

void RelayExchange::start(const QByteArray &requestBody, Done done)
{
    const std::optional<QByteArray> plain = DecipherRequestBody(requestBody, m_config.keyTable);
    const std::optional<RelayEnvelope> envelope = plain ? SplitEnvelope(*plain) : std::nullopt;
    if (!envelope) {
        // No "|" in this text: the proxy shows it to the browser as the relay's own words.
        const RelayResult bad{400, "Bad Request",
                              "sorvel-relay: the request body does not decipher to a relay envelope "
                              "(is the RandKey the same on both sides?)\n"};
        QMetaObject::invokeMethod(
            this, [bad, done = std::move(done)] { done(bad); }, Qt::QueuedConnection);
        return;
    }
    if (relayprobe::IsProbe(envelope->method, envelope->url)) {
        // The proxy's relay check: answered here, nothing is fetched.
        const RelayResult probe{200, "OK", EncipherAnswer(relayprobe::Answer("sorvel-relay"), m_config.keyTable)};
        QMetaObject::invokeMethod(
            this, [probe, done = std::move(done)] { done(probe); }, Qt::QueuedConnection);
        return;
    }
    m_fetch.start(*envelope, [this, done = std::move(done)](const QByteArray &plainAnswer) {
        done(RelayResult{200, "OK", EncipherAnswer(plainAnswer, m_config.keyTable)});
    });
}
