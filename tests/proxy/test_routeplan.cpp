// The route plan as a table, without sockets: route decision, numbering, the relay choice,
// refusals and their lines, the header filter and envelope, credentials and proxy.

#include "cipher.h"
#include "httpcli.h"
#include "relaytext.h"
#include "requestrecord.h"
#include "routeplan.h"

#include <gtest/gtest.h>

using namespace sorvel::cipher;
using namespace sorvel::proxy;

namespace {

// Inputs with `urls` relay URLs ("http://r.invalid/1" ...), the first chosen, and draws
// taken from `draws`.
PlanInputs inputs(int urls = 1, std::vector<int> draws = {})
{
    PlanInputs in;
    in.relayUrlNum = 1;
    for (int i = 1; i <= urls; ++i)
        in.relayUrls.append("http://r.invalid/" + QByteArray::number(i));
    auto left = std::make_shared<std::vector<int>>(std::move(draws));
    in.draw = [left] {
        if (left->empty()) {
            ADD_FAILURE() << "a draw that was not expected";
            return 0;
        }
        const int d = left->front();
        left->erase(left->begin());
        return d;
    };
    return in;
}

} // namespace

TEST(Routes, DecisionTable)
{
    struct Case
    {
        const char *name;
        QByteArray method;
        QByteArray target;
        bool bypass;
        bool killUnsupport;
        int relayUrls;
        RouteKind route;
        bool refused;
        QByteArray logLine;
        QByteArray url;
    };
    const QByteArray relay = "http://r.invalid/1";
    const std::vector<Case> cases = {
        {"relay get", "GET", "http://h/page.html", false, false, 1, rkRelayGet, false, "GET 7:Crypt http://h/page.html",
         relay},
        {"relay post", "POST", "http://h/form.cgi", false, false, 1, rkRelayPost, false, "POST 7:Crypt http://h/form.cgi",
         relay},
        {"lower-case method", "get", "http://h/p", false, false, 1, rkRelayGet, false, "GET 7:Crypt http://h/p", relay},
        {"listed extension goes direct", "GET", "http://h/pic.JPG", false, false, 1, rkDirect, false,
         "GET 7:Bypass http://h/pic.JPG", "http://h/pic.JPG"},
        {"post to listed extension goes direct", "POST", "http://h/a.gif", false, false, 1, rkDirect, false,
         "POST 7:Bypass http://h/a.gif", "http://h/a.gif"},
        {"listed extension refused", "GET", "http://h/pic.jpg", false, true, 1, rkRelayGet, true,
         "GET 7:Kill http://h/pic.jpg", ""},
        {"query after extension is part of it", "GET", "http://h/pic.jpg?size=2", false, true, 1, rkRelayGet, false,
         "GET 7:Crypt http://h/pic.jpg", relay},
        {"extension in the query", "GET", "http://h/show?img=a.gif", false, false, 1, rkDirect, false,
         "GET 7:Bypass http://h/show", "http://h/show?img=a.gif"},
        {"unlisted extensions relay", "GET", "http://h/movie.mpeg", false, true, 1, rkRelayGet, false,
         "GET 7:Crypt http://h/movie.mpeg", relay},
        {"backslash ends the extension search", "GET", "http://h/a.gif\\x", false, false, 1, rkRelayGet, false,
         "GET 7:Crypt http://h/a.gif\\x", relay},
        {"bypass wins over refusal", "GET", "http://h/pic.jpg", true, true, 1, rkBypassGet, false,
         "GET 7:Bypass http://h/pic.jpg", "http://h/pic.jpg"},
        {"bypass post", "POST", "http://h/form.cgi", true, false, 0, rkBypassPost, false,
         "POST 7:Bypass http://h/form.cgi", "http://h/form.cgi"},
        {"no relay servers", "GET", "http://h/p", false, false, 0, rkRelayGet, true, "No relay servers", ""},
        {"direct needs no relay", "GET", "http://h/a.zip", false, false, 0, rkDirect, false,
         "GET 7:Bypass http://h/a.zip", "http://h/a.zip"},
        // The other methods take the same routes; a body makes the POST form.
        {"put relays with its body", "PUT", "http://h/r", false, false, 1, rkRelayPost, false, "PUT 7:Crypt http://h/r", relay},
        {"head relays bodyless", "HEAD", "http://h/p", false, false, 1, rkRelayGet, false, "HEAD 7:Crypt http://h/p", relay},
        {"delete on bypass", "DELETE", "http://h/p", true, false, 1, rkBypassGet, false, "DELETE 7:Bypass http://h/p",
         "http://h/p"},
        {"patch to a listed extension goes direct", "PATCH", "http://h/a.png", false, false, 1, rkDirect, false,
         "PATCH 7:Bypass http://h/a.png", "http://h/a.png"},
        {"options, lower case", "options", "http://h/p", false, false, 1, rkRelayGet, false, "OPTIONS 7:Crypt http://h/p",
         relay},
        {"trace is refused", "TRACE", "http://h/p", false, false, 1, rkRelayGet, true, "TRACE 7:Err 405 Unknown method", ""},
        {"unknown method is refused", "BREW", "http://h/p", true, false, 1, rkRelayGet, true, "BREW 7:Err 405 Unknown method",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlanInputs in = inputs(c.relayUrls);
        in.requestNo = 7;
        in.bypass = c.bypass;
        in.killUnsupport = c.killUnsupport;
        in.relayUrlNum = 1;
        const RoutePlan p = PlanRequest(requestRecord(c.method, c.target), in);
        EXPECT_EQ(p.n, 7);
        EXPECT_EQ(p.refused, c.refused);
        EXPECT_EQ(p.refusalStatus, c.logLine.contains(":Err 405") ? 405 : 404);
        EXPECT_EQ(p.logLine, c.logLine);
        if (!c.refused) {
            EXPECT_EQ(p.route, c.route);
            EXPECT_EQ(p.url, c.url);
            // A body goes with its method on every route, the direct one too.
            const bool withBody = c.method == "POST" || c.method == "PUT" || c.method == "PATCH";
            EXPECT_EQ(p.post, isRelayRoute(c.route) || c.route == rkBypassPost || (c.route == rkDirect && withBody));
            EXPECT_EQ(p.method, c.method.toUpper());
        }
    }
}

TEST(Routes, RelayChoiceAndItsMark)
{
    struct Case
    {
        int urls;
        int num;
        std::vector<int> draws;
        QByteArray mark;
        int index;
    };
    const std::vector<Case> cases = {
        {3, 2, {}, "(2)", 1},
        {1, 1, {}, "", 0},
        // A choice outside the list falls back to the draw, modulo the count.
        {1, 0, {16838}, "", 0},
        {2, 5, {16838}, "(1)", 0},
        {3, 0, {16838}, "(3)", 2},
        {3, -1, {5758}, "(2)", 1},
        {3, 4, {10113}, "(1)", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.urls << " URLs, choice " << c.num);
        PlanInputs in = inputs(c.urls, c.draws);
        in.relayUrlNum = c.num;
        const RoutePlan p = PlanRequest(requestRecord("GET", "http://h.invalid/page?q=1"), in);
        EXPECT_EQ(p.logLine, "GET 1:Crypt" + c.mark + " http://h.invalid/page");
        EXPECT_EQ(p.relayIndex, c.index);
        EXPECT_EQ(p.url, "http://r.invalid/" + QByteArray::number(c.index + 1));
    }
    // Routes that take no relay draw nothing.
    PlanInputs in = inputs(3);
    in.bypass = true;
    EXPECT_EQ(PlanRequest(requestRecord("GET", "http://h/p"), in).relayIndex, -1);
    in.bypass = false;
    EXPECT_EQ(PlanRequest(requestRecord("GET", "http://h/p.png"), in).route, rkDirect);
}

TEST(Envelope, FilterAndLayout)
{
    UseDefaultKey();
    struct Case
    {
        const char *name;
        QByteArray method;
        QByteArray target;
        QByteArrayList headers;
        QByteArray body;
        QByteArray expected;
    };
    const std::vector<Case> cases = {
        {"filtered get", "GET", "http://h.invalid/p?x=1|y",
         {"Accept-Encoding: gzip", "Connection: close", "Pragma: no-cache", "HOST: h.invalid",
          "Proxy-Connection: keep-alive", "Keep-Alive: 300", "Accept-Encoding : gzip", "Authorization: Basic YTpi"},
         {},
         "GET|http://h.invalid/p?x=1%7Cy|Pragma: no-cache\r\nProxy-Connection: keep-alive\r\n"
         "Accept-Encoding : gzip\r\nAuthorization: Basic YTpi\r\n"},
        {"no header lines", "GET", "http://h.invalid/", {}, {}, "GET|http://h.invalid/|"},
        {"removal never skips the next line", "GET", "http://h.invalid/",
         {"Connection: a", "Keep-Alive: b", "Host: c", "Cookie: d"}, {}, "GET|http://h.invalid/|Cookie: d\r\n"},
        {"names compared without case", "GET", "http://h.invalid/", {"CONNECTION: a", "keep-alive: b", "host: c"}, {},
         "GET|http://h.invalid/|"},
        {"post body whole, zero byte included", "POST", "http://h.invalid/f", {"Cookie: c", "Content-Length: 8"},
         QByteArray("a|b\0tail", 8),
         QByteArray("POST|http://h.invalid/f|Cookie: c\r\nContent-Length: 8\r\n|a|b\0tail", 63)},
        {"post without a body", "POST", "http://h.invalid/f", {}, {}, "POST|http://h.invalid/f||"},
        {"get ignores a body buffer", "GET", "http://h.invalid/g", {}, "left over", "GET|http://h.invalid/g|"},
        // A chunked body travels de-chunked: its framing line gives way to its length.
        {"chunked post", "POST", "http://h.invalid/c", {"Transfer-Encoding: chunked", "Cookie: c", "transfer-encoding: x"},
         "abcde", "POST|http://h.invalid/c|Cookie: c\r\nContent-Length: 5\r\n|abcde"},
        {"chunked post without data", "POST", "http://h.invalid/c", {"Transfer-Encoding: chunked"}, {},
         "POST|http://h.invalid/c|Content-Length: 0\r\n|"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TRequestRecord record = requestRecord(c.method, c.target, c.headers);
        record.chunked = c.headers.contains("Transfer-Encoding: chunked");
        record.declaredLength = c.body.size();
        const RoutePlan p = PlanRequest(record, inputs());
        const QByteArray sent = UpstreamBody(p, c.body);
        ASSERT_FALSE(sent.isEmpty());
        EXPECT_EQ(DecryptBinary(sent.mid(1), uchar(sent[0])), c.expected);
        // The key start is the envelope's middle byte (blank when it is not printable).
        char start = c.expected[c.expected.size() / 2 - 1];
        if (uchar(start) < 32 || uchar(start) > 127)
            start = ' ';
        EXPECT_EQ(sent[0], start);
        EXPECT_EQ(sent, Encrypt(c.expected, start));
        // Nothing of the browser's credentials or no-cache wish leaves the envelope on a relay route.
        EXPECT_TRUE(p.extraAuthorization.isEmpty());
        EXPECT_FALSE(p.rewriteAuthorization);
    }
}

TEST(Envelope, DirectRoutesFilterCredentialsAndProxy)
{
    struct Case
    {
        const char *name;
        QByteArray target;
        bool bypass;
        QByteArrayList headers;
        QByteArray body;
        bool noCache;
        QByteArray credentials; // the browser's, for the origin; "" when none
        QByteArray sent;        // the upstream POST body
    };
    const std::vector<Case> cases = {
        {"no-cache and the last authorization line win", "http://h/a.gif", false,
         {"Pragma: no-cache", "Authorization: Basic b2xk", "authorization: Basic bmV3", "Connection: x"}, {}, true,
         "Basic bmV3", ""},
        {"pragma other than no-cache", "http://h/a.gif", false, {"Pragma: private"}, {}, false, "", ""},
        {"bypass post sends its whole body", "http://h/f", true, {"Host: h"},
         QByteArray("k=v\0x", 5), false, "", QByteArray("k=v\0x", 5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlanInputs in = inputs();
        in.bypass = c.bypass;
        const RoutePlan p = PlanRequest(requestRecord(c.body.isEmpty() ? "GET" : "POST", c.target, c.headers), in);
        EXPECT_EQ(p.noCache, c.noCache);
        EXPECT_EQ(p.extraAuthorization, c.credentials);
        EXPECT_EQ(p.username, c.credentials);
        EXPECT_EQ(p.rewriteAuthorization, !c.credentials.isEmpty());
        EXPECT_TRUE(p.password.isEmpty());
        EXPECT_EQ(UpstreamBody(p, c.body), c.sent);
    }
}

TEST(Envelope, RelayCredentialsAndUpstreamProxyFollowTheirSwitches)
{
    for (const bool basicAuth : {false, true}) {
        for (const bool useProxy : {false, true}) {
            SCOPED_TRACE(testing::Message() << "basic auth " << basicAuth << ", proxy " << useProxy);
            PlanInputs in = inputs();
            in.basicAuth = basicAuth;
            in.user = "u";
            in.password = "p";
            in.useProxy = useProxy;
            in.proxyServer = "127.0.0.1";
            in.proxyPort = "3128";
            for (const QByteArray target : {"http://h/page", "http://h/pic.png"}) {
                const RoutePlan p = PlanRequest(requestRecord("GET", target, {"Authorization: Basic eDp5"}), in);
                const bool relay = isRelayRoute(p.route);
                // Relay credentials go to the relay only; the direct route carries the browser's.
                EXPECT_EQ(p.username, relay ? (basicAuth ? "u" : "") : "Basic eDp5");
                EXPECT_EQ(p.password, relay && basicAuth ? "p" : "");
                EXPECT_EQ(p.proxy, useProxy ? "127.0.0.1" : "");
                EXPECT_EQ(p.proxyPort, useProxy ? "3128" : "");
            }
        }
    }
}

// An https request is drawn over the https relay URLs alone and never goes to an http one.
TEST(Routes, HttpsRequestsTakeHttpsRelayUrlsOnly)
{
    const QByteArrayList mixed = {"http://r.invalid/1", "https://r.invalid/2", "http://r.invalid/3",
                                  "HTTPS://r.invalid/4"};
    struct Case
    {
        const char *name;
        QByteArrayList urls;
        int num;
        std::vector<int> draws;
        QByteArray target;
        int index; // -1: fails without a fetch
        QByteArray mark;
    };
    const std::vector<Case> cases = {
        {"drawn among the https ones", mixed, 0, {16838}, "https://h.invalid/p", 1, "(2)"},
        {"the draw counts https ones only", mixed, 0, {5759}, "https://h.invalid/p", 3, "(4)"},
        {"fixed on an https one", mixed, 4, {}, "https://h.invalid/p", 3, "(4)"},
        {"fixed on an http one", mixed, 1, {}, "https://h.invalid/p", -1, ""},
        {"no https relay", {"http://r.invalid/1", "http://r.invalid/2"}, 0, {}, "https://h.invalid/p", -1, ""},
        {"a single https relay", {"https://r.invalid/1"}, 0, {7}, "https://h.invalid/p", 0, ""},
        {"plain http uses every URL", mixed, 0, {16838}, "http://h.invalid/p", 2, "(3)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlanInputs in = inputs(0, c.draws);
        in.relayUrls = c.urls;
        in.relayUrlNum = c.num;
        in.caFile = "/etc/ca.pem";
        const RoutePlan p = PlanRequest(requestRecord("GET", c.target), in);
        EXPECT_FALSE(p.refused);
        if (c.index < 0) {
            EXPECT_EQ(p.failWithoutFetch, NoHttpsRelayReason);
            EXPECT_EQ(p.logLine, "GET 1:Crypt " + c.target);
            EXPECT_TRUE(p.url.isEmpty());
            continue;
        }
        EXPECT_TRUE(p.failWithoutFetch.isEmpty());
        EXPECT_EQ(p.relayIndex, c.index);
        EXPECT_EQ(p.url, c.urls[c.index]);
        EXPECT_EQ(p.logLine, "GET 1:Crypt" + c.mark + " " + c.target);
        EXPECT_EQ(p.caFile, "/etc/ca.pem");
        EXPECT_EQ(p.httpsOnly, c.target.startsWith("https://"));
    }
    // Direct routes fetch the https URL themselves.
    PlanInputs in = inputs(1);
    const RoutePlan direct = PlanRequest(requestRecord("GET", "https://h.invalid/p.png"), in);
    EXPECT_EQ(direct.route, rkDirect);
    EXPECT_EQ(direct.url, "https://h.invalid/p.png");
}

TEST(Routes, DrawPassesOverCoolingRelaysAndOnlyItFailsOver)
{
    struct Case
    {
        const char *name;
        int urls;
        int relayUrlNum;
        std::vector<bool> cooling;
        std::vector<int> draws;
        QByteArray target;
        int index;       // the chosen relay, -1: not a relay route
        bool failover;
        long timeoutMs;  // the connect timeout of the fetch
    };
    const std::vector<Case> cases = {
        {"nothing cooling: r mod c", 3, 0, {}, {16838}, "http://o.test/a", 2, true, 10000},
        {"second cooling", 3, 0, {false, true, false}, {5758}, "http://o.test/a", 0, true, 10000},
        {"second cooling, odd draw", 3, 0, {false, true, false}, {10113}, "http://o.test/a", 2, true, 10000},
        {"all cooling: over all", 3, 0, {true, true, true}, {5758}, "http://o.test/a", 1, true, 10000},
        {"a fixed choice ignores cooling and never fails over", 3, 2, {false, true, false}, {}, "http://o.test/a", 1,
         false, 10000},
        {"a single relay never fails over", 1, 0, {}, {7}, "http://o.test/a", 0, false, 10000},
        {"direct routes have no connect timeout", 3, 0, {true, false, false}, {}, "http://o.test/a.gif", -1, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlanInputs in = inputs(c.urls, c.draws);
        in.relayUrlNum = c.relayUrlNum;
        in.relayCooling = c.cooling;
        in.relayConnectTimeoutMs = 10000;
        const RoutePlan p = PlanRequest(requestRecord("GET", c.target), in);
        EXPECT_EQ(p.relayIndex, c.index);
        EXPECT_EQ(p.failover, c.failover);
        EXPECT_EQ(p.connectTimeoutMs, c.timeoutMs);
        if (c.index >= 0) {
            EXPECT_EQ(p.url, in.relayUrls[c.index]);
            const QByteArray mark = c.urls >= 2 ? "(" + QByteArray::number(c.index + 1) + ")" : QByteArray();
            EXPECT_EQ(p.logLine, "GET 1:Crypt" + mark + " " + c.target);
            // The line a retry writes names the other relay with the same number.
            if (c.urls >= 2) {
                EXPECT_EQ(RelayLogLine(p, 0), "GET 1:Crypt(1) " + c.target);
            }
        }
    }
}

TEST(RoutePlan, ConfiguresTheClientFromThePlan)
{
    // Every field the plan sets for a fetch reaches the client, whoever starts the fetch.
    RoutePlan p;
    p.route = rkDirect;
    p.n = 7;
    p.url = "http://plan.invalid/";
    p.username = "u";
    p.password = "pw";
    p.proxy = "proxy.invalid";
    p.proxyPort = "3128";
    p.caFile = "/ca/bundle.pem";
    p.noCache = true;
    p.extraAuthorization = "Basic YTpi";
    p.rangeLines = {"Range: bytes=5-", "If-Range: x"};
    p.connectTimeoutMs = 10000;
    THttpCli cli;
    ConfigureClient(cli, p, "http://other.invalid/2");
    EXPECT_EQ(cli.Tag, 7);
    EXPECT_EQ(cli.URL, "http://other.invalid/2");
    EXPECT_EQ(cli.Username, "u");
    EXPECT_EQ(cli.Password, "pw");
    EXPECT_EQ(cli.Proxy, "proxy.invalid");
    EXPECT_EQ(cli.ProxyPort, "3128");
    EXPECT_EQ(cli.CaFile, "/ca/bundle.pem");
    EXPECT_TRUE(cli.NoCache);
    EXPECT_EQ(cli.ExtraAuthorization, "Basic YTpi");
    EXPECT_EQ(cli.ExtraHeaders, p.rangeLines);
    EXPECT_EQ(cli.ConnectTimeoutMs, 10000);
}

// A relay request carries the key check of its envelope's head: HMAC-SHA-256 keyed by
// SHA-256 of "sorvel-keycheck-v1" and the 128 key bytes. The values were worked out apart
// from this code (Python's hmac and hashlib) for the default key; a key that differs in one
// number gives another check, while "300" and "44" are one byte and one key.
TEST(RoutePlan, RelayRequestsCarryTheKeyCheckOfTheirEnvelopeHead)
{
    UseDefaultKey();
    struct Case
    {
        const char *name;
        QByteArray method;
        QByteArrayList headers;
        QByteArray check;
    };
    const std::vector<Case> cases = {
        {"bodyless form: the whole envelope", "GET", {"User-Agent: t"},
         "420be86812c7acf7b4754c1963b1c3e061f045ea8f5a6192788781a28d2b19a7"},
        {"body form: up to the body's separator", "POST", {"Content-Length: 3"},
         "8580b47de15cdfefafc45e4d6a74134bb888e379ba5458fdbf35fd7c275d38a5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlanInputs in = inputs();
        const RoutePlan p = PlanRequest(requestRecord(c.method, "http://example.org/" + QByteArray(c.method == "POST" ? "up" : ""), c.headers), in);
        ASSERT_TRUE(isRelayRoute(p.route));
        THttpCli cli;
        ConfigureClient(cli, p, p.url);
        EXPECT_EQ(cli.ExtraHeaders, QByteArrayList{"X-Sorvel-Check: " + c.check});
    }
    const RoutePlan p = PlanRequest(requestRecord("GET", "http://example.org/", {"User-Agent: t"}), inputs());
    TKeyTable other = KeyTable;
    other[0] = 35;
    EXPECT_NE(EnvelopeCheck(p, other), EnvelopeCheck(p));
    ParseRandKey("300" + QByteArray(",1").repeated(127), other);
    TKeyTable same = other;
    ParseRandKey("44" + QByteArray(",1").repeated(127), same);
    EXPECT_EQ(EnvelopeCheck(p, other), EnvelopeCheck(p, same));
}

// While RandKey is not valid, every relay route fails without a fetch (502), and the routes
// that need no key go on as before.
TEST(Routes, AnInvalidKeyStopsRelayRoutesOnly)
{
    struct Case
    {
        QByteArray method;
        QByteArray target;
        bool bypass;
        RouteKind route;
        bool fails;
    };
    const std::vector<Case> cases = {
        {"GET", "http://h.invalid/page.html", false, rkRelayGet, true},
        {"POST", "http://h.invalid/form", false, rkRelayPost, true},
        {"GET", "https://h.invalid/page", false, rkRelayGet, true},
        {"GET", "http://h.invalid/pic.jpg", false, rkDirect, false},
        {"GET", "http://h.invalid/page.html", true, rkBypassGet, false},
        {"POST", "http://h.invalid/form", true, rkBypassPost, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.method + " " + c.target + (c.bypass ? " bypass" : "")).constData());
        PlanInputs in = inputs(0, {16838});
        in.relayUrls = {"http://r.invalid/1", "https://r.invalid/2"};
        in.bypass = c.bypass;
        in.keyValid = false;
        const RoutePlan p = PlanRequest(requestRecord(c.method, c.target), in);
        EXPECT_FALSE(p.refused);
        EXPECT_EQ(p.route, c.route);
        if (c.fails) {
            EXPECT_EQ(p.failWithoutFetch, InvalidKeyReason);
            EXPECT_EQ(p.failStatus, 502);
            EXPECT_TRUE(p.url.isEmpty());
            EXPECT_EQ(p.logLine, c.method + " 1:Crypt " + c.target);
        } else {
            EXPECT_TRUE(p.failWithoutFetch.isEmpty());
            EXPECT_EQ(p.url, c.target);
        }
    }
}
