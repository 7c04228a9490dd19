// sorvel-relay standalone keeps an HTTP/1.1 client's connection for its next request (the
// answer then comes in chunks); HTTP/1.0 clients and those that ask to close get today's
// answer and the close.

#include "peers.h"
#include "relaywire.h"
#include "stuborigin.h"

#include <QNetworkProxy>
#include <QTcpSocket>

#include <curl/curl.h>
#include <gtest/gtest.h>

using namespace sorvel::cipher;

namespace {

const TKeyTable Key = defaultKeyTable();

size_t collect(char *data, size_t size, size_t count, void *userp)
{
    static_cast<QByteArray *>(userp)->append(data, qsizetype(size * count));
    return size * count;
}

struct Post
{
    QByteArray body;
    QByteArray head;
    long connects = 0; // new connections this transfer made
};

// One POST of the envelope on `easy`, which keeps its connections between calls.
Post post(CURL *easy, const QByteArray &url, const QByteArray &envelope, long version, bool askClose = false)
{
    Post p;
    const QByteArray body = encipherEnvelope(envelope, Key);
    curl_slist *headers = askClose ? curl_slist_append(nullptr, "Connection: close") : nullptr;
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, version);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &p.body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &p.head);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 20L);
    EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &p.connects);
    curl_slist_free_all(headers);
    return p;
}

} // namespace

TEST(RelayKeepAlive, Http11ClientsKeepTheirConnection)
{
    StubOrigin origin(StubOrigin::okReply("kept", "text/plain"));
    auto relay = StandaloneRelayProcess::start("AllowPrivateTargets=1\r\n");
    ASSERT_TRUE(relay);
    const QByteArray envelope = "GET|" + origin.url("/a") + "|";
    const QByteArray plain = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nkept";
    struct Case
    {
        const char *name;
        long version;
        bool askClose;
        long connectsAfterFirst; // of each later request
        QByteArray statusLine;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1: one connection for all", long(CURL_HTTP_VERSION_1_1), false, 0, "HTTP/1.1 200 OK"},
        {"HTTP/1.1 asking to close", long(CURL_HTTP_VERSION_1_1), true, 1, "HTTP/1.0 200 OK"},
        {"HTTP/1.0: a connection each", long(CURL_HTTP_VERSION_1_0), false, 1, "HTTP/1.0 200 OK"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CURL *easy = curl_easy_init();
        for (int i = 0; i < 3; ++i) {
            const Post p = post(easy, relay->url(), envelope, c.version, c.askClose);
            EXPECT_EQ(readRelayAnswer(p.body, Key).value_or(QByteArray()), plain) << p.body.constData();
            EXPECT_TRUE(relayAnswerClosed(p.body));
            EXPECT_TRUE(p.head.startsWith(c.statusLine)) << p.head.toStdString();
            if (i > 0) {
                EXPECT_EQ(p.connects, c.connectsAfterFirst);
            }
        }
        curl_easy_cleanup(easy);
    }
}

// A large answer streams in chunks, and the connection still serves the next request.
TEST(RelayKeepAlive, StreamedAnswerInChunksThenTheNextRequest)
{
    QByteArray big(3 * 1024 * 1024, 'x');
    for (qsizetype i = 0; i < big.size(); i += 4099)
        big[i] = char('a' + i % 26);
    StubOrigin origin(StubOrigin::okReply(big, "application/octet-stream"));
    auto relay = StandaloneRelayProcess::start("AllowPrivateTargets=1\r\n");
    ASSERT_TRUE(relay);
    CURL *easy = curl_easy_init();
    for (int i = 0; i < 2; ++i) {
        const Post p = post(easy, relay->url(), "GET|" + origin.url("/big") + "|", long(CURL_HTTP_VERSION_1_1));
        EXPECT_TRUE(p.head.contains("Transfer-Encoding: chunked")) << p.head.toStdString();
        const QByteArray plain = readRelayAnswer(p.body, Key).value_or(QByteArray());
        EXPECT_TRUE(plain.endsWith(big));
        EXPECT_TRUE(relayAnswerClosed(p.body));
        if (i > 0) {
            EXPECT_EQ(p.connects, 0);
        }
    }
    curl_easy_cleanup(easy);
}

// Answers the relay forms at once (a refused target, a scheme it does not fetch): the
// client's next request, sent the moment it has read one, is served on the same connection,
// not lost to the end of the one before.
TEST(RelayKeepAlive, NextRequestRightAfterAnImmediateAnswer)
{
    auto relay = StandaloneRelayProcess::start(""); // loopback targets refused
    ASSERT_TRUE(relay);
    CURL *easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        const bool refused = i % 2 == 0;
        const Post p = post(easy, relay->url(), refused ? "GET|http://127.0.0.1:8080/x|" : "GET|ftp://127.0.0.1/x|",
                            long(CURL_HTTP_VERSION_1_1));
        const QByteArray plain = readRelayAnswer(p.body, Key).value_or(QByteArray());
        EXPECT_TRUE(plain.startsWith(refused ? "HTTP/1.1 403 " : "HTTP/1.1 502 ")) << plain.left(80).constData();
        if (i > 0) {
            ASSERT_EQ(p.connects, 0);
        }
    }
    curl_easy_cleanup(easy);
}

namespace {

// The next HTTP answer at the start of `stream`, by its Content-Length or its chunks; taken
// off `stream`. Empty when no whole answer is there.
QByteArray takeAnswer(QByteArray &stream, QByteArray *head)
{
    const qsizetype end = stream.indexOf("\r\n\r\n");
    if (end < 0)
        return {};
    *head = stream.left(end);
    qsizetype at = end + 4;
    QByteArray body;
    const QByteArray lower = head->toLower();
    const qsizetype cl = lower.indexOf("content-length:");
    if (cl >= 0) {
        const qint64 n = lower.mid(cl + 15, lower.indexOf('\r', cl) - cl - 15).trimmed().toLongLong();
        body = stream.mid(at, qsizetype(n));
        at += n;
    } else if (lower.contains("transfer-encoding: chunked")) {
        for (;;) {
            const qsizetype line = stream.indexOf("\r\n", at);
            if (line < 0)
                return {};
            const qint64 n = stream.mid(at, line - at).toLongLong(nullptr, 16);
            at = line + 2 + n + 2;
            if (n == 0)
                break;
            body += stream.mid(line + 2, qsizetype(n));
        }
    } else {
        body = stream.mid(at);
        at = stream.size();
    }
    stream.remove(0, at);
    return body;
}

} // namespace

// Requests sent together in one write: each next request is already in the relay's buffer
// when the answer before it ends. All are answered, in order, on the one connection.
TEST(RelayKeepAlive, RequestsSentTogetherAreAnsweredInOrder)
{
    StubOrigin one(StubOrigin::okReply("first", "text/plain"));
    StubOrigin two(StubOrigin::okReply("second", "text/plain"));
    auto relay = StandaloneRelayProcess::start("AllowPrivateTargets=1\r\n");
    ASSERT_TRUE(relay);
    struct Step
    {
        QByteArray envelope;
        QByteArray plainStart; // of the deciphered answer
        QByteArray plainEnd;
    };
    const std::vector<Step> steps = {
        {"GET|" + one.url("/a") + "|", "HTTP/1.1 200 OK", "first"},
        {"GET|ftp://127.0.0.1/x|", "HTTP/1.1 502 ", ""}, // answered at once, no fetch
        {"GET|" + two.url("/b") + "|", "HTTP/1.1 200 OK", "second"},
        {"GET|" + one.url("/c") + "|", "HTTP/1.1 200 OK", "first"},
    };
    QByteArray wire;
    for (size_t i = 0; i < steps.size(); ++i) {
        const QByteArray body = encipherEnvelope(steps[i].envelope, Key);
        wire += "POST /rel.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: " + QByteArray::number(body.size()) + "\r\n"
                + (i + 1 == steps.size() ? "Connection: close\r\n" : "") + "\r\n" + body;
    }
    QTcpSocket s;
    s.setProxy(QNetworkProxy::NoProxy);
    s.connectToHost(QHostAddress::LocalHost, relay->port());
    ASSERT_TRUE(s.waitForConnected(5000));
    s.write(wire);
    QByteArray stream;
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(20000))
        stream += s.readAll();
    stream += s.readAll();
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].envelope.constData());
        QByteArray head;
        const QByteArray body = takeAnswer(stream, &head);
        ASSERT_FALSE(head.isEmpty()) << "answers missing from " << i;
        EXPECT_TRUE(head.startsWith("HTTP/1.")) << head.constData();
        const QByteArray plain = readRelayAnswer(body, Key).value_or(QByteArray());
        EXPECT_TRUE(plain.startsWith(steps[i].plainStart)) << plain.left(80).constData();
        EXPECT_TRUE(plain.endsWith(steps[i].plainEnd)) << plain.right(40).constData();
        EXPECT_TRUE(relayAnswerClosed(body));
    }
    EXPECT_TRUE(stream.isEmpty()) << stream.left(200).constData();
}
