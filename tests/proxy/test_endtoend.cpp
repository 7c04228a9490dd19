// The proxy against real peers: sorvel-relay as a CGI under lighttpd with lighttpd's own
// Basic authentication, sorvel-relay standalone, tinyproxy as the upstream proxy, and
// lighttpd serving the pages.

#include "engineharness.h"
#include "peers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace sorvel::settings;

namespace {

const QByteArray Page = "<html><body>served by lighttpd</body></html>";
const QByteArray RelayIni = "AllowPrivateTargets=1\r\n";

std::unique_ptr<Lighttpd> startOrigin()
{
    LighttpdOptions o;
    o.files["page.html"] = Page;
    return Lighttpd::start(o);
}

std::unique_ptr<Lighttpd> startCgiRelay(const QByteArray &user = {}, const QByteArray &password = {})
{
    LighttpdOptions o;
    o.cgiProgram = builtProgram("sorvel-relay");
    o.files["sorvel-relay.ini"] = RelayIni;
    o.authUser = user;
    o.authPassword = password;
    return Lighttpd::start(o);
}

// sorvel-relay standalone, from a copy with its own sorvel-relay.ini.
struct StandaloneRelay
{
    QTemporaryDir dir;
    ChildProcess process;
    quint16 port = 0;
    bool start()
    {
        const QString exe = dir.path() + "/sorvel-relay";
        if (!QFile::copy(builtProgram("sorvel-relay"), exe))
            return false;
        QFile ini(dir.path() + "/sorvel-relay.ini");
        if (!ini.open(QIODevice::WriteOnly) || ini.write(RelayIni) != RelayIni.size())
            return false;
        ini.close();
        const QString log = dir.path() + "/log";
        if (!process.start(exe, {"--listen", "127.0.0.1:0"}, log))
            return false;
        port = waitForReportedPort(process, log, RelayListeningLine);
        return port != 0;
    }
    QByteArray url() const { return "http://127.0.0.1:" + QByteArray::number(port) + "/rel.cgi"; }
};

} // namespace

TEST(EndToEnd, RelayGetThroughCgiWithBasicAuth)
{
    auto origin = startOrigin();
    auto relay = startCgiRelay("relayuser", "s3cret");
    ASSERT_TRUE(origin && relay);
    EngineHarness h;
    h.form.relayUrls = {relay->url("/rel.cgi")};
    h.form.settings.setValue(SettingKey::BasicAuth, "1");
    h.form.settings.setValue(SettingKey::User, "relayuser");
    h.form.password = "s3cret";

    const BrowserResult r = h.request("GET", origin->url("/page.html"));
    EXPECT_TRUE(r.received.startsWith("HTTP/1.")) << r.received.constData();
    EXPECT_TRUE(r.received.contains(" 200 OK\r\n"));
    EXPECT_TRUE(r.received.endsWith("\r\n\r\n" + Page)) << r.received.constData();
    EXPECT_EQ(h.form.log[1], "GET 1:Crypt " + origin->url("/page.html"));
    EXPECT_EQ(h.form.log[2], "RESP 1:Decrypt OK");

    // Without credentials the web server's own refusal comes back as the relay's text.
    h.form.settings.setValue(SettingKey::BasicAuth, "0");
    const BrowserResult refused = h.request("GET", origin->url("/page.html"));
    EXPECT_TRUE(refused.received.startsWith("HTTP/1.0 502 Bad Gateway\r\n")) << refused.received.constData();
    EXPECT_EQ(h.form.log.last(), "RESP 2:Err(Relay server)");
}

TEST(EndToEnd, RelayPostThroughStandaloneRelay)
{
    StubOrigin origin(StubOrigin::okReply("posted"));
    StandaloneRelay relay;
    ASSERT_TRUE(relay.start());
    EngineHarness h;
    h.form.relayUrls = {relay.url()};
    const BrowserResult r = h.request("POST", origin.url("/form.cgi"), {"Content-Type: text/plain"}, "a=1&b=|2|");
    EXPECT_TRUE(r.received.endsWith("\r\n\r\nposted")) << r.received.constData();
    ASSERT_EQ(origin.requestCount(), 1);
    const QByteArray seen = origin.requests()[0];
    EXPECT_TRUE(seen.startsWith("POST /form.cgi HTTP/1.")) << seen.constData();
    EXPECT_TRUE(seen.endsWith("\r\n\r\na=1&b=|2|")) << seen.constData();
    EXPECT_EQ(h.form.log.last(), "RESP 1:Decrypt OK");
}

TEST(EndToEnd, UpstreamProxyCarriesDirectAndRelayRoutes)
{
    auto origin = startOrigin();
    auto relay = startCgiRelay();
    auto proxy = Tinyproxy::start();
    ASSERT_TRUE(origin && relay && proxy);
    EngineHarness h;
    h.form.relayUrls = {relay->url("/rel.cgi")};
    h.form.settings.setValue(SettingKey::UseProxy, "1");
    h.form.settings.setValue(SettingKey::ProxyServer, "127.0.0.1");
    h.form.settings.setValue(SettingKey::ProxyPort, QByteArray::number(proxy->port()));

    EXPECT_TRUE(h.request("GET", origin->url("/page.html")).received.endsWith(Page));
    h.form.bypass = true;
    EXPECT_TRUE(h.request("GET", origin->url("/page.html?direct")).received.endsWith(Page));

    QFile log(proxy->logPath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray seen = log.readAll();
    EXPECT_TRUE(seen.contains(relay->url("/rel.cgi"))) << seen.constData();
    EXPECT_TRUE(seen.contains(origin->url("/page.html?direct"))) << seen.constData();
}
