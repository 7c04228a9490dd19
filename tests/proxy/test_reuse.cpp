// "ReuseConnections": connections to relay URLs and origins kept for later requests, counted
// where they arrive. Off (the default), every request has a connection of its own and
// speaks HTTP/1.0 as before.

#include "crowd.h"
#include "engineharness.h"
#include "httpcli.h"
#include "peers.h"
#include "routeplan.h"
#include "settingsstore.h"

#include <QFile>
#include <QSet>
#include <gtest/gtest.h>

using namespace sorvel::cipher;
using namespace sorvel::settings;
using namespace sorvel::proxy;

namespace {

// An answer that leaves the connection open for the next request.
QByteArray keptReply(const QByteArray &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\n\r\n" + body;
}

// A server that keeps its connections, or closes each after its answer (`closeAfter`)
// without saying so, as one that drops idle connections does.
std::unique_ptr<StubOrigin> origin(bool closeAfter = false)
{
    return std::make_unique<StubOrigin>(
        [closeAfter](const QByteArray &) { return StubReply{keptReply("page"), closeAfter}; });
}

// The same as a relay: every envelope gets the page, enciphered.
std::unique_ptr<StubOrigin> relay(bool closeAfter = false)
{
    UseDefaultKey();
    return std::make_unique<StubOrigin>([closeAfter](const QByteArray &) {
        return StubReply{keptReply("|" + Encrypt(keptReply("page"), ' ') + "|"), closeAfter};
    });
}

QByteArray firstLine(const QByteArray &request)
{
    return request.left(request.indexOf("\r\n"));
}

} // namespace

TEST(Reuse, KeyPartsConnectionsByWhatTheyCarry)
{
    RoutePlan base;
    base.caFile = "/ca.pem";
    const QByteArray url = "https://relay.example:8443/a/rel.php";
    const QByteArray key = ReuseKey(base, url);
    auto with = [&](auto change) {
        RoutePlan p = base;
        change(p);
        return ReuseKey(p, url);
    };
    EXPECT_EQ(ReuseKey(base, "https://RELAY.example:8443/other/path"), key); // one origin, one key
    EXPECT_NE(ReuseKey(base, "https://relay.example:8444/a/rel.php"), key);
    EXPECT_NE(ReuseKey(base, "http://relay.example:8443/a/rel.php"), key);
    EXPECT_NE(ReuseKey(base, "https://u:p@relay.example:8443/a/rel.php"), key);
    EXPECT_NE(with([](RoutePlan &p) { p.username = "alice"; p.password = "pw"; }), key);
    EXPECT_NE(with([](RoutePlan &p) { p.username = "alice"; p.password = "pw2"; }),
              with([](RoutePlan &p) { p.username = "alice"; p.password = "pw"; }));
    EXPECT_NE(with([](RoutePlan &p) { p.extraAuthorization = "Basic eDp5"; }), key);
    EXPECT_NE(with([](RoutePlan &p) { p.proxy = "127.0.0.1"; p.proxyPort = "3128"; }), key);
    EXPECT_NE(with([](RoutePlan &p) { p.caFile = "/other.pem"; }), key);
    // No credential is readable in the key.
    EXPECT_FALSE(with([](RoutePlan &p) { p.password = "secretpw"; }).contains("secretpw"));
}

TEST(Reuse, ConnectionsCountedAtTheServer)
{
    struct Case
    {
        const char *name;
        bool reuse;
        bool relayRoute;
        bool serverCloses;      // the server drops each connection after its answer
        QByteArrayList methods; // the browser's requests, in turn
        int connections;        // accepted by the server
        QByteArray version;     // of the upstream requests
    };
    const std::vector<Case> cases = {
        {"off: one connection per request, direct", false, false, false, {"GET", "GET", "GET"}, 3, "HTTP/1.0"},
        {"off: one connection per request, relay", false, true, false, {"GET", "GET", "GET"}, 3, "HTTP/1.0"},
        {"on: one kept connection, direct", true, false, false, {"GET", "GET", "GET"}, 1, "HTTP/1.1"},
        {"on: one kept connection, relay", true, true, false, {"GET", "GET", "GET"}, 1, "HTTP/1.1"},
        // A kept connection the server had closed: the GET goes again on a new one.
        {"on: server closed the kept connection", true, true, true, {"GET", "GET", "GET"}, 3, "HTTP/1.1"},
        // A POST never goes on a kept connection (it must not be sent twice); its own
        // connection is kept for the GET after it.
        {"on: POST on a connection of its own", true, true, false, {"GET", "POST", "GET"}, 2, "HTTP/1.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto server = c.relayRoute ? relay(c.serverCloses) : origin(c.serverCloses);
        // Kept connections belong to a worker thread: with one, every request finds them.
        EngineHarness h(1);
        h.form.settings.setValue(SettingKey::ReuseConnections, c.reuse ? "1" : "0");
        if (c.relayRoute)
            h.form.relayUrls = {server->url("/rel.cgi")};
        int n = 0;
        for (const QByteArray &method : c.methods) {
            const QByteArray target = c.relayRoute ? "http://h.invalid/p" + QByteArray::number(++n)
                                                   : server->url("/p" + QByteArray::number(++n) + ".gif");
            const BrowserResult r = h.request(method, target, {}, method == "POST" ? "a=1" : "");
            EXPECT_TRUE(r.received.startsWith("HTTP/1.1 200 OK")) << r.received.constData();
            EXPECT_TRUE(r.received.endsWith("page")) << r.received.constData();
        }
        EXPECT_EQ(server->requestCount(), c.methods.size());
        EXPECT_EQ(server->acceptedConnections(), c.connections);
        for (const QByteArray &sent : server->requests())
            EXPECT_TRUE(firstLine(sent).endsWith(c.version)) << sent.constData();
    }
}

// Credentials, proxies and CA files each have connections of their own.
TEST(Reuse, NeverSharedAcrossCredentialsOrProxies)
{
    auto server = relay();
    auto proxy = Tinyproxy::start();
    ASSERT_TRUE(proxy);
    EngineHarness h(1);
    h.form.settings.setValue(SettingKey::ReuseConnections, "1");
    h.form.relayUrls = {server->url("/rel.cgi")};
    auto get = [&] {
        const BrowserResult r = h.request("GET", "http://h.invalid/x");
        EXPECT_TRUE(r.received.endsWith("page")) << r.received.constData();
    };
    get();
    get(); // kept: 1
    h.form.settings.setValue(SettingKey::BasicAuth, "1");
    h.form.settings.setValue(SettingKey::User, "alice");
    h.form.password = "one";
    get();
    get(); // alice/one: 2
    h.form.password = "two";
    get(); // alice/two: 3
    h.form.settings.setValue(SettingKey::BasicAuth, "0");
    h.form.settings.setValue(SettingKey::UseProxy, "1");
    h.form.settings.setValue(SettingKey::ProxyServer, "127.0.0.1");
    h.form.settings.setValue(SettingKey::ProxyPort, QByteArray::number(proxy->port()));
    get(); // through the proxy: its connection to the relay is its own (4)
    get();
    EXPECT_EQ(server->requestCount(), 7);
    // tinyproxy opens one connection per request it passes on.
    EXPECT_EQ(server->acceptedConnections(), 3 + 2);
}

TEST(Reuse, KeptConnectionsCloseWhenTheServiceStops)
{
    auto server = origin();
    EngineHarness h(1);
    h.form.settings.setValue(SettingKey::ReuseConnections, "1");
    h.request("GET", server->url("/a.gif"));
    ASSERT_TRUE(spinUntil([&] { return server->openConnections() == 1; }));
    h.engine->StopService();
    EXPECT_TRUE(spinUntil([&] { return server->openConnections() == 0; }));
    h.engine->StartService();
}

// Once a relay URL has asked for Basic credentials, later requests carry them at once: one
// request each instead of a 401 and a second one. Off, every request is challenged again.
TEST(Reuse, CredentialsGoFirstOnceTheRelayHasChallenged)
{
    for (const bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "on" : "off");
        UseDefaultKey();
        StubOrigin server([](const QByteArray &request) {
            if (!request.contains("\r\nAuthorization: Basic YWxpY2U6cHc=\r\n"))
                return StubReply{"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
                                 "Content-Length: 0\r\n\r\n",
                                 false};
            return StubReply{keptReply("|" + Encrypt(keptReply("page"), ' ') + "|"), false};
        });
        EngineHarness h(1);
        h.form.settings.setValue(SettingKey::ReuseConnections, reuse ? "1" : "0");
        h.form.settings.setValue(SettingKey::BasicAuth, "1");
        h.form.settings.setValue(SettingKey::User, "alice");
        h.form.password = "pw";
        h.form.relayUrls = {server.url("/rel.cgi")};
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(h.request("GET", "http://h.invalid/x").received.endsWith("page"));
        EXPECT_EQ(server.requestCount(), reuse ? 4 : 6);
        EXPECT_EQ(server.acceptedConnections(), reuse ? 1 : 6);
    }
}

// An https relay URL under lighttpd, which offers HTTP/2 by ALPN: with reuse on, the
// requests share one HTTP/2 connection; off, each has an HTTP/1.0 connection of its own.
// The relay script notes each request's protocol and client port.
TEST(Reuse, Http2ToAnHttpsRelayUnderLighttpd)
{
    UseDefaultKey();
    auto certs = TestCertificates::make("127.0.0.1");
    ASSERT_TRUE(certs);
    LighttpdOptions options;
    options.shellCgi = true;
    options.files["answer.txt"] = "|" + Encrypt(keptReply("page"), ' ') + "|";
    options.files["rel.sh"] = "echo \"$SERVER_PROTOCOL $REMOTE_PORT\" >> \"$DOCUMENT_ROOT/seen.log\"\n"
                              "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                              "cat \"$DOCUMENT_ROOT/answer.txt\"\n";
    options.tlsCertPem = certs->certPem;
    options.tlsKeyPem = certs->keyPem;
    const auto web = Lighttpd::start(options);
    ASSERT_TRUE(web);
    for (const bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "on" : "off");
        QFile::remove(web->docRoot() + "/seen.log");
        EngineHarness h(1);
        h.form.settings.setValue(SettingKey::ReuseConnections, reuse ? "1" : "0");
        h.form.settings.setValue(SettingKey::CaFile, certs->caFile().toLocal8Bit());
        h.form.relayUrls = {web->url("/rel.sh")};
        for (int i = 0; i < 3; ++i) {
            const BrowserResult r = h.request("GET", "http://h.invalid/x" + QByteArray::number(i));
            EXPECT_TRUE(r.received.endsWith("page")) << r.received.constData() << h.form.log.join('\n').constData();
        }
        QFile seen(web->docRoot() + "/seen.log");
        ASSERT_TRUE(seen.open(QIODevice::ReadOnly));
        const QByteArrayList lines = seen.readAll().trimmed().split('\n');
        ASSERT_EQ(lines.size(), 3);
        QSet<QByteArray> ports;
        for (const QByteArray &l : lines) {
            EXPECT_EQ(l.split(' ').value(0), reuse ? "HTTP/2.0" : "HTTP/1.0");
            ports.insert(l.split(' ').value(1));
        }
        EXPECT_EQ(ports.size(), reuse ? 1 : 3);
    }
}

// sorvel-relay as a CGI under lighttpd, behind a script that notes each request's client
// port (one per connection), and an origin that answers after 0.2 s, so that many requests
// are under way together.
struct SlowRelayAndOrigin
{
    SlowRelayAndOrigin()
    {
        UseDefaultKey();
        LighttpdOptions originOptions;
        originOptions.shellCgi = true;
        originOptions.files["slow.sh"] = "sleep 0.2\nprintf 'Content-Type: text/plain\\r\\n\\r\\npage'\n";
        web = Lighttpd::start(originOptions);
        LighttpdOptions relayOptions;
        relayOptions.cgiProgram = builtProgram("sorvel-relay");
        relayOptions.files["sorvel-relay.ini"] = "AllowPrivateTargets=1\r\n";
        relayOptions.shellCgi = true;
        relayOptions.files["rel.sh"] = "echo \"$REMOTE_PORT\" >> \"$DOCUMENT_ROOT/seen.log\"\n"
                                       "exec \"$DOCUMENT_ROOT/rel.cgi\"\n";
        relayWeb = Lighttpd::start(relayOptions);
    }
    bool ok() const { return web && relayWeb; }
    QByteArray request(int i) const
    {
        return "GET " + web->url("/slow.sh?n=" + QByteArray::number(i)) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Connection: close\r\n\r\n";
    }
    // The client ports of the requests that reached the relay, in turn.
    QByteArrayList seen() const
    {
        QFile f(relayWeb->docRoot() + "/seen.log");
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const QByteArray all = f.readAll().trimmed();
        return all.isEmpty() ? QByteArrayList() : all.split('\n');
    }
    void forget() const { QFile::remove(relayWeb->docRoot() + "/seen.log"); }
    std::unique_ptr<Lighttpd> web;
    std::unique_ptr<Lighttpd> relayWeb;
};

// The limit of kept connections holds for the process, whatever thread a browser connection
// lands on: 40 browsers at once through several worker threads open at most 6 connections
// at the relay (counted by lighttpd's client ports); off, each request has its own.
TEST(Reuse, LimitPerRelayUrlHoldsForTheProcess)
{
    const SlowRelayAndOrigin peers;
    ASSERT_TRUE(peers.ok());
    constexpr int Browsers = 40;
    for (const bool reuse : {true, false}) {
        SCOPED_TRACE(reuse ? "on" : "off");
        peers.forget();
        EngineHarness h(4);
        ASSERT_EQ(h.engine->workerThreads(), 4);
        h.form.settings.setValue(SettingKey::ReuseConnections, reuse ? "1" : "0");
        h.form.relayUrls = {peers.relayWeb->url("/rel.sh")};
        BrowserCrowd crowd(h.port);
        for (int i = 0; i < Browsers; ++i)
            crowd.add(peers.request(i));
        ASSERT_TRUE(crowd.runUntilAllEnded(60000));
        int answered = 0;
        for (int i = 0; i < Browsers; ++i) {
            const QByteArray &r = crowd[i].received();
            if (r.startsWith("HTTP/1.1 200 OK") && r.endsWith("page"))
                ++answered;
            else
                ADD_FAILURE() << i << ": " << r.constData();
        }
        EXPECT_EQ(answered, Browsers) << h.form.log.join('\n').constData();
        const QByteArrayList lines = peers.seen();
        EXPECT_EQ(lines.size(), Browsers);
        const QSet<QByteArray> ports(lines.begin(), lines.end());
        if (reuse) {
            EXPECT_LE(ports.size(), KeptPerHost);
            EXPECT_GE(ports.size(), 2); // they went at once, not one after the other
        } else {
            EXPECT_EQ(ports.size(), Browsers);
        }
    }
}

// The engine goes while kept calls run in other threads than their browsers': the threads
// stop one after the other, and none reaches into the state of one that has stopped (the
// sanitizer build would see it). Every browser connection ends.
TEST(Reuse, EngineGoesWhileKeptCallsCrossThreads)
{
    const SlowRelayAndOrigin peers;
    ASSERT_TRUE(peers.ok());
    peers.forget();
    EngineHarness h(4);
    h.form.settings.setValue(SettingKey::ReuseConnections, "1");
    h.form.relayUrls = {peers.relayWeb->url("/rel.sh")};
    BrowserCrowd crowd(h.port);
    for (int i = 0; i < 24; ++i)
        crowd.add(peers.request(i));
    EXPECT_TRUE(crowd.run([&] { return peers.seen().size() >= 6; }, 20000));
    h.engine.reset();
    EXPECT_TRUE(crowd.runUntilAllEnded(20000));
}
