// The TLS the intercepting server speaks towards the browser, seen from outside: a browser's
// second tunnel to a host resumes the session of its first (TLS 1.3 and 1.2), another host
// does not share it, and a client that sends garbage, stops half-way through its handshake
// or never reads a large answer is closed or held back without harm to anyone else, its
// descriptors given back.

#include "engineharness.h"
#include "localca.h"
#include "peers.h"
#include "procstats.h"
#include "rawhttpclient.h"
#include "tlstrace.h"

#include <QCryptographicHash>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace sorvel::settings;

namespace {

struct InterceptingProxy
{
    InterceptingProxy()
    {
        harness.engine->StopService();
        harness.form.settings.setValue(SettingKey::HttpsRelay, "1");
        harness.engine->setCaFolder(caDir.path());
        harness.engine->StartService();
        harness.form.bypass = true; // the direct route: nothing leaves loopback
    }
    QByteArrayList tlsFailures() const
    {
        QByteArrayList out;
        for (const QByteArray &l : harness.form.log)
            if (l.contains(":Err TLS"))
                out.append(l);
        return out;
    }
    QTemporaryDir caDir;
    EngineHarness harness;
};

// A request inside the tunnel that the proxy answers and then closes after (HTTP/1.0): its
// origin is a closed loopback port.
const QByteArray OneRequest = "GET / HTTP/1.0\r\n\r\n";

// A plain connection to the proxy with the tunnel to `target` established.
bool openTunnel(QTcpSocket &s, quint16 port, const QByteArray &target)
{
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(5000))
        return false;
    s.write("CONNECT " + target + " HTTP/1.1\r\n\r\n");
    QByteArray got;
    (void)QTest::qWaitFor(
        [&] {
            got += s.read(4096 - got.size());
            return got.contains("\r\n\r\n") || s.state() != QAbstractSocket::ConnectedState;
        },
        30000);
    return got == "HTTP/1.1 200 Connection established\r\n\r\n";
}

} // namespace

TEST(TlsServing, ASecondTunnelToTheSameHostResumesItsSession)
{
    InterceptingProxy proxy;
    QTemporaryDir dir;
    const struct
    {
        const char *version;
        QStringList options;
    } versions[] = {{"TLS 1.3", {"-tls1_3"}}, {"TLS 1.2", {"-tls1_2"}}};
    for (const auto &v : versions) {
        SCOPED_TRACE(v.version);
        const QString session = dir.path() + "/session-" + QString::fromLatin1(v.version).remove(' ');
        const quint16 port = proxy.harness.port;
        const QByteArray first = SessionClient("127.0.0.1:9", port, v.options, {}, session, OneRequest);
        EXPECT_EQ(SessionOutcome(first), "New") << first.constData();
        // The same host again: the session the first tunnel got is taken up, twice over.
        for (int again = 0; again < 2; ++again) {
            const QByteArray second = SessionClient("127.0.0.1:9", port, v.options, session, {}, OneRequest);
            EXPECT_EQ(SessionOutcome(second), "Reused") << second.constData();
        }
        // Another port of the same host has the same certificate, and its sessions.
        const QByteArray otherPort = SessionClient("127.0.0.1:10", port, v.options, session, {}, OneRequest);
        EXPECT_EQ(SessionOutcome(otherPort), "Reused") << otherPort.constData();
        // Another host never resumes it: its certificate, and its sessions, are its own.
        const QByteArray otherHost = SessionClient("127.0.0.2:9", port, v.options, session, {}, OneRequest);
        EXPECT_EQ(SessionOutcome(otherHost), "New") << otherHost.constData();
        EXPECT_TRUE(otherHost.contains("CN = 127.0.0.2") || otherHost.contains("CN=127.0.0.2")) << otherHost.constData();
    }
    EXPECT_TRUE(proxy.tlsFailures().isEmpty()) << proxy.harness.form.log.join('\n').constData();
}

TEST(TlsServing, HostileClientsAreClosedAndTheirDescriptorsReturn)
{
    InterceptingProxy proxy;
    // The CA and the site's context exist before the descriptors are counted.
    ASSERT_EQ(SessionOutcome(SessionClient("127.0.0.1:9", proxy.harness.port, {}, {}, {}, OneRequest)), "New");
    const int before = openFdCount();
    ASSERT_GT(before, 0);

    const QByteArray half = HalfAClientHello();
    ASSERT_FALSE(half.isEmpty());

    const struct
    {
        const char *name;
        QByteArray bytes;
        bool serverCloses; // or it waits for the client (the handshake's own time limit is long)
    } rows[] = {
        {"garbage instead of a ClientHello", QByteArray(3000, '\x17'), true},
        {"an HTTP request instead of a ClientHello", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"a record header that announces more than TLS allows", QByteArray("\x16\x03\x01\xff\xff", 5) + QByteArray(64, 'x'), true},
        {"a ClientHello that stops half-way", half, false},
    };
    int failures = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTcpSocket s;
        ASSERT_TRUE(openTunnel(s, proxy.harness.port, "127.0.0.1:9"));
        // Stalled: the proxy serves others meanwhile, and hears of it when the client goes.
        ExpectHostileHelloHandled(s, row.bytes, row.serverCloses, [&] {
            EXPECT_EQ(SessionOutcome(SessionClient("127.0.0.1:9", proxy.harness.port, {}, {}, {}, OneRequest)), "New");
        });
        ++failures;
        EXPECT_TRUE(spinUntil([&] { return proxy.tlsFailures().size() >= failures; }, 10000))
            << proxy.harness.form.log.join('\n').constData();
    }
    // Every connection is gone on the proxy's side too.
    EXPECT_TRUE(spinUntil([&] { return openFdCount() <= before; }, 10000)) << openFdCount() << " > " << before;
    for (const QByteArray &line : proxy.tlsFailures())
        EXPECT_TRUE(line.startsWith("CONNECT ") && line.contains(":Err TLS 127.0.0.1:9 ")) << line.constData();
}

TEST(TlsServing, AClientThatDoesNotReadALargeAnswerIsHeldBack)
{
    const auto certs = TestCertificates::make("127.0.0.1");
    ASSERT_TRUE(certs);
    QByteArray big(48 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char((i * 131) >> 7);
    LighttpdOptions options;
    options.files["big.bin"] = big;
    options.tlsCertPem = certs->certPem;
    options.tlsKeyPem = certs->keyPem;
    const auto origin = Lighttpd::start(options);
    ASSERT_TRUE(origin);
    InterceptingProxy proxy;
    proxy.harness.form.settings.setValue(SettingKey::CaFile, certs->caFile().toLocal8Bit());
    const QByteArray target = "127.0.0.1:" + QByteArray::number(origin->port());

    QSslSocket s;
    s.setReadBufferSize(64 * 1024); // what the client does not read stays in the network
    ASSERT_TRUE(openTunnel(s, proxy.harness.port, target));
    QSslConfiguration c = s.sslConfiguration();
    c.setPeerVerifyMode(QSslSocket::VerifyNone);
    s.setSslConfiguration(c);
    s.startClientEncryption();
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.isEncrypted(); }, 20000)) << s.errorString().toStdString();
    const long long residentBefore = residentKiB();
    s.write("GET /big.bin HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    // Reading nothing for a while: the proxy holds a bounded part of the answer, not all of it.
    QTest::qWait(2000);
    const long long grown = residentKiB() - residentBefore;
    if (!underAddressSanitizer()) {
        EXPECT_LT(grown, 24 * 1024) << "KiB held for a client that reads nothing";
    }
    // Meanwhile another tunnel is served.
    EXPECT_EQ(SessionOutcome(SessionClient("127.0.0.1:9", proxy.harness.port, {}, {}, {}, OneRequest)), "New");
    // Then it reads, and gets the whole answer unharmed.
    s.setReadBufferSize(0);
    QByteArray got;
    (void)QTest::qWaitFor(
        [&] {
            got += s.readAll();
            const qsizetype headEnd = got.indexOf("\r\n\r\n");
            return headEnd >= 0 && got.size() - headEnd - 4 >= big.size();
        },
        60000);
    const qsizetype headEnd = got.indexOf("\r\n\r\n");
    ASSERT_GE(headEnd, 0);
    EXPECT_TRUE(got.startsWith("HTTP/1.0 200 ") || got.startsWith("HTTP/1.1 200 ")) << got.left(200).constData();
    EXPECT_EQ(got.size() - headEnd - 4, big.size());
    EXPECT_TRUE(QCryptographicHash::hash(got.mid(headEnd + 4), QCryptographicHash::Sha256)
                == QCryptographicHash::hash(big, QCryptographicHash::Sha256));
}
