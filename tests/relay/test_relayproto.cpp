// The relay's pure protocol parts: envelope split, header filters, answer building and its
// key start character, the address classes it refuses, and the standalone request parser.
#include "relayconfig.h"
#include "relayproto.h"
#include "relayserver.h"
#include "relaywire.h"
#include "sysnet.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <gtest/gtest.h>

using namespace sorvel::cipher;
using namespace sorvel::relay;

TEST(RelayEnvelope, SplitsFields)
{
    struct Case
    {
        const char *name;
        QByteArray plain;
        bool ok;
        QByteArray method, url;
        QByteArrayList headers;
        QByteArray body;
    };
    const std::vector<Case> cases = {
        {"get", "GET|http://h/p?q|Accept: */*\r\nCookie: a=b\r\n", true, "GET", "http://h/p?q",
         {"Accept: */*", "Cookie: a=b"}, ""},
        {"get without headers", "GET|http://h/|", true, "GET", "http://h/", {}, ""},
        {"post", "POST|http://h/f|Content-Type: x\r\n|a=1&b=2", true, "POST", "http://h/f", {"Content-Type: x"},
         "a=1&b=2"},
        {"post with empty header block", "POST|http://h/f||body", true, "POST", "http://h/f", {}, "body"},
        {"post with empty body", "POST|http://h/f|A: b\r\n|", true, "POST", "http://h/f", {"A: b"}, ""},
        {"bar inside a header line", "POST|http://h/|X-A: 1|2\r\nX-B: |\r\n|b", true, "POST", "http://h/",
         {"X-A: 1|2", "X-B: |"}, "b"},
        {"bar inside the body", "POST|http://h/|A: b\r\n|x|y\r\n|z", true, "POST", "http://h/", {"A: b"},
         "x|y\r\n|z"},
        {"bar inside a GET header", "GET|http://h/|A: |b|\r\n", true, "GET", "http://h/", {"A: |b|"}, ""},
        {"empty", "", false, "", "", {}, ""},
        {"lower-case tag", "get|http://h/|", false, "", "", {}, ""},
        // Every method the proxy serves, bodyless or with a body; any other is no envelope.
        {"head", "HEAD|http://h/|A: b\r\n", true, "HEAD", "http://h/", {"A: b"}, ""},
        {"put with a body", "PUT|http://h/r|Content-Length: 2\r\n|ab", true, "PUT", "http://h/r", {"Content-Length: 2"}, "ab"},
        {"patch with an empty body", "PATCH|http://h/r||", true, "PATCH", "http://h/r", {}, ""},
        {"delete without a body", "DELETE|http://h/r|", true, "DELETE", "http://h/r", {}, ""},
        {"options with a body", "OPTIONS|*|A: b\r\n|x", true, "OPTIONS", "*", {"A: b"}, "x"},
        {"other method", "TRACE|http://h/|", false, "", "", {}, ""},
        {"a method name that is too long", "OPTIONSX|http://h/|", false, "", "", {}, ""},
        {"no URL separator", "GET|http://h/", false, "", "", {}, ""},
        {"header without CR LF", "GET|http://h/|A: b", false, "", "", {}, ""},
        {"header ended by lone LF", "GET|http://h/|A: b\n", false, "", "", {}, ""},
        {"post without body separator", "POST|http://h/|A: b\r\n", false, "", "", {}, ""},
        {"garbage", "\x01\x02xyz|||", false, "", "", {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto env = SplitEnvelope(c.plain);
        ASSERT_EQ(env.has_value(), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(env->method, c.method);
        EXPECT_EQ(env->url, c.url);
        EXPECT_EQ(env->headers, c.headers);
        EXPECT_EQ(env->body, c.body);
    }
}

TEST(RelayEnvelope, DeciphersFromTheFirstByte)
{
    const TKeyTable table = defaultKeyTable();
    const QByteArray envelope = "POST|http://h/|A: b\r\n|body";
    for (int start : {32, 65, 124, 127}) {
        SCOPED_TRACE(start);
        const auto plain = DecipherRequestBody(Encrypt(envelope, char(start), table), table);
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, envelope);
    }
    EXPECT_FALSE(DecipherRequestBody("", table));
    EXPECT_FALSE(DecipherRequestBody("\x1f" "abc", table));
    EXPECT_FALSE(DecipherRequestBody("\x80" "abc", table));
    // The wrong key gives no envelope.
    TKeyTable other = table;
    other['F'] ^= 0x20; // the first byte deciphers to "g"
    const auto wrong = DecipherRequestBody(Encrypt("GET|http://h/|", 'F', other), table);
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(SplitEnvelope(*wrong));
}

TEST(RelayHeaders, RequestFilterDropsHopByHopAndWhatLibcurlWrites)
{
    const QByteArrayList in = {
        "Accept: text/html",
        "Proxy-Connection: keep-alive",
        "Proxy-Authorization: Basic eA==",
        "connection: close, X-Private",
        "Keep-Alive: 300",
        "TE: trailers",
        "Upgrade: h2c",
        "Transfer-Encoding: chunked",
        "x-private: secret",
        "HOST: h",
        "Content-Length: 10",
        "Expect: 100-continue",
        "Cookie: a=b|c",
        "Content-Type: application/x-www-form-urlencoded",
        "Authorization: Basic dTpw",
        "X-Empty:",
        "no colon here",
        ": no name",
        "Bad Name: x",
        "X-Smuggle: a\nGET / HTTP/1.1",
        "X-Tab: a\tb",
    };
    const QByteArrayList want = {
        "Accept: text/html",
        "Cookie: a=b|c",
        "Content-Type: application/x-www-form-urlencoded",
        "Authorization: Basic dTpw",
        "X-Empty:",
        "X-Tab: a\tb",
    };
    EXPECT_EQ(FilterRequestHeaders(in), want);
}

TEST(RelayHeaders, AnswerFilterKeepsHostAndDropsLength)
{
    const QByteArrayList in = {"Content-Type: text/html", "Content-Length: 99", "Transfer-Encoding: chunked",
                               "Connection: keep-alive", "Keep-Alive: timeout=5", "Set-Cookie: s=1",
                               "Host: kept", "Expect: kept"};
    const QByteArrayList want = {"Content-Type: text/html", "Set-Cookie: s=1", "Host: kept", "Expect: kept"};
    EXPECT_EQ(FilterAnswerHeaders(in), want);
}

TEST(RelayAnswer, PlainAnswerCarriesTheRealLength)
{
    struct Case
    {
        const char *name;
        QByteArray status;
        QByteArrayList headers;
        QByteArray body;
        QByteArray want;
    };
    const std::vector<Case> cases = {
        {"ok", "HTTP/1.1 200 OK", {"Content-Type: text/html"}, "hello",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello"},
        {"empty body", "HTTP/1.0 404 Not Found", {}, "", "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        {"not modified", "HTTP/1.1 304 Not Modified", {"ETag: \"x\""}, "",
         "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"},
        {"no content", "HTTP/1.1 204 No Content", {}, "", "HTTP/1.1 204 No Content\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildPlainAnswer(c.status, c.headers, c.body), c.want);
    }
}

TEST(RelayAnswer, ZeroBytesCross)
{
    const QByteArray body("PNG\0data", 8);
    EXPECT_EQ(BuildPlainAnswer("HTTP/1.1 200 OK", {"Content-Type: image/png"}, body),
              "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 8\r\n\r\n" + body);
    const TKeyTable table = defaultKeyTable();
    const QByteArray plain = "HTTP/1.1 200 OK\r\n\r\n" + body;
    EXPECT_EQ(readRelayAnswer(EncipherAnswer(plain, table), table), plain);
}

TEST(RelayAnswer, DeclaredBodyLength)
{
    struct Case
    {
        QByteArrayList lines;
        qint64 want;
    };
    const std::vector<Case> cases = {
        {{"Content-Length: 12"}, 12},
        {{"content-length:0"}, 0},
        {{"Content-Type: a", "Content-Length:  5  "}, 5},
        {{"Content-Length: 5", "Content-Length: 5"}, 5},
        {{"Content-Length: 5", "Content-Length: 6"}, -1},
        {{"Content-Length: -1"}, -1},
        {{"Content-Length: 1e3"}, -1},
        {{"Content-Length: "}, -1},
        {{"Content-Length: 99999999999999999999"}, -1},
        {{"Content-Length: 5", "Transfer-Encoding: chunked"}, -1},
        {{}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines.join(" / ").toStdString());
        EXPECT_EQ(DeclaredBodyLength(c.lines), c.want);
    }
}

// The relay's answer formed piece by piece: whatever the framing, the pieces together are
// "|" + Encrypt(plain answer, start) + "|" with the start character from the middle of the
// first StreamThreshold bytes, and nothing leaves before those are held.
TEST(RelayAnswer, StreamFramingAndHold)
{
    const TKeyTable table = defaultKeyTable();
    const qsizetype M = StreamThreshold;
    struct Case
    {
        const char *name;
        QByteArray status;
        QByteArrayList headers;
        qsizetype bodySize;
        // The plain answer's head; `chunked` bodies go as one chunk per piece.
        QByteArray head;
        bool chunked;
    };
    const std::vector<Case> cases = {
        {"length, small", "HTTP/1.1 200 OK", {"Content-Type: x", "Content-Length: 5"}, 5,
         "HTTP/1.1 200 OK\r\nContent-Type: x\r\nContent-Length: 5\r\n\r\n", false},
        {"length, large", "HTTP/1.1 200 OK", {"Content-Length: 3000000", "Connection: close"}, 3000000,
         "HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n", false},
        {"no length, small", "HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}, 1000,
         "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", false},
        {"no length, exactly the threshold", "HTTP/1.0 200 OK", {}, M,
         "HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(M) + "\r\n\r\n", false},
        {"no length, one past", "HTTP/1.0 200 OK", {"X: 1"}, M + 1,
         "HTTP/1.0 200 OK\r\nX: 1\r\nTransfer-Encoding: chunked\r\n\r\n", true},
        {"no length, large", "HTTP/1.1 200 OK", {}, 5 * M,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true},
        {"no body", "HTTP/1.1 304 Not Modified", {"ETag: \"e\""}, 0,
         "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray body = binaryBytes(c.bodySize, quint32(c.bodySize));
        const qsizetype piece = 100000;
        RelayAnswerStream stream(table);
        QByteArray out = stream.head(c.status, c.headers);
        // Chunked: the pieces held up to the threshold make the first chunk, then one each.
        QByteArray plain = c.head;
        qsizetype held = 0;
        for (qsizetype at = 0; at < body.size(); at += piece) {
            const QByteArrayView p = QByteArrayView(body).sliced(at, std::min(piece, body.size() - at));
            if (c.chunked && held >= 0 && held + p.size() <= M) {
                held += p.size();
            } else if (c.chunked) {
                if (held > 0)
                    plain += ChunkOf(QByteArrayView(body).first(held));
                held = -1;
                plain += ChunkOf(p);
            } else {
                plain += p;
            }
            const QByteArray more = stream.body(p);
            // Nothing leaves before StreamThreshold plain bytes are there to encipher.
            if (out.isEmpty() && !more.isEmpty()) {
                EXPECT_GE(more.size(), M + 2);
            }
            out += more;
            EXPECT_LE(out.count('|'), 1); // no closing "|" before the end
        }
        if (c.chunked)
            plain += "0\r\n\r\n";
        out += stream.end();
        const char start = AnswerStartChar(QByteArrayView(plain).first(std::min(M, plain.size())));
        // The closing "|" is followed by the key check of the plain answer.
        const QByteArray want = '|' + Encrypt(plain, start, table) + '|'
                                + sorvel::cipher::CheckTrailer(sorvel::cipher::CheckOf(sorvel::cipher::CheckKey(table), plain));
        ASSERT_EQ(out.size(), want.size());
        EXPECT_TRUE(out == want);
        EXPECT_EQ(readRelayAnswer(out, table), plain);
        EXPECT_LE(stream.held(), 0);
    }
}

TEST(RelayEnvelope, StreamReaderMatchesTheWholeSplit)
{
    const QByteArray body = binaryBytes(3000, 7) + "|\r\n|";
    struct Case
    {
        const char *name;
        QByteArray plain;
        EnvelopeStreamReader::State want;
    };
    const std::vector<Case> cases = {
        {"post", "POST|http://h/u|A: 1\r\nContent-Length: 3004\r\n|" + body, EnvelopeStreamReader::State::Body},
        {"post, no headers", "POST|http://h/u||" + body, EnvelopeStreamReader::State::Body},
        {"get", "GET|http://h/u|A: 1\r\n", EnvelopeStreamReader::State::Body},
        {"post without its separator", "POST|http://h/u|A: 1\r\n", EnvelopeStreamReader::State::Bad},
        {"put", "PUT|http://h/u|Content-Length: 3004\r\n|" + body, EnvelopeStreamReader::State::Body},
        {"delete without a body", "DELETE|http://h/u|A: 1\r\n", EnvelopeStreamReader::State::Body},
        {"other method", "TRACE|http://h/u|", EnvelopeStreamReader::State::Bad},
        {"head too long", "POST|http://h/u|" + QByteArray(3000, 'a'), EnvelopeStreamReader::State::Bad},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (qsizetype piece : {1, 7, 4096}) {
            EnvelopeStreamReader reader;
            QByteArray got;
            for (qsizetype at = 0; at < c.plain.size(); at += piece)
                reader.feed(QByteArrayView(c.plain).sliced(at, std::min(piece, c.plain.size() - at)), got, 2000);
            ASSERT_EQ(reader.finish(), c.want);
            if (c.want != EnvelopeStreamReader::State::Body)
                continue;
            const auto whole = SplitEnvelope(c.plain);
            ASSERT_TRUE(whole);
            EXPECT_EQ(reader.envelope().method, whole->method);
            EXPECT_EQ(reader.envelope().url, whole->url);
            EXPECT_EQ(reader.envelope().headers, whole->headers);
            EXPECT_EQ(got, whole->body);
        }
    }
}

TEST(RelayAnswer, StartCharacterRule)
{
    struct Case
    {
        QByteArray plain;
        char want;
    };
    const std::vector<Case> cases = {
        {"", ' '},
        {"A", ' '},
        {"AB", 'A'},           // L = 2: byte 1
        {"ABC", 'A'},          // L = 3: byte 1
        {"ABCD", 'B'},         // L = 4: byte 2
        {"abcdefghi", 'd'},    // L = 9: byte 4
        {"a|cd", ' '},         // "|" would read as an empty payload
        {"a\rcd", ' '},        // control character
        {"a\x7f" "cd", '\x7f'},
        {"a\xc3\xa9" "d", ' '}, // byte from 128 to 255
        {"a~cd", '~'},         // the escape marker is an ordinary start character
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.plain.toStdString());
        EXPECT_EQ(AnswerStartChar(c.plain), c.want);
    }
}

TEST(RelayAnswer, EncipheredBetweenBarsAndReadsBack)
{
    const TKeyTable table = defaultKeyTable();
    const QByteArray plain = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\na|b";
    const QByteArray body = EncipherAnswer(plain, table);
    ASSERT_TRUE(body.startsWith('|'));
    // After the closing "|" comes the key check of the plain answer, and nothing else.
    const QByteArray trailer = "sorvel-check:" + QMessageAuthenticationCode::hash(plain, QCryptographicHash::hash(
        "sorvel-keycheck-v1" + QByteArray(reinterpret_cast<const char *>(table.data()), 128), QCryptographicHash::Sha256),
        QCryptographicHash::Sha256).toHex() + "\r\n";
    ASSERT_TRUE(body.endsWith('|' + trailer));
    const QByteArray bars = body.chopped(trailer.size());
    // The proxy's reading: first "|", key character, text up to the next "|".
    const QByteArray payload = bars.mid(1, bars.indexOf('|', 2) - 1);
    ASSERT_EQ(payload, bars.mid(1, bars.size() - 2));
    EXPECT_EQ(payload[0], AnswerStartChar(plain));
    EXPECT_EQ(DecryptBinary(payload.mid(1), static_cast<unsigned char>(payload[0]), table), plain);
}

TEST(RelayAnswer, ErrorAnswerIsCompleteHttp)
{
    const QByteArray a = RelayErrorAnswer(403, "Forbidden", "no");
    EXPECT_EQ(a, "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 17\r\n\r\n"
                 "sorvel-relay: no\n");
}

TEST(RelayStandalone, ParsesClientRequests)
{
    using S = ClientRequest::State;
    struct Case
    {
        const char *name;
        QByteArray bytes;
        S state;
        int error;
        QByteArray body;
    };
    const std::vector<Case> cases = {
        {"complete", "POST /rel.cgi HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", S::Complete, 0, "abc"},
        {"extra bytes ignored", "POST / HTTP/1.0\r\ncontent-length: 2\r\n\r\nabc", S::Complete, 0, "ab"},
        {"empty body", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", S::Complete, 0, ""},
        {"header incomplete", "POST / HTTP/1.0\r\nContent-Len", S::Incomplete, 0, ""},
        {"body incomplete", "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\nab", S::Incomplete, 0, ""},
        {"get", "GET / HTTP/1.0\r\n\r\n", S::Error, 405, ""},
        {"head", "HEAD / HTTP/1.0\r\n\r\n", S::Error, 405, ""},
        {"no length", "POST / HTTP/1.0\r\n\r\n", S::Error, 411, ""},
        {"bad length", "POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", S::Error, 400, ""},
        {"two lengths", "POST / HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", S::Error, 400, ""},
        {"huge length", "POST / HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n", S::Error, 413, ""},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", S::Error, 501, ""},
        {"bad request line", "POST /\r\nContent-Length: 0\r\n\r\n", S::Error, 400, ""},
        {"header too large", "POST / HTTP/1.0\r\nX: " + QByteArray(MaxRequestHeaderBytes, 'a'), S::Error, 431, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ClientRequest r = ParseClientRequest(c.bytes);
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(r.errorStatus, c.error);
        if (c.state == S::Complete) {
            EXPECT_EQ(r.body, c.body);
        }
    }
}

TEST(RelayStandalone, BasicCredentials)
{
    RelayConfig config;
    config.user = "relay";
    config.password = "s3cret:x";
    const QByteArray good = "Basic " + QByteArray("relay:s3cret:x").toBase64();
    EXPECT_TRUE(CheckBasicAuth(good, config));
    EXPECT_TRUE(CheckBasicAuth("basic " + QByteArray("relay:s3cret:x").toBase64(), config));
    EXPECT_FALSE(CheckBasicAuth("Basic " + QByteArray("relay:s3cret").toBase64(), config));
    EXPECT_FALSE(CheckBasicAuth("Basic " + QByteArray("Relay:s3cret:x").toBase64(), config));
    EXPECT_FALSE(CheckBasicAuth("Bearer " + QByteArray("relay:s3cret:x").toBase64(), config));
    EXPECT_FALSE(CheckBasicAuth("Basic !!!", config));
    EXPECT_FALSE(CheckBasicAuth("", config));
    config.password.clear();
    EXPECT_FALSE(CheckBasicAuth("Basic " + QByteArray("relay:").toBase64(), config));
}
