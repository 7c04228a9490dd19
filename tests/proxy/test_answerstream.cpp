// Streamed answers as tables, without sockets: the framing towards the browser, the relay
// answer read piece by piece, and when a streamed answer counts as whole.

#include "answerassembly.h"
#include "answerstream.h"
#include "binarydata.h"
#include "relaytext.h"

#include <gtest/gtest.h>

using namespace sorvel::cipher;
using namespace sorvel::proxy;

namespace {

QByteArray chunked(const QByteArray &body, qsizetype piece)
{
    QByteArray out;
    for (qsizetype at = 0; at < body.size(); at += piece) {
        const QByteArray p = body.mid(at, piece);
        out += QByteArray::number(p.size(), 16) + "\r\n" + p + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Feeds `bytes` in pieces of `piece` bytes.
QByteArray feedAll(AnswerStream &s, const QByteArray &bytes, qsizetype piece)
{
    QByteArray out;
    for (qsizetype at = 0; at < bytes.size(); at += piece)
        out += s.feed(QByteArrayView(bytes).sliced(at, std::min(piece, bytes.size() - at)));
    return out;
}

} // namespace

TEST(AnswerStream, ChunkDecoderTable)
{
    struct Case
    {
        const char *name;
        QByteArray in;
        QByteArray data;
        bool done;
        bool broken;
    };
    const std::vector<Case> cases = {
        {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", true, false},
        {"extension and trailer", "3;x=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", "abc", true, false},
        {"hex sizes", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789", true, false},
        {"cut in a chunk", "5\r\nab", "ab", false, false},
        {"no last chunk", "1\r\na\r\n", "a", false, false},
        {"not a size", "zz\r\n", "", false, true},
        {"missing CR LF after data", "1\r\nab\r\n", "a", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (qsizetype piece : {1, 3, 1000}) {
            ChunkDecoder d;
            QByteArray data;
            for (qsizetype at = 0; at < c.in.size(); at += piece)
                d.feed(QByteArrayView(c.in).sliced(at, std::min(piece, c.in.size() - at)), data);
            EXPECT_EQ(data, c.data);
            EXPECT_EQ(d.done(), c.done);
            EXPECT_EQ(d.broken(), c.broken);
        }
    }
}

// The head and body the browser gets for each shape of streamed answer, and whether it may
// keep its connection.
TEST(AnswerStream, BrowserFramingTable)
{
    const QByteArray body = binaryBytes(5000, 1);
    struct Case
    {
        const char *name;
        QByteArrayList head;
        bool chunkedIn;
        QByteArray version;
        QByteArray wantHead;
        QByteArray wantBody;
        bool endKnown;
    };
    const QByteArray len = "Content-Length: 5000";
    const std::vector<Case> cases = {
        {"valid length kept", {"HTTP/1.1 200 OK", "Content-Type: x", len}, false, "HTTP/1.0",
         "HTTP/1.1 200 OK\r\nContent-Type: x\r\n" + len + "\r\n\r\n", body, true},
        {"no length, HTTP/1.1 browser: chunked", {"HTTP/1.0 200 OK", "Content-Type: x"}, false, "HTTP/1.1",
         "HTTP/1.0 200 OK\r\nContent-Type: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunked(body, 1000), true},
        {"no length, HTTP/1.0 browser: until close", {"HTTP/1.0 200 OK"}, false, "HTTP/1.0",
         "HTTP/1.0 200 OK\r\n\r\n", body, false},
        {"de-chunked by libcurl, its line dropped", {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked"}, false,
         "HTTP/1.1", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked(body, 1000), true},
        {"bad length: chunked", {"HTTP/1.1 200 OK", "Content-Length: 12x"}, false, "HTTP/1.1",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked(body, 1000), true},
        {"chunked in, HTTP/1.1 browser: passes", {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked"}, true,
         "HTTP/1.1", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked(body, 700), true},
        {"chunked in, HTTP/1.0 browser: de-chunked", {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked"}, true,
         "HTTP/1.0", "HTTP/1.1 200 OK\r\n\r\n", body, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BrowserFraming f(c.head, c.chunkedIn, c.version);
        EXPECT_EQ(f.headText(), c.wantHead);
        const QByteArray in = c.chunkedIn ? chunked(body, 700) : body;
        QByteArray out;
        for (qsizetype at = 0; at < in.size(); at += 1000)
            out += f.body(in.mid(at, 1000));
        if (!f.complete())
            out += f.end();
        EXPECT_TRUE(f.complete());
        EXPECT_TRUE(out == c.wantBody);
        EXPECT_EQ(f.endKnown(), c.endKnown);
    }
}

// A relay answer read piece by piece, cut anywhere, gives what the whole-text reading gives,
// and counts as whole only with its framing complete and its closing "|".
TEST(AnswerStream, RelayAnswerPiecesAndWholeness)
{
    UseDefaultKey();
    const QByteArray body = binaryBytes(200000, 2);
    const QByteArray lengthAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + body;
    const QByteArray chunkedAnswer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 65536);
    auto relayBody = [](const QByteArray &plain, bool close) {
        const char start = plain[plain.size() / 2 - 1];
        QByteArray c = "lead-in |" + Encrypt(plain, start);
        // Line breaks inside the cipher text are ignored.
        for (qsizetype at = c.size() - 1000; at > 20; at -= 5000)
            if (c[at] != '~' && c[at - 1] != '~' && c[at - 2] != '~')
                c.insert(at, "\r\n");
        return close ? c + "|trailer" : c;
    };
    struct Case
    {
        const char *name;
        QByteArray received;
        QByteArray version;
        bool transferOk;
        bool whole;
        QByteArray want; // the browser's bytes
    };
    // A zero byte ends the text where it stands: in the cipher text the answer stops short of
    // its closing "|" (which still follows); in the lead-in no payload begins.
    const char start = lengthAnswer[lengthAnswer.size() / 2 - 1];
    const QByteArray cipher = Encrypt(lengthAnswer, start);
    qsizetype cut = cipher.size() / 2;
    while (cipher[cut - 1] == '~' || cipher[cut - 2] == '~')
        ++cut; // not inside an escape
    const QByteArray zeroInCipher = "lead-in |" + cipher.left(cut) + '\0' + cipher.mid(cut) + "|trailer";
    const QByteArray beforeZero = DecryptBinary(QByteArrayView(cipher).sliced(1, cut - 1), cipher[0]);
    const QByteArray zeroInLeadIn = "lead\0in |" + cipher + "|";
    const std::vector<Case> cases = {
        {"length, closed", relayBody(lengthAnswer, true), "HTTP/1.0", true, true, lengthAnswer},
        {"zero byte in the cipher text", zeroInCipher, "HTTP/1.0", true, false, beforeZero},
        {"zero byte in the lead-in", zeroInLeadIn, "HTTP/1.0", true, false, {}},
        {"chunked to HTTP/1.1, closed", relayBody(chunkedAnswer, true), "HTTP/1.1", true, true, chunkedAnswer},
        {"chunked to HTTP/1.0, closed", relayBody(chunkedAnswer, true), "HTTP/1.0", true, true,
         "HTTP/1.1 200 OK\r\n\r\n" + body},
        {"no closing bar", relayBody(lengthAnswer, false), "HTTP/1.0", true, false, lengthAnswer},
        {"transfer broke off", relayBody(lengthAnswer, true), "HTTP/1.0", false, false, lengthAnswer},
        {"closed, length not met", relayBody(lengthAnswer.chopped(10), true), "HTTP/1.0", true, false,
         lengthAnswer.chopped(10)},
        {"closed, no last chunk", relayBody(chunkedAnswer.chopped(5), true), "HTTP/1.1", true, false,
         chunkedAnswer.chopped(5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (qsizetype piece : {1000, 65537}) {
            auto s = AnswerStream::relay(c.version);
            QByteArray out = feedAll(*s, c.received, piece);
            out += s->finish(c.transferOk);
            EXPECT_EQ(s->whole(), c.whole);
            EXPECT_EQ(out.size(), c.want.size());
            EXPECT_TRUE(out == c.want);
        }
    }
    // Whole, the stream gives what the assembled reading gives.
    const sorvel::proxy::RelayAnswer read = sorvel::proxy::ReadRelayAnswer(relayBody(lengthAnswer, true));
    ASSERT_TRUE(read.ok);
    EXPECT_TRUE(read.text == lengthAnswer);
}

// A streamed relay answer with the relay's key check: the browser's last byte waits for the
// check. Matching, the answer ends whole; not matching (a byte changed on the way), the
// browser never gets that byte, and the stream is not whole; without a check, an answer of
// an older relay, it ends whole and says so. Both framings of the plain answer, and the
// answer that goes to an HTTP/1.0 browser until the connection's end.
TEST(AnswerStream, KeyCheckHoldsBackTheLastByte)
{
    UseDefaultKey();
    const QByteArray body = binaryBytes(300000, 4);
    const QByteArray lengthAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + body;
    const QByteArray chunkedAnswer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 65536);
    struct Framing
    {
        const char *name;
        QByteArray plain;
        QByteArray version;
        QByteArray want;
    };
    const std::vector<Framing> framings = {
        {"length", lengthAnswer, "HTTP/1.1", lengthAnswer},
        {"chunked", chunkedAnswer, "HTTP/1.1", chunkedAnswer},
        {"until the end of the connection", chunkedAnswer, "HTTP/1.0", "HTTP/1.1 200 OK\r\n\r\n" + body},
    };
    enum class Trailer { Matches, Flipped, Absent };
    for (const Framing &f : framings) {
        for (const Trailer t : {Trailer::Matches, Trailer::Flipped, Trailer::Absent}) {
            SCOPED_TRACE(testing::Message() << f.name << ", trailer " << int(t));
            QByteArray received = RelayAnswerBody(f.plain);
            if (t == Trailer::Absent)
                received.truncate(received.indexOf("sorvel-check:"));
            if (t == Trailer::Flipped) {
                qsizetype at = received.size() / 3;
                while (received[at] == '~' || received[at - 1] == '~' || received[at - 2] == '~')
                    ++at;
                received[at] = received[at] == 'a' ? 'b' : 'a';
            }
            auto s = AnswerStream::relay(f.version);
            QByteArray out = feedAll(*s, received, 65536);
            EXPECT_LT(out.size(), f.want.size()); // the last byte waits
            out += s->finish(true);
            switch (t) {
            case Trailer::Matches:
            case Trailer::Absent:
                EXPECT_TRUE(s->whole());
                EXPECT_FALSE(s->checkFailed());
                EXPECT_EQ(s->unchecked(), t == Trailer::Absent);
                EXPECT_TRUE(out == f.want);
                break;
            case Trailer::Flipped:
                EXPECT_FALSE(s->whole());
                EXPECT_TRUE(s->checkFailed());
                EXPECT_EQ(out.size(), f.want.size() - 1);
                break;
            }
        }
    }
}

TEST(AnswerStream, DirectBreakOffIsNeverWhole)
{
    const QByteArray body = binaryBytes(3000000, 3);
    struct Case
    {
        const char *name;
        QByteArrayList head;
        QByteArray version;
        bool transferOk;
        bool whole;
        bool lastChunk;
    };
    const std::vector<Case> cases = {
        {"length, ok", {"HTTP/1.1 200 OK", "Content-Length: 3000000"}, "HTTP/1.1", true, true, false},
        {"length, broken", {"HTTP/1.1 200 OK", "Content-Length: 3000001"}, "HTTP/1.1", false, false, false},
        {"chunked out, ok", {"HTTP/1.1 200 OK"}, "HTTP/1.1", true, true, true},
        {"chunked out, broken: no last chunk", {"HTTP/1.1 200 OK"}, "HTTP/1.1", false, false, false},
        {"until close, broken", {"HTTP/1.0 200 OK"}, "HTTP/1.0", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto s = AnswerStream::direct(c.head, c.version);
        QByteArray out = feedAll(*s, body, 256 * 1024);
        out += s->finish(c.transferOk);
        EXPECT_EQ(s->whole(), c.whole);
        EXPECT_EQ(out.endsWith("\r\n0\r\n\r\n"), c.lastChunk);
    }
}
