// The sorvel-relay program, run as a CGI under lighttpd and standalone, fed real HTTP POSTs
// of enciphered envelopes, fetching from origins on loopback.
#include "loopbackports.h"
#include "peers.h"
#include "programrun.h"
#include "relayproto.h"
#include "relaywire.h"
#include "stuborigin.h"

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

using namespace sorvel::cipher;
using namespace sorvel::relay;

namespace {

const TKeyTable Key = defaultKeyTable();
const QByteArray AllowPrivate = "AllowPrivateTargets=1\r\n";

// Sends `request` and reads until the peer closes.
QByteArray exchange(quint16 port, const QByteArray &request, int timeoutMs = 30000)
{
    QTcpSocket s;
    s.setProxy(QNetworkProxy::NoProxy);
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(5000))
        return {};
    s.write(request);
    QByteArray answer;
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(timeoutMs))
        answer += s.readAll();
    return answer + s.readAll();
}

QByteArray relayPost(const QByteArray &path, const QByteArray &body, const QByteArray &extraHeaders = {})
{
    return "POST " + path + " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// sorvel-relay copied alone into a folder of its own, with the settings file given.
class StandaloneRelay
{
public:
    bool start(const std::optional<QByteArray> &ini)
    {
        const QString program = m_dir.path() + "/sorvel-relay";
        if (!QFile::copy(builtProgram("sorvel-relay"), program))
            return false;
        if (ini)
            writeIni(*ini);
        if (!m_process.start(program, {"--listen", "127.0.0.1:0"}, m_dir.path() + "/relay.log"))
            return false;
        m_port = waitForReportedPort(m_process, m_dir.path() + "/relay.log", RelayListeningLine);
        return m_port != 0;
    }
    void writeIni(const QByteArray &ini)
    {
        QFile f(m_dir.path() + "/sorvel-relay.ini");
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(ini);
    }
    QString program() const { return m_dir.path() + "/sorvel-relay"; }
    quint16 port() const { return m_port; }

private:
    QTemporaryDir m_dir;
    ChildProcess m_process;
    quint16 m_port = 0;
};

std::unique_ptr<Lighttpd> startCgiRelay(const std::optional<QByteArray> &ini)
{
    LighttpdOptions options;
    options.cgiProgram = builtProgram("sorvel-relay");
    if (ini)
        options.files["sorvel-relay.ini"] = *ini;
    return Lighttpd::start(options);
}


enum class Mode { Cgi, Standalone };

class RelayProgram : public ::testing::TestWithParam<Mode>
{
protected:
    void SetUp() override
    {
        if (GetParam() == Mode::Cgi) {
            m_web = startCgiRelay(AllowPrivate);
            ASSERT_TRUE(m_web);
            m_port = m_web->port();
            m_path = "/rel.cgi";
        } else {
            ASSERT_TRUE(m_standalone.start(AllowPrivate));
            m_port = m_standalone.port();
            m_path = "/any/path";
        }
    }

    // The relay's HTTP answer to one enciphered envelope.
    QByteArray post(const QByteArray &envelope) { return exchange(m_port, relayPost(m_path, encipherEnvelope(envelope, Key))); }

    // The plain answer the browser gets for an envelope.
    QByteArray plainFor(const QByteArray &envelope)
    {
        const QByteArray answer = post(envelope);
        EXPECT_TRUE(answer.startsWith("HTTP/1.0 200 OK\r\n")) << answer.constData();
        EXPECT_TRUE(headLines(answer).contains("Content-Type: text/plain")) << answer.constData();
        const auto plain = readRelayAnswer(bodyOf(answer), Key);
        EXPECT_TRUE(plain) << answer.constData();
        return plain.value_or(QByteArray());
    }

    std::unique_ptr<Lighttpd> m_web;
    StandaloneRelay m_standalone;
    quint16 m_port = 0;
    QByteArray m_path;
};

} // namespace

TEST_P(RelayProgram, GetReachesTheOriginAndTheAnswerComesBackExactly)
{
    const QByteArray page = "<html>caf\xc3\xa9 | menu</html>";
    StubOrigin origin(QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                                 "Set-Cookie: s=1\r\n\r\n") + page);
    const QByteArray plain = plainFor("GET|" + origin.url("/index.html?x=1") + "|Accept: text/html\r\n"
                                      "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic eA==\r\n"
                                      "Cookie: c=2\r\nUpgrade: websocket\r\nTE: trailers\r\n");
    EXPECT_EQ(plain, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nSet-Cookie: s=1\r\nContent-Length: "
                         + QByteArray::number(page.size()) + "\r\n\r\n" + page);
    ASSERT_EQ(origin.requestCount(), 1);
    const QByteArrayList want = {"GET /index.html?x=1 HTTP/1.1", "Host: 127.0.0.1:" + QByteArray::number(origin.port()),
                                 "Accept: text/html", "Cookie: c=2"};
    EXPECT_EQ(headLines(origin.requests()[0]), want);
}

TEST_P(RelayProgram, PostBodyCutAtAZeroByteArrivesWithItsOwnLength)
{
    StubOrigin origin(StubOrigin::okReply("thanks", "text/plain", "201 Created"));
    // The browser declared 12 bytes; the proxy's envelope holds those before the zero byte.
    const QByteArray cut = "q=a|b\r\n|c";
    const QByteArray plain = plainFor("POST|" + origin.url("/submit") + "|Content-Type: text/plain\r\n"
                                      "Content-Length: 12\r\nConnection: keep-alive\r\n|" + cut);
    EXPECT_EQ(plain, "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nthanks");
    ASSERT_EQ(origin.requestCount(), 1);
    const QByteArray req = origin.requests()[0];
    const QByteArrayList want = {"POST /submit HTTP/1.1", "Host: 127.0.0.1:" + QByteArray::number(origin.port()),
                                 "Content-Type: text/plain", "Content-Length: 9"};
    EXPECT_EQ(headLines(req), want);
    EXPECT_EQ(bodyOf(req), cut);
}

TEST_P(RelayProgram, OriginFailuresBecomeEncipheredBadGateway)
{
    RefusingPort refusing;
    struct Case
    {
        const char *name;
        QByteArray url;
        QByteArray text;
    };
    const std::vector<Case> cases = {
        {"closed port", "http://127.0.0.1:" + QByteArray::number(refusing.port()) + "/", "Connection refused"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray plain = plainFor("GET|" + c.url + "|");
        EXPECT_EQ(headLines(plain).value(0), "HTTP/1.1 502 Bad Gateway") << plain.constData();
        EXPECT_TRUE(bodyOf(plain).contains(c.text)) << plain.constData();
    }
}

// Binary answers of every size class, with and without the origin's length, come back byte
// for byte and closed by their "|".
TEST_P(RelayProgram, BinaryAnswersCrossWhole)
{
    const qsizetype M = StreamThreshold;
    struct Case
    {
        const char *name;
        qsizetype size;
        bool originLength;
    };
    const std::vector<Case> cases = {
        {"few bytes", 7, false},
        {"1 MiB", M, true},
        {"1 MiB + 1, no length", M + 1, false},
        {"64 MiB", 64 * M, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray body = binaryBytes(c.size, quint32(c.size) + 1);
        StubOrigin origin(c.originLength ? StubOrigin::okReply(body, "application/wasm")
                                         : "HTTP/1.0 200 OK\r\nContent-Type: image/webp\r\n\r\n" + body);
        const QByteArray answer = post("GET|" + origin.url("/bin") + "|");
        ASSERT_TRUE(answer.startsWith("HTTP/1.0 200 OK\r\n")) << answer.left(300).constData();
        EXPECT_TRUE(relayAnswerClosed(bodyOf(answer)));
        const auto plain = readRelayAnswer(bodyOf(answer), Key);
        ASSERT_TRUE(plain);
        QByteArray got = bodyOf(*plain);
        if (headLines(*plain).contains("Transfer-Encoding: chunked")) {
            QByteArray dechunked;
            for (qsizetype at = 0;;) {
                const qsizetype eol = got.indexOf("\r\n", at);
                ASSERT_GT(eol, 0);
                const qsizetype n = got.mid(at, eol - at).toLongLong(nullptr, 16);
                if (n == 0)
                    break;
                dechunked += got.mid(eol + 2, n);
                at = eol + 2 + n + 2;
            }
            got = dechunked;
        } else {
            EXPECT_TRUE(headLines(*plain).contains("Content-Length: " + QByteArray::number(c.size)));
        }
        EXPECT_EQ(got.size(), body.size());
        EXPECT_TRUE(got == body);
    }
}

// A multipart upload with zero bytes, larger than the threshold, reaches the origin whole.
TEST_P(RelayProgram, LargeBinaryUploadReachesTheOriginWhole)
{
    StubOrigin origin(StubOrigin::okReply("uploaded", "text/plain"));
    const QByteArray body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\n"
                            + binaryBytes(5 * StreamThreshold, 9) + "\r\n--b--\r\n";
    const QByteArray plain = plainFor("POST|" + origin.url("/up") + "|Content-Type: multipart/form-data; boundary=b\r\n"
                                      "Content-Length: " + QByteArray::number(body.size()) + "\r\n|" + body);
    EXPECT_TRUE(plain.endsWith("\r\n\r\nuploaded")) << plain.left(300).constData();
    ASSERT_EQ(origin.requestCount(), 1);
    EXPECT_TRUE(bodyOf(origin.requests()[0]) == body);
}

// Range lines travel to the origin and its 206 comes back as sent.
TEST_P(RelayProgram, RangeRequestGetsThePartialAnswer)
{
    LighttpdOptions files;
    const QByteArray data = binaryBytes(100000, 4);
    files.files["data.bin"] = data;
    auto origin = Lighttpd::start(files);
    ASSERT_TRUE(origin);
    const QByteArray plain = plainFor("GET|" + origin->url("/data.bin") + "|Range: bytes=1000-1999\r\n");
    EXPECT_EQ(headLines(plain).value(0), "HTTP/1.1 206 Partial Content") << plain.left(300).constData();
    EXPECT_TRUE(headLines(plain).contains("Content-Range: bytes 1000-1999/100000"));
    EXPECT_TRUE(bodyOf(plain) == data.mid(1000, 1000));
}

// An origin that breaks off once the answer streams: the relay stops without its closing
// "|", so the proxy can tell the answer is not whole.
TEST_P(RelayProgram, OriginBreakOffLeavesTheAnswerOpen)
{
    const QByteArray sent = binaryBytes(3 * StreamThreshold, 5);
    StubOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(sent.size() + 1000) + "\r\n\r\n" + sent);
    const QByteArray answer = post("GET|" + origin.url("/cut") + "|");
    EXPECT_FALSE(relayAnswerClosed(bodyOf(answer)));
    const auto plain = readRelayAnswer(bodyOf(answer), Key);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_LT(bodyOf(*plain).size(), sent.size() + 1000);
}

TEST_P(RelayProgram, BodyThatIsNoEnvelopeGetsPlainBadRequest)
{
    for (const QByteArray &body : {QByteArray("garbage"), Encrypt("TRACE|http://h/|", 'H', Key), QByteArray()}) {
        SCOPED_TRACE(body.toStdString());
        const QByteArray answer = exchange(m_port, relayPost(m_path, body));
        EXPECT_TRUE(answer.startsWith("HTTP/1.0 400 Bad Request\r\n")) << answer.constData();
        EXPECT_TRUE(bodyOf(answer).contains("relay envelope"));
        EXPECT_FALSE(bodyOf(answer).contains('|'));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayProgram, ::testing::Values(Mode::Cgi, Mode::Standalone),
                         [](const auto &info) { return info.param == Mode::Cgi ? "Cgi" : "Standalone"; });

TEST(RelayProgramSafety, PrivateTargetRefusedWithoutTheSetting)
{
    StubOrigin origin(StubOrigin::okReply("private"));
    const QByteArray request = relayPost("/rel.cgi", encipherEnvelope("GET|" + origin.url("/") + "|", Key));
    StandaloneRelay standalone;
    ASSERT_TRUE(standalone.start(std::nullopt));
    auto web = startCgiRelay(std::nullopt);
    ASSERT_TRUE(web);
    for (quint16 port : {standalone.port(), web->port()}) {
        SCOPED_TRACE(port);
        const auto plain = readRelayAnswer(bodyOf(exchange(port, request)), Key);
        ASSERT_TRUE(plain);
        EXPECT_TRUE(plain->startsWith("HTTP/1.1 403 Forbidden\r\n")) << plain->constData();
        EXPECT_TRUE(plain->contains("AllowPrivateTargets=1"));
    }
    EXPECT_EQ(origin.requestCount(), 0);
}

TEST(RelayProgramSafety, WebServerRefusesTheSettingsFile)
{
    auto web = startCgiRelay(AllowPrivate);
    ASSERT_TRUE(web);
    ASSERT_TRUE(QFile::exists(web->docRoot() + "/sorvel-relay.ini"));
    const QByteArray answer = exchange(web->port(), "GET /sorvel-relay.ini HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(answer.startsWith("HTTP/1.0 403")) << answer.constData();
    EXPECT_FALSE(answer.contains("AllowPrivateTargets"));
}

TEST(RelayProgramSafety, BadKeyStopsTheRelay)
{
    const QByteArray badIni = "RandKey=1,2,3\r\n";
    StandaloneRelay standalone;
    ASSERT_TRUE(QFile::copy(builtProgram("sorvel-relay"), standalone.program()));
    standalone.writeIni(badIni);
    const ProgramRun r = runProgram(standalone.program(), {"--listen", "127.0.0.1:0"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("RandKey")) << r.err.constData();

    auto web = startCgiRelay(badIni);
    ASSERT_TRUE(web);
    const QByteArray answer = exchange(web->port(), relayPost("/rel.cgi", "x"));
    EXPECT_TRUE(answer.startsWith("HTTP/1.0 500")) << answer.constData();
    EXPECT_TRUE(bodyOf(answer).contains("RandKey"));
}

TEST(RelayProgramStandalone, CommandLineAndListenAddress)
{
    const QString program = builtProgram("sorvel-relay");
    const QString port = "0"; // none of these get as far as listening
    // A settings file elsewhere that the relay refuses: proof that --config reads it.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString other = dir.filePath("other.ini");
    QFile otherFile(other);
    ASSERT_TRUE(otherFile.open(QIODevice::WriteOnly));
    otherFile.write("User=someone\r\n");
    otherFile.close();
    struct Case
    {
        QStringList args;
        int exitCode;
        QByteArray inOutput;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Usage: sorvel-relay [--listen ADDRESS:PORT]"},
        {{"--bogus"}, 2, "Usage:"},
        {{"--listen"}, 2, "Usage:"},
        {{"--listen", "127.0.0.1"}, 2, "Usage:"},
        {{"--listen", "localhost:" + port}, 2, "numeric address"},
        {{"--listen", "127.0.0.1:99999"}, 2, "Usage:"},
        // No credentials in any settings file beside the program: only loopback is allowed.
        {{"--listen", "0.0.0.0:" + port}, 1, "User and Password"},
        {{"--listen=[::]:" + port}, 1, "User and Password"},
        {{"--config", other, "--listen", "127.0.0.1:" + port}, 1, "only one of User and Password"},
        {{"--config=" + other}, 1, "only one of User and Password"},
        {{"--config", dir.filePath("missing.ini")}, 2, "names no settings file"},
        {{"--config"}, 2, "Usage:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const ProgramRun r = runProgram(program, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_TRUE((r.out + r.err).contains(c.inOutput)) << (r.out + r.err).constData();
    }
}

TEST(RelayProgramStandalone, CredentialsAreRequiredWhenSet)
{
    StubOrigin origin(StubOrigin::okReply("authorised"));
    StandaloneRelay relay;
    ASSERT_TRUE(relay.start(AllowPrivate + "User=proxy\r\nPassword=p4ss:word\r\n"));
    const QByteArray body = encipherEnvelope("GET|" + origin.url("/") + "|", Key);
    struct Case
    {
        const char *name;
        QByteArray header;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"none", "", false},
        {"wrong password", "Authorization: Basic " + QByteArray("proxy:p4ss").toBase64() + "\r\n", false},
        {"right", "Authorization: Basic " + QByteArray("proxy:p4ss:word").toBase64() + "\r\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray answer = exchange(relay.port(), relayPost("/rel.cgi", body, c.header));
        if (c.allowed) {
            EXPECT_TRUE(answer.startsWith("HTTP/1.0 200 OK\r\n")) << answer.constData();
            const auto plain = readRelayAnswer(bodyOf(answer), Key);
            ASSERT_TRUE(plain);
            EXPECT_TRUE(plain->endsWith("\r\n\r\nauthorised"));
        } else {
            EXPECT_TRUE(answer.startsWith("HTTP/1.0 401 Unauthorized\r\n")) << answer.constData();
            EXPECT_TRUE(headLines(answer).contains("WWW-Authenticate: Basic realm=\"sorvel-relay\""));
        }
    }
    EXPECT_EQ(origin.requestCount(), 1);
}

TEST(RelayProgramStandalone, OnlyPostIsServed)
{
    StandaloneRelay relay;
    ASSERT_TRUE(relay.start(std::nullopt));
    const QByteArray answer = exchange(relay.port(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(answer.startsWith("HTTP/1.0 405 Method Not Allowed\r\n")) << answer.constData();
    EXPECT_TRUE(headLines(answer).contains("Allow: POST"));
}

TEST(RelayProgramStandalone, SlowOriginDoesNotHoldUpOthers)
{
    StubOrigin slow([](const QByteArray &) { return StubReply{"", true, false, true}; });
    StubOrigin fast(StubOrigin::okReply("fast"));
    StandaloneRelay relay;
    ASSERT_TRUE(relay.start(AllowPrivate));

    QTcpSocket waiting;
    waiting.setProxy(QNetworkProxy::NoProxy);
    waiting.connectToHost(QHostAddress::LocalHost, relay.port());
    ASSERT_TRUE(waiting.waitForConnected(5000));
    waiting.write(relayPost("/", encipherEnvelope("GET|" + slow.url("/slow") + "|", Key)));
    ASSERT_TRUE(waiting.waitForBytesWritten(5000));
    ASSERT_TRUE(slow.waitForRequests(1, 10000));

    const auto plain = readRelayAnswer(
        bodyOf(exchange(relay.port(), relayPost("/", encipherEnvelope("GET|" + fast.url("/") + "|", Key)))), Key);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->endsWith("\r\n\r\nfast"));
    EXPECT_EQ(waiting.bytesAvailable(), 0);
    EXPECT_EQ(waiting.state(), QAbstractSocket::ConnectedState);

    // Released, the slow origin closes without an answer: the waiting client now gets its 502.
    slow.releaseHanging();
    QByteArray answer;
    while (waiting.state() == QAbstractSocket::ConnectedState && waiting.waitForReadyRead(30000))
        answer += waiting.readAll();
    answer += waiting.readAll();
    const auto late = readRelayAnswer(bodyOf(answer), Key);
    ASSERT_TRUE(late) << answer.constData();
    EXPECT_TRUE(late->startsWith("HTTP/1.1 502 Bad Gateway\r\n")) << late->constData();
}
