#include "routeplan.h"

#include "bytetext.h"
#include "cipher.h"
#include "httpcli.h"
#include "keycheck.h"
#include "relayhealth.h"
#include "resendrule.h"

#include <QCryptographicHash>
#include <algorithm>
#include <vector>

namespace sorvel::proxy {

namespace {

// Media and archives go direct (or are refused), compared after lower-casing.
constexpr const char *DirectExtensions[] = {".jpg", ".jpeg", ".gif", ".png", ".swf",
                                            ".class", ".mp3", ".ico", ".zip", ".lzh"};

// Header lines that never travel in the envelope or to the origin, and the one that only
// stays on direct routes.
constexpr const char *DroppedOnEveryRoute[] = {"accept-encoding:", "connection:", "keep-alive:"};
constexpr char DroppedOnRelayRoutes[] = "host:";

using common::bytetext::joinLines;
using common::bytetext::num;

// The header filter: drops the lines that never travel, in place (a removal never skips the
// line that moves up), and takes the browser's credentials and its no-cache wish.
QByteArrayList filterHeaders(QByteArrayList headers, RoutePlan &p, bool chunked)
{
    const bool relay = isRelayRoute(p.route);
    for (qsizetype i = 0; i < headers.size();) {
        const QByteArray &line = headers[i];
        // A line that begins with "|" would end the envelope's header block early, and a CR
        // or LF would start a line of its own: a page could add or move header lines.
        bool drop = line.startsWith('|') || line.contains('\r') || line.contains('\n');
        // A chunked body travels de-chunked, with its length (below).
        drop = drop || (chunked && common::bytetext::startsWithNoCase(line, "transfer-encoding:"));
        for (const char *name : DroppedOnEveryRoute)
            drop = drop || common::bytetext::startsWithNoCase(line, name);
        drop = drop || (relay && common::bytetext::startsWithNoCase(line, DroppedOnRelayRoutes));
        if (drop) {
            headers.removeAt(i);
            continue;
        }
        if (!relay && common::bytetext::startsWithNoCase(line, "authorization")) {
            // The browser's credentials, scheme and value, for the origin; the last line wins.
            p.username = line.mid(15);
            p.extraAuthorization = p.username;
            p.rewriteAuthorization = true;
        }
        if (common::bytetext::startsWithNoCase(line, "pragma: no-cache"))
            p.noCache = true;
        if (!relay && (common::bytetext::startsWithNoCase(line, "range:") || common::bytetext::startsWithNoCase(line, "if-range:")))
            p.rangeLines.append(line);
        ++i;
    }
    if (chunked)
        headers.append("Content-Length: " + num(p.bodyLength));
    return headers;
}


} // namespace


QByteArray ExtensionOf(QByteArrayView target)
{
    const qsizetype pos = common::bytetext::findLastOf(target, QByteArrayView(".\\:"));
    if (pos < 0 || target[pos] != '.')
        return {};
    return common::bytetext::toLowerAscii(target.sliced(pos));
}

bool IsServedMethod(QByteArrayView method)
{
    for (const char *m : ServedMethods)
        if (method == QByteArrayView(m))
            return true;
    return false;
}

bool IsDirectExtension(QByteArrayView extension)
{
    for (const char *e : DirectExtensions)
        if (extension == QByteArrayView(e))
            return true;
    return false;
}


RoutePlan PlanRequest(const TRequestRecord &rq, const PlanInputs &in)
{
    // The number is taken before any test, so refusals use numbers too.
    RoutePlan p;
    p.version = rq.version;
    p.tunneled = rq.tunneled;
    p.n = in.requestNo;
    const QByteArray n = num(p.n);
    auto refuse = [&p](QByteArray line) {
        p.logLine = std::move(line);
        p.refused = true;
        return p;
    };

    const QByteArray M = common::bytetext::toUpperAscii(rq.method);
    if (!IsServedMethod(M)) {
        // TRACE would echo the browser's own credentials and cookies back through the relay.
        p.refusalStatus = 405;
        return refuse(M + " " + n + ":Err 405 Unknown method");
    }
    const QByteArray U = rq.query.isEmpty() ? rq.path : rq.path + "?" + rq.query;
    // A request with a body takes the routes of a POST; the others those of a GET.
    const bool isGet = !RequestTakesBody(rq);
    p.method = M;

    if (in.bypass) {
        p.route = isGet ? rkBypassGet : rkBypassPost;
        p.url = U;
    } else {
        p.route = isGet ? rkRelayGet : rkRelayPost;
        if (IsDirectExtension(ExtensionOf(U))) {
            if (in.killUnsupport)
                return refuse(M + " " + n + ":Kill " + rq.path);
            p.route = rkDirect;
            p.url = U;
        }
    }

    if (isRelayRoute(p.route)) {
        const int c = int(in.relayUrls.size());
        if (c == 0)
            return refuse("No relay servers");
        // A table that is zero after a bad field would leave the envelope readable: nothing
        // goes to a relay until RandKey is fixed.
        if (!in.keyValid) {
            p.failWithoutFetch = InvalidKeyReason;
            p.failStatus = 502;
            p.logLine = M + " " + n + ":Crypt " + rq.path;
            return p;
        }
        // Decrypted traffic never leaves over plain http: an https request is drawn over the
        // https relay URLs alone.
        std::vector<int> candidates;
        const bool https = common::bytetext::startsWithNoCase(U, "https://");
        for (int k = 0; k < c; ++k)
            if (!https || common::bytetext::startsWithNoCase(in.relayUrls[k], "https://"))
                candidates.push_back(k);
        const int chosen = in.relayUrlNum;
        // A choice outside the list falls back to the random choice, which passes over the
        // relays that cool down.
        const bool fixed = chosen >= 1 && chosen <= c;
        std::vector<bool> cooling = in.relayCooling;
        cooling.resize(size_t(c), false);
        int i = -1;
        if (fixed) {
            if (std::find(candidates.begin(), candidates.end(), chosen - 1) != candidates.end())
                i = chosen - 1;
        } else if (!candidates.empty()) {
            std::vector<bool> candidateCooling;
            for (int k : candidates)
                candidateCooling.push_back(cooling[size_t(k)]);
            i = candidates[size_t(relayhealth::Draw(in.draw(), candidateCooling))];
        }
        if (i < 0) {
            p.failWithoutFetch = NoHttpsRelayReason;
            p.logLine = M + " " + n + ":Crypt " + rq.path;
            return p;
        }
        p.relayIndex = i;
        p.url = in.relayUrls[i];
        p.relayUrls = in.relayUrls;
        p.failover = !fixed && candidates.size() >= 2;
        p.httpsOnly = https;
        p.relayLineHead = M + " " + n + ":Crypt";
        p.relayLineTail = " " + rq.path;
        p.logLine = RelayLogLine(p, i);
        p.connectTimeoutMs = in.relayConnectTimeoutMs;
        if (in.basicAuth) {
            p.username = in.user;
            p.password = in.password;
        }
    } else {
        p.logLine = M + " " + n + ":Bypass " + rq.path;
    }

    p.bodyLength = rq.declaredLength;
    const QByteArrayList headers = filterHeaders(rq.headers, p, rq.chunked);
    if (in.useProxy) {
        p.proxy = in.proxyServer;
        p.proxyPort = in.proxyPort;
    }
    p.caFile = in.caFile;
    p.reuseConnections = in.reuseConnections;
    if (isRelayRoute(p.route)) {
        const QByteArray block = joinLines(headers);
        // "|" separates the envelope's fields: in the target it is written "%7C", which
        // servers read alike, so that no target can end early and pass for header lines.
        const QByteArray target = QByteArray(U).replace('|', "%7C");
        // Bodyless in GET's form, with a body in POST's form; the method's own name first.
        p.envelope = M + "|" + target + "|" + block + (p.route == rkRelayPost ? "|" : "");
        p.post = true;
    } else if (p.route == rkBypassPost || (p.route == rkDirect && !isGet)) {
        // Sent with its method and its body, on the direct route too.
        p.post = true;
    }
    return p;
}

QByteArray RelayLogLine(const RoutePlan &plan, int i)
{
    const QByteArray mark = plan.relayUrls.size() >= 2 ? "(" + num(i + 1) + ")" : QByteArray();
    return plan.relayLineHead + mark + plan.relayLineTail;
}

QByteArray UpstreamBody(const RoutePlan &plan, const QByteArray &postBuf)
{
    if (isRelayRoute(plan.route)) {
        const QByteArray envelope = plan.route == rkRelayPost ? plan.envelope + postBuf : plan.envelope;
        // The key start is the envelope's own middle byte (1-based position L div 2).
        return cipher::Encrypt(envelope, envelope[envelope.size() / 2 - 1]);
    }
    if (plan.route == rkBypassPost || (plan.route == rkDirect && plan.post))
        return postBuf;
    return {};
}

QByteArray EnvelopeCheck(const RoutePlan &plan, const cipher::TKeyTable &table)
{
    // plan.envelope is the head: the whole bodyless form, or the body form up to its "|".
    return sorvel::cipher::CheckOf(sorvel::cipher::CheckKey(table), plan.envelope);
}

QByteArray ReuseKey(const RoutePlan &plan, const QByteArray &url)
{
    // The origin part of the URL: scheme, userinfo, host and port, up to the path.
    const qsizetype scheme = url.indexOf("://");
    const qsizetype path = scheme < 0 ? -1 : url.indexOf('/', scheme + 3);
    const QByteArray origin = path < 0 ? url : url.left(path);
    QCryptographicHash h(QCryptographicHash::Sha256);
    for (const QByteArray &part : {origin.toLower(), plan.proxy.trimmed(), plan.proxyPort.trimmed(), plan.caFile,
                                   plan.username, plan.password, plan.extraAuthorization})
        h.addData(QByteArray::number(part.size()) + ':' + part);
    h.addData(ReuseMultiplexes(plan, url) ? "m" : "1");
    return h.result();
}

bool ReuseMultiplexes(const RoutePlan &plan, const QByteArray &url)
{
    return isRelayRoute(plan.route) && common::bytetext::startsWithNoCase(url, "https://");
}

void ConfigureClient(THttpCli &cli, const RoutePlan &plan, const QByteArray &url, const cipher::TKeyTable &table)
{
    cli.Tag = plan.n;
    cli.URL = url;
    cli.Username = plan.username;
    cli.Password = plan.password;
    cli.Proxy = plan.proxy;
    cli.ProxyPort = plan.proxyPort;
    cli.CaFile = plan.caFile;
    cli.ReuseConnections = plan.reuseConnections;
    // A kept connection that the server had closed is found only when a request fails on it;
    // only a request that may be sent twice goes on one (the others get a connection of
    // their own, which is kept afterwards).
    cli.ResendSafe = IsSafeMethod(plan.method);
    // HTTP/2 toward https relay URLs only, never toward origins.
    cli.AllowHttp2 = isRelayRoute(plan.route);
    cli.NoCache = plan.noCache;
    cli.ExtraAuthorization = plan.extraAuthorization;
    // Relay requests are POSTs of the envelope; the direct routes use the browser's method.
    cli.Method = isRelayRoute(plan.route) ? QByteArray() : plan.method;
    cli.ExtraHeaders = plan.rangeLines;
    if (isRelayRoute(plan.route))
        cli.ExtraHeaders.append(QByteArray(sorvel::cipher::CheckHeaderName) + ": " + EnvelopeCheck(plan, table));
    cli.ConnectTimeoutMs = plan.connectTimeoutMs;
}

} // namespace sorvel::proxy
