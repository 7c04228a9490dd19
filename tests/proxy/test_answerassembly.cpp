// The answer assembly as a table, without sockets: every shape of fetch outcome on every
// route becomes a head, a body, keep-alive or close, and the request's result lines.

#include "answerassembly.h"
#include "cipher.h"
#include "relaytext.h"

#include <gtest/gtest.h>

using namespace sorvel::cipher;
using namespace sorvel::proxy;

namespace {

RoutePlan planOf(RouteKind route, const QByteArray &version = "HTTP/1.0")
{
    RoutePlan p;
    p.route = route;
    p.n = 3;
    p.version = version;
    return p;
}

FetchOutcome answered(QByteArrayList header, std::optional<QByteArray> body, bool brokenOff = false)
{
    FetchOutcome o;
    o.statusCode = 200;
    o.rcvdHeader = std::move(header);
    o.hasStream = body.has_value();
    o.rcvdStream = body.value_or(QByteArray());
    o.brokenOff = brokenOff;
    return o;
}

FetchOutcome failedWith(int status, const QByteArray &reason, QByteArrayList header = {},
                        std::optional<QByteArray> body = std::nullopt)
{
    FetchOutcome o = answered(std::move(header), std::move(body));
    o.failed = true;
    o.statusCode = status;
    o.reasonPhrase = reason;
    return o;
}

QByteArray badGateway(const QByteArray &version, const QByteArray &text)
{
    return version + " 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(text.size())
           + "\r\n\r\n" + text;
}

} // namespace

TEST(AnswerAssembly, DirectShapes)
{
    struct Case
    {
        const char *name;
        FetchOutcome outcome;
        QByteArray head;
        QByteArray body;
        bool mayKeepAlive;
        QByteArrayList lines;
    };
    const std::vector<Case> cases = {
        {"plain answer passes as received",
         answered({"HTTP/1.1 200 OK", "Content-Length: 5", "X-A: b"}, "hello"),
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\n", "hello", true, {"RESP 3:Bypass"}},
        {"header only (304)", answered({"HTTP/1.1 304 Not Modified", "ETag: \"a\""}, std::nullopt), "",
         "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n", true, {}},
        {"de-chunked body gets its length", answered({"HTTP/1.1 200 OK", "Transfer-Encoding: chunked"}, "abcde"),
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "abcde", true, {"RESP 3:Bypass"}},
        {"a length beside chunked is refused",
         answered({"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", "Content-Length: 99"}, "abcde"), "",
         badGateway("HTTP/1.1", "Sorvel: Error\n"), false, {"RESP 3:Err 502 Bad answer head"}},
        {"de-chunked body that broke off gets no length",
         answered({"HTTP/1.1 200 OK", "Transfer-Encoding: chunked"}, "abc", true), "HTTP/1.1 200 OK\r\n\r\n", "abc",
         false, {"RESP 3:Bypass"}},
        {"close-delimited answer closes", answered({"HTTP/1.0 200 OK", "Content-Type: text/plain"}, "all of it"),
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n", "all of it", false, {"RESP 3:Bypass"}},
        {"length promising more closes", answered({"HTTP/1.1 200 OK", "Content-Length: 10"}, "short"),
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "short", false, {"RESP 3:Bypass"}},
        // A browser might read such a length otherwise than we do: refused like two lengths.
        {"length that does not convert is refused", answered({"HTTP/1.1 200 OK", "Content-Length: 5x"}, "hello"), "",
         badGateway("HTTP/1.1", "Sorvel: Error\n"), false, {"RESP 3:Err 502 Bad answer head"}},
        {"origin error page reaches the browser",
         failedWith(404, "Not Found", {"HTTP/1.1 404 Not Found", "Content-Length: 4"}, "gone"),
         "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\n", "gone", true, {"RESP 3:Err 404 Not Found", "RESP 3:Bypass"}},
        {"no header at all", answered({}, "<html>bare</html>"), "\r\n", "<html>bare</html>", false, {"RESP 3:Bypass"}},
        {"nothing came back", failedWith(404, "can't connect"), "", badGateway("HTTP/1.1", "Sorvel: Error\n"), true,
         {"RESP 3:Err 404 can't connect"}},
        {"failed header-only answer closes", failedWith(401, "Unauthorized", {"HTTP/1.1 401 Unauthorized", "Content-Length: 0"}),
         "", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false, {"RESP 3:Err 401 Unauthorized"}},
        {"aborted", FetchOutcome::aborted(), "", badGateway("HTTP/1.1", "Sorvel: Error\n"), true,
         {"RESP 3:Err 404 Connection aborted on request"}},
    };
    for (const RouteKind route : {rkDirect, rkBypassGet, rkBypassPost}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", route " << int(route));
            const BrowserAnswer a = AssembleAnswer(planOf(route, "HTTP/1.1"), c.outcome);
            EXPECT_EQ(a.head, c.head);
            EXPECT_EQ(a.body, c.body);
            EXPECT_EQ(a.mayKeepAlive, c.mayKeepAlive);
            EXPECT_EQ(a.lines, c.lines);
        }
    }
}

TEST(AnswerAssembly, RelayReading)
{
    UseDefaultKey();
    const QByteArray page = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
    const QByteArray cipher = Encrypt(page, ' ');
    QByteArray broken = cipher;
    broken.insert(10, "\r\n").insert(5, "\n");
    struct Case
    {
        const char *name;
        QByteArray relayBody;
        bool brokenOff;
        QByteArray expected;
        bool ok;
        bool mayKeepAlive;
    };
    const std::vector<Case> cases = {
        {"lead-in, two separators and a trailer", "lead-in|" + cipher + "|trailer", false, page, true, true},
        {"one separator", "|" + cipher, false, page, true, true},
        {"cipher text broken over lines", "|" + broken + "|", false, page, true, true},
        {"relay answer that broke off closes", "|" + cipher + "|", true, page, true, false},
        {"deciphered length promising more closes", "|" + Encrypt("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhi", ' ') + "|",
         false, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhi", true, false},
        {"adjacent separators", "x||y", false, badGateway("HTTP/1.0", ""), false, true},
        {"no separator: the relay's own text", "Error page\nline two", false,
         badGateway("HTTP/1.0", "Error page\r\nline two\r\n"), false, true},
        {"zero byte before the separator", QByteArray("oops\0|", 6) + cipher + "|", false, badGateway("HTTP/1.0", "oops\r\n"),
         false, true},
        {"key character of 128 or more", "|\x80" + cipher.mid(1) + "|", false, badGateway("HTTP/1.0", ""), false, true},
    };
    for (const RouteKind route : {rkRelayGet, rkRelayPost}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", route " << int(route));
            const BrowserAnswer a =
                AssembleAnswer(planOf(route), answered({"HTTP/1.1 200 OK", "Content-Length: 1"}, c.relayBody, c.brokenOff));
            EXPECT_TRUE(a.head.isEmpty());
            EXPECT_EQ(a.body, c.expected);
            EXPECT_EQ(a.mayKeepAlive, c.mayKeepAlive);
            EXPECT_EQ(a.lines, QByteArrayList{c.ok ? "RESP 3:Decrypt OK" : "RESP 3:Err(Relay server)"});
        }
    }
}

TEST(AnswerAssembly, RefusalIsAStatusLineAlone)
{
    EXPECT_EQ(RefusalAnswer("HTTP/1.1"), "HTTP/1.1 404 Not Found\r\n\r\n");
    EXPECT_EQ(RefusalAnswer("HTTP/1.0"), "HTTP/1.0 404 Not Found\r\n\r\n");
}

// An answer without body bytes never promises a body: its framing lines give way to
// "Content-Length: 0", so that a keep-alive browser knows where it ends, on every route.
TEST(AnswerAssembly, HeaderOnlyAnswersCarryTheirEnd)
{
    struct Case
    {
        const char *name;
        FetchOutcome outcome;
        QByteArray expected;
        bool mayKeepAlive;
    };
    const std::vector<Case> cases = {
        {"empty chunked answer", answered({"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", "X-A: 1"}, std::nullopt),
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n", true},
        {"length of zero stays one line", answered({"HTTP/1.0 200 OK", "content-length: 0"}, std::nullopt),
         "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", true},
        {"no framing at all", answered({"HTTP/1.1 302 Found", "Location: https://h/"}, std::nullopt),
         "HTTP/1.1 302 Found\r\nLocation: https://h/\r\nContent-Length: 0\r\n\r\n", true},
        {"challenge whose body was dropped", answered({"HTTP/1.1 401 Unauthorized", "Content-Length: 12"}, std::nullopt),
         "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", true},
        {"status without reason", answered({"HTTP/1.1 200", "Transfer-Encoding: chunked"}, std::nullopt),
         "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", true},
        {"304 keeps its header", answered({"HTTP/1.1 304 Not Modified", "Content-Length: 50"}, std::nullopt),
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", true},
        {"204 keeps its header", answered({"HTTP/1.1 204 No Content", "Transfer-Encoding: chunked"}, std::nullopt),
         "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", true},
        {"101 keeps its header", answered({"HTTP/1.1 101 Switching Protocols"}, std::nullopt),
         "HTTP/1.1 101 Switching Protocols\r\n\r\n", true},
        {"no status line: closes", answered({"garbage", "Transfer-Encoding: chunked"}, std::nullopt),
         "garbage\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {"status code not three digits: closes", answered({"HTTP/1.1 2000 OK"}, std::nullopt), "HTTP/1.1 2000 OK\r\n\r\n",
         false},
        {"failed after its header: closes",
         failedWith(500, "Internal Server Error", {"HTTP/1.1 500 Internal Server Error", "Transfer-Encoding: chunked"}),
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", false},
    };
    for (const RouteKind route : {rkRelayGet, rkRelayPost, rkDirect, rkBypassGet, rkBypassPost}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", route " << int(route));
            const BrowserAnswer a = AssembleAnswer(planOf(route), c.outcome);
            EXPECT_TRUE(a.head.isEmpty());
            EXPECT_EQ(a.body, c.expected);
            EXPECT_EQ(a.mayKeepAlive, c.mayKeepAlive);
        }
    }
}

// Inside an intercepted tunnel a direct answer speaks for the browser's HTTP/1.1 connection:
// the origin's words about its HTTP/1.0 connection to us go, and an answer whose end the
// browser cannot tell says that the connection closes.
TEST(AnswerAssembly, TunneledDirectAnswers)
{
    struct Case
    {
        const char *name;
        FetchOutcome outcome;
        QByteArray head;
        bool mayKeepAlive;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.0 with its close", answered({"HTTP/1.0 200 OK", "Connection: close", "Content-Length: 2"}, "ok"),
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", true},
        {"keep-alive lines go too",
         answered({"HTTP/1.1 200 OK", "Keep-Alive: timeout=5", "connection: keep-alive", "Content-Length: 2"}, "ok"),
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", true},
        {"end unknown", answered({"HTTP/1.0 200 OK", "Content-Type: text/plain"}, "ok"),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n", false},
        {"cut short", answered({"HTTP/1.0 200 OK", "Content-Length: 5"}, "ok", true),
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RoutePlan plan = planOf(rkDirect, "HTTP/1.1");
        plan.tunneled = true;
        const BrowserAnswer a = AssembleAnswer(plan, c.outcome);
        EXPECT_EQ(a.head, c.head);
        EXPECT_EQ(a.body, "ok");
        EXPECT_EQ(a.mayKeepAlive, c.mayKeepAlive);
        // Outside a tunnel the answer passes as the origin sent it.
        const BrowserAnswer plain = AssembleAnswer(planOf(rkDirect, "HTTP/1.1"), c.outcome);
        EXPECT_TRUE(plain.head.startsWith(c.outcome.rcvdHeader.front() + "\r\n"));
        EXPECT_EQ(plain.head.count("\r\n"), c.outcome.rcvdHeader.size() + 1);
    }
}
