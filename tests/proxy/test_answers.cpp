// The envelope and header filter as the relay receives them, and every kind of answer as
// the browser receives it, byte for byte.

#include "cipher.h"
#include "engineharness.h"
#include "loopbackports.h"

#include <gtest/gtest.h>

using namespace sorvel::cipher;

TEST(Envelope, FilterAndLayoutEndToEnd)
{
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
        {"post body whole, zero byte included", "POST", "http://h.invalid/f", {"Cookie: c"},
         QByteArray("a|b\0tail", 8),
         QByteArray("POST|http://h.invalid/f|Cookie: c\r\nContent-Length: 8\r\n|a|b\0tail", 63)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto relay = RelayStub::answering(StubOrigin::okReply("ok"));
        EngineHarness h;
        h.form.relayUrls = {relay->url()};
        h.request(c.method, c.target, c.headers, c.body);
        ASSERT_EQ(relay->envelopes().size(), 1);
        EXPECT_EQ(relay->envelopes()[0], c.expected);
        // The key start is the envelope's middle byte (blank when it is not printable).
        const QByteArray body = bodyOf(relay->rawRequests()[0]);
        char start = c.expected[c.expected.size() / 2 - 1];
        if (uchar(start) < 32 || uchar(start) > 127)
            start = ' ';
        EXPECT_EQ(body[0], start);
        EXPECT_EQ(body, Encrypt(c.expected, start));
    }
}

TEST(Envelope, NoCacheAndDirectCredentialsReachTheUpstream)
{
    StubOrigin origin(StubOrigin::okReply("x"));
    EngineHarness h;
    h.request("GET", origin.url("/a.gif"), {"Pragma: no-cache", "Authorization: Basic b2xk", "authorization: Basic bmV3"});
    ASSERT_EQ(origin.requestCount(), 1);
    const QByteArray sent = origin.requests()[0];
    EXPECT_TRUE(sent.contains("\r\nPragma: no-cache\r\n")) << sent.constData();
    // The last authorization line wins, and its text goes out word for word.
    EXPECT_TRUE(sent.contains("\r\nAuthorization: Basic bmV3\r\n")) << sent.constData();
    EXPECT_FALSE(sent.contains("b2xk"));
}

// A few shapes of the assembly table (test_answerassembly.cpp) as the browser receives them.
TEST(Answers, DirectKindsEndToEnd)
{
    struct Case
    {
        const char *name;
        QByteArray originReply;
        QByteArray expected;
        QByteArray resultLine; // "" when none
        bool closes;           // the proxy ends the connection after the answer (keep-alive asked)
    };
    const std::vector<Case> cases = {
        {"plain answer passes as received", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello", "RESP 1:Bypass", false},
        {"chunked body goes out with its length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", "RESP 1:Bypass", false},
        {"close-delimited answer ends the connection", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it",
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", "RESP 1:Bypass", true},
        {"no header at all", "<html>bare</html>", "\r\n<html>bare</html>", "RESP 1:Bypass", true},
        // An HTTP/1.0 keep-alive browser learns where an empty chunked answer ends.
        {"empty chunked answer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", false},
        // A challenge without a length is header-only, whatever follows it.
        {"challenge without a length", "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\"\r\n\r\ndenied",
         "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\"\r\nContent-Length: 0\r\n\r\n", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StubOrigin origin(c.originReply);
        EngineHarness h;
        const QByteArray raw = "GET " + origin.url("/x.png") + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
        const BrowserResult r = browse(h.port, raw, 10000, c.closes ? 0 : c.expected.size());
        // The answer step's lines follow the answer from the worker thread.
        EXPECT_TRUE(spinUntil([&] { return h.engine->pendingFetches() == 0; }));
        EXPECT_EQ(r.received, c.expected);
        EXPECT_EQ(r.closedByPeer, c.closes);
        if (!c.resultLine.isEmpty())
            EXPECT_TRUE(h.form.log.contains(c.resultLine)) << h.form.log.join('\n').constData();
        else
            EXPECT_TRUE(h.form.linesStartingWith("RESP").isEmpty());
    }
}

TEST(Answers, RelayReadingEndToEnd)
{
    UseDefaultKey();
    const QByteArray page = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
    const QByteArray cipher = Encrypt(page, ' ');
    auto err = [](const QByteArray &text) {
        return "HTTP/1.0 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(text.size())
               + "\r\n\r\n" + text;
    };
    struct Case
    {
        const char *name;
        QByteArray relayBody;
        QByteArray expected;
        QByteArrayList lines; // after the request's own line
    };
    QByteArray broken = cipher;
    broken.insert(10, "\r\n").insert(5, "\n");
    const QByteArray checked = RelayAnswerBody(page);
    // One byte of the cipher text changed on the way: it still deciphers, to another text.
    QByteArray damaged = checked;
    damaged[3] = damaged[3] == 'A' ? 'B' : 'A';
    const QByteArray keyCheckFailed =
        err("Sorvel: the relay's answer fails its key check (is the RandKey the same on both sides?)\n");
    const QByteArray notChecking = "Relay 1 does not check keys";
    const std::vector<Case> cases = {
        // Relays that do not know the key check: served as ever, and told once.
        {"lead-in, two separators and a trailer", "lead-in|" + cipher + "|trailer", page, {"RESP 1:Decrypt OK", notChecking}},
        {"cipher text broken over lines", "|" + broken + "|", page, {"RESP 1:Decrypt OK", notChecking}},
        {"no closing separator: nothing to tell", "|" + cipher, page, {"RESP 1:Decrypt OK"}},
        {"no separator: the relay's own text", "Error page\nline two", err("Error page\r\nline two\r\n"),
         {"RESP 1:Err(Relay server)"}},
        // The key check after the closing "|".
        {"key check matches", checked, page, {"RESP 1:Decrypt OK"}},
        {"key check in upper case, blanks around it", "|" + cipher + "|\r\nSORVEL-CHECK: " + checked.mid(checked.indexOf("check:") + 6).trimmed().toUpper() + " \r\n",
         page, {"RESP 1:Decrypt OK"}},
        {"a byte changed in the cipher text", damaged, keyCheckFailed, {"RESP 1:Err 502 relay answer fails its key check"}},
        {"a check that is not hex", "|" + cipher + "|sorvel-check:nothex\r\n", keyCheckFailed,
         {"RESP 1:Err 502 relay answer fails its key check"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RelayStub relay([&c](const QByteArray &) { return c.relayBody; });
        EngineHarness h;
        h.form.relayUrls = {relay.url()};
        const BrowserResult r = h.request("GET", "http://h.invalid/");
        EXPECT_EQ(r.received, c.expected);
        EXPECT_EQ(h.form.log.mid(h.form.log.size() - c.lines.size()), c.lines);
    }
}

TEST(Answers, FetchFailuresAndAborts)
{
    EngineHarness h;
    // A port that refuses: the error answer, after the failure's log line.
    RefusingPort refusing;
    const BrowserResult r = h.request("GET", "http://127.0.0.1:" + QByteArray::number(refusing.port()) + "/a.zip", {}, {},
                                      "HTTP/1.1");
    EXPECT_EQ(r.received, "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n"
                          "Connection: close\r\n\r\nSorvel: Error\n");
    EXPECT_EQ(h.form.log.last(), "RESP 1:Err 404 can't connect: Connection refused (Error #111)");

    // The browser gives up while the origin never answers: the fetch ends, nothing is held.
    StubOrigin silent([](const QByteArray &) { return StubReply{{}, true, false, true}; });
    browse(h.port, "GET " + silent.url("/slow.gif") + " HTTP/1.0\r\n\r\n", 300);
    EXPECT_TRUE(spinUntil([&] { return h.engine->pendingFetches() == 0; }));
    EXPECT_EQ(h.form.log.last(), "RESP 2:Err 404 Connection aborted on request");

    // Pending fetches aborted on purpose: the browser still connected gets the error answer.
    RawHttpClient browser(h.port);
    ASSERT_TRUE(browser.send("GET " + silent.url("/slow2.gif") + " HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(spinUntil([&] { return h.engine->pendingFetches() == 1; }));
    h.engine->AbortPendingFetches();
    ASSERT_TRUE(browser.readUntil([](const QByteArray &r) { return r.endsWith("Sorvel: Error\n"); }));
    EXPECT_TRUE(h.form.log.contains("RESP 3:Err 404 Connection aborted on request"));
    silent.releaseHanging();
}
