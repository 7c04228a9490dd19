// Binary bodies of any size on every route, against real peers: the direct route, the relay
// route through sorvel-relay as a CGI under lighttpd (with its streaming settings) and
// standalone. Bodies with zero bytes at the sizes around the hold limit come back byte for
// byte, uploads reach the origin whole, Range requests get their 206, and a break-off is
// never passed on as a whole answer.

#include "answerstream.h"
#include "binarydata.h"
#include "engineharness.h"
#include "peers.h"
#include "procstats.h"
#include "uploadspool.h"

#include <QDir>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

using namespace sorvel::proxy;

namespace {

const QByteArray RelayIni = "AllowPrivateTargets=1\r\n";

enum class Route { Direct, RelayCgi, RelayStandalone };

// A route, with connections kept (ReuseConnections) or not: kept, the fetch runs in the
// thread that owns the connections and its answer crosses to the browser's thread.
struct RouteCase
{
    Route route;
    bool reuse = false;
};

std::string routeName(const RouteCase &c)
{
    const Route r = c.route;
    return std::string(r == Route::Direct ? "Direct" : r == Route::RelayCgi ? "RelayCgi" : "RelayStandalone")
           + (c.reuse ? "Kept" : "");
}

// The proxy with the route's relay in front of it.
class Streaming : public ::testing::TestWithParam<RouteCase>
{
protected:
    void SetUp() override
    {
        ASSERT_NE(h.port, 0);
        h.form.settings.setValue(sorvel::settings::SettingKey::ReuseConnections, GetParam().reuse ? "1" : "0");
        switch (GetParam().route) {
        case Route::Direct:
            h.form.bypass = true;
            break;
        case Route::RelayCgi: {
            LighttpdOptions o;
            o.cgiProgram = builtProgram("sorvel-relay");
            o.files["sorvel-relay.ini"] = RelayIni;
            m_cgi = Lighttpd::start(o);
            ASSERT_TRUE(m_cgi);
            h.form.relayUrls = {m_cgi->url("/rel.cgi")};
            break;
        }
        case Route::RelayStandalone:
            m_standalone = StandaloneRelayProcess::start(RelayIni);
            ASSERT_TRUE(m_standalone);
            h.form.relayUrls = {m_standalone->url()};
            break;
        }
    }

    bool relay() const { return GetParam().route != Route::Direct; }

    EngineHarness h;
    std::unique_ptr<Lighttpd> m_cgi;
    std::unique_ptr<StandaloneRelayProcess> m_standalone;
};

QByteArray headOf(const QByteArray &answer)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    return end < 0 ? answer : answer.left(end + 4);
}

QByteArray bodyAfterHead(const QByteArray &answer)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : answer.mid(end + 4);
}

} // namespace

TEST_P(Streaming, BinaryBodiesArriveByteForByte)
{
    const qsizetype M = AnswerHoldLimit;
    struct Case
    {
        const char *name;
        qsizetype size;
        bool originLength;
    };
    const std::vector<Case> cases = {
        {"few bytes", 9, true},
        {"1 MiB", M, true},
        {"1 MiB + 1", M + 1, true},
        {"1 MiB + 1, no length", M + 1, false},
        {"64 MiB", 64 * M, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray body = binaryBytes(c.size, quint32(c.size));
        StubOrigin origin(c.originLength ? StubOrigin::okReply(body, "application/octet-stream")
                                         : "HTTP/1.0 200 OK\r\nContent-Type: font/woff2\r\n\r\n" + body);
        // A .bin target goes through the relay on the relay routes (it is not a listed extension).
        const BrowserResult r = h.request("GET", origin.url("/data.bin"), {}, {}, "HTTP/1.0", 60000);
        EXPECT_TRUE(headOf(r.received).contains(" 200 OK\r\n")) << headOf(r.received).left(300).constData();
        const QByteArray got = bodyAfterHead(r.received);
        EXPECT_EQ(got.size(), body.size());
        EXPECT_TRUE(got == body);
        EXPECT_EQ(h.form.log.last(), "RESP " + QByteArray::number(h.form.log.size() / 2) + (relay() ? ":Decrypt OK" : ":Bypass"));
    }
}

// Too large to hold, the upload goes through one spool in its own folder, which is empty
// again once the request has ended.
TEST_P(Streaming, LargeMultipartUploadReachesTheOriginWhole)
{
    QTemporaryDir spoolDir;
    ASSERT_TRUE(spoolDir.isValid());
    UploadSpool::setDirectory(spoolDir.path().toUtf8());
    const qint64 spoolsBefore = UploadSpool::opened();
    StubOrigin origin(StubOrigin::okReply("got it", "text/plain"));
    const QByteArray body = "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                            "Content-Type: application/octet-stream\r\n\r\n" + binaryBytes(5 * AnswerHoldLimit, 77) + "\r\n--zz--\r\n";
    const BrowserResult r = h.request("POST", origin.url("/upload"),
                                      {"Content-Type: multipart/form-data; boundary=zz",
                                       "Content-Length: " + QByteArray::number(body.size())},
                                      body, "HTTP/1.0", 60000);
    EXPECT_TRUE(r.received.endsWith("\r\n\r\ngot it")) << r.received.left(300).constData();
    ASSERT_EQ(origin.requestCount(), 1);
    const QByteArray seen = origin.requests()[0];
    EXPECT_TRUE(headOf(seen).contains("Content-Length: " + QByteArray::number(body.size()) + "\r\n"));
    EXPECT_TRUE(bodyAfterHead(seen) == body);
    EXPECT_EQ(UploadSpool::opened(), spoolsBefore + 1);
    EXPECT_TRUE(spinUntil([] { return UploadSpool::live() == 0; }));
    EXPECT_TRUE(QDir(spoolDir.path()).isEmpty());
    UploadSpool::setDirectory({});
}

// The browser's Range and If-Range lines reach the origin on every route, and its 206 comes
// back as sent.
TEST_P(Streaming, RangeRequestGetsItsPartialAnswer)
{
    const QByteArray data = binaryBytes(300000, 12);
    StubOrigin origin([&data](const QByteArray &request) {
        const bool ranged = request.contains("\r\nRange: bytes=100-299\r\n");
        const bool stale = request.contains("\r\nIf-Range: \"old\"\r\n");
        if (!ranged || stale)
            return StubReply{StubOrigin::okReply(data, "application/octet-stream")};
        return StubReply{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-299/300000\r\nContent-Length: 200\r\n\r\n"
                         + data.mid(100, 200)};
    });
    const BrowserResult stale = h.request("GET", origin.url("/data.bin"), {"Range: bytes=100-299", "If-Range: \"old\""});
    EXPECT_TRUE(headOf(stale.received).contains(" 200 OK\r\n")) << headOf(stale.received).constData();
    EXPECT_TRUE(bodyAfterHead(stale.received) == data);
    const BrowserResult part = h.request("GET", origin.url("/data.bin"), {"Range: bytes=100-299"});
    EXPECT_TRUE(headOf(part.received).contains(" 206 Partial Content\r\n")) << headOf(part.received).constData();
    EXPECT_TRUE(headOf(part.received).contains("Content-Range: bytes 100-299/300000\r\n"));
    EXPECT_TRUE(bodyAfterHead(part.received) == data.mid(100, 200));
    ASSERT_EQ(origin.requestCount(), 2);
    EXPECT_TRUE(origin.requests()[0].contains("\r\nIf-Range: \"old\"\r\n"));
}

// The origin closes early in the middle of a large answer: the browser gets a short answer
// and a closed connection, never a complete-looking one.
TEST_P(Streaming, BreakOffIsNeverPassedOnAsWhole)
{
    const QByteArray sent = binaryBytes(3 * AnswerHoldLimit, 21);
    const qsizetype declared = sent.size() + 4096;
    struct Case
    {
        const char *name;
        QByteArray reply;
        QByteArray version;
    };
    const std::vector<Case> cases = {
        {"declared length not met", "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(declared) + "\r\n\r\n" + sent,
         "HTTP/1.0"},
        {"chunked, no last chunk, to HTTP/1.1",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray::number(sent.size(), 16) + "\r\n" + sent
             + "\r\n",
         "HTTP/1.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StubOrigin origin(c.reply);
        const BrowserResult r = h.request("GET", origin.url("/cut.bin"), {}, {}, c.version, 60000);
        EXPECT_TRUE(r.closedByPeer || r.received.size() < declared);
        const QByteArray head = headOf(r.received);
        const QByteArray body = bodyAfterHead(r.received);
        if (head.contains("Content-Length: " + QByteArray::number(declared)))
            EXPECT_LT(body.size(), declared);
        else if (head.contains("Transfer-Encoding: chunked"))
            EXPECT_FALSE(body.endsWith("\r\n0\r\n\r\n"));
        else
            EXPECT_TRUE(head.isEmpty() || !head.contains("Content-Length")) << head.constData();
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, Streaming,
                         ::testing::Values(RouteCase{Route::Direct}, RouteCase{Route::RelayCgi},
                                           RouteCase{Route::RelayStandalone}, RouteCase{Route::Direct, true},
                                           RouteCase{Route::RelayCgi, true}, RouteCase{Route::RelayStandalone, true}),
                         [](const auto &info) { return routeName(info.param); });

// A large upload through the relay route: the relay deciphers it and passes it on to the
// origin as it arrives, keeping only a window of it, whatever the upload's size.
TEST(StreamingMemory, LargeUploadKeepsTheRelayBounded)
{
    if (underAddressSanitizer())
        GTEST_SKIP() << "memory figures mean nothing under AddressSanitizer";
    const QByteArray body = binaryBytes(192 * AnswerHoldLimit, 6);
    StubOrigin origin([](const QByteArray &request) {
        return StubReply{StubOrigin::okReply(QByteArray::number(bodyAfterHead(request).size()), "text/plain")};
    });
    origin.keepRequests(false);
    EngineHarness h;
    ASSERT_NE(h.port, 0);
    const auto relay = StandaloneRelayProcess::start(RelayIni);
    ASSERT_TRUE(relay);
    h.form.relayUrls = {relay->url()};
    const long long relayBefore = residentKiB(relay->pid());
    const BrowserResult r = h.request("POST", origin.url("/upload"), {"Content-Length: " + QByteArray::number(body.size())},
                                      body, "HTTP/1.0", 60000);
    EXPECT_TRUE(r.received.endsWith("\r\n\r\n" + QByteArray::number(body.size()))) << r.received.left(300).constData();
    const long long relayPeak = peakResidentKiB(relay->pid());
    RecordProperty("relay_upload_growth_kib", int(relayPeak - relayBefore));
    EXPECT_LT(relayPeak - relayBefore, 64 * 1024) << "relay peak " << relayPeak << " KiB, before " << relayBefore << " KiB";
}

// A browser that reads a large answer slowly: the proxy pauses its fetch instead of holding
// the answer, and on the relay route the relay pauses its own, so the memory of both stays
// far below the answer's size (a generous bound; the benchmark has the figures).
TEST(StreamingMemory, SlowBrowserKeepsProxyAndRelayBounded)
{
    if (underAddressSanitizer())
        GTEST_SKIP() << "memory figures mean nothing under AddressSanitizer";
    const qsizetype size = 256 * AnswerHoldLimit;
    const QByteArray body = binaryBytes(size, 5);
    StubOrigin origin(StubOrigin::okReply(body, "application/octet-stream"));
    for (const auto &[viaRelay, reuse] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(viaRelay ? "relay route (standalone relay)" : "direct route");
        SCOPED_TRACE(reuse ? "connections kept" : "a connection per request");
        EngineHarness h;
        ASSERT_NE(h.port, 0);
        h.form.settings.setValue(sorvel::settings::SettingKey::ReuseConnections, reuse ? "1" : "0");
        std::unique_ptr<StandaloneRelayProcess> relay;
        if (viaRelay) {
            relay = StandaloneRelayProcess::start(RelayIni);
            ASSERT_TRUE(relay);
            h.form.relayUrls = {relay->url()};
        } else {
            h.form.bypass = true;
        }
        const long long before = residentKiB();
        const long long relayBefore = relay ? residentKiB(relay->pid()) : 0;
        RawHttpClient browser(h.port);
        ASSERT_TRUE(browser.isConnected());
        ASSERT_TRUE(browser.send("GET " + origin.url("/big.bin") + " HTTP/1.0\r\n\r\n"));
        long long peak = 0;
        long long relayPeak = 0;
        qsizetype got = 0;
        // Read about a tenth of it, slowly, watching the memory meanwhile.
        for (int i = 0; i < 60 && got < size / 10; ++i) {
            browser.received().clear();
            browser.readBytes(512 * 1024, 2000);
            got += browser.received().size();
            browser.received().clear();
            peak = std::max(peak, residentKiB());
            if (relay)
                relayPeak = std::max(relayPeak, residentKiB(relay->pid()));
            spinUntil([] { return false; }, 25);
        }
        EXPECT_GT(got, size / 20);
        RecordProperty(std::string(viaRelay ? "relay_route" : "direct_route") + (reuse ? "_kept" : "") + "_proxy_growth_kib",
                       int(peak - before));
        EXPECT_LT(peak - before, 64 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
        if (relay) {
            RecordProperty(std::string("relay") + (reuse ? "_kept" : "") + "_growth_kib", int(relayPeak - relayBefore));
            EXPECT_LT(relayPeak - relayBefore, 64 * 1024) << "relay peak " << relayPeak << " KiB";
        }
    }
}
