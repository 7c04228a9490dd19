// Failover between relay URLs through the engine: a drawn relay that cannot be reached gives
// way to the next one, failing relays cool down and come back, a fixed choice stays fixed.

#include "binarydata.h"
#include "cipher.h"
#include "keycheck.h"
#include "peers.h"
#include "engineharness.h"
#include "loopbackports.h"
#include "relayhealth.h"
#include "uploadspool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace sorvel::cipher;
using namespace sorvel::settings;
using namespace sorvel::proxy;

using namespace std::chrono_literals;

namespace {

// The browser's target, as the log lines show it.
const QByteArray P = "http://origin.test/p";
const QByteArray RelayedPage = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";

// The C standard's example generator, seed 1, as an independent reference for the draw.
std::vector<int> referenceDraws(int count)
{
    std::vector<int> out;
    std::uint32_t next = 1;
    for (int i = 0; i < count; ++i) {
        next = next * 1103515245u + 12345u;
        out.push_back(int((next / 65536u) % 32768u));
    }
    return out;
}

QByteArray loopbackUrl(quint16 port)
{
    return "http://127.0.0.1:" + QByteArray::number(port) + "/rel.cgi";
}

// The engine with relay cool-downs on a clock of the test's own, and a short connect timeout.
struct FailoverHarness : EngineHarness
{
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1h);

    explicit FailoverHarness(const QByteArrayList &urls, int relayUrlNum = 0)
    {
        form.relayUrls = urls;
        form.relayUrlNum = relayUrlNum;
        form.health = std::make_unique<relayhealth::TRelayHealth>([this] { return now; });
        form.health->setUrls(urls);
        engine->setRelayConnectTimeout(300ms);
    }

    // One relay GET; the lines it logged.
    QByteArrayList get(int n, BrowserResult *result = nullptr)
    {
        const qsizetype before = form.log.size();
        const BrowserResult r = request("GET", "http://origin.test/p" + QByteArray::number(n));
        if (result)
            *result = r;
        return form.log.mid(before);
    }
};

// Lines as one text, so that a failure shows them readably.
std::string text(const QByteArrayList &lines)
{
    return lines.join('\n').toStdString();
}

bool isOkAnswer(const BrowserResult &r)
{
    return r.received == RelayedPage;
}

} // namespace

TEST(Failover, RefusingAndSilentRelaysGiveWayAndCoolDown)
{
    // Refused until the relay there is started below; held so that no parallel test takes it.
    std::optional<RefusingPort> refusing(std::in_place);
    const quint16 refusingPort = refusing->port();
    FullBacklogPort silent;
    ASSERT_TRUE(silent.ok());
    auto working = RelayStub::answering(RelayedPage);
    const QByteArrayList urls = {loopbackUrl(refusingPort), loopbackUrl(silent.port()), working->url()};
    FailoverHarness h(urls);
    auto cooling = [&] { return h.form.health->cooling(); };
    const QByteArray timedOut = "can't connect: Connection timed out (Error #110)";
    const QByteArray refused = "can't connect: Connection refused (Error #111)";

    // The generator's numbers 16838, 5758, 10113, ...: 16838 mod 3 picks the working relay.
    BrowserResult r;
    EXPECT_EQ(text(h.get(1, &r)), text(QByteArrayList{"GET 1:Crypt(3) " + P + "1", "RESP 1:Decrypt OK"}));
    EXPECT_TRUE(isOkAnswer(r)) << r.received.constData();
    // 5758 mod 3: the silent relay; its connect times out, the same request goes to the next.
    EXPECT_EQ(text(h.get(2, &r)), text(QByteArrayList{"GET 2:Crypt(2) " + P + "2", "RESP 2:Err 404 " + timedOut, "GET 2:Crypt(3) " + P + "2",
                                            "RESP 2:Decrypt OK"}));
    EXPECT_TRUE(isOkAnswer(r));
    EXPECT_EQ(cooling(), (std::vector<bool>{false, true, false}));
    // While it cools, draws are made over the other two: 10113, 17515, 31051, 5627 are odd,
    // the second of them; 23010 is even: the refusing one, which gives way to the third
    // (the second cools and is skipped).
    for (int n = 3; n <= 6; ++n) {
        SCOPED_TRACE(n);
        const QByteArray num = QByteArray::number(n);
        EXPECT_EQ(text(h.get(n, &r)), text(QByteArrayList{"GET " + num + ":Crypt(3) " + P + num, "RESP " + num + ":Decrypt OK"}));
    }
    EXPECT_EQ(text(h.get(7, &r)), text(QByteArrayList{"GET 7:Crypt(1) " + P + "7", "RESP 7:Err 404 " + refused, "GET 7:Crypt(3) " + P + "7",
                                            "RESP 7:Decrypt OK"}));
    EXPECT_TRUE(isOkAnswer(r));
    EXPECT_EQ(cooling(), (std::vector<bool>{true, true, false}));
    // Both cool: every draw (7419, 16212) takes the one left.
    EXPECT_EQ(text(h.get(8)), text(QByteArrayList{"GET 8:Crypt(3) " + P + "8", "RESP 8:Decrypt OK"}));
    EXPECT_EQ(text(h.get(9)), text(QByteArrayList{"GET 9:Crypt(3) " + P + "9", "RESP 9:Decrypt OK"}));

    // 30 s later both are back; the refusing relay now works: 4086 mod 3 draws it, and its
    // success ends its streak.
    h.now += 30s;
    EXPECT_EQ(cooling(), (std::vector<bool>{false, false, false}));
    refusing.reset();
    StubOrigin revived(
        [](const QByteArray &) {
            return StubReply{StubOrigin::okReply(RelayAnswerBody(RelayedPage), "text/plain")};
        },
        refusingPort);
    ASSERT_EQ(revived.port(), refusingPort) << "the port was taken meanwhile";
    EXPECT_EQ(text(h.get(10, &r)), text(QByteArrayList{"GET 10:Crypt(1) " + P + "10", "RESP 10:Decrypt OK"}));
    EXPECT_TRUE(isOkAnswer(r));
    // 2749 mod 3: the silent one again, its second failure in a row: 60 s this time.
    EXPECT_EQ(text(h.get(11)), text(QByteArrayList{"GET 11:Crypt(2) " + P + "11", "RESP 11:Err 404 " + timedOut, "GET 11:Crypt(3) " + P + "11",
                                         "RESP 11:Decrypt OK"}));
    EXPECT_EQ(h.form.health->nextChange(), h.now + 60s);
    h.now += 30s;
    EXPECT_EQ(cooling(), (std::vector<bool>{false, true, false}));
    h.now += 30s;
    EXPECT_EQ(cooling(), (std::vector<bool>{false, false, false}));
}

TEST(Failover, NothingCoolingDrawsTheUsualSequence)
{
    auto a = RelayStub::answering(RelayedPage);
    auto b = RelayStub::answering(RelayedPage);
    auto c = RelayStub::answering(RelayedPage);
    FailoverHarness h({a->url(), b->url(), c->url()});
    const std::vector<int> draws = referenceDraws(20);
    for (int n = 1; n <= 20; ++n) {
        SCOPED_TRACE(n);
        const QByteArray num = QByteArray::number(n);
        const QByteArray mark = QByteArray::number(draws[size_t(n - 1)] % 3 + 1);
        EXPECT_EQ(text(h.get(n)), text(QByteArrayList{"GET " + num + ":Crypt(" + mark + ") " + P + num, "RESP " + num + ":Decrypt OK"}));
    }
    EXPECT_EQ(h.form.health->cooling(), (std::vector<bool>{false, false, false}));
}

TEST(Failover, AFixedChoiceIsNotRetried)
{
    RefusingPort dead;
    auto working = RelayStub::answering(RelayedPage);
    FailoverHarness h({loopbackUrl(dead.port()), working->url()}, 1);
    BrowserResult r;
    EXPECT_EQ(text(h.get(1, &r)), text(QByteArrayList{"GET 1:Crypt(1) " + P + "1", "RESP 1:Err 404 can't connect: Connection refused (Error #111)"}));
    EXPECT_TRUE(r.received.endsWith("\r\n\r\nSorvel: Error\n")) << r.received.constData();
    EXPECT_EQ(working->origin->requestCount(), 0);
    EXPECT_EQ(h.form.health->cooling(), (std::vector<bool>{false, false}));
}

TEST(Failover, EveryRelayTriedGivesTheErrorAnswer)
{
    RefusingPort deadA;
    RefusingPort deadB;
    FailoverHarness h({loopbackUrl(deadA.port()), loopbackUrl(deadB.port())});
    const QByteArray refused = "RESP 1:Err 404 can't connect: Connection refused (Error #111)";
    BrowserResult r;
    // 16838 is even: the first, then the second, then no relay is left.
    EXPECT_EQ(text(h.get(1, &r)), text(QByteArrayList{"GET 1:Crypt(1) " + P + "1", refused, "GET 1:Crypt(2) " + P + "1", refused}));
    EXPECT_TRUE(r.received.endsWith("\r\n\r\nSorvel: Error\n")) << r.received.constData();
    EXPECT_EQ(h.form.health->cooling(), (std::vector<bool>{true, true}));
    // All cooling: the draw is over all of them again, and nothing is left to retry.
    EXPECT_EQ(text(h.get(2)), text(QByteArrayList{"GET 2:Crypt(1) " + P + "2", "RESP 2:Err 404 can't connect: Connection refused (Error #111)"}));
}

TEST(Failover, AnswersThatAreNoRelayAnswersCoolWithoutRetry)
{
    UseDefaultKey(); // the cases encipher before any harness exists
    struct Case
    {
        const char *name;
        QByteArray reply;
        bool cools;
    };
    const std::vector<Case> cases = {
        {"503 page", StubOrigin::okReply("busy", "text/html", "503 Service Unavailable"), true},
        {"429 page", StubOrigin::okReply("slow down", "text/html", "429 Too Many Requests"), true},
        {"508 page", StubOrigin::okReply("loop", "text/html", "508 Loop Detected"), true},
        {"a page that is no relay answer", StubOrigin::okReply("<html>hello</html>"), true},
        {"404 page", StubOrigin::okReply("gone", "text/html", "404 Not Found"), true},
        {"a relay answer", StubOrigin::okReply(RelayAnswerBody(RelayedPage), "text/plain"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StubOrigin first(c.reply);
        auto second = RelayStub::answering(RelayedPage);
        FailoverHarness h({first.url("/rel.cgi"), second->url()});
        const QByteArrayList lines = h.get(1); // 16838 is even: the first
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines[0], "GET 1:Crypt(1) " + P + "1");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const QByteArray &l) { return l.contains(":Crypt"); }), 1)
            << lines.join('\n').constData();
        EXPECT_EQ(second->origin->requestCount(), 0);
        EXPECT_EQ(h.form.health->isCooling(0), c.cools);
    }
}

TEST(Failover, AnUpstreamProxysGatewayErrorsCountAsConnectFailures)
{
    UseDefaultKey();
    // A stand-in for the upstream proxy: it cannot reach the first relay (its gateway error),
    // and answers for the second with a relay answer of its own.
    auto relayAnswer = RelayAnswerBody(RelayedPage);
    for (const QByteArray status : {"502 Bad Gateway", "503 Service Unavailable", "504 Gateway Timeout"}) {
        SCOPED_TRACE(status.constData());
        StubOrigin proxy([status, relayAnswer](const QByteArray &request) {
            if (request.startsWith("POST http://relay-a.test/"))
                return StubReply{StubOrigin::okReply("no route", "text/html", status)};
            return StubReply{StubOrigin::okReply(relayAnswer, "text/plain")};
        });
        FailoverHarness h({"http://relay-a.test/rel.cgi", "http://relay-b.test/rel.cgi"});
        h.form.settings.setValue(SettingKey::UseProxy, "1");
        h.form.settings.setValue(SettingKey::ProxyServer, "127.0.0.1");
        h.form.settings.setValue(SettingKey::ProxyPort, QByteArray::number(proxy.port()));
        BrowserResult r;
        const QByteArray code = status.left(3);
        EXPECT_EQ(text(h.get(1, &r)), text(QByteArrayList{"GET 1:Crypt(1) " + P + "1", "RESP 1:Err " + code + " " + status.mid(4),
                                                "GET 1:Crypt(2) " + P + "1", "RESP 1:Decrypt OK"}));
        EXPECT_TRUE(isOkAnswer(r)) << r.received.constData();
        EXPECT_EQ(h.form.health->cooling(), (std::vector<bool>{true, false}));
    }
}

// A spooled upload whose first relay cannot be reached goes to the next one whole: the
// enciphered envelope read from the spool's start, with its exact length. (A POST that
// reached a relay is never sent again: see the front-end test below.)
TEST(Failover, ASpooledUploadIsSentWholeToTheNextRelay)
{
    UseDefaultKey();
    auto relayAnswer = RelayAnswerBody(RelayedPage);
    RefusingPort refusing;
    StubOrigin relay(StubOrigin::okReply(relayAnswer, "text/plain"));
    FailoverHarness h({loopbackUrl(refusing.port()), relay.url("/rel.cgi")});
    const QByteArray body = binaryBytes(3 * 1024 * 1024 + 17, 31);
    const qint64 spoolsBefore = UploadSpool::opened();
    const BrowserResult r = h.request("POST", "http://origin.test/up", {"Content-Length: " + QByteArray::number(body.size())},
                                      body, "HTTP/1.0", 30000);
    EXPECT_TRUE(isOkAnswer(r)) << r.received.left(300).constData();
    const QByteArrayList lines = h.form.log.mid(1);
    ASSERT_EQ(lines.size(), 4) << text(lines);
    EXPECT_EQ(lines[0], "POST 1:Crypt(1) http://origin.test/up");
    EXPECT_TRUE(lines[1].startsWith("RESP 1:Err 404 can't connect: ")) << text(lines);
    EXPECT_EQ(lines[2], "POST 1:Crypt(2) http://origin.test/up");
    EXPECT_EQ(lines[3], "RESP 1:Decrypt OK");
    EXPECT_EQ(UploadSpool::opened(), spoolsBefore + 1);
    ASSERT_EQ(relay.requestCount(), 1);
    const QByteArray sent = bodyOf(relay.requests()[0]);
    EXPECT_TRUE(relay.requests()[0].contains("\r\nContent-Length: " + QByteArray::number(sent.size()) + "\r\n"));
    ASSERT_FALSE(sent.isEmpty());
    const QByteArray envelope = DecryptBinary(sent.mid(1), uchar(sent[0]));
    EXPECT_TRUE(envelope.startsWith("POST|http://origin.test/up|"));
    EXPECT_TRUE(envelope.endsWith("|" + body));
}

// As an attacker on the path (or an overloaded host) would have it: a real upstream proxy
// (tinyproxy) in front of a relay's web server that passes the POST on to a real relay,
// which fetches the origin, and then answers "504 Gateway Timeout" itself, as a front end
// does when the script took too long. The origin must get the POST once; a GET may be asked
// of the next relay.
TEST(Failover, AGatewayErrorAfterTheRelayFetchedIsNotSentAgainForAPost)
{
    UseDefaultKey();
    StubOrigin origin(StubOrigin::okReply("done", "text/plain"));
    const auto relay = StandaloneRelayProcess::start(QByteArray("AllowPrivateTargets=1\r\n"));
    ASSERT_TRUE(relay);
    const quint16 relayPort = relay->port();
    StubOrigin frontEnd([relayPort](const QByteArray &request) {
        ExchangeBlocking(relayPort, request); // the relay fetches the origin; its answer is lost
        return StubReply{StubOrigin::okReply("<html>timed out</html>", "text/html", "504 Gateway Timeout")};
    });
    const auto tinyproxy = Tinyproxy::start();
    ASSERT_TRUE(tinyproxy);
    const QByteArray target = origin.url("/order");
    struct Case
    {
        QByteArray method;
        int originGets;
        QByteArrayList lines;
    };
    const std::vector<Case> cases = {
        {"POST", 1, {"POST 1:Crypt(1) " + target, "RESP 1:Err 504 Gateway Timeout", "RESP 1:Err(Relay server)"}},
        {"GET", 2,
         {"GET 1:Crypt(1) " + target, "RESP 1:Err 504 Gateway Timeout", "GET 1:Crypt(2) " + target,
          "RESP 1:Err 504 Gateway Timeout", "RESP 1:Err(Relay server)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method.constData());
        const int before = origin.requestCount();
        FailoverHarness h({frontEnd.url("/a/rel.cgi"), frontEnd.url("/b/rel.cgi")});
        h.form.settings.setValue(SettingKey::UseProxy, "1");
        h.form.settings.setValue(SettingKey::ProxyServer, "127.0.0.1");
        h.form.settings.setValue(SettingKey::ProxyPort, QByteArray::number(tinyproxy->port()));
        const bool post = c.method == "POST";
        const BrowserResult r = h.request(c.method, target, post ? QByteArrayList{"Content-Length: 7"} : QByteArrayList{},
                                          post ? "item=42" : "", "HTTP/1.0", 30000);
        EXPECT_TRUE(r.received.startsWith("HTTP/1.0 ")) << r.received.left(300).constData();
        EXPECT_EQ(text(h.form.log.mid(1)), text(c.lines));
        EXPECT_EQ(origin.requestCount() - before, c.originGets);
        EXPECT_EQ(h.form.health->isCooling(0), true);
    }
}

// The proxy refuses the tunnel to the first https relay (tinyproxy allows CONNECT to the
// second relay's port only): nothing was sent, so even a POST goes to the next relay.
TEST(Failover, ARefusedTunnelGivesWayEvenForAPost)
{
    UseDefaultKey();
    const auto certs = TestCertificates::make("127.0.0.1");
    ASSERT_TRUE(certs);
    StubOrigin origin(StubOrigin::okReply("done", "text/plain"));
    const auto relay = StandaloneRelayProcess::start(QByteArray("AllowPrivateTargets=1\r\n"), certs->certPem, certs->keyPem);
    ASSERT_TRUE(relay);
    RefusingPort elsewhere;
    const auto tinyproxy = Tinyproxy::start({}, {}, "ConnectPort " + QByteArray::number(relay->port()) + "\n");
    ASSERT_TRUE(tinyproxy);
    const QByteArray refusedUrl = "https://127.0.0.1:" + QByteArray::number(elsewhere.port()) + "/rel.cgi";
    FailoverHarness h({refusedUrl, relay->url()});
    h.form.settings.setValue(SettingKey::UseProxy, "1");
    h.form.settings.setValue(SettingKey::ProxyServer, "127.0.0.1");
    h.form.settings.setValue(SettingKey::ProxyPort, QByteArray::number(tinyproxy->port()));
    h.form.settings.setValue(SettingKey::CaFile, certs->caFile().toLocal8Bit());
    const QByteArray target = origin.url("/order");
    const BrowserResult r = h.request("POST", target, {"Content-Length: 7"}, "item=42", "HTTP/1.0", 30000);
    EXPECT_TRUE(r.received.endsWith("done")) << r.received.left(300).constData();
    EXPECT_EQ(text(h.form.log.mid(1)),
              text(QByteArrayList{"POST 1:Crypt(1) " + target,
                                  "RESP 1:Err 404 can't connect: the proxy answered the tunnel's CONNECT with 403",
                                  "POST 1:Crypt(2) " + target, "RESP 1:Decrypt OK"}));
    EXPECT_EQ(origin.requestCount(), 1);
}

// An answer too large to hold (over 1 MiB) streams to the browser, and still tells of its
// relay: a relay that fails cools down, one that answers ends its cool-down. It is never sent
// to another relay, as part of it has reached the browser already.
TEST(Failover, StreamedAnswersReportTheirRelay)
{
    UseDefaultKey();
    const QByteArray page = binaryBytes(3 * 1024 * 1024 + 5, 7);
    StubOrigin origin(StubOrigin::okReply(page, "application/octet-stream"));
    const auto relay = StandaloneRelayProcess::start(QByteArray("AllowPrivateTargets=1\r\n"));
    ASSERT_TRUE(relay);
    const QByteArray plain = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                             + QByteArray::number(page.size()) + "\r\n\r\n" + page;
    // The key check of another text after the closing "|".
    const QByteArray wrongCheck = "|" + Encrypt(plain, ' ') + "|"
                                  + CheckTrailer(CheckOf(CheckKey(KeyTable), plain.left(plain.size() - 1) + "!"));
    // A web server's own large page, with a "|" early on, where the relay should be.
    const QByteArray notRelay = "<html><body>Home | News | " + QByteArray(2 * 1024 * 1024, 'x') + "</body></html>";
    struct Case
    {
        const char *name;
        QByteArray firstRelayReply; // empty: the first relay is the real one too
        bool cooledBefore;
        bool coolsAfter;
        bool pageArrives;
    };
    const std::vector<Case> cases = {
        {"a cooling relay that answers", {}, true, false, true},
        {"a large page that is no relay answer", StubOrigin::okReply(notRelay, "text/html"), false, true, false},
        {"a relay answer whose key check differs", StubOrigin::okReply(wrongCheck, "text/plain"), false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<StubOrigin> stub;
        if (!c.firstRelayReply.isEmpty())
            stub = std::make_unique<StubOrigin>(c.firstRelayReply);
        const QByteArray first = stub ? stub->url("/rel.cgi") : relay->url();
        FailoverHarness h({first, relay->url()});
        if (c.cooledBefore) {
            // Both cool: the draw is over both, and 16838 is even: the first.
            h.form.health->report(0, relayhealth::Effect::Cool, first);
            h.form.health->report(1, relayhealth::Effect::Cool, relay->url());
            ASSERT_TRUE(h.form.health->isCooling(0));
        }
        const int originBefore = origin.requestCount();
        const qsizetype logBefore = h.form.log.size();
        const BrowserResult r = h.request("GET", origin.url("/big"), {}, {}, "HTTP/1.0", 30000);
        const QByteArrayList lines = h.form.log.mid(logBefore);
        EXPECT_EQ(r.received.endsWith(page), c.pageArrives) << r.received.left(200).constData();
        EXPECT_EQ(h.form.health->isCooling(0), c.coolsAfter) << text(lines);
        // One relay only: the streamed answer was not sent again.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const QByteArray &l) { return l.contains(":Crypt"); }), 1)
            << text(lines);
        EXPECT_EQ(origin.requestCount() - originBefore, c.pageArrives ? 1 : 0);
    }
}
