// A web page that puts "|" into a URL or a header line cannot add header lines to the
// request the relay makes, nor move the browser's lines into a POST body: the envelope's
// target carries "|" as "%7C", and lines that begin with "|" or hold CR or LF stay out.

#include "cipher.h"
#include "engineharness.h"
#include "peers.h"
#include "requestrecord.h"
#include "routeplan.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace sorvel::cipher;
using namespace sorvel::proxy;

namespace {

TEST(EnvelopeInjection, SeparatorsNeverComeFromThePage)
{
    UseDefaultKey();
    struct Case
    {
        const char *name;
        QByteArray method;
        QByteArray target;
        QByteArrayList headers;
        QByteArray body;
        QByteArray envelope;
    };
    const std::vector<Case> cases = {
        {"query forging a header line", "GET", "http://v.invalid/c?q=1|Cookie:session=attacker;x=", {"Cookie: real=1"}, {},
         "GET|http://v.invalid/c?q=1%7CCookie:session=attacker;x=|Cookie: real=1\r\n"},
        {"bar in the path", "GET", "http://v.invalid/a|b/c", {}, {}, "GET|http://v.invalid/a%7Cb/c|"},
        {"post URL ending in a bar", "POST", "http://v.invalid/p|", {"Cookie: c=1", "Content-Length: 4"}, "body",
         "POST|http://v.invalid/p%7C|Cookie: c=1\r\nContent-Length: 4\r\n|body"},
        {"header line beginning with a bar", "POST", "http://v.invalid/p", {"|x: 1", "Cookie: c=1"}, "b",
         "POST|http://v.invalid/p|Cookie: c=1\r\n|b"},
        {"header line holding a lone CR", "GET", "http://v.invalid/", {"X-A: 1\rCookie: forged=1", "Accept: */*"}, {},
         "GET|http://v.invalid/|Accept: */*\r\n"},
        {"header line holding LF", "GET", "http://v.invalid/", {"X-A: 1\nHost: evil"}, {}, "GET|http://v.invalid/|"},
        {"bar inside a value stays", "POST", "http://v.invalid/p", {"X-List: a|b"}, "|x|", "POST|http://v.invalid/p|X-List: a|b\r\n||x|"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlanInputs in;
        in.relayUrls = {"http://r.invalid/rel.cgi"};
        in.relayUrlNum = 1;
        const RoutePlan p = PlanRequest(requestRecord(c.method, c.target, c.headers, "HTTP/1.1"), in);
        const QByteArray sent = UpstreamBody(p, c.body);
        ASSERT_FALSE(sent.isEmpty());
        EXPECT_EQ(Decrypt(sent.mid(1), uchar(sent[0])), c.envelope);
    }
    // The direct routes take the same filter: a forged line never reaches the origin there.
    PlanInputs direct;
    direct.bypass = true;
    const RoutePlan p = PlanRequest(requestRecord("GET", "http://v.invalid/", {"Authorization: x\rCookie: y"}, "HTTP/1.1"), direct);
    EXPECT_FALSE(p.rewriteAuthorization);
}

// The request the origin receives through a real relay: the whole query with "%7C", no line
// the page made up, and on a POST the whole body with the browser's lines as header lines.
TEST(EnvelopeInjection, OriginGetsNoAddedLineThroughTheRelay)
{
    StubOrigin origin(StubOrigin::okReply("ok"));
    // Started on a port it is seen to listen on, tried again elsewhere when one was taken.
    const auto relay = StandaloneRelayProcess::start(QByteArray("AllowPrivateTargets=1\r\n"));
    ASSERT_TRUE(relay);
    EngineHarness h;
    h.form.relayUrls = {relay->url()};

    struct Case
    {
        const char *name;
        QByteArray method;
        QByteArray path;
        QByteArrayList headers;
        QByteArray body;
        QByteArray requestLine; // what the origin receives
    };
    const std::vector<Case> cases = {
        {"image URL with a forged cookie", "GET", "/c?q=1|Cookie:session=attacker;x=", {"User-Agent: UA"}, {},
         "GET /c?q=1%7CCookie:session=attacker;x= HTTP/1.1"},
        {"POST URL ending in a bar", "POST", "/p?a=1|", {"User-Agent: UA", "Cookie: real=1", "Content-Type: text/plain"},
         "whole=body", "POST /p?a=1%7C HTTP/1.1"},
        {"POST with a header line beginning with a bar", "POST", "/p2", {"|x: 1", "User-Agent: UA", "Cookie: real=1"},
         "b2", "POST /p2 HTTP/1.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int before = origin.requestCount();
        QByteArrayList headers = c.headers;
        if (!c.body.isEmpty())
            headers.append("Content-Length: " + QByteArray::number(c.body.size()));
        const BrowserResult r = h.request(c.method, origin.url(c.path), headers, c.body);
        EXPECT_TRUE(r.received.endsWith("\r\n\r\nok")) << r.received.constData();
        ASSERT_EQ(origin.requestCount(), before + 1);
        const QByteArray seen = origin.requests().last();
        const qsizetype end = seen.indexOf("\r\n\r\n");
        ASSERT_GT(end, 0) << seen.constData();
        const QByteArrayList lines = seen.left(end).split('\n');
        EXPECT_EQ(lines[0].trimmed(), c.requestLine);
        int cookies = 0;
        for (const QByteArray &line : lines.mid(1)) {
            EXPECT_FALSE(line.contains("attacker")) << line.constData();
            EXPECT_FALSE(line.startsWith("|")) << line.constData();
            cookies += line.startsWith("Cookie:");
        }
        EXPECT_EQ(cookies, int(std::count_if(c.headers.begin(), c.headers.end(),
                                             [](const QByteArray &l) { return l.startsWith("Cookie:"); })));
        EXPECT_TRUE(seen.contains("\r\nUser-Agent: UA\r\n")) << seen.constData();
        EXPECT_EQ(seen.mid(end + 4), c.body);
    }
}

} // namespace
