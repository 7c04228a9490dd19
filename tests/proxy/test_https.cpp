// HTTPS through the proxy: CONNECT answered 501 while "HttpsRelay" is off; while on, the
// tunnel is intercepted with a certificate from the local CA, and the requests inside go
// direct over verified TLS or through https relay URLs only. The browser is curl, the origin
// lighttpd with TLS, the relays sorvel-relay standalone with --tls-cert and as a CGI under
// lighttpd with TLS and Basic authentication.

#include "binarydata.h"
#include "engineharness.h"
#include "httpsintercept.h"
#include "localca.h"
#include "peers.h"
#include "relayhealth.h"
#include "rawhttpclient.h"
#include "uploadspool.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace sorvel::settings;
using namespace sorvel::tls;
using namespace sorvel::proxy;

namespace {

const QByteArray Page = "<html><body>over https</body></html>\n";

QByteArray picture()
{
    QByteArray b;
    for (int i = 0; i < 3000; ++i)
        b += char(i * 7 + 1);
    return b;
}

// The proxy under test, with interception on and the CA in a folder of its own.
struct HttpsProxy
{
    explicit HttpsProxy(bool on = true)
    {
        harness.engine->StopService();
        harness.form.settings.setValue(SettingKey::HttpsRelay, on ? "1" : "0");
        harness.engine->setCaFolder(caDir.path());
        harness.engine->StartService();
    }
    QString caFile() const { return caDir.path() + '/' + CaCertFileName; }
    QByteArray proxyUrl() const { return "http://127.0.0.1:" + QByteArray::number(harness.port); }

    QTemporaryDir caDir;
    EngineHarness harness;
};

// The lines that contain `text`.
QByteArrayList containing(const QByteArrayList &lines, const QByteArray &text)
{
    QByteArrayList out;
    for (const QByteArray &l : lines)
        if (l.contains(text))
            out.append(l);
    return out;
}

struct CurlRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// curl as the browser, through the proxy, trusting only `caFile`. Waits in the event loop,
// which the proxy's planning step needs.
CurlRun curl(const HttpsProxy &proxy, const QStringList &args, const QString &caFile)
{
    QProcess p;
    QStringList all{"-sS", "--max-time", "20", "--noproxy", "", "-x", QString::fromLatin1(proxy.proxyUrl())};
    if (!caFile.isEmpty())
        all << "--cacert" << caFile << "--capath" << "/nonexistent";
    p.start("curl", all + args);
    (void)QTest::qWaitFor([&p] { return p.state() == QProcess::NotRunning; }, 30000);
    CurlRun r;
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    // The request's result lines follow its answer to this thread.
    spinUntil([&proxy] { return proxy.harness.engine->pendingFetches() == 0; }, 5000);
    return r;
}

// A POST of `body` to `url` by curl through the proxy, the body from a file as a browser's upload.
CurlRun curlPost(const HttpsProxy &proxy, const QByteArray &body, const QByteArray &url, const QString &caFile)
{
    QTemporaryDir tmp;
    QFile f(tmp.path() + "/body");
    if (!f.open(QIODevice::WriteOnly) || f.write(body) != body.size()) {
        CurlRun failed;
        failed.err = "cannot write the body file";
        return failed;
    }
    f.close();
    return curl(proxy, {"--data-binary", "@" + f.fileName(), QString::fromLatin1(url)}, caFile);
}

class Https : public ::testing::Test
{
protected:
    void SetUp() override
    {
        certs = TestCertificates::make("127.0.0.1");
        ASSERT_TRUE(certs);
        LighttpdOptions options;
        options.files["page.html"] = Page;
        options.files["pic.png"] = picture();
        // Echoes a POST body as its answer.
        options.files["echo.sh"] = "printf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\n"
                                   "head -c \"$CONTENT_LENGTH\"\n";
        options.shellCgi = true;
        options.tlsCertPem = certs->certPem;
        options.tlsKeyPem = certs->keyPem;
        origin = Lighttpd::start(options);
        ASSERT_TRUE(origin);
        proxy = std::make_unique<HttpsProxy>();
        proxy->harness.form.settings.setValue(SettingKey::CaFile, certs->caFile().toLocal8Bit());
    }
    QString proxyCa() const { return proxy->caFile(); }
    QByteArray relayIni() const
    {
        return "AllowPrivateTargets=1\r\nCaFile=" + certs->caFile().toLocal8Bit() + "\r\n";
    }
    FakeForm &form() { return proxy->harness.form; }

    std::unique_ptr<TestCertificates> certs;
    std::unique_ptr<Lighttpd> origin;
    std::unique_ptr<HttpsProxy> proxy;
};

} // namespace

TEST(HttpsOff, ConnectGetsTodaysAnswerAndNoCaAppears)
{
    HttpsProxy proxy(false);
    const BrowserResult connect = proxy.harness.request("CONNECT", "127.0.0.1:443");
    EXPECT_EQ(connect.received,
              "HTTP/1.0 501 Unimplemented\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n\r\n501 Unimplemented");
    EXPECT_TRUE(QDir(proxy.caDir.path()).isEmpty());
    EXPECT_TRUE(containing(proxy.harness.form.log, "CONNECT").isEmpty());
}

TEST(HttpsOn, ConnectTargetsAreChecked)
{
    HttpsProxy proxy;
    const struct
    {
        const char *target;
        bool accepted;
    } rows[] = {
        {"127.0.0.1:443", true}, {"example.test:8443", true}, {"[::1]:443", true}, {"a-b.example:1", true},
        {"*.example:443", false}, {"example.test", false}, {"example.test:0", false}, {"example.test:65536", false},
        {"example.test:44x", false}, {"ex_ample.test:443", false}, {"[127.0.0.1]:443", false},
        {"example.test:443?x", false}, {":443", false}, {"http://example.test:443", false},
    };
    const QByteArray established = "HTTP/1.1 200 Connection established\r\n\r\n";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.target);
        const BrowserResult r = browse(proxy.harness.port, "CONNECT " + QByteArray(row.target) + " HTTP/1.1\r\n\r\n",
                                       5000, row.accepted ? established.size() : 0);
        if (row.accepted)
            EXPECT_EQ(r.received, established);
        else
            EXPECT_TRUE(r.received.startsWith("HTTP/1.0 400 Bad Request\r\n")) << r.received.constData();
    }
    // The CA was made at the first CONNECT, its key private.
    EXPECT_TRUE(QFile::exists(proxy.caFile()));
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(proxy.caDir.path() + '/' + CaKeyFileName).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(HttpsOn, FailedHandshakeLogsItsLineWithTheNextNumber)
{
    HttpsProxy proxy;
    proxy.harness.form.bypass = true;
    proxy.harness.request("GET", "/not-absolute"); // takes number 1
    // Two browsers that get the tunnel and then fail its handshake: one leaves in silence,
    // one speaks plain HTTP where TLS belongs. (The first CONNECT also makes the CA: slow
    // in a sanitizer build, so the wait for the answer is generous.)
    const QByteArray raw = "CONNECT 127.0.0.1:8443 HTTP/1.1\r\n\r\n";
    for (const QByteArray &then : {QByteArray(), QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")}) {
        SCOPED_TRACE(then.isEmpty() ? "silent" : "plain HTTP");
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, proxy.harness.port);
        ASSERT_TRUE(s.waitForConnected(5000));
        s.write(raw);
        QByteArray got;
        (void)QTest::qWaitFor(
            [&] {
                got += s.readAll();
                return got.contains("\r\n\r\n");
            },
            30000);
        EXPECT_EQ(got, "HTTP/1.1 200 Connection established\r\n\r\n");
        if (then.isEmpty()) {
            s.close();
        } else {
            s.write(then);
            (void)QTest::qWaitFor([&s] { return s.state() == QAbstractSocket::UnconnectedState; }, 10000);
        }
        const int want = then.isEmpty() ? 1 : 2;
        ASSERT_TRUE(spinUntil([&] { return containing(proxy.harness.form.log, ":Err TLS").size() >= want; }, 10000))
            << proxy.harness.form.log.join('\n').constData();
    }
    ASSERT_TRUE(spinUntil([&proxy] { return containing(proxy.harness.form.log, ":Err TLS").size() >= 2; }, 5000))
        << proxy.harness.form.log.join('\n').constData();
    const QByteArrayList lines = containing(proxy.harness.form.log, ":Err TLS");
    EXPECT_TRUE(lines[0].startsWith("CONNECT 2:Err TLS 127.0.0.1:8443 ")) << lines[0].constData();
    EXPECT_TRUE(lines[1].startsWith("CONNECT 3:Err TLS 127.0.0.1:8443 ")) << lines[1].constData();
    EXPECT_GT(lines[1].size(), QByteArray("CONNECT 3:Err TLS 127.0.0.1:8443 ").size()); // a reason follows
    proxy.harness.request("GET", "/again");
    EXPECT_TRUE(proxy.harness.form.log.contains("GET 1:Bypass /not-absolute"));
    EXPECT_TRUE(proxy.harness.form.log.contains("GET 4:Bypass /again")) << proxy.harness.form.log.join('\n').constData();
}

TEST_F(Https, DirectRouteFetchesOverVerifiedTls)
{
    const QByteArray url = origin->url("/pic.png");
    const CurlRun r = curl(*proxy, {QString::fromLatin1(url)}, proxyCa());
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_EQ(r.out, picture());
    EXPECT_TRUE(form().log.contains("GET 1:Bypass " + url)) << form().log.join('\n').constData();
    EXPECT_TRUE(form().log.contains("RESP 1:Bypass"));
    // The tunnel stays open between requests: the origin's HTTP/1.0 answer speaks for our
    // connection to it, not for the browser's.
    const CurlRun twice = curl(*proxy, {"-w", "[%{num_connects}]", "-o", "/dev/null", QString::fromLatin1(url),
                                        "-o", "/dev/null", QString::fromLatin1(url)},
                               proxyCa());
    EXPECT_EQ(twice.out, "[1][0]") << twice.err.constData();
    const CurlRun head = curl(*proxy, {"-s", "-D", "-", "-o", "/dev/null", QString::fromLatin1(url)}, proxyCa());
    EXPECT_TRUE(head.out.contains("\r\n\r\nHTTP/1.1 200 OK\r\n")) << head.out.constData();
    EXPECT_FALSE(head.out.toLower().contains("connection: close")) << head.out.constData();

    // The site certificate the browser saw: from the local CA, for the host, as a server's.
    QProcess client;
    client.start("openssl", {"s_client", "-proxy", "127.0.0.1:" + QString::number(proxy->harness.port), "-connect",
                             "127.0.0.1:" + QString::number(origin->port()), "-alpn", "h2,http/1.1"});
    client.closeWriteChannel();
    (void)QTest::qWaitFor([&client] { return client.state() == QProcess::NotRunning; }, 20000);
    const QByteArray shown = client.readAllStandardOutput();
    EXPECT_TRUE(shown.contains("ALPN protocol: http/1.1")) << shown.constData();
    const qsizetype begin = shown.indexOf("-----BEGIN CERTIFICATE-----");
    const qsizetype end = shown.indexOf("-----END CERTIFICATE-----");
    ASSERT_TRUE(begin >= 0 && end > begin) << shown.constData();
    QTemporaryDir certDir;
    QFile leaf(certDir.path() + "/leaf.pem");
    ASSERT_TRUE(leaf.open(QIODevice::WriteOnly));
    leaf.write(shown.mid(begin, end + 25 - begin) + "\n");
    leaf.close();
    QProcess verify;
    verify.start("openssl", {"verify", "-purpose", "sslserver", "-verify_ip", "127.0.0.1", "-CAfile", proxyCa(),
                             leaf.fileName()});
    verify.waitForFinished();
    EXPECT_EQ(verify.exitCode(), 0) << verify.readAll().constData();

    // POST on the bypass route reaches the origin whole, held or (too large to hold) spooled.
    form().bypass = true;
    for (const qsizetype size : {qsizetype(5000), qsizetype(3 * 1024 * 1024)}) {
        SCOPED_TRACE(size);
        const QByteArray body = "a=1&b=" + binaryBytes(size, 8);
        const qint64 spoolsBefore = UploadSpool::opened();
        const CurlRun post = curlPost(*proxy, body, origin->url("/echo.sh"), proxyCa());
        ASSERT_EQ(post.exitCode, 0) << post.err.constData();
        EXPECT_TRUE(post.out == body);
        EXPECT_EQ(UploadSpool::opened(), spoolsBefore + (size > 1024 * 1024 ? 1 : 0));
    }
}

TEST_F(Https, UntrustedOriginIsRefusedOnBothRoutes)
{
    const auto relayCerts = TestCertificates::make("127.0.0.1");
    ASSERT_TRUE(relayCerts);
    // The relay trusts only another CA: the origin's certificate fails there.
    const auto relay = StandaloneRelayProcess::start(
        "AllowPrivateTargets=1\r\nCaFile=" + relayCerts->caFile().toLocal8Bit() + "\r\n", certs->certPem, certs->keyPem);
    ASSERT_TRUE(relay);
    form().relayUrls = {relay->url()};
    form().settings.setValue(SettingKey::CaFile, "");

    // Direct: the proxy itself trusts only the system's bundle now.
    const CurlRun direct = curl(*proxy, {QString::fromLatin1(origin->url("/pic.png"))}, proxyCa());
    EXPECT_TRUE(direct.out.contains("Sorvel: Error")) << direct.out.constData();
    const QByteArrayList failures = containing(form().log, "RESP 1:Err 404 ");
    ASSERT_EQ(failures.size(), 1) << form().log.join('\n').constData();
    EXPECT_TRUE(failures[0].contains("certificate")) << failures[0].constData();

    // Relay: the proxy trusts the relay (CaFile), the relay does not trust the origin.
    form().settings.setValue(SettingKey::CaFile, certs->caFile().toLocal8Bit());
    const CurlRun relayed = curl(*proxy, {QString::fromLatin1(origin->url("/page.html"))}, proxyCa());
    EXPECT_TRUE(relayed.out.contains("502 Bad Gateway") || relayed.out.contains("not trusted"))
        << relayed.out.constData();
    EXPECT_TRUE(relayed.out.contains("not trusted")) << relayed.out.constData();
    EXPECT_FALSE(relayed.out.contains(Page));
}

TEST_F(Https, RelayRouteThroughHttpsRelaysOnly)
{
    const auto relay = StandaloneRelayProcess::start(relayIni(), certs->certPem, certs->keyPem);
    ASSERT_TRUE(relay);
    UseDefaultKey();
    const auto plainRelay = RelayStub::answering("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain");
    const QByteArray page = origin->url("/page.html");

    struct Case
    {
        const char *name;
        QByteArrayList urls;
        int urlNum;
        bool served;
    };
    const std::vector<Case> cases = {
        {"one https relay", {relay->url()}, 0, true},
        {"drawn over the https one alone", {plainRelay->url(), relay->url(), plainRelay->url()}, 0, true},
        {"fixed choice of the https one", {plainRelay->url(), relay->url()}, 2, true},
        {"fixed choice of an http one", {plainRelay->url(), relay->url()}, 1, false},
        {"only http relays", {plainRelay->url(), plainRelay->url()}, 0, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        form().relayUrls = c.urls;
        form().relayUrlNum = c.urlNum;
        const CurlRun r = curl(*proxy, {QString::fromLatin1(page)}, proxyCa());
        ++n;
        const QByteArray no = QByteArray::number(n);
        if (c.served) {
            EXPECT_EQ(r.out, Page) << r.err.constData();
            EXPECT_TRUE(form().log.contains("RESP " + no + ":Decrypt OK")) << form().log.join('\n').constData();
        } else {
            EXPECT_TRUE(r.out.contains("Sorvel: Error")) << r.out.constData();
            EXPECT_TRUE(form().log.contains("GET " + no + ":Crypt " + page)) << form().log.join('\n').constData();
            EXPECT_TRUE(form().log.contains("RESP " + no + ":Err 404 no https relay URL for an https request"));
        }
    }
    // Nothing decrypted ever reached the plain relay.
    EXPECT_TRUE(plainRelay->rawRequests().isEmpty());

    // A plain http request may still use the plain relay.
    form().relayUrls = {plainRelay->url()};
    form().relayUrlNum = 0;
    const CurlRun plain = curl(*proxy, {"http://127.0.0.1:1/p"}, {});
    EXPECT_EQ(plain.out, "plain") << plain.err.constData();
    EXPECT_EQ(plainRelay->rawRequests().size(), 1);

    // POST through the https relay, byte for byte, and keep-alive inside the tunnel.
    form().relayUrls = {relay->url()};
    const QByteArray body = "field=" + QByteArray(3000, 'y');
    const CurlRun post = curlPost(*proxy, body, origin->url("/echo.sh"), proxyCa());
    EXPECT_EQ(post.out, body) << post.err.constData();
    const CurlRun twice = curl(*proxy, {"-w", "[%{num_connects}]", QString::fromLatin1(page), QString::fromLatin1(page)},
                               proxyCa());
    EXPECT_EQ(twice.out, Page + "[1]" + Page + "[0]") << twice.err.constData();
}

// A decrypted request whose https relay cannot be reached fails over to the other https
// relay URLs only, never to a plain http one, which would carry it in clear. The plain relay
// is a real sorvel-relay behind a recorder that passes on what it gets.
TEST_F(Https, AnHttpsRequestFailsOverToHttpsRelaysOnly)
{
    const auto working = StandaloneRelayProcess::start(relayIni(), certs->certPem, certs->keyPem);
    ASSERT_TRUE(working);
    const auto plain = StandaloneRelayProcess::start(relayIni());
    ASSERT_TRUE(plain);
    const quint16 plainPort = plain->port();
    StubOrigin plainFront([plainPort](const QByteArray &request) { return StubReply{ExchangeBlocking(plainPort, request)}; });
    RefusingPort down;
    const QByteArray failing = "https://127.0.0.1:" + QByteArray::number(down.port()) + "/rel.cgi";
    const QByteArray refused = "Err 404 can't connect: Connection refused (Error #111)";
    const QByteArray page = origin->url("/page.html");

    struct Case
    {
        const char *name;
        QByteArrayList urls;
        QByteArrayList lines; // "N" stands for the request's number
        bool served;
    };
    const std::vector<Case> cases = {
        // The only other relay is plain: nothing is left to try.
        {"failing https, plain http", {failing, plainFront.url("/rel.cgi")}, {"GET N:Crypt(1) " + page, "RESP N:" + refused}, false},
        // The plain one comes next in the list and is passed over.
        {"failing https, plain http, working https",
         {failing, plainFront.url("/rel.cgi"), working->url()},
         {"GET N:Crypt(1) " + page, "RESP N:" + refused, "GET N:Crypt(3) " + page, "RESP N:Decrypt OK"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        form().relayUrls = c.urls;
        form().relayUrlNum = 0;
        form().health = std::make_unique<relayhealth::TRelayHealth>();
        form().health->setUrls(c.urls);
        const qsizetype before = form().log.size();
        const CurlRun r = curl(*proxy, {QString::fromLatin1(page)}, proxyCa());
        QByteArrayList lines;
        for (const QByteArray &l : form().log.mid(before))
            if (l.startsWith("GET ") || l.startsWith("RESP "))
                lines.append(l);
        ASSERT_FALSE(lines.isEmpty()) << form().log.join('\n').constData();
        const QByteArray n = lines[0].mid(4, lines[0].indexOf(':') - 4);
        QByteArrayList expected;
        for (const QByteArray &l : c.lines)
            expected.append(QByteArray(l).replace(l.indexOf('N'), 1, n));
        EXPECT_EQ(lines.join('\n').toStdString(), expected.join('\n').toStdString());
        if (c.served)
            EXPECT_EQ(r.out, Page) << r.err.constData();
        else
            EXPECT_TRUE(r.out.contains("Sorvel: Error")) << r.out.constData();
        EXPECT_EQ(plainFront.requestCount(), 0) << plainFront.requests().value(0).left(300).constData();
    }
}

TEST_F(Https, CgiRelayBehindLighttpdWithTlsAndBasicAuthentication)
{
    LighttpdOptions options;
    options.cgiProgram = builtProgram("sorvel-relay");
    options.files["sorvel-relay.ini"] = relayIni();
    options.tlsCertPem = certs->certPem;
    options.tlsKeyPem = certs->keyPem;
    options.authUser = "proxy";
    options.authPassword = "pw:1";
    const auto web = Lighttpd::start(options);
    ASSERT_TRUE(web);
    form().relayUrls = {web->url("/rel.cgi")};
    form().settings.setValue(SettingKey::BasicAuth, "1");
    form().settings.setValue(SettingKey::User, "proxy");
    form().password = "pw:1";
    const CurlRun r = curl(*proxy, {QString::fromLatin1(origin->url("/page.html"))}, proxyCa());
    EXPECT_EQ(r.out, Page) << r.err.constData() << form().log.join('\n').constData();

    // Upgrading the connection inside the tunnel gets the answer CONNECT had before.
    const CurlRun ws = curl(*proxy, {"-i", "-H", "Upgrade: websocket", "-H", "Connection: Upgrade",
                                     QString::fromLatin1(origin->url("/page.html"))},
                            proxyCa());
    EXPECT_TRUE(ws.out.contains("\r\n\r\nHTTP/1.1 501 Unimplemented\r\n")) << ws.out.constData();

    // The CA's key never reaches the log.
    QFile key(proxy->caDir.path() + '/' + CaKeyFileName);
    ASSERT_TRUE(key.open(QIODevice::ReadOnly));
    const QByteArrayList keyLines = key.readAll().split('\n');
    ASSERT_GT(keyLines.size(), 2);
    EXPECT_FALSE(form().log.join('\n').contains(keyLines[1]));
}

TEST_F(Https, ThroughTheUpstreamProxyTlsTunnelsWithConnect)
{
    const auto upstream = Tinyproxy::start();
    ASSERT_TRUE(upstream);
    const auto relay = StandaloneRelayProcess::start(relayIni(), certs->certPem, certs->keyPem);
    ASSERT_TRUE(relay);
    form().relayUrls = {relay->url()};
    form().settings.setValue(SettingKey::UseProxy, "1");
    form().settings.setValue(SettingKey::ProxyServer, "127.0.0.1");
    form().settings.setValue(SettingKey::ProxyPort, QByteArray::number(upstream->port()));
    const CurlRun direct = curl(*proxy, {QString::fromLatin1(origin->url("/pic.png"))}, proxyCa());
    EXPECT_EQ(direct.out, picture()) << direct.err.constData() << form().log.join('\n').constData();
    const CurlRun relayed = curl(*proxy, {QString::fromLatin1(origin->url("/page.html"))}, proxyCa());
    EXPECT_EQ(relayed.out, Page) << relayed.err.constData() << form().log.join('\n').constData();
    // Both went through the upstream proxy as tunnels.
    QFile log(upstream->logPath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    EXPECT_TRUE(text.contains("CONNECT 127.0.0.1:" + QByteArray::number(origin->port()))) << text.constData();
    EXPECT_TRUE(text.contains("CONNECT 127.0.0.1:" + QByteArray::number(relay->port()))) << text.constData();
}

TEST(HttpsOn, TunnelOriginsAreCompared)
{
    const ConnectTarget tunnel = *ParseConnectTarget("example.test:443");
    const ConnectTarget other = *ParseConnectTarget("example.test:8443");
    const ConnectTarget v6 = *ParseConnectTarget("[::1]:443");
    const struct
    {
        const char *url;
        const ConnectTarget *target;
        bool same;
    } rows[] = {
        {"https://example.test/", &tunnel, true},
        {"https://example.test", &tunnel, true},
        {"https://example.test:443/p?q", &tunnel, true},
        {"HTTPS://Example.TEST/p", &tunnel, true},
        {"https://example.test?x", &tunnel, true},
        {"https://example.test:8443/", &other, true},
        {"https://[::1]/", &v6, true},
        {"https://[::1]:443/", &v6, true},
        {"https://other.example/", &tunnel, false},
        {"https://example.test:444/", &tunnel, false},
        {"https://example.test/", &other, false},
        {"http://example.test/", &tunnel, false},
        {"http://example.test:443/", &tunnel, false},
        {"https://example.test.evil/", &tunnel, false},
        {"https://user@example.test/", &tunnel, false},
        {"https://other.example@example.test/", &tunnel, false},
        {"https://example.test:/", &tunnel, false},
        {"https:///", &tunnel, false},
        {"/relative", &tunnel, false},
        {"https://[::2]/", &v6, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(IsTunnelOrigin(row.url, *row.target), row.same);
    }
}

// Inside a tunnel to one origin, a request names another (a page's script cannot do this,
// but anything speaking to the proxy can): it is refused with 400 and its line, the other
// origin gets nothing, and the connection closes.
TEST_F(Https, ARequestForAnotherOriginInsideATunnelIsRefused)
{
    LighttpdOptions options;
    options.files["secret.html"] = "other origin's secret\n";
    options.tlsCertPem = certs->certPem;
    options.tlsKeyPem = certs->keyPem;
    const auto other = Lighttpd::start(options);
    ASSERT_TRUE(other);
    form().bypass = true;
    const QByteArray foreign = other->url("/secret.html");
    const CurlRun r = curl(*proxy, {"--request-target", QString::fromLatin1(foreign), QString::fromLatin1(origin->url("/page.html"))},
                           proxyCa());
    EXPECT_FALSE(r.out.contains("secret")) << r.out.constData();
    EXPECT_TRUE(r.out.contains("400")) << r.out.constData() << r.err.constData();
    EXPECT_TRUE(form().log.contains("GET 1:Err 400 not this tunnel's origin")) << form().log.join('\n').constData();
    EXPECT_TRUE(containing(form().log, ":Bypass").isEmpty()) << form().log.join('\n').constData();
    // The tunnel's own origin, by its absolute URL with the port written, is served.
    const QByteArray own = origin->url("/page.html");
    const CurlRun ok = curl(*proxy, {"--request-target", QString::fromLatin1(own), QString::fromLatin1(own)}, proxyCa());
    EXPECT_EQ(ok.out, Page) << ok.err.constData();
}
