#pragma once
// The plan of one browser request, decided without sockets, threads or settings reads: its
// route (relay, direct, bypass or refused), the header filter and envelope, the credentials
// and proxy of its fetch, and the line it logs. The GUI thread makes it from a copy of the
// request and a snapshot of the settings; the worker thread that owns the request carries
// it out.

#include "cipher.h"
#include "requestreader.h"

#include <QByteArray>
#include <QByteArrayList>
#include <cstdint>
#include <functional>
#include <vector>

namespace sorvel::proxy {

enum RouteKind : std::int8_t {
    rkRelayGet = 0,
    rkRelayPost = 1,
    rkDirect = 2,
    rkBypassGet = 3,
    rkBypassPost = 4,
};

inline bool isRelayRoute(RouteKind r) { return r == rkRelayGet || r == rkRelayPost; }

// What the plan reads besides the request: the form's state when the request arrives.
struct PlanInputs
{
    qint32 requestNo = 1;     // the number this request takes
    bool bypass = false;      // the bypass switch of the menu
    bool killUnsupport = false;
    QByteArrayList relayUrls;
    int relayUrlNum = 0;      // 1-based fixed choice; anything else draws
    // The relay credentials, sent when basicAuth is on.
    bool basicAuth = false;
    QByteArray user;
    QByteArray password;
    // The upstream proxy, used when useProxy is on.
    bool useProxy = false;
    QByteArray proxyServer;
    QByteArray proxyPort;
    // "CaFile": a PEM bundle that the fetch's TLS peers are checked against instead of the
    // system's.
    QByteArray caFile;
    // "ReuseConnections": fetches keep their connections for later requests.
    bool reuseConnections = false;
    // The relay choice's pseudo-random draw (0..32767); called only when a relay is drawn.
    std::function<int()> draw;
    // Which relay URLs cool down after failing (empty: none); the draw passes them over.
    std::vector<bool> relayCooling;
    // The connect timeout of relay requests, in milliseconds (0: none).
    long relayConnectTimeoutMs = 0;
    // The key table holds a valid RandKey; when not, relay routes fail without a fetch.
    bool keyValid = true;
};

struct RoutePlan
{
    RouteKind route = rkRelayGet;
    qint32 n = 0;             // the request number, also the client's Tag
    QByteArray method;        // the browser's, upper case
    QByteArray version;       // of the browser's request, for the answers we write
    QByteArray logLine;       // written when the plan is made
    bool refused = false;     // answered by RefusalAnswer, nothing fetched
    int refusalStatus = 404;  // of that answer: 404, or 405 for a method not served
    bool tunneled = false;    // read inside an intercepted CONNECT
    // When not empty, nothing is fetched: the request ends as a failed fetch with status 404
    // and this reason (an https request with no https relay URL to go to), or with
    // failStatus when that is set.
    QByteArray failWithoutFetch;
    int failStatus = 404;
    // The fetch.
    QByteArray url;           // the origin's URL, or the chosen relay's
    int relayIndex = -1;      // which of the relay URLs (0-based), on relay routes
    bool post = false;
    qint64 bodyLength = 0;    // of the browser's body (a chunked one de-chunked)
    QByteArray username;      // relay user, or the browser's own credentials on direct routes
    QByteArray password;
    QByteArray proxy;
    QByteArray proxyPort;
    QByteArray caFile;
    bool reuseConnections = false;
    bool noCache = false;
    QByteArray extraAuthorization;
    bool rewriteAuthorization = false; // the browser's own credentials go to the origin
    // Direct routes: the browser's Range and If-Range lines, so that a download can resume.
    QByteArrayList rangeLines;
    // On relay routes, the envelope up to its POST body; UpstreamBody completes and enciphers it.
    QByteArray envelope;
    long connectTimeoutMs = 0; // relay routes only
    // A drawn relay (the random choice among two or more) that cannot be reached gives way to
    // the next one: the list, and the relay line's parts around its relay mark.
    bool failover = false;
    bool httpsOnly = false; // an https request: it fails over to https relay URLs only
    QByteArrayList relayUrls;
    QByteArray relayLineHead; // M + " " + n + ":Crypt"
    QByteArray relayLineTail; // " " + path
};

// The relay route's log line for relay i of the plan's list ("GET 12:Crypt(3) /path").
QByteArray RelayLogLine(const RoutePlan &plan, int i);

// What a kept connection for a fetch of `plan` from `url` must share with the fetches it
// serves: the scheme, host and port of `url`, the upstream proxy, the CA file and every
// credential the request carries (hashed, so the key holds none of them), and whether it
// may be multiplexed (ReuseMultiplexes), since such a key has its own owners.
QByteArray ReuseKey(const RoutePlan &plan, const QByteArray &url);

// Whether the kept connections for a fetch of `plan` from `url` may be one HTTP/2 connection
// that carries every call: toward an https relay URL only, never toward an origin.
bool ReuseMultiplexes(const RoutePlan &plan, const QByteArray &url);

RoutePlan PlanRequest(const TRequestRecord &record, const PlanInputs &inputs);

class THttpCli;

// Sets up a client for one fetch of `plan` from `url` (the plan's own, or another relay's on
// a retry): its number, credentials, upstream proxy, CA bundle, connect timeout and the
// header lines the plan adds. The body and the handlers are the caller's.
// On relay routes the client also sends the key check of the envelope's head, made with `table`.
void ConfigureClient(THttpCli &cli, const RoutePlan &plan, const QByteArray &url, const cipher::TKeyTable &table = cipher::KeyTable);

// The key check of a relay plan's envelope head (the envelope up to its body), as the
// header value X-Sorvel-Check carries it.
QByteArray EnvelopeCheck(const RoutePlan &plan, const cipher::TKeyTable &table = cipher::KeyTable);

// The failure of an https request on a relay route without an https relay URL to take it.
inline constexpr char NoHttpsRelayReason[] = "no https relay URL for an https request";
// The failure (status 502) of every relay route while RandKey is not valid.
inline constexpr char InvalidKeyReason[] = "RandKey is not valid";

// What the fetch of `plan` sends as its POST body, from the browser's POST body: the
// enciphered envelope on relay routes, the body itself on the bypass POST route (every byte
// the browser declared, zero bytes included), nothing otherwise.
QByteArray UpstreamBody(const RoutePlan &plan, const QByteArray &postBuf);

// The extension of a target text: from its last ".", "\\" or ":" when that is a ".", lower case.
QByteArray ExtensionOf(QByteArrayView target);
bool IsDirectExtension(QByteArrayView extension);
// The methods the proxy serves, in the order its 405 answer's Allow line names them.
inline constexpr const char *ServedMethods[] = {"GET", "POST", "HEAD", "PUT", "PATCH", "DELETE", "OPTIONS"};
bool IsServedMethod(QByteArrayView method);

} // namespace sorvel::proxy
