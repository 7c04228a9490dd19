// Relay health without sockets: the draw, the retry order, the cool-down and its clock, which
// outcomes count, the probe verdicts and the check's output.

#include "relayhealth.h"
#include "relayprobe.h"
#include "settingsstore.h"

#include <gtest/gtest.h>

using namespace sorvel::common;
using namespace sorvel::cipher;
using namespace sorvel::settings;

using namespace sorvel::proxy::relayhealth;
using namespace std::chrono_literals;

namespace {

// The C standard's example generator, seed 1, as an independent reference.
struct ReferenceRand
{
    std::uint32_t next = 1;
    int operator()()
    {
        next = next * 1103515245u + 12345u;
        return int((next / 65536u) % 32768u);
    }
};

TKeyTable defaultTable()
{
    TKeyTable t{};
    ParseRandKey(DefaultRandKey, t);
    return t;
}

// A relay answer body for a plain answer, as a relay enciphers it.
QByteArray relayBody(const QByteArray &plain, const TKeyTable &table)
{
    return "|" + Encrypt(plain, plain[plain.size() / 2 - 1], table) + "|";
}

struct FakeClock
{
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point(1h);
    Clock clock()
    {
        return [this] { return t; };
    }
};

} // namespace

TEST(RelayHealth, DrawWithNothingCoolingIsTheUsualChoice)
{
    for (int c = 1; c <= 5; ++c) {
        SCOPED_TRACE(c);
        TRelayHealth health;
        QByteArrayList urls;
        for (int i = 0; i < c; ++i)
            urls << "http://127.0.0.1:" + QByteArray::number(9000 + i) + "/rel.cgi";
        health.setUrls(urls);
        ReferenceRand rand;
        for (int k = 0; k < 2000; ++k) {
            const int r = rand();
            ASSERT_EQ(health.draw(r), r % c) << "draw " << k;
        }
    }
}

TEST(RelayHealth, DrawSkipsCoolingUrls)
{
    struct Case
    {
        const char *name;
        std::vector<bool> cooling;
        std::vector<int> rs;
        std::vector<int> want;
    };
    const std::vector<Case> cases = {
        {"middle cooling", {false, true, false}, {0, 1, 2, 3, 7}, {0, 2, 0, 2, 2}},
        {"first cooling", {true, false, false}, {0, 1, 2}, {1, 2, 1}},
        {"only one left", {true, false, true}, {0, 1, 5, 32767}, {1, 1, 1, 1}},
        {"all cooling: over all", {true, true, true}, {0, 1, 2, 4, 32767}, {0, 1, 2, 1, 32767 % 3}},
        {"nothing cooling", {false, false, false, false}, {5, 6, 7}, {1, 2, 3}},
        {"single URL cooling", {true}, {0, 9}, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t k = 0; k < c.rs.size(); ++k)
            EXPECT_EQ(Draw(c.rs[k], c.cooling), c.want[k]) << "r=" << c.rs[k];
    }
}

TEST(RelayHealth, RetryGoesToTheNextUntriedUrlThatIsNotCooling)
{
    struct Case
    {
        const char *name;
        int failed;
        std::vector<bool> cooling, tried;
        std::optional<int> want;
    };
    const std::vector<Case> cases = {
        {"next in order", 0, {true, false, false}, {true, false, false}, 1},
        {"wraps", 2, {false, false, true}, {false, false, true}, 0},
        {"skips cooling", 0, {true, true, false}, {true, false, false}, 2},
        {"skips tried", 1, {false, true, false}, {false, true, true}, 0},
        {"every URL tried", 1, {false, true, false}, {true, true, true}, std::nullopt},
        {"the rest cooling", 0, {true, true, true}, {true, false, false}, std::nullopt},
        {"a single URL", 0, {true}, {true}, std::nullopt},
        {"the failed one is never next", 1, {false, false}, {false, true}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NextToTry(c.failed, c.cooling, c.tried), c.want);
    }
}

TEST(RelayHealth, CoolDownDoublesUpToTenMinutes)
{
    const std::vector<std::pair<int, std::chrono::milliseconds>> cases = {
        {1, 30s}, {2, 60s}, {3, 120s}, {4, 240s}, {5, 480s}, {6, 600s}, {7, 600s}, {1000, 600s}};
    for (auto [n, want] : cases) {
        SCOPED_TRACE(n);
        EXPECT_EQ(CoolDownFor(n), want);
    }
}

TEST(RelayHealth, CoolsWithTheInjectedClockAndASuccessEndsIt)
{
    FakeClock fake;
    TRelayHealth health(fake.clock());
    int changes = 0;
    health.setOnChange([&] { ++changes; });
    health.setUrls({"http://a/", "http://b/", "http://c/"});
    EXPECT_EQ(health.cooling(), (std::vector<bool>{false, false, false}));
    EXPECT_FALSE(health.nextChange());

    health.report(1, Effect::Retry);
    EXPECT_TRUE(health.isCooling(1));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(health.nextChange(), fake.t + 30s);
    // Reports of requests that were under way while it began to cool bring no news.
    health.report(1, Effect::Cool);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(health.nextChange(), fake.t + 30s);

    fake.t += 30s - 1ms;
    EXPECT_TRUE(health.isCooling(1));
    fake.t += 1ms;
    EXPECT_FALSE(health.isCooling(1));
    // Failing again after the rest: twice as long, and so on up to ten minutes.
    const std::vector<std::chrono::milliseconds> rests = {60s, 120s, 240s, 480s, 600s, 600s};
    for (auto rest : rests) {
        SCOPED_TRACE(rest.count());
        health.report(1, Effect::Cool);
        EXPECT_EQ(health.nextChange(), fake.t + rest);
        fake.t += rest;
        EXPECT_FALSE(health.isCooling(1));
    }
    // A success ends the streak: the next failure rests 30 s again.
    health.report(1, Effect::Success);
    health.report(1, Effect::Retry);
    EXPECT_EQ(health.nextChange(), fake.t + 30s);
    // A success while cooling ends the cool-down at once.
    const int before = changes;
    health.report(1, Effect::Success);
    EXPECT_FALSE(health.isCooling(1));
    EXPECT_EQ(changes, before + 1);
    // Effect::None and positions outside the list change nothing.
    health.report(0, Effect::None);
    health.report(7, Effect::Cool);
    health.report(-1, Effect::Cool);
    EXPECT_EQ(health.cooling(), (std::vector<bool>{false, false, false}));
}

TEST(RelayHealth, ANewListKeepsTheStateOfUnchangedPositions)
{
    FakeClock fake;
    TRelayHealth health(fake.clock());
    health.setUrls({"http://a/", "http://b/", "http://c/"});
    health.report(0, Effect::Cool);
    health.report(2, Effect::Cool);
    health.setUrls({"http://a/", "http://x/", "http://b/", "http://c/"});
    EXPECT_EQ(health.cooling(), (std::vector<bool>{true, false, false, false}));
    health.setUrls({});
    EXPECT_EQ(health.count(), 0);
}

TEST(RelayHealth, WhichOutcomesCount)
{
    struct Case
    {
        const char *name;
        RequestFacts facts;
        Effect want;
    };
    auto answer = [](int status, bool relay, bool proxy = false, QByteArray method = "GET") {
        RequestFacts f;
        f.method = method;
        f.answered = true;
        f.status = status;
        f.relayAnswer = relay;
        f.viaProxy = proxy;
        return f;
    };
    RequestFacts connect;
    connect.connectFailed = true;
    RequestFacts postConnect = connect;
    postConnect.method = "POST";
    RequestFacts tunnel;
    tunnel.tunnelRefused = true;
    tunnel.viaProxy = true;
    tunnel.method = "POST";
    RequestFacts nothing; // connected, then closed without a status line
    RequestFacts aborted;
    aborted.aborted = true;
    const std::vector<Case> cases = {
        {"connect failed", connect, Effect::Retry},
        {"connect failed, POST", postConnect, Effect::Retry},
        {"tunnel refused by the proxy, POST", tunnel, Effect::Retry},
        {"relay answer", answer(200, true), Effect::Success},
        {"relay answer under an error status", answer(502, true), Effect::Success},
        {"502 not a relay answer", answer(502, false), Effect::Cool},
        {"429", answer(429, false), Effect::Cool},
        {"503", answer(503, false), Effect::Cool},
        {"504", answer(504, false), Effect::Cool},
        {"508", answer(508, false), Effect::Cool},
        {"a page that is no relay answer", answer(200, false), Effect::Cool},
        {"401 of the relay's server", answer(401, false), Effect::Cool},
        {"no answer at all", nothing, Effect::Cool},
        {"proxy 502", answer(502, false, true), Effect::Retry},
        {"proxy 503", answer(503, false, true), Effect::Retry},
        {"proxy 504", answer(504, false, true), Effect::Retry},
        {"proxy 504, HEAD", answer(504, false, true, "HEAD"), Effect::Retry},
        // The relay may have fetched the origin before its server gave up: never twice.
        {"proxy 502, POST", answer(502, false, true, "POST"), Effect::Cool},
        {"proxy 503, PUT", answer(503, false, true, "PUT"), Effect::Cool},
        {"proxy 504, POST", answer(504, false, true, "POST"), Effect::Cool},
        {"proxy 504, DELETE", answer(504, false, true, "DELETE"), Effect::Cool},
        {"proxy 500", answer(500, false, true), Effect::Cool},
        {"proxy 407", answer(407, false, true), Effect::Cool},
        {"given up on our side", aborted, Effect::None},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EffectOf(c.facts), c.want);
    }
}

TEST(RelayCheck, VerdictsOfProbeOutcomes)
{
    const TKeyTable table = defaultTable();
    TKeyTable other = table;
    for (auto &k : other)
        k ^= 0x55;
    using End = ProbeFacts::End;
    struct Case
    {
        const char *name;
        End end;
        bool proxy;
        int status;
        QByteArray body;
        Verdict want;
    };
    const QByteArray probeAnswer = relayprobe::Answer("sorvel-relay");
    const QByteArray page = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 4\r\n\r\nnope";
    const std::vector<Case> cases = {
        {"probe answer", End::Answered, false, 200, relayBody(probeAnswer, table), Verdict::Ok},
        {"probe answer through a proxy", End::Answered, true, 200, relayBody(probeAnswer, table), Verdict::Ok},
        {"probe answer with a lead-in and line ends", End::Answered, false, 200,
         "lead-in" + relayBody(probeAnswer, table).insert(9, "\r\n") + "trailer", Verdict::Ok},
        {"another relay's own answer", End::Answered, false, 200, relayBody(page, table), Verdict::Foreign},
        {"deciphers to no HTTP answer", End::Answered, false, 200, relayBody(probeAnswer, other),
         Verdict::NotRelay},
        {"plain 400: the relay could not decipher", End::Answered, false, 400, "sorvel-relay: does not decipher\n",
         Verdict::Key},
        {"401 of the relay's server", End::Answered, false, 401, "<html>401</html>", Verdict::Auth},
        {"407 of the proxy", End::Answered, true, 407, "<html>407</html>", Verdict::ProxyAuth},
        {"500 of the relay", End::Answered, false, 500, "sorvel-relay: bad RandKey\n", Verdict::Server},
        {"503", End::Answered, false, 503, "", Verdict::Server},
        {"a static page", End::Answered, false, 200, "<html><title>A | B</title></html>", Verdict::NotRelay},
        {"not found", End::Answered, false, 404, "<html>404</html>", Verdict::NotRelay},
        {"405", End::Answered, false, 405, "", Verdict::NotRelay},
        {"proxy could not connect", End::Answered, true, 502, "", Verdict::Refused},
        {"proxy gave up waiting", End::Answered, true, 504, "", Verdict::Timeout},
        {"unresolved", End::Unresolved, false, 0, "", Verdict::Unresolved},
        {"refused", End::Refused, false, 0, "", Verdict::Refused},
        {"connect timeout", End::ConnectTimeout, false, 0, "", Verdict::Timeout},
        {"answer timeout", End::AnswerTimeout, false, 0, "", Verdict::Timeout},
        {"answer timeout through a proxy", End::AnswerTimeout, true, 0, "", Verdict::Timeout},
        {"proxy unresolved", End::Unresolved, true, 0, "", Verdict::Proxy},
        {"proxy refused", End::Refused, true, 0, "", Verdict::Proxy},
        {"proxy connect timeout", End::ConnectTimeout, true, 0, "", Verdict::Proxy},
        {"closed without an answer", End::NoAnswer, false, 0, "", Verdict::Server},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProbeFacts f;
        f.end = c.end;
        f.viaProxy = c.proxy;
        f.status = c.status;
        f.body = c.body;
        EXPECT_EQ(VerdictWord(Classify(f, table)), VerdictWord(c.want));
    }
}

TEST(RelayCheck, CredentialsAreRemovedFromUrls)
{
    const std::vector<std::pair<QByteArray, QByteArray>> cases = {
        {"http://u:secret@127.0.0.1:8081/rel.cgi", "http://127.0.0.1:8081/rel.cgi"},
        {"http://u@host/rel.cgi", "http://host/rel.cgi"},
        {"http://u:p@ss@host/", "http://host/"},
        {"http://host/path@x?y@z", "http://host/path@x?y@z"},
        {"http://u:p@host?q@r", "http://host?q@r"},
        {"http://u:p@host", "http://host"},
        {"http://host:8081/rel.cgi", "http://host:8081/rel.cgi"},
        {"no scheme u:p@host", "no scheme u:p@host"},
        {"", ""},
    };
    for (const auto &[in, want] : cases) {
        SCOPED_TRACE(in.constData());
        EXPECT_EQ(WithoutCredentials(in), want);
    }
}

TEST(RelayCheck, OutputLinesAndExitStatus)
{
    EXPECT_EQ(MedianMs({}), std::nullopt);
    EXPECT_EQ(MedianMs({7}), 7);
    EXPECT_EQ(MedianMs({9, 3}), 6);
    EXPECT_EQ(MedianMs({40, 3, 12}), 12);

    const std::vector<CheckResult> results = {
        {1, "http://u:pw@127.0.0.1:8081/rel.cgi", Verdict::Ok, 3},
        {2, "http://127.0.0.1:1/rel.cgi", Verdict::Refused, std::nullopt},
        {3, "http://127.0.0.1:8082/", Verdict::Foreign, 15},
    };
    EXPECT_EQ(FormatCheckLines(results), "1\thttp://127.0.0.1:8081/rel.cgi\tok\t3\n"
                                         "2\thttp://127.0.0.1:1/rel.cgi\trefused\t-\n"
                                         "3\thttp://127.0.0.1:8082/\tforeign\t15\n");
    EXPECT_EQ(CheckExitStatus(results), 1);
    EXPECT_EQ(CheckExitStatus({results[0], results[2]}), 0);
    EXPECT_EQ(CheckExitStatus({}), 0);
}
