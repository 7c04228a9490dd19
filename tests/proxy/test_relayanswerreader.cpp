// The one reading of a relay's answer body, as a table: whole and in pieces of every size it
// gives the same verdict and the same text, the payload deciphered, the relay's own text
// normalised by lines, whatever stands next to a line end.

#include "relayanswerreader.h"

#include <gtest/gtest.h>

using namespace sorvel::cipher;
using namespace sorvel::proxy;

namespace {

using sorvel::proxy::RelayAnswerReader;
using Verdict = RelayAnswerReader::Verdict;

const char *nameOf(Verdict v)
{
    switch (v) {
    case Verdict::LeadIn:
        return "lead-in";
    case Verdict::OwnText:
        return "own text";
    case Verdict::Unusable:
        return "unusable";
    case Verdict::Deciphered:
        return "deciphered";
    }
    return "?";
}

TEST(RelayAnswerReader, WholeAndInPieces)
{
    const QByteArray page = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const QByteArray binary("a\0b|c\r\nd~e", 10);
    struct Case
    {
        const char *name;
        QByteArray received;
        Verdict verdict;
        QByteArray text; // the plain answer, or the relay's own text
        bool closed;
    };
    const std::vector<Case> cases = {
        {"a payload", "|" + Encrypt(page, 'K') + "|", Verdict::Deciphered, page, true},
        {"a lead-in and a trailer", "x\r\ny|" + Encrypt(page, 'K') + "|\r\nafter", Verdict::Deciphered, page, true},
        {"any bytes", "|" + Encrypt(binary, ' ') + "|", Verdict::Deciphered, binary, true},
        {"line ends inside the cipher text are skipped", "|" + Encrypt(page, 'K').insert(5, "\r\n").insert(9, "\n") + "|",
         Verdict::Deciphered, page, true},
        {"no closing bar", "|" + Encrypt(page, 'K'), Verdict::Deciphered, page, false},
        {"a zero byte ends the payload", "|" + Encrypt(page, 'K') + QByteArray("\0|", 2), Verdict::Deciphered, page, false},
        {"only the bar: its line end is the key", "|", Verdict::Deciphered, "", false},
        {"the bar and a zero byte", QByteArray("|\0abc", 5), Verdict::Deciphered, "", false},
        // Read by lines, a key that is a line end is CR, and the rest of its CR LF is cipher text.
        {"LF as the key", "|\nabc|", Verdict::Deciphered, DecryptBinary("\nabc", '\r'), true},
        {"CR as the key", "|\rabc|", Verdict::Deciphered, DecryptBinary("\nabc", '\r'), true},
        {"CR LF as the key", "|\r\nabc|", Verdict::Deciphered, DecryptBinary("\nabc", '\r'), true},
        {"the relay's error page", "Error 500\nsomething\r\rlast", Verdict::OwnText,
         "Error 500\r\nsomething\r\n\r\nlast\r\n", false},
        {"an own text up to a zero byte", QByteArray("text\r\n\0", 7) + "|" + Encrypt(page, 'K') + "|", Verdict::OwnText, "text\r\n",
         false},
        {"nothing at all", "", Verdict::OwnText, "", false},
        {"two bars", "||", Verdict::Unusable, "", false},
        {"a key of 128 or more", "|\x80" "abc|", Verdict::Unusable, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const qsizetype piece : {qsizetype(1), qsizetype(2), qsizetype(3), qsizetype(7), qsizetype(1 << 20)}) {
            SCOPED_TRACE(piece);
            RelayAnswerReader reader;
            QByteArray plain;
            for (qsizetype at = 0; at < c.received.size(); at += piece)
                reader.feed(QByteArrayView(c.received).sliced(at, std::min(piece, c.received.size() - at)), plain);
            reader.finish(plain);
            EXPECT_STREQ(nameOf(reader.verdict()), nameOf(c.verdict));
            EXPECT_EQ(reader.payload() ? plain : reader.ownText(), c.text);
            EXPECT_EQ(reader.closed(), c.closed);
        }
        const sorvel::proxy::RelayAnswer whole = sorvel::proxy::ReadRelayAnswer(c.received);
        EXPECT_EQ(whole.ok, c.verdict == Verdict::Deciphered);
        EXPECT_EQ(whole.text, c.text);
    }
}

// Escapes of the cipher next to line ends: read by lines, the count of line-end bytes is
// what the whole text holds, in every cut.
TEST(RelayAnswerReader, EscapesBesideLineEndsReadAsTheWholeText)
{
    const QByteArray received = QByteArray::fromBase64("fHh+CgoKCgoKfvwKCn5+CgoKCgoKfg==");
    ASSERT_TRUE(received.startsWith("|x~\n"));
    // No closing bar: the payload runs to the end, whose last line gets its line end.
    const QByteArray byLines = received.mid(2).replace("\n", "\r\n") + "\r\n";
    const sorvel::proxy::RelayAnswer whole = sorvel::proxy::ReadRelayAnswer(received);
    ASSERT_TRUE(whole.ok);
    EXPECT_EQ(whole.text, DecryptBinary(byLines, 'x'));
    for (qsizetype cut = 0; cut <= received.size(); ++cut) {
        RelayAnswerReader reader;
        QByteArray plain;
        reader.feed(QByteArrayView(received).first(cut), plain);
        reader.feed(QByteArrayView(received).sliced(cut), plain);
        reader.finish(plain);
        EXPECT_EQ(plain, whole.text) << "cut at " << cut;
    }
}

// The relay's own text is kept up to its limit: an endless error page costs no more.
TEST(RelayAnswerReader, OwnTextLimit)
{
    RelayAnswerReader reader(KeyTable, 10);
    QByteArray plain;
    reader.feed("0123456789abcdef", plain);
    reader.feed("more\nand more", plain);
    reader.finish(plain);
    EXPECT_EQ(reader.verdict(), Verdict::OwnText);
    EXPECT_EQ(reader.ownText(), "0123456789\r\n");
    EXPECT_TRUE(plain.isEmpty());
}

} // namespace
