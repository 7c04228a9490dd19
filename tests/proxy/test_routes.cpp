// Route selection, numbering, the relay choice and the refusals, seen from outside: what
// the browser receives and which log lines the request writes (the whole decision table is
// in test_routeplan.cpp; a few of its rows run here end to end).

#include "cipher.h"
#include "browser.h"
#include "engineharness.h"

#include <gtest/gtest.h>

using namespace sorvel::settings;
using namespace sorvel::proxy;

namespace {

struct RouteCase
{
    const char *name;
    QByteArray method;
    QByteArray path; // appended to the origin's address
    bool bypass;
    QByteArray killUnsupport;
    QByteArray expectedLog; // "%n" stands for the request number, "%p" for the logged path
    bool refused;
};

} // namespace

TEST(Routes, DecisionRowsEndToEnd)
{
    const std::vector<RouteCase> cases = {
        {"relay post", "POST", "/form.cgi", false, "", "POST %n:Crypt %p", false},
        {"listed extension goes direct", "GET", "/pic.JPG", false, "", "GET %n:Bypass %p", false},
        {"listed extension refused", "GET", "/pic.jpg", false, "1", "GET %n:Kill %p", true},
        {"bypass post", "POST", "/form.cgi", true, "", "POST %n:Bypass %p", false},
    };
    for (const RouteCase &c : cases) {
        SCOPED_TRACE(c.name);
        StubOrigin origin(StubOrigin::okReply("origin"));
        auto relay = RelayStub::answering(StubOrigin::okReply("relayed"));
        EngineHarness h;
        ASSERT_NE(h.port, 0);
        h.form.relayUrls = {relay->url()};
        h.form.bypass = c.bypass;
        h.form.settings.setValue(SettingKey::KillUnsupport, c.killUnsupport);
        const QByteArray target = origin.url(c.path);
        const BrowserResult r = h.request(c.method, target, {}, c.method == "POST" ? "a=1" : "");

        const qsizetype q = target.indexOf('?');
        QByteArray expected = c.expectedLog;
        expected.replace("%n", "1").replace("%p", q < 0 ? target : target.left(q));
        ASSERT_GE(h.form.log.size(), 2);
        EXPECT_EQ(h.form.log[1], expected);
        if (c.refused) {
            EXPECT_EQ(r.received, "HTTP/1.0 404 Not Found\r\n\r\n");
            EXPECT_EQ(origin.requestCount() + relay->origin->requestCount(), 0);
        } else if (expected.contains(":Crypt")) {
            EXPECT_TRUE(r.received.endsWith("relayed")) << r.received.constData();
        } else {
            EXPECT_TRUE(r.received.endsWith("origin")) << r.received.constData();
        }
    }
}

// The bypass switch: every method reaches the origin with its own name and its body (a
// chunked one de-chunked, with its real length), and HEAD keeps the origin's length.
TEST(Routes, BypassSendsEveryMethodWithItsBody)
{
    StubOrigin origin([](const QByteArray &request) {
        if (request.startsWith("HEAD "))
            return StubReply{"HTTP/1.0 200 OK\r\nContent-Length: 4321\r\n\r\n"};
        return StubReply{StubOrigin::okReply("origin")};
    });
    EngineHarness h;
    ASSERT_NE(h.port, 0);
    h.form.bypass = true;
    const QByteArray target = origin.url("/item");
    struct Case
    {
        QByteArray request;
        QByteArray line;  // the origin's request line
        QByteArray body;  // what reached it after the head
    };
    const std::vector<Case> cases = {
        {"PUT " + target + " HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "PUT /item HTTP/1.0", "abc"},
        {"PATCH " + target + " HTTP/1.0\r\n\r\n", "PATCH /item HTTP/1.0", ""},
        {"DELETE " + target + " HTTP/1.0\r\nContent-Length: 2\r\n\r\nid", "DELETE /item HTTP/1.0", "id"},
        {"OPTIONS " + target + " HTTP/1.0\r\n\r\n", "OPTIONS /item HTTP/1.0", ""},
        {"POST " + target + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         "POST /item HTTP/1.0", "hello world"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.constData());
        const qsizetype before = origin.requestCount();
        const BrowserResult r = browse(h.port, c.request);
        EXPECT_TRUE(r.received.endsWith("origin")) << r.received.constData();
        ASSERT_EQ(origin.requestCount(), before + 1);
        const QByteArray got = origin.requests().last();
        EXPECT_TRUE(got.startsWith(c.line + "\r\n")) << got.left(200).constData();
        EXPECT_EQ(got.mid(got.indexOf("\r\n\r\n") + 4), c.body);
        if (!c.body.isEmpty()) {
            EXPECT_TRUE(got.contains("\r\nContent-Length: " + QByteArray::number(c.body.size()) + "\r\n"));
        }
    }
    const BrowserResult head = browse(h.port, "HEAD " + target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.received, "HTTP/1.0 200 OK\r\nContent-Length: 4321\r\n\r\n");
    EXPECT_TRUE(origin.requests().last().startsWith("HEAD /item HTTP/1.0\r\n"));
}

TEST(Routes, RefusalIsExactlyAStatusLineAndNumbersAreUsedUp)
{
    StubOrigin origin(StubOrigin::okReply("img"));
    EngineHarness h;
    h.form.relayUrls = {"http://127.0.0.1:9/rel.cgi"};
    h.form.settings.setValue(SettingKey::KillUnsupport, "1");
    const BrowserResult refused = h.request("GET", origin.url("/a.png"), {}, {}, "HTTP/1.1");
    // An HTTP/1.1 browser is told that the connection closes (test_closeline.cpp).
    EXPECT_EQ(refused.received, "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(refused.closedByPeer); // no length: the end of the connection ends the answer
    h.form.settings.setValue(SettingKey::KillUnsupport, "");
    h.request("GET", origin.url("/b.png"));
    EXPECT_EQ(h.form.log[1], "GET 1:Kill " + origin.url("/a.png"));
    EXPECT_EQ(h.form.log[2], "GET 2:Bypass " + origin.url("/b.png"));
}

TEST(Routes, RelayChoiceFollowsTheFixedGeneratorSequence)
{
    // The C standard's example generator from seed 1 gives 16838, 5758, 10113, 17515, 31051:
    // modulo 3 that is URLs 3, 2, 1, 2, 2.
    auto relay = RelayStub::answering(StubOrigin::okReply("ok"));
    EngineHarness h;
    h.form.relayUrls = {relay->url("/r1"), relay->url("/r2"), relay->url("/r3")};
    for (int i = 0; i < 5; ++i)
        h.request("GET", "http://example.invalid/x");
    const QByteArrayList lines = h.form.linesStartingWith("GET ");
    ASSERT_EQ(lines.size(), 5);
    const char *marks[] = {"(3)", "(2)", "(1)", "(2)", "(2)"};
    const QByteArrayList raw = relay->rawRequests();
    ASSERT_EQ(raw.size(), 5);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i], "GET " + QByteArray::number(i + 1) + ":Crypt" + marks[i] + " http://example.invalid/x");
        EXPECT_TRUE(raw[i].startsWith("POST /r" + QByteArray(marks[i]).mid(1, 1) + " HTTP/1.0\r\n"));
    }
}

TEST(Routes, FixedChoiceAndSingleRelayHaveTheirMarks)
{
    struct Case
    {
        int urls;
        int num;
        QByteArray mark;
        QByteArray path;
    };
    const std::vector<Case> cases = {
        {3, 2, "(2)", "/r2"}, {1, 1, "", "/r1"}, {1, 0, "", "/r1"},
        // A choice outside the list falls back to the random choice (first draw: 16838 % 2 = 0).
        {2, 5, "(1)", "/r1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.num);
        auto relay = RelayStub::answering(StubOrigin::okReply("ok"));
        EngineHarness h;
        for (int i = 1; i <= c.urls; ++i)
            h.form.relayUrls.append(relay->url("/r" + QByteArray::number(i)));
        h.form.relayUrlNum = c.num;
        h.request("GET", "http://example.invalid/page?q=1");
        EXPECT_EQ(h.form.log[1], "GET 1:Crypt" + c.mark + " http://example.invalid/page");
        ASSERT_EQ(relay->rawRequests().size(), 1);
        EXPECT_TRUE(relay->rawRequests()[0].startsWith("POST " + c.path + " "));
    }
}

TEST(Routes, ServiceLinesAndPortRepair)
{
    // Port 0: the system chooses, and the start line names the port bound.
    EngineHarness h;
    ASSERT_NE(h.port, 0);
    EXPECT_EQ(h.form.log[0], "Start service(Port=0, BoundPort=" + QByteArray::number(h.port) + ")");
    EXPECT_TRUE(RawHttpClient(h.port).isConnected());
    h.engine->StopService();
    EXPECT_EQ(h.form.log.last(), "Stop service");
    // Any other port: the line shows the setting's text as it stands.
    const QByteArray written = "0" + QByteArray::number(h.port);
    h.form.settings.setValue(SettingKey::Port, written);
    h.engine->StartService();
    EXPECT_EQ(h.form.log.last(), "Start service(Port=" + written + ")");
    EXPECT_TRUE(RawHttpClient(h.port).isConnected());

    FakeForm form;
    TSorvelEngine engine(form);
    for (const char *bad : {"65536", "-1", "70000"}) {
        SCOPED_TRACE(bad);
        form.settings.setValue(SettingKey::Port, bad);
        EXPECT_ANY_THROW(engine.StartService());
    }
    EXPECT_TRUE(form.log.isEmpty());
}

// A relay URL's server that answers a redirect gives no relay answer: the redirect is neither
// followed (its target gets nothing) nor handed to the browser, which would follow it; it is
// the relay's failure.
TEST(Routes, ARedirectFromARelayUrlIsTheRelaysFailure)
{
    UseDefaultKey();
    StubOrigin elsewhere(StubOrigin::okReply("somewhere else"));
    for (const QByteArray status : {"301 Moved Permanently", "302 Found", "307 Temporary Redirect", "308 Permanent Redirect"}) {
        SCOPED_TRACE(status.constData());
        StubOrigin relay("HTTP/1.1 " + status + "\r\nLocation: " + elsewhere.url("/x") + "\r\nContent-Length: 0\r\n\r\n");
        EngineHarness h;
        h.form.relayUrls = {relay.url("/rel.cgi")};
        const BrowserResult r = h.request("GET", "http://origin.test/page.html");
        EXPECT_TRUE(r.received.startsWith("HTTP/1.0 502 ")) << r.received.constData();
        EXPECT_FALSE(r.received.contains("Location:")) << r.received.constData();
        EXPECT_TRUE(h.form.log.contains("RESP 1:Err(Relay server)")) << h.form.log.join('\n').constData();
        EXPECT_EQ(relay.requestCount(), 1);
    }
    EXPECT_EQ(elsewhere.requestCount(), 0);
}
