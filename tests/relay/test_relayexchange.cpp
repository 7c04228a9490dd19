// One relay exchange in-process: enciphered body in, relay answer out, against an origin of
// exact bytes on loopback.
#include "curlmulti.h"
#include "loopbackports.h"
#include "peers.h"
#include "relayfetch.h"
#include "relayprobe.h"
#include "relaywire.h"
#include "stuborigin.h"

#include <QTest>
#include <gtest/gtest.h>
#include <memory>

using namespace sorvel::common;
using namespace sorvel::cipher;
using namespace sorvel::net;
using namespace sorvel::relay;

namespace {

class RelayExchangeTest : public ::testing::Test
{
protected:
    RelayExchangeTest()
    {
        config.keyTable = defaultKeyTable();
        config.allowPrivateTargets = true;
    }

    // Runs one exchange to its end and returns what the relay answers.
    RelayResult run(const QByteArray &requestBody)
    {
        RelayExchange exchange(config, multi);
        std::optional<RelayResult> result;
        exchange.start(requestBody, [&](const RelayResult &r) { result = r; });
        EXPECT_FALSE(result) << "delivered inside start()";
        EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 20000));
        return result.value_or(RelayResult{0, "none", {}});
    }

    // The plain answer the browser would get for an envelope.
    QByteArray plainFor(const QByteArray &envelope)
    {
        const RelayResult r = run(encipherEnvelope(envelope, config.keyTable));
        EXPECT_EQ(r.status, 200);
        const auto plain = readRelayAnswer(r.body, config.keyTable);
        EXPECT_TRUE(plain);
        return plain.value_or(QByteArray());
    }

    RelayConfig config;
    CurlMulti multi;
};

} // namespace

TEST_F(RelayExchangeTest, GetForwardsHeadersAndDechunksTheAnswer)
{
    StubOrigin origin(QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                                 "Transfer-Encoding: chunked\r\nX-Drop: 1\r\nKeep-Alive: timeout=5\r\n"
                                 "Connection: X-Drop\r\n\r\n5\r\nhe|lo\r\n3\r\n\r\nx\r\n0\r\n\r\n"));
    const QByteArray plain = plainFor("GET|" + origin.url("/p/a%20b?q=1") + "|User-Agent: UA\r\n"
                                      "Host: other.example\r\nProxy-Connection: keep-alive\r\n"
                                      "Connection: X-Hop\r\nX-Hop: 1\r\nCookie: a=b\r\nX-Bar: 1|2\r\n"
                                      "Authorization: Basic dTpw\r\n");
    EXPECT_EQ(plain, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 8\r\n\r\nhe|lo\r\nx");
    ASSERT_EQ(origin.requestCount(), 1);
    const QByteArray req = origin.requests()[0];
    const QByteArrayList want = {"GET /p/a%20b?q=1 HTTP/1.1", "Host: 127.0.0.1:" + QByteArray::number(origin.port()),
                                 "User-Agent: UA", "Cookie: a=b", "X-Bar: 1|2", "Authorization: Basic dTpw"};
    EXPECT_EQ(headLines(req), want) << req.constData();
}

TEST_F(RelayExchangeTest, PostSendsTheEnvelopeBodyWithItsRealLength)
{
    StubOrigin origin(StubOrigin::okReply("done", "text/plain"));
    // The browser declared 99 bytes; the body was cut (at a zero byte) before the envelope.
    const QByteArray body = "a=1|b\r\n|c";
    const QByteArray plain = plainFor("POST|" + origin.url("/form") + "|Content-Type: application/x-www-form-"
                                      "urlencoded\r\nContent-Length: 99\r\nExpect: 100-continue\r\n"
                                      "Transfer-Encoding: chunked\r\n|" + body);
    EXPECT_EQ(plain, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\ndone");
    ASSERT_EQ(origin.requestCount(), 1);
    const QByteArray req = origin.requests()[0];
    const QByteArrayList want = {"POST /form HTTP/1.1", "Host: 127.0.0.1:" + QByteArray::number(origin.port()),
                                 "Content-Type: application/x-www-form-urlencoded", "Content-Length: 9"};
    EXPECT_EQ(headLines(req), want) << req.constData();
    EXPECT_EQ(bodyOf(req), body);
}

TEST_F(RelayExchangeTest, PostWithoutContentTypeOrBodyAddsNone)
{
    StubOrigin origin(StubOrigin::okReply(""));
    plainFor("POST|" + origin.url("/e") + "||");
    ASSERT_EQ(origin.requestCount(), 1);
    const QByteArrayList want = {"POST /e HTTP/1.1", "Host: 127.0.0.1:" + QByteArray::number(origin.port()),
                                 "Content-Length: 0"};
    EXPECT_EQ(headLines(origin.requests()[0]), want);
}

TEST_F(RelayExchangeTest, KeepsOnlyTheFinalAnswerAndFollowsNoRedirect)
{
    StubOrigin origin(QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nLocation: /next\r\n"
                                 "Content-Length: 3\r\n\r\nabc"));
    EXPECT_EQ(plainFor("GET|" + origin.url("/") + "|"),
              "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(origin.requestCount(), 1);
}

TEST_F(RelayExchangeTest, OwnAnswersNameTheReason)
{
    StubOrigin zero(StubOrigin::okReply(QByteArray("GIF\0\1", 5), "image/gif"));
    RefusingPort refusing;
    const QByteArray closed = "http://127.0.0.1:" + QByteArray::number(refusing.port()) + "/";
    const QByteArray unresolvable = "http://" + QByteArray(70, 'a') + ".invalid/";
    struct Case
    {
        const char *name;
        QByteArray url;
        bool allowPrivate;
        QByteArray status;
        QByteArray text;
    };
    const std::vector<Case> cases = {
        {"closed port", closed, true, "HTTP/1.1 502 Bad Gateway", "Connection refused"},
        {"loopback refused", zero.url("/"), false, "HTTP/1.1 403 Forbidden", "127.0.0.1"},
        {"loopback by name refused", "http://localhost:" + QByteArray::number(zero.port()) + "/", false,
         "HTTP/1.1 403 Forbidden", "AllowPrivateTargets=1"},
        {"unspecified refused", "http://0.0.0.0:" + QByteArray::number(zero.port()) + "/", false,
         "HTTP/1.1 403 Forbidden", "0.0.0.0"},
        {"other scheme", "ftp://127.0.0.1/", true, "HTTP/1.1 502 Bad Gateway", "\"ftp\""},
        {"not absolute", "/just/a/path", true, "HTTP/1.1 502 Bad Gateway", "not an absolute http or https URL"},
        {"name not resolved", unresolvable, true, "HTTP/1.1 502 Bad Gateway", "cannot resolve"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config.allowPrivateTargets = c.allowPrivate;
        const QByteArray plain = plainFor("GET|" + c.url + "|Accept: */*\r\n");
        EXPECT_EQ(headLines(plain).value(0), c.status) << plain.constData();
        EXPECT_TRUE(bodyOf(plain).contains(c.text)) << plain.constData();
        EXPECT_TRUE(plain.contains("Content-Length: " + QByteArray::number(bodyOf(plain).size()) + "\r\n"));
    }
    EXPECT_EQ(zero.requestCount(), 0); // no refused fetch reached it
}

// Binary bodies of every size class come back byte for byte, framed by the origin's length,
// by a length of the relay's own, or chunked past the threshold.
TEST_F(RelayExchangeTest, BinaryAnswersArriveWhole)
{
    const qsizetype M = StreamThreshold;
    struct Case
    {
        const char *name;
        qsizetype size;
        bool originLength;
        QByteArray framing; // the line the plain answer's head must hold
    };
    const std::vector<Case> cases = {
        {"few bytes", 5, true, "Content-Length: 5"},
        {"threshold, no length", M, false, "Content-Length: " + QByteArray::number(M)},
        {"threshold + 1, no length", M + 1, false, "Transfer-Encoding: chunked"},
        {"threshold + 1, length", M + 1, true, "Content-Length: " + QByteArray::number(M + 1)},
        {"8 MiB, length", 8 * M, true, "Content-Length: " + QByteArray::number(8 * M)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray body = binaryBytes(c.size, quint32(c.size));
        ASSERT_TRUE(body.contains('\0'));
        StubOrigin origin(c.originLength ? StubOrigin::okReply(body, "image/webp")
                                         : "HTTP/1.0 200 OK\r\nContent-Type: font/woff2\r\n\r\n" + body);
        const RelayResult r = run(encipherEnvelope("GET|" + origin.url("/b") + "|", config.keyTable));
        EXPECT_TRUE(relayAnswerClosed(r.body));
        const auto plain = readRelayAnswer(r.body, config.keyTable);
        ASSERT_TRUE(plain);
        EXPECT_TRUE(headLines(*plain).contains(c.framing)) << plain->left(200).constData();
        const QByteArray got = bodyOf(*plain);
        if (c.framing.startsWith("Transfer-Encoding")) {
            // De-chunk to compare.
            QByteArray dechunked;
            for (qsizetype at = 0;;) {
                const qsizetype eol = got.indexOf("\r\n", at);
                ASSERT_GT(eol, 0);
                const qsizetype n = got.mid(at, eol - at).toLongLong(nullptr, 16);
                if (n == 0) {
                    EXPECT_EQ(got.mid(eol), "\r\n\r\n");
                    break;
                }
                dechunked += got.mid(eol + 2, n);
                at = eol + 2 + n + 2;
            }
            EXPECT_TRUE(dechunked == body);
        } else {
            EXPECT_TRUE(got == body);
        }
    }
}

// An envelope past the threshold is deciphered as it arrives and its binary body streamed
// to the origin with the length the envelope declares.
TEST_F(RelayExchangeTest, LargeBinaryPostStreamsToTheOrigin)
{
    StubOrigin origin(StubOrigin::okReply("stored", "text/plain"));
    const QByteArray body = binaryBytes(5 * StreamThreshold, 55);
    const QByteArray plain = plainFor("POST|" + origin.url("/upload") + "|Content-Type: multipart/form-data; "
                                      "boundary=x\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n|" + body);
    EXPECT_TRUE(plain.endsWith("\r\n\r\nstored")) << plain.constData();
    ASSERT_EQ(origin.requestCount(), 1);
    const QByteArray req = origin.requests()[0];
    EXPECT_TRUE(headLines(req).contains("Content-Length: " + QByteArray::number(body.size())));
    EXPECT_TRUE(bodyOf(req) == body);
}

// The origin breaks off: before anything was sent the relay answers with its own 502;
// once the answer streams, it stops without its closing "|".
TEST_F(RelayExchangeTest, BreakOffIsNeverComplete)
{
    const QByteArray big = binaryBytes(3 * StreamThreshold, 3);
    struct Case
    {
        const char *name;
        QByteArray reply;
        bool started;
    };
    const std::vector<Case> cases = {
        {"short before the threshold", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc", false},
        {"short after the threshold",
         "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(big.size() + 10) + "\r\n\r\n" + big, true},
        {"chunked cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + ChunkOf(big), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StubOrigin origin(c.reply);
        const RelayResult r = run(encipherEnvelope("GET|" + origin.url("/cut") + "|", config.keyTable));
        EXPECT_EQ(relayAnswerClosed(r.body), !c.started);
        const auto plain = readRelayAnswer(r.body, config.keyTable);
        ASSERT_TRUE(plain);
        if (c.started)
            EXPECT_TRUE(plain->startsWith("HTTP/1.1 200 OK\r\n"));
        else
            EXPECT_TRUE(plain->startsWith("HTTP/1.1 502 Bad Gateway\r\n")) << plain->constData();
    }
}

// An https origin: lighttpd with a certificate from a test CA that only CaFile trusts.
TEST_F(RelayExchangeTest, HttpsTargetsAreFetchedOnlyWhenTheirCertificateVerifies)
{
    const auto certs = TestCertificates::make("127.0.0.1");
    ASSERT_TRUE(certs);
    LighttpdOptions options;
    const QByteArray page("<p>over TLS</p>\n");
    options.files["page.html"] = page;
    options.tlsCertPem = certs->certPem;
    options.tlsKeyPem = certs->keyPem;
    const auto origin = Lighttpd::start(options);
    ASSERT_TRUE(origin);
    const QByteArray url = origin->url("/page.html");
    ASSERT_TRUE(url.startsWith("https://"));
    const QByteArray byName = "https://localhost:" + QByteArray::number(origin->port()) + "/page.html";
    const auto others = TestCertificates::make("127.0.0.1");
    ASSERT_TRUE(others);
    const QByteArray otherCa = others->caFile().toLocal8Bit();
    struct Case
    {
        const char *name;
        QByteArray url;
        QByteArray caFile;
        QByteArray allowPrivate;
        QByteArray status;
        QByteArray text;
    };
    const std::vector<Case> cases = {
        {"trusted through CaFile", url, certs->caFile().toLocal8Bit(), "1", "HTTP/1.1 200 OK", page},
        {"system bundle does not know the test CA", url, "", "1", "HTTP/1.1 502 Bad Gateway", "not trusted"},
        {"another CA", url, otherCa, "1", "HTTP/1.1 502 Bad Gateway", "not trusted"},
        {"name not in the certificate", byName, certs->caFile().toLocal8Bit(), "1", "HTTP/1.1 502 Bad Gateway",
         "not trusted"},
        {"missing CaFile", url, "/nonexistent/ca.pem", "1", "HTTP/1.1 502 Bad Gateway", "TLS"},
        {"private-target fence", url, certs->caFile().toLocal8Bit(), "0", "HTTP/1.1 403 Forbidden", "127.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config.caFile = c.caFile;
        config.allowPrivateTargets = c.allowPrivate == "1";
        const QByteArray plain = plainFor("GET|" + c.url + "|Accept: */*\r\n");
        EXPECT_EQ(headLines(plain).value(0), c.status) << plain.constData();
        EXPECT_TRUE(bodyOf(plain).contains(c.text)) << plain.constData();
    }
    // A POST crosses whole.
    config.caFile = certs->caFile().toLocal8Bit();
    config.allowPrivateTargets = true;
    const QByteArray plain = plainFor("POST|" + url + "|Content-Type: text/plain\r\n|a=1");
    EXPECT_FALSE(headLines(plain).value(0).isEmpty()) << plain.constData();
}

TEST_F(RelayExchangeTest, BodyThatIsNoEnvelopeGetsPlainBadRequest)
{
    const std::vector<QByteArray> bodies = {
        "", "\x01zzz", Encrypt("TRACE|http://h/|", 'A', config.keyTable), Encrypt("GET|http://h/", 'A', config.keyTable),
        "not enciphered at all"};
    for (const QByteArray &b : bodies) {
        SCOPED_TRACE(b.toStdString());
        const RelayResult r = run(b);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.reason, "Bad Request");
        EXPECT_FALSE(r.body.contains('|')); // the proxy shows it to the browser as it stands
        EXPECT_TRUE(r.body.contains("relay envelope"));
    }
}

TEST_F(RelayExchangeTest, DestroyedWhilePendingNeverDelivers)
{
    StubOrigin origin([](const QByteArray &) { return StubReply{"", true, false, true}; });
    bool delivered = false;
    {
        RelayExchange exchange(config, multi);
        exchange.start(encipherEnvelope("GET|" + origin.url("/") + "|", config.keyTable),
                       [&](const RelayResult &) { delivered = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return origin.requestCount() == 1; }, 5000));
    }
    origin.releaseHanging();
    QTest::qWait(200);
    EXPECT_FALSE(delivered);
    EXPECT_EQ(multi.runningTransfers(), 0);
}

TEST_F(RelayExchangeTest, AnswersTheProbeItselfWithoutFetching)
{
    // Whatever the header lines, the probe's method and URL make it the probe; the same URL
    // under POST is an ordinary request (and would be fetched).
    struct Case
    {
        const char *name;
        QByteArray envelope;
    };
    const std::vector<Case> cases = {
        {"as the proxy sends it", relayprobe::Envelope()},
        {"other version and header lines", "GET|http://sorvel-probe.invalid/|User-Agent: Sorvel/9.9\r\nX-A: b\r\n"},
        {"no header lines", "GET|http://sorvel-probe.invalid/|"},
    };
    const QByteArray body = "sorvel-probe ok sorvel-relay " + relayprobe::Version() + "\n";
    const QByteArray want = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plainFor(c.envelope), want);
        EXPECT_TRUE(relayprobe::IsAnswer(want));
    }
    EXPECT_EQ(relayprobe::Envelope("1.2.3"), "GET|http://sorvel-probe.invalid/|User-Agent: Sorvel/1.2.3\r\n");
    EXPECT_FALSE(relayprobe::IsProbe("POST", relayprobe::Url));
    EXPECT_FALSE(relayprobe::IsProbe("GET", "http://sorvel-probe.invalid/x"));
    EXPECT_FALSE(relayprobe::IsAnswer("HTTP/1.0 200 OK\r\n\r\nsomething else"));
}

namespace {

// The enciphered request body, all there at once.
class BytesSource : public RequestSource
{
public:
    explicit BytesSource(QByteArray body) : m_body(std::move(body)) {}
    qint64 length() const override { return m_body.size(); }
    QByteArray read(qint64 max) override
    {
        const QByteArray piece = m_body.mid(m_at, qsizetype(max));
        m_at += piece.size();
        return piece;
    }
    bool atEnd() const override { return m_at == m_body.size(); }
    bool failed() const override { return false; }
    void setReading(bool) override {}

private:
    QByteArray m_body;
    qsizetype m_at = 0;
};

// A client that reads in lumps, as a web server reading a CGI's output may: bytes wait
// until the exchange has paused for them, and then either leave later from the event loop
// (with a drained call), or, when the exchange writes again before that, all leave at once
// inside that write, as a pipe the reader has just emptied takes them. No drained call
// follows the latter, since nothing is left to wait for.
class LumpySink : public AnswerSink
{
public:
    LumpySink()
    {
        m_reader.setInterval(1);
        QObject::connect(&m_reader, &QTimer::timeout, [this] {
            if (m_waiting < RelayExchange::HighWater)
                return; // not behind enough to pause the exchange: keeps waiting
            m_waiting = 0;
            ++readsLater;
            if (drained)
                drained();
        });
        m_reader.start();
    }

    void answer(int, const QByteArray &, const QByteArray &body) override { received = body; }
    void begin() override {}
    void write(const QByteArray &bytes) override
    {
        received += bytes;
        if (m_waiting >= RelayExchange::HighWater) {
            m_waiting = 0; // caught up meanwhile: these leave with what waited
            ++takenAtOnce;
            return;
        }
        m_waiting += bytes.size();
    }
    qint64 pending() const override { return m_waiting; }
    void end() override { ended = true; }
    void abort() override {}

    QByteArray received;
    bool ended = false;
    int readsLater = 0;
    int takenAtOnce = 0;

private:
    qint64 m_waiting = 0;
    QTimer m_reader;
};

} // namespace

// libcurl may hand over more pieces after the exchange paused its fetch (the rest of what it
// has read); when one of them leaves at once with everything that waited, nothing more comes
// from the client to resume the fetch, and the exchange resumes it itself.
TEST_F(RelayExchangeTest, FetchResumesWhenTheClientTakesEverythingAtOnce)
{
    const QByteArray body = binaryBytes(48 * StreamThreshold, 48);
    StubOrigin origin(StubOrigin::okReply(body, "application/octet-stream"));
    BytesSource source(encipherEnvelope("GET|" + origin.url("/lumps.bin") + "|", config.keyTable));
    LumpySink sink;
    bool finished = false;
    RelayExchange exchange(config, multi);
    exchange.start(source, sink, [&] { finished = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 20000))
        << "stalled after " << sink.received.size() << " bytes";
    EXPECT_TRUE(sink.ended);
    EXPECT_GT(sink.takenAtOnce, 0) << "no piece came after a pause: the case is not exercised";
    EXPECT_TRUE(relayAnswerClosed(sink.received));
    const auto plain = readRelayAnswer(sink.received, config.keyTable);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(headLines(*plain).contains("Content-Length: " + QByteArray::number(body.size())));
    EXPECT_TRUE(bodyOf(*plain) == body);
}
