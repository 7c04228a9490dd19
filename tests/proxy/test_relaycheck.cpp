// The relay check against real peers: sorvel-relay standalone and as a CGI under lighttpd,
// a relay of another kind, lighttpd asking for Basic credentials, tinyproxy asking for its
// own, a static page, broken relays and ports that refuse or never answer. In-process for the
// table (with short timeouts), then through `sorvel --check-relays` for the output and the
// exit status.

#include "loopbackports.h"
#include "peers.h"
#include "programrun.h"
#include "relaycheck.h"
#include "relayprobe.h"
#include "settingsstore.h"
#include "stuborigin.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace sorvel::common;
using namespace sorvel::cipher;
using namespace sorvel::settings;
using namespace sorvel::proxy;

using namespace relayhealth;
using namespace std::chrono_literals;

namespace {

const QByteArray RelayIni = "AllowPrivateTargets=1\r\n";
// A key of the right form that is not the default one.
const QByteArray OtherKeyIni = [] {
    QByteArrayList k;
    for (int i = 0; i < 128; ++i)
        k << QByteArray::number((i * 37 + 11) % 100);
    return "RandKey=" + k.join(',') + "\r\n";
}();

TKeyTable defaultTable()
{
    TKeyTable t{};
    ParseRandKey(DefaultRandKey, t);
    return t;
}

// A name the C library refuses without asking any resolver: a label of 64 characters.
QByteArray unresolvableUrl()
{
    return "http://" + QByteArray(64, 'x') + ".invalid/rel.cgi";
}

std::unique_ptr<Lighttpd> startCgiRelay(const QByteArray &ini, const QByteArray &user = {},
                                        const QByteArray &password = {})
{
    LighttpdOptions o;
    o.cgiProgram = builtProgram("sorvel-relay");
    o.files["sorvel-relay.ini"] = ini;
    o.files["index.html"] = "<html><title>Sorvel | test</title><body>a static page</body></html>";
    o.authUser = user;
    o.authPassword = password;
    return Lighttpd::start(o);
}

// A relay that speaks the interface but is not ours: whatever it is sent, it answers with
// an enciphered error page of its own.
QByteArray foreignRelayReply()
{
    const QByteArray page = "HTTP/1.0 502 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\nno origin";
    const QByteArray body = "|" + Encrypt(page, page[page.size() / 2 - 1], defaultTable()) + "|";
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\n\r\n" + body;
}

// Refuses for the whole test run (the object lives as long as the test program).
quint16 closedPort()
{
    static RefusingPort refusing;
    return refusing.port();
}

QByteArray loopbackUrl(quint16 port, const QByteArray &path = "/rel.cgi")
{
    return "http://127.0.0.1:" + QByteArray::number(port) + path;
}

std::vector<CheckResult> runCheck(TRelayCheckSettings s)
{
    TRelayCheck check(std::move(s));
    bool done = false;
    QObject::connect(&check, &TRelayCheck::finished, [&] { done = true; });
    check.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
    return check.results();
}

struct Row
{
    QByteArray name;
    QByteArray url;
    Verdict want;
};

void expectVerdicts(const std::vector<Row> &rows, const std::vector<CheckResult> &results)
{
    ASSERT_EQ(results.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name.constData());
        EXPECT_EQ(results[i].number, int(i + 1));
        EXPECT_EQ(VerdictWord(results[i].verdict), VerdictWord(rows[i].want));
        // Round trips only for probes that worked.
        EXPECT_EQ(results[i].medianMs.has_value(), VerdictWorks(rows[i].want));
    }
}

} // namespace

TEST(RelayCheck, VerdictTableAgainstRealPeers)
{
    auto standalone = StandaloneRelayProcess::start(RelayIni);
    auto otherKey = StandaloneRelayProcess::start(OtherKeyIni);
    auto cgi = startCgiRelay(RelayIni);
    auto guarded = startCgiRelay(RelayIni, "relayuser", "relaypass");
    auto broken = startCgiRelay("RandKey=1,2,3\r\n");
    ASSERT_TRUE(standalone && otherKey && cgi && guarded && broken);
    StubOrigin foreign(foreignRelayReply());
    StubOrigin silent([](const QByteArray &) { return StubReply{{}, true, false, true}; });
    FullBacklogPort backlog;
    ASSERT_TRUE(backlog.ok());

    const std::vector<Row> rows = {
        {"sorvel-relay standalone", standalone->url(), Verdict::Ok},
        {"sorvel-relay as a CGI", cgi->url("/rel.cgi"), Verdict::Ok},
        {"credentials in the URL answer the challenge",
         "http://relayuser:relaypass@127.0.0.1:" + QByteArray::number(guarded->port()) + "/rel.cgi", Verdict::Ok},
        {"a relay that is not ours", foreign.url("/relay.php"), Verdict::Foreign},
        {"Basic asked, no credentials", guarded->url("/rel.cgi"), Verdict::Auth},
        {"another RandKey", otherKey->url(), Verdict::Key},
        {"a static page", cgi->url("/index.html"), Verdict::NotRelay},
        {"no such page", cgi->url("/nothing.cgi"), Verdict::NotRelay},
        {"a broken relay settings file", broken->url("/rel.cgi"), Verdict::Server},
        {"an unresolvable name", unresolvableUrl(), Verdict::Unresolved},
        {"a closed port", loopbackUrl(closedPort()), Verdict::Refused},
        {"a port that never answers the connect", loopbackUrl(backlog.port()), Verdict::Timeout},
        {"a port that accepts and never answers", silent.url("/rel.cgi"), Verdict::Timeout},
    };
    TRelayCheckSettings s;
    for (const Row &r : rows)
        s.urls << r.url;
    s.keyTable = defaultTable();
    s.connectTimeout = 1s;
    s.totalTimeout = 3s;
    const auto results = runCheck(s);
    expectVerdicts(rows, results);
    // Three probes each for the relays that work, one after another; one for the others.
    EXPECT_EQ(foreign.requestCount(), 3);
    silent.releaseHanging();
}

TEST(RelayCheck, ThroughTheUpstreamProxy)
{
    auto relay = StandaloneRelayProcess::start(RelayIni);
    auto proxy = Tinyproxy::start();
    auto guardedProxy = Tinyproxy::start("proxyuser", "proxypass");
    ASSERT_TRUE(relay && proxy && guardedProxy);
    struct Case
    {
        const char *name;
        QByteArray proxy;
        QByteArray proxyPort;
        Verdict want;
    };
    const std::vector<Case> cases = {
        {"through tinyproxy", "127.0.0.1", QByteArray::number(proxy->port()), Verdict::Ok},
        {"tinyproxy asks for credentials", "127.0.0.1", QByteArray::number(guardedProxy->port()), Verdict::ProxyAuth},
        {"closed proxy port", "127.0.0.1", QByteArray::number(closedPort()), Verdict::Proxy},
        {"unresolvable proxy", QByteArray(64, 'p') + ".invalid", "3128", Verdict::Proxy},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TSettingsList settings;
        settings.setValue(SettingKey::UseProxy, "1");
        settings.setValue(SettingKey::ProxyServer, c.proxy);
        settings.setValue(SettingKey::ProxyPort, c.proxyPort);
        TRelayCheckSettings s = RelayCheckSettingsFrom(settings, {relay->url()}, {}, defaultTable());
        s.totalTimeout = 5s;
        expectVerdicts({{c.name, relay->url(), c.want}}, runCheck(s));
    }
}

TEST(RelayCheck, ProbesAreRelayRequestsWithTheProgramsProxyAndBasicSettings)
{
    TSettingsList settings;
    settings.setValue(SettingKey::UseProxy, "1");
    settings.setValue(SettingKey::ProxyServer, "proxy.example");
    settings.setValue(SettingKey::ProxyPort, "3128");
    settings.setValue(SettingKey::BasicAuth, "1");
    settings.setValue(SettingKey::User, "relayuser");
    settings.setValue(SettingKey::KillUnsupport, "1");
    TRelayCheckSettings s =
        RelayCheckSettingsFrom(settings, {"http://a.test/rel.cgi", "http://b.test/rel.cgi"}, "secret", defaultTable());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const RoutePlan plan = ProbePlan(s, i);
        EXPECT_EQ(plan.route, rkRelayGet);
        EXPECT_FALSE(plan.refused);
        EXPECT_EQ(plan.url, s.urls[i]);
        EXPECT_EQ(plan.envelope, relayprobe::Envelope());
        EXPECT_EQ(plan.proxy, "proxy.example");
        EXPECT_EQ(plan.proxyPort, "3128");
        EXPECT_EQ(plan.username, "relayuser");
        EXPECT_EQ(plan.password, "secret");
        EXPECT_EQ(plan.connectTimeoutMs, 10000);
        EXPECT_FALSE(plan.failover); // a probe never goes to another URL
    }
    settings.setValue(SettingKey::UseProxy, "0");
    settings.setValue(SettingKey::BasicAuth, "");
    s = RelayCheckSettingsFrom(settings, {"http://a.test/rel.cgi"}, "secret", defaultTable());
    const RoutePlan plan = ProbePlan(s, 0);
    EXPECT_TRUE(plan.proxy.isEmpty());
    EXPECT_TRUE(plan.username.isEmpty());
    EXPECT_TRUE(plan.password.isEmpty());
}

TEST(RelayCheck, BasicSettingsAnswerTheRelaysChallenge)
{
    auto guarded = startCgiRelay(RelayIni, "relayuser", "relaypass");
    ASSERT_TRUE(guarded);
    TSettingsList settings;
    settings.setValue(SettingKey::BasicAuth, "1");
    settings.setValue(SettingKey::User, "relayuser");
    TRelayCheckSettings s = RelayCheckSettingsFrom(settings, {guarded->url("/rel.cgi")}, "relaypass", defaultTable());
    expectVerdicts({{"right password", guarded->url("/rel.cgi"), Verdict::Ok}}, runCheck(s));
    s = RelayCheckSettingsFrom(settings, {guarded->url("/rel.cgi")}, "wrong", defaultTable());
    expectVerdicts({{"wrong password", guarded->url("/rel.cgi"), Verdict::Auth}}, runCheck(s));
}

namespace {

// `sorvel --check-relays` from a copy beside the settings file given (none: no file).
ProgramRun runCheckRelays(const std::optional<QByteArray> &ini)
{
    QTemporaryDir dir;
    const QString exe = dir.path() + "/sorvel";
    if (!QFile::copy(builtProgram("sorvel"), exe))
        return {};
    if (ini) {
        QFile f(dir.path() + "/sorvel.ini");
        f.open(QIODevice::WriteOnly);
        f.write(*ini);
    }
    return runProgram(exe, {"--check-relays"}, 60000);
}

QByteArray iniWith(const QByteArray &relayUrls, const QByteArray &key = DefaultRandKey)
{
    return "Port=8080\r\nRelayUrl=" + relayUrls + "\r\nRandKey=" + key + "\r\n";
}

} // namespace

TEST(RelayCheck, CommandLineOutputAndExitStatus)
{
    auto relay = StandaloneRelayProcess::start(RelayIni);
    auto guarded = startCgiRelay(RelayIni, "relayuser", "relaypass");
    ASSERT_TRUE(relay && guarded);
    const QByteArray withCredentials =
        "http://relayuser:relaypass@127.0.0.1:" + QByteArray::number(guarded->port()) + "/rel.cgi";
    const QByteArray closed = loopbackUrl(closedPort());

    // One URL fails: exit 1, every line in order, credentials never printed.
    ProgramRun r = runCheckRelays(iniWith(relay->url() + "|" + withCredentials + "|" + closed));
    EXPECT_EQ(r.exitCode, 1) << r.err.constData();
    const QByteArrayList lines = r.out.split('\n');
    ASSERT_EQ(lines.size(), 4) << r.out.constData();
    EXPECT_TRUE(lines[3].isEmpty());
    const QByteArrayList want[] = {
        {"1", relay->url(), "ok"},
        {"2", guarded->url("/rel.cgi"), "ok"},
        {"3", closed, "refused", "-"},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QByteArrayList fields = lines[i].split('\t');
        ASSERT_EQ(fields.size(), 4) << lines[i].constData();
        EXPECT_EQ(fields.mid(0, want[i].size() == 4 ? 4 : 3), want[i]);
        if (want[i].size() == 3) {
            bool isNumber = false;
            fields[3].toInt(&isNumber);
            EXPECT_TRUE(isNumber) << fields[3].constData();
        }
    }
    EXPECT_FALSE(r.out.contains("relaypass"));
    EXPECT_FALSE(r.err.contains("relaypass"));
    EXPECT_FALSE(r.out.contains("relayuser"));

    // Every URL works: exit 0.
    r = runCheckRelays(iniWith(relay->url() + "|" + withCredentials));
    EXPECT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
    EXPECT_EQ(r.out.count('\n'), 2);
}

TEST(RelayCheck, CommandLineSettingsThatCannotBeUsed)
{
    struct Case
    {
        const char *name;
        std::optional<QByteArray> ini;
        int exitCode;
        const char *errHas;
    };
    const std::vector<Case> cases = {
        {"RandKey too short", iniWith("http://127.0.0.1:1/rel.cgi", "1,2,3"), 2, "RandKey"},
        {"RandKey not numbers", iniWith("http://127.0.0.1:1/rel.cgi", QByteArray(DefaultRandKey).replace("34", "x")), 2,
         "RandKey"},
        {"no relay URL", iniWith(""), 2, "no relay URL"},
        {"only empty relay URLs", iniWith("|"), 2, "no relay URL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun r = runCheckRelays(c.ini);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_TRUE(r.out.isEmpty()) << r.out.constData();
        EXPECT_TRUE(r.err.contains(c.errHas)) << r.err.constData();
    }
}

TEST(RelayCheck, CommandLineUnreadableSettingsFile)
{
    // A folder where the file should be cannot be read as one.
    QTemporaryDir dir;
    const QString exe = dir.path() + "/sorvel";
    ASSERT_TRUE(QFile::copy(builtProgram("sorvel"), exe));
    ASSERT_TRUE(QDir(dir.path()).mkdir("sorvel.ini"));
    QProcess p;
    p.start(exe, {"--check-relays"});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
    EXPECT_FALSE(p.readAllStandardError().isEmpty());
}
