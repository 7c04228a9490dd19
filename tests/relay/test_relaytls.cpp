// sorvel-relay standalone listening with TLS (--tls-cert, --tls-key), and as a CGI behind
// lighttpd with TLS, reached by a TLS client that checks its certificate.
#include "peers.h"
#include "procstats.h"
#include "relaywire.h"
#include "stuborigin.h"
#include "tlstrace.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace sorvel::cipher;

namespace {

const TKeyTable Key = defaultKeyTable();

struct Reply
{
    CURLcode rc = CURLE_OK;
    long status = 0;
    QByteArray body;
    QByteArray error;
};

size_t collect(char *data, size_t size, size_t count, void *userp)
{
    static_cast<QByteArray *>(userp)->append(data, qsizetype(size * count));
    return size * count;
}

// One POST over https, verified against `caFile` only.
Reply httpsPost(const QByteArray &url, const QByteArray &body, const QString &caFile)
{
    Reply r;
    CURL *e = curl_easy_init();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const QByteArray ca = caFile.toLocal8Bit();
    curl_easy_setopt(e, CURLOPT_URL, url.constData());
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.constData());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1)); // as the proxy speaks to relays
    r.rc = curl_easy_perform(e);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
    r.error = errorBuffer;
    curl_easy_cleanup(e);
    return r;
}

bool writeFile(const QString &path, const QByteArray &bytes, mode_t mode)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

class RelayTls : public ::testing::Test
{
protected:
    void SetUp() override
    {
        certs = TestCertificates::make("127.0.0.1");
        ASSERT_TRUE(certs);
        ASSERT_TRUE(QFile::copy(builtProgram("sorvel-relay"), program()));
        ASSERT_TRUE(writeFile(dir.path() + "/sorvel-relay.ini", "AllowPrivateTargets=1\r\n", 0600));
        ASSERT_TRUE(writeFile(certPath(), certs->certPem, 0644));
        ASSERT_TRUE(writeFile(keyPath(), certs->keyPem, 0600));
    }
    QString program() const { return dir.path() + "/sorvel-relay"; }
    QString certPath() const { return dir.path() + "/relay.crt"; }
    QString keyPath() const { return dir.path() + "/relay.key"; }

    // Starts the relay with TLS on a port of the system's choosing; its URL.
    QByteArray startRelay()
    {
        if (!process.start(program(), {"--listen", "127.0.0.1:0", "--tls-cert", certPath(), "--tls-key", keyPath()},
                           dir.path() + "/relay.log"))
            return {};
        const quint16 port = waitForReportedPort(process, dir.path() + "/relay.log", RelayListeningLine);
        return port ? "https://127.0.0.1:" + QByteArray::number(port) + "/rel" : QByteArray();
    }

    // The plain answer for an envelope posted to `url`.
    QByteArray plainFor(const QByteArray &url, const QByteArray &envelope)
    {
        const Reply r = httpsPost(url, encipherEnvelope(envelope, Key), certs->caFile());
        EXPECT_EQ(r.rc, CURLE_OK) << r.error.constData();
        EXPECT_EQ(r.status, 200);
        return readRelayAnswer(r.body, Key).value_or(QByteArray());
    }

    QTemporaryDir dir;
    std::unique_ptr<TestCertificates> certs;
    ChildProcess process;
};

TEST_F(RelayTls, StandaloneServesHttpsWithTheGivenCertificate)
{
    StubOrigin origin(StubOrigin::okReply("through TLS", "text/plain"));
    const QByteArray url = startRelay();
    ASSERT_FALSE(url.isEmpty());
    EXPECT_EQ(plainFor(url, "GET|" + origin.url("/a") + "|"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nthrough TLS");
    EXPECT_EQ(plainFor(url, "POST|" + origin.url("/b") + "|Content-Type: text/plain\r\n|x=1").left(15),
              "HTTP/1.1 200 OK");
    ASSERT_EQ(origin.requestCount(), 2);
    EXPECT_TRUE(origin.requests()[1].endsWith("\r\n\r\nx=1"));

    // A client that reads to the end of the connection sees it right after the answer.
    {
        QSslSocket s;
        QSslConfiguration c = s.sslConfiguration();
        c.setCaCertificates(QSslCertificate::fromPath(certs->caFile()));
        s.setSslConfiguration(c);
        s.connectToHostEncrypted("127.0.0.1", quint16(url.mid(url.lastIndexOf(':') + 1).split('/').value(0).toUInt()));
        ASSERT_TRUE(s.waitForEncrypted(5000)) << s.errorString().toStdString();
        const QByteArray body = encipherEnvelope("GET|" + origin.url("/a") + "|", Key);
        s.write("POST /rel HTTP/1.0\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QElapsedTimer t;
        t.start();
        QByteArray got;
        while (s.state() == QAbstractSocket::ConnectedState && t.elapsed() < 8000 && s.waitForReadyRead(8000))
            got += s.readAll();
        EXPECT_TRUE(got.startsWith("HTTP/1.0 200 OK")) << got.constData();
        EXPECT_LT(t.elapsed(), 5000);
    }
    // A client that does not trust the certificate gets no answer.
    const auto others = TestCertificates::make("127.0.0.1");
    ASSERT_TRUE(others);
    const Reply untrusted = httpsPost(url, encipherEnvelope("GET|" + origin.url("/c") + "|", Key), others->caFile());
    EXPECT_EQ(untrusted.rc, CURLE_PEER_FAILED_VERIFICATION) << untrusted.error.constData();
    // Plain http on the TLS port is not served.
    QByteArray plainUrl = url;
    plainUrl.replace("https://", "http://");
    const Reply plain = httpsPost(plainUrl, "x", certs->caFile());
    EXPECT_NE(plain.status, 200);
    EXPECT_EQ(origin.requestCount(), 3); // nothing more reached the origin
    EXPECT_TRUE(process.running());
}

// The listener has one TLS context: a client's next connection resumes the session of the
// one before (TLS 1.3 tickets, TLS 1.2 tickets or session ids), read from the client's side.
TEST_F(RelayTls, ClientsResumeTheirSessionsWithTheListener)
{
    const QByteArray url = startRelay();
    ASSERT_FALSE(url.isEmpty());
    const QByteArray target = "127.0.0.1:" + url.mid(url.lastIndexOf(':') + 1).split('/').value(0);
    // The relay answers this and closes (HTTP/1.0).
    const QByteArray request = "POST /rel HTTP/1.0\r\nContent-Length: 1\r\n\r\nx";
    const struct
    {
        const char *name;
        QStringList options;
    } rows[] = {
        {"TLS 1.3", {"-tls1_3"}},
        {"TLS 1.2 with a ticket", {"-tls1_2"}},
        {"TLS 1.2 by session id", {"-tls1_2", "-no_ticket"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString session = dir.path() + "/session";
        QFile::remove(session);
        const QByteArray first = SessionClient(target, 0, row.options, {}, session, request);
        EXPECT_EQ(SessionOutcome(first), "New") << first.constData();
        EXPECT_TRUE(first.contains("HTTP/1.0 ")) << first.constData();
        for (int again = 0; again < 2; ++again) {
            const QByteArray next = SessionClient(target, 0, row.options, session, {}, request);
            EXPECT_EQ(SessionOutcome(next), "Reused") << next.constData();
            EXPECT_TRUE(next.contains("HTTP/1.0 ")) << next.constData();
        }
    }
    EXPECT_TRUE(process.running());
}

// A client that sends garbage, plain HTTP, or half a ClientHello never harms the relay: the
// first two are closed, the third waits while others are served, and every descriptor comes
// back once they have gone.
TEST_F(RelayTls, HostileClientsAreClosedAndTheirDescriptorsReturn)
{
    const QByteArray url = startRelay();
    ASSERT_FALSE(url.isEmpty());
    const quint16 port = quint16(url.mid(url.lastIndexOf(':') + 1).split('/').value(0).toUInt());
    const QByteArray target = "127.0.0.1:" + QByteArray::number(port);
    const QByteArray request = "POST /rel HTTP/1.0\r\nContent-Length: 1\r\n\r\nx";
    ASSERT_EQ(SessionOutcome(SessionClient(target, 0, {}, {}, {}, request)), "New");
    const QByteArray half = HalfAClientHello();
    ASSERT_FALSE(half.isEmpty());
    const int before = openFdCount(process.pid());
    ASSERT_GT(before, 0);
    const struct
    {
        const char *name;
        QByteArray bytes;
        bool relayCloses;
    } rows[] = {
        {"garbage", QByteArray(3000, '\x17'), true},
        {"plain HTTP", request, true},
        {"half a ClientHello", half, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(s.waitForConnected(5000));
        ExpectHostileHelloHandled(s, row.bytes, row.relayCloses, [&] {
            EXPECT_EQ(SessionOutcome(SessionClient(target, 0, {}, {}, {}, request)), "New");
        });
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return openFdCount(process.pid()) <= before; }, 10000))
        << openFdCount(process.pid()) << " > " << before;
    EXPECT_TRUE(process.running());
}

TEST_F(RelayTls, KeyOpenToOthersOrAMismatchedPairIsRefused)
{
    const auto others = TestCertificates::make("127.0.0.1");
    ASSERT_TRUE(others);
    struct Case
    {
        const char *name;
        mode_t keyMode;
        QByteArray keyPem; // empty: the matching key
        QStringList args;
        int exitCode;
        QByteArray text;
    };
    const QString port = "127.0.0.1:0"; // none of these get as far as listening
    const std::vector<Case> cases = {
        {"key 0644", 0644, {}, {"--listen", port, "--tls-cert", certPath(), "--tls-key", keyPath()}, 1, "0644"},
        {"key 0640", 0640, {}, {"--listen", port, "--tls-cert", certPath(), "--tls-key", keyPath()}, 1, "0640"},
        {"another key", 0600, others->keyPem, {"--listen", port, "--tls-cert", certPath(), "--tls-key", keyPath()},
         1, "does not belong"},
        {"missing key file", 0600, {}, {"--listen", port, "--tls-cert", certPath(), "--tls-key", keyPath() + "x"},
         1, "cannot open"},
        {"cert alone", 0600, {}, {"--listen", port, "--tls-cert", certPath()}, 2, "go together"},
        {"key alone", 0600, {}, {"--listen", port, "--tls-key", keyPath()}, 2, "go together"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(keyPath(), c.keyPem.isEmpty() ? certs->keyPem : c.keyPem, c.keyMode));
        QProcess p;
        p.start(program(), c.args);
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), c.exitCode);
        const QByteArray err = p.readAllStandardError();
        EXPECT_TRUE(err.contains(c.text)) << err.constData();
        // The key is never echoed.
        EXPECT_FALSE(err.contains(certs->keyPem.mid(40, 30)));
    }
}

TEST_F(RelayTls, CgiBehindLighttpdWithTlsAndBasicAuthentication)
{
    StubOrigin origin(StubOrigin::okReply("cgi over TLS", "text/plain"));
    LighttpdOptions options;
    options.cgiProgram = builtProgram("sorvel-relay");
    options.files["sorvel-relay.ini"] = "AllowPrivateTargets=1\r\n";
    options.tlsCertPem = certs->certPem;
    options.tlsKeyPem = certs->keyPem;
    options.authUser = "proxy";
    options.authPassword = "s3cret";
    const auto web = Lighttpd::start(options);
    ASSERT_TRUE(web);
    QByteArray url = web->url("/rel.cgi");
    ASSERT_TRUE(url.startsWith("https://"));
    const QByteArray body = encipherEnvelope("GET|" + origin.url("/") + "|", Key);
    const Reply challenged = httpsPost(url, body, certs->caFile());
    EXPECT_EQ(challenged.status, 401) << "curl " << int(challenged.rc) << ": " << challenged.error.constData();
    url.replace("https://", "https://proxy:s3cret@");
    const Reply r = httpsPost(url, body, certs->caFile());
    ASSERT_EQ(r.status, 200) << r.error.constData();
    EXPECT_TRUE(readRelayAnswer(r.body, Key).value_or(QByteArray()).endsWith("\r\n\r\ncgi over TLS"));
}

} // namespace
