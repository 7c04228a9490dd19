// The relay's pure protocol parts: envelope split, header filters, answer building and its
// key start character, the address classes it refuses, and the standalone request parser.
#include "relayconfig.h"
#include "relayproto.h"
#include "relayserver.h"
#include "relaywire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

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
        {"other method", "HEAD|http://h/|", false, "", "", {}, ""},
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

TEST(RelayAnswer, ZeroByteBecomesBadGateway)
{
    const QByteArray a = BuildPlainAnswer("HTTP/1.1 200 OK", {"Content-Type: image/png"}, QByteArray("PNG\0data", 8));
    EXPECT_TRUE(a.startsWith("HTTP/1.1 502 Bad Gateway\r\n"));
    EXPECT_TRUE(a.contains("zero byte"));
    EXPECT_FALSE(a.contains('\0'));
    const qsizetype end = a.indexOf("\r\n\r\n");
    EXPECT_TRUE(a.contains("Content-Length: " + QByteArray::number(a.size() - end - 4) + "\r\n"));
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
    ASSERT_TRUE(body.endsWith('|'));
    // The proxy's reading: first "|", key character, text up to the next "|".
    const QByteArray payload = body.mid(1, body.indexOf('|', 2) - 1);
    ASSERT_EQ(payload, body.mid(1, body.size() - 2));
    EXPECT_EQ(payload[0], AnswerStartChar(plain));
    EXPECT_EQ(Decrypt(payload.mid(1), static_cast<unsigned char>(payload[0]), table), plain);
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
        {"huge length", "POST / HTTP/1.0\r\nContent-Length: 999999999999\r\n\r\n", S::Error, 413, ""},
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
