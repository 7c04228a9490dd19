#include "cipher.h"
#include "cipherkernels.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace sorvel::cipher;

using cipherkernel::Path;

namespace {

// The key text the application ships with; the relay uses the same one by default.
const char *const DefaultKeyText =
    "34,82,81,98,41,97,31,68,80,34,6,23,38,52,81,86,68,55,93,43,52,65,93,46,95,69,8,54,55,37,13,14,23,55,62,48,59,"
    "23,75,46,23,3,86,1,78,36,16,18,39,4,66,5,70,74,42,11,27,41,60,85,32,92,65,99,47,66,98,26,33,19,64,10,96,48,87,"
    "11,95,51,63,89,72,71,77,50,57,89,49,62,90,62,75,52,91,89,32,72,34,41,87,72,41,18,39,81,87,10,37,82,23,27,79,97,"
    "67,72,38,51,11,73,76,23,7,91,83,20,20,55,96,32";

// Collects what ParseRandKey reports, and puts the default reporter back afterwards.
class KeyReports : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetKeyErrorReporter([this](const QByteArray &m) { messages.push_back(m); });
    }
    void TearDown() override { SetKeyErrorReporter({}); }

    TKeyTable parsed(QByteArrayView text, std::uint8_t initial = 0)
    {
        TKeyTable t;
        t.fill(initial);
        ParseRandKey(text, t);
        return t;
    }

    std::vector<QByteArray> messages;
};

TKeyTable defaultKey()
{
    TKeyTable t{};
    ParseRandKey(DefaultKeyText, t);
    return t;
}

QByteArray numbers(int count, int first = 1)
{
    QByteArray s;
    for (int i = 0; i < count; ++i) {
        if (i)
            s += ',';
        s += QByteArray::number(first + i);
    }
    return s;
}

// The cipher written out as plainly as possible, step for step, to hold the real loops to.
QByteArray referenceEncrypt(QByteArrayView text, char start, const TKeyTable &key)
{
    int s = static_cast<unsigned char>(start);
    if (s < 32 || s > 127)
        s = 32;
    QByteArray out(1, char(s));
    int p = s;
    for (char ch : text) {
        const int v = ((static_cast<unsigned char>(ch) ^ key[p]) + CipherOffset) % 256;
        p = (p + 1) % 128;
        if (v <= 31 || v == '|' || v == EscapeMarker) {
            out += EscapeMarker;
            out += char(HighNibbleBase + v / 16);
            out += char(LowNibbleTop - v % 16);
        } else {
            out += char(v);
        }
    }
    return out;
}

QByteArray referenceDecrypt(QByteArrayView text, int p, const TKeyTable &key, bool keepZeros = false)
{
    p = ((p % 128) + 128) % 128;
    QByteArray out;
    const qsizetype n = text.size();
    auto at = [&](qsizetype i) { return int(static_cast<unsigned char>(text[i - 1])); };
    for (qsizetype i = 1; i <= n; ++i) {
        int v = at(i);
        if (v <= 31)
            continue;
        if (v == EscapeMarker && i + 2 <= n) {
            v = 16 * (((at(i + 1) - HighNibbleBase) % 16 + 16) % 16) + ((LowNibbleTop - at(i + 2)) % 16 + 16) % 16;
            i += 2;
        }
        out += char(((v - CipherOffset + 256) % 256) ^ key[p]);
        p = (p + 1) % 128;
    }
    const qsizetype zero = keepZeros ? -1 : out.indexOf('\0');
    return zero < 0 ? out : out.left(zero);
}

QByteArray randomBytes(std::mt19937 &rng, qsizetype n)
{
    QByteArray s(n, Qt::Uninitialized);
    for (char &c : s)
        c = char(rng() & 0xFF);
    return s;
}

// Bytes drawn mostly from the characters Decrypt treats specially, so that markers fall
// next to each other, inside other escapes, at block edges and near the end.
QByteArray trickyBytes(std::mt19937 &rng, qsizetype n)
{
    static const char pool[] = {'~', '~', '~', 'A', 'P', 'k', 'z', '\r', '\n', '\0', '\x1f', '|', ' ', '/', '\x7f', '\x80', '\xff'};
    QByteArray s(n, Qt::Uninitialized);
    for (char &c : s)
        c = (rng() % 4 == 0) ? char(rng() & 0xFF) : pool[rng() % sizeof pool];
    return s;
}

// Plain text of random bytes without zeros (a zero would end the round trip early).
QByteArray randomPlain(std::mt19937 &rng, qsizetype n)
{
    QByteArray s = randomBytes(rng, n);
    for (char &c : s)
        if (c == 0)
            c = 1;
    return s;
}

// Inserts CR LF, other control bytes or zero bytes at random places between the units of a
// cipher text (never inside an escape).
QByteArray insertControls(std::mt19937 &rng, QByteArrayView cipher)
{
    QByteArray out;
    for (qsizetype i = 0; i < cipher.size();) {
        if (rng() % 7 == 0)
            out += QByteArrayView(rng() % 2 ? "\r\n" : "\t\x01\x00", rng() % 2 ? 2 : 3);
        const qsizetype unit = cipher[i] == EscapeMarker && i + 2 < cipher.size() ? 3 : 1;
        out += cipher.sliced(i, unit);
        i += unit;
    }
    return out;
}

} // namespace

// Expected bytes worked out by hand from the default key, whose entries 32..35 are
// 0x17 0x37 0x3E 0x30 and 77..78 are 0x33 0x3F:
//   "GET|" from 32: 'G' 0x47^0x17=0x50, +0x2F=0x7F (127 stays a single byte)
//                   'E' 0x45^0x37=0x72, +0x2F=0xA1 (high bytes stay single bytes)
//                   'T' 0x54^0x3E=0x6A, +0x2F=0x99
//                   '|' 0x7C^0x30=0x4C, +0x2F=0x7B '{'
//   "Z"  from 32:   0x5A^0x17=0x4D, +0x2F=0x7C '|'  -> '~', 'A'+7='H', 'z'-12='n'
//   0xC6 from 32:   0xC6^0x17=0xD1, +0x2F=0x00      -> '~', 'A'+0='A', 'z'-0='z'
//   "Gx" from 32:   0x7F, then 'x' 0x78^0x37=0x4F, +0x2F=0x7E '~' -> '~', 'H', 'z'-14='l'
//   "pw" from 77:   'p' 0x70^0x33=0x43, +0x2F=0x72 'r'; 'w' 0x77^0x3F=0x48, +0x2F=0x77 'w'
TEST(CipherVectors, FixedTexts)
{
    const TKeyTable key = defaultKey();
    struct Case
    {
        const char *name;
        QByteArray plain;
        char start;
        QByteArray cipher;
    };
    const std::vector<Case> cases = {
        {"empty text", "", 'A', "A"},
        {"empty text, control start", "", '\x05', " "},
        {"plain bytes", "GET|", ' ', " \x7f\xa1\x99{"},
        {"value is the separator", "Z", ' ', " ~Hn"},
        {"value is zero", QByteArray("\xc6"), ' ', " ~Az"},
        {"last byte escaped, value is the marker", "Gx", ' ', " \x7f~Hl"},
        {"start above 127 is a blank", "GET|", '\x80', " \x7f\xa1\x99{"},
        {"password position", "pw", char(PasswordKeyPos), "Mrw"},
    };
    for (const Path path : {Path::Best, Path::Scalar}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(cipherkernel::encryptVia(path, c.plain, c.start, key), c.cipher);
            EXPECT_EQ(cipherkernel::decryptVia(path, QByteArrayView(c.cipher).sliced(1), c.cipher[0], key), c.plain);
        }
    }
    EXPECT_EQ(MakeStoredPassword("pw", key), "rw");
    EXPECT_EQ(ReadStoredPassword("rw", key), "pw");
}

TEST(CipherVectors, DecryptSpecialPlaces)
{
    const TKeyTable key = defaultKey();
    struct Case
    {
        const char *name;
        QByteArray cipher;
        int keyPos;
        QByteArray plain;
    };
    // A marker without two bytes after it is the value 0x7E: 0x7E-0x2F=0x4F, ^0x17 = 'X' at
    // position 32; 'x' at 33 gives 0x49^0x37 = '~'; the marker at 34 gives 0x4F^0x3E = 'q'.
    const std::vector<Case> cases = {
        {"marker last", "\x7f\xa1~", 32, "GEq"},
        {"marker second to last", "~x", 32, "X~"},
        {"marker alone", "~", 32, "X"},
        {"marker before a control byte at the end", "~\r", 32, "X"},
        {"controls skipped without advancing", QByteArray("\r\x7f\n\xa1\x01\x99\0{\x1f", 9), 32, "GET|"},
        {"control bytes inside an escape are its nibbles", "\x7f~H\x0a", 32, QByteArray("G") + char((0x70 - 0x2F) ^ 0x37)},
        {"empty text", "", 5, ""},
    };
    for (const Path path : {Path::Best, Path::Scalar}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(cipherkernel::decryptVia(path, c.cipher, c.keyPos, key), c.plain);
        }
    }
}

TEST(CipherVectors, KeyPositionsWrapAfterEntry127)
{
    // Only entries 32, 127 and 0 differ from zero, so each output byte shows which entry
    // enciphered it: 'a' 0x61 + 0x2F = 0x90 under a zero entry.
    TKeyTable key{};
    key[32] = 0x01; // byte 1:  0x60 + 0x2F = 0x8F
    key[127] = 0x02; // byte 96: 0x63 + 0x2F = 0x92
    key[0] = 0x55; // byte 97: 0x34 + 0x2F = 0x63 'c'
    const QByteArray plain(97, 'a');
    QByteArray expected = QByteArray(" ") + char(0x8F) + QByteArray(94, char(0x90)) + char(0x92) + 'c';
    for (const Path path : {Path::Best, Path::Scalar}) {
        EXPECT_EQ(cipherkernel::encryptVia(path, plain, '\x1f', key), expected);
        EXPECT_EQ(cipherkernel::decryptVia(path, QByteArrayView(expected).sliced(1), 32, key), plain);
    }
}

TEST(CipherVectors, StartCharacters)
{
    const TKeyTable key = defaultKey();
    for (int s = 0; s < 256; ++s) {
        SCOPED_TRACE(s);
        const QByteArray c = Encrypt("x", char(s), key);
        EXPECT_EQ(static_cast<unsigned char>(c[0]), (s < 32 || s > 127) ? 32 : s);
        if (s < 32 || s > 127) {
            EXPECT_EQ(c, Encrypt("x", ' ', key));
        }
    }
}

TEST(CipherVectors, OutOfRangeKeyPositionsWrap)
{
    const TKeyTable key = defaultKey();
    const QByteArray cipher = Encrypt(QByteArray(300, 'q'), ' ', key).mid(1);
    struct Case
    {
        int given;
        int same;
    };
    for (const Case c : {Case{128, 0}, Case{300, 44}, Case{-1, 127}, Case{-129, 127}, Case{INT32_MIN, 0}, Case{INT32_MAX, 127}}) {
        SCOPED_TRACE(c.given);
        for (const Path path : {Path::Best, Path::Scalar})
            EXPECT_EQ(cipherkernel::decryptVia(path, cipher, c.given, key), cipherkernel::decryptVia(path, cipher, c.same, key));
    }
}

// For every start character the cipher text avoids control bytes and "|", uses the marker
// only to open an escape, and reads back through CR LF and other inserted control bytes.
TEST(CipherRoundTrip, EveryStartCharacter)
{
    const TKeyTable key = defaultKey();
    std::mt19937 rng(12345);
    for (int s = 32; s <= 127; ++s) {
        SCOPED_TRACE(s);
        QByteArray plain = randomPlain(rng, 1 + rng() % 700);
        plain += char(0x80 + rng() % 128);
        const QByteArray cipher = Encrypt(plain, char(s), key);
        ASSERT_EQ(static_cast<unsigned char>(cipher[0]), s);
        ASSERT_LE(cipher.size(), 3 * plain.size() + 1);
        const QByteArrayView body = QByteArrayView(cipher).sliced(1);
        for (qsizetype i = 0; i < body.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(body[i]);
            ASSERT_GT(c, 31);
            ASSERT_NE(c, '|');
            if (c == EscapeMarker) {
                ASSERT_LE(i + 2, body.size() - 1);
                ASSERT_TRUE(body[i + 1] >= HighNibbleBase && body[i + 1] <= HighNibbleBase + 15);
                ASSERT_TRUE(body[i + 2] <= LowNibbleTop && body[i + 2] >= LowNibbleTop - 15);
                i += 2;
            }
        }
        EXPECT_EQ(Decrypt(body, s, key), plain);
        EXPECT_EQ(Decrypt(insertControls(rng, body), s, key), plain);
    }
}

TEST(CipherRoundTrip, EveryEscapedValueAndLastByteEscaped)
{
    const TKeyTable key = defaultKey();
    // Plain bytes chosen so that the enciphered values run through 0..255 at each position.
    for (int s : {32, 77, 100, 127}) {
        SCOPED_TRACE(s);
        QByteArray plain;
        int p = s;
        for (int v = 0; v < 256; ++v) {
            plain += char(((v - CipherOffset) & 255) ^ key[p]);
            p = (p + 1) & 127;
        }
        plain.replace('\0', '\x01');
        // Ends on a byte that escapes: value 0x7C at the next key position.
        plain += char(((0x7C - CipherOffset) & 255) ^ key[p]);
        const QByteArray cipher = Encrypt(plain, char(s), key);
        EXPECT_TRUE(cipher.endsWith("~Hn"));
        EXPECT_EQ(Decrypt(QByteArrayView(cipher).sliced(1), s, key), plain);
    }
}

TEST(CipherRoundTrip, ZeroByteCutsThePlainText)
{
    const TKeyTable key = defaultKey();
    for (qsizetype at : {0, 1, 7, 8, 15, 16, 31, 32, 33, 64, 200}) {
        SCOPED_TRACE(at);
        std::mt19937 rng(at);
        QByteArray plain = randomPlain(rng, 300);
        plain[at] = '\0';
        for (const Path path : {Path::Best, Path::Scalar}) {
            const QByteArray cipher = cipherkernel::encryptVia(path, plain, 'k', key);
            EXPECT_EQ(cipherkernel::decryptVia(path, QByteArrayView(cipher).sliced(1), 'k', key), plain.left(at));
        }
    }
}

// Binary plain texts (zero bytes anywhere, all zero, ending on zero) come back whole through
// DecryptBinary on every loop, also with control bytes inserted into the cipher text.
TEST(CipherBinary, ZeroBytesSurviveTheRoundTrip)
{
    const TKeyTable key = defaultKey();
    std::mt19937 rng(4242);
    struct Case
    {
        const char *name;
        QByteArray plain;
    };
    const std::vector<Case> cases = {
        {"one zero", QByteArray(1, '\0')},
        {"zero between", QByteArray("ab\0cd", 5)},
        {"ends on zero", QByteArray("GIF89a\0", 7)},
        {"all zero, block sizes", QByteArray(1000, '\0')},
        {"random 33", randomBytes(rng, 33)},
        {"random 4099", randomBytes(rng, 4099)},
        {"random 65537", randomBytes(rng, 65537)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int s : {32, 77, 127}) {
            const QByteArray cipher = Encrypt(c.plain, char(s), key);
            const QByteArray body = insertControls(rng, QByteArrayView(cipher).sliced(1));
            EXPECT_EQ(DecryptBinary(QByteArrayView(cipher).sliced(1), s, key), c.plain);
            for (const Path path : {Path::Scalar, Path::Avx2}) {
                EXPECT_EQ(cipherkernel::decryptBinaryVia(path, body, s, key), c.plain);
                const qsizetype zero = c.plain.indexOf('\0');
                EXPECT_EQ(cipherkernel::decryptVia(path, body, s, key), zero < 0 ? c.plain : c.plain.left(zero));
            }
            EXPECT_EQ(DecryptBinary(body, s, key), referenceDecrypt(body, s, key, true));
        }
    }
    // The stored password keeps the zero-byte rule.
    EXPECT_EQ(ReadStoredPassword(MakeStoredPassword(QByteArray("pw\0rest", 7), key), key), "pw");
}

// A text enciphered and deciphered piece by piece, cut at every kind of place (inside an
// escape, right after a marker, between control bytes), gives what the whole-text calls give.
TEST(CipherStreams, PiecesEqualTheWholeText)
{
    const TKeyTable key = defaultKey();
    std::mt19937 rng(515);
    for (qsizetype n : {0, 1, 2, 3, 34, 35, 100, 1000, 70000}) {
        SCOPED_TRACE(n);
        const QByteArray plain = randomBytes(rng, n);
        const char start = char(32 + rng() % 96);
        const QByteArray whole = Encrypt(plain, start, key);
        // Cut points: random sizes, and single bytes for short texts.
        std::vector<std::vector<qsizetype>> cuttings;
        for (int round = 0; round < 4; ++round) {
            std::vector<qsizetype> sizes;
            const qsizetype largest = round == 0 ? 1 : round == 1 ? 3 : round == 2 ? 37 : 20000;
            for (qsizetype done = 0; done < 3 * n + 3;) {
                const qsizetype k = 1 + qsizetype(rng() % std::size_t(largest));
                sizes.push_back(k);
                done += k;
            }
            cuttings.push_back(sizes);
        }
        for (const auto &sizes : cuttings) {
            EncryptStream enc(start, key);
            QByteArray cipher(1, enc.start());
            qsizetype at = 0;
            for (qsizetype k : sizes) {
                if (at >= plain.size())
                    break;
                const qsizetype take = std::min(k, plain.size() - at);
                enc.append(QByteArrayView(plain).sliced(at, take), cipher);
                at += take;
            }
            ASSERT_EQ(cipher, whole);

            for (const QByteArray &text : {whole.mid(1),
                                           insertControls(rng, QByteArrayView(whole).sliced(1)),
                                           trickyBytes(rng, n)}) {
                const int p = text == QByteArrayView(whole).sliced(1) ? start : int(rng() % 128);
                DecryptStream dec(p, key);
                QByteArray out;
                at = 0;
                for (qsizetype k : sizes) {
                    if (at >= text.size())
                        break;
                    const qsizetype take = std::min(k, text.size() - at);
                    dec.append(QByteArrayView(text).sliced(at, take), out);
                    at += take;
                }
                dec.finish(out);
                ASSERT_EQ(out, DecryptBinary(text, p, key));
                ASSERT_EQ(dec.written(), out.size());
            }
        }
    }
}

TEST(CipherPassword, StoredForm)
{
    const TKeyTable key = defaultKey();
    EXPECT_EQ(MakeStoredPassword("", key), "");
    EXPECT_EQ(ReadStoredPassword("", key), "");
    for (const QByteArray &pw : {QByteArray("secret"), QByteArray("p|a~s s\x01"), QByteArray("\xe3\x83\x91\xe3\x82\xb9")}) {
        SCOPED_TRACE(pw.toStdString());
        const QByteArray stored = MakeStoredPassword(pw, key);
        EXPECT_EQ(stored, Encrypt(pw, char(PasswordKeyPos), key).mid(1));
        EXPECT_FALSE(stored.contains('|'));
        EXPECT_EQ(ReadStoredPassword(stored, key), pw);
    }
}

TEST_F(KeyReports, ParseRandKeyTable)
{
    const QByteArray n127 = numbers(127);
    const QByteArray n129 = numbers(129);
    struct Case
    {
        const char *name;
        QByteArray text;
        bool reported;
        int setUpTo; // entries 0 .. setUpTo-1 take the parsed values 1, 2, ...
    };
    const std::vector<Case> cases = {
        {"128 fields", numbers(128), false, 128},
        {"127 fields", n127, true, 126},
        {"129 fields", n129, true, 127},
        {"empty text", "", true, 0},
        {"trailing comma", numbers(128) + ",", true, 127},
        {"field 3 with a trailing blank", "1,2,3,4 ," + numbers(124, 5), true, 3},
        {"field 3 empty", "1,2,3,," + numbers(124, 5), true, 3},
        {"field 3 not a number", "1,2,3,four," + numbers(124, 5), true, 3},
        {"last field with a trailing blank", numbers(127) + ",128 ", true, 127},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        // A table that already holds values shows which entries the parse leaves alone.
        const TKeyTable t = parsed(c.text, 0xEE);
        EXPECT_EQ(messages.size(), c.reported ? 1u : 0u);
        TKeyTable scratch{};
        EXPECT_EQ(ParseRandKey(c.text, scratch), !c.reported) << "valid exactly when nothing was reported";
        for (int i = 0; i < 128; ++i)
            ASSERT_EQ(t[i], i < c.setUpTo ? i + 1 : 0xEE) << "entry " << i;
    }
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), QByteArray("RandKeyがｴﾗｰ"));
}

TEST_F(KeyReports, FieldValues)
{
    const TKeyTable t = parsed(" 7,300,-1,  $1F,0x10,256," + numbers(121, 7) + ", -129");
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(t[0], 7);
    EXPECT_EQ(t[1], 44);
    EXPECT_EQ(t[2], 255);
    EXPECT_EQ(t[3], 0x1F);
    EXPECT_EQ(t[4], 0x10);
    EXPECT_EQ(t[5], 0);
    EXPECT_EQ(t[127], 127);

    const TKeyTable d = parsed(DefaultKeyText);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(d[0], 34);
    EXPECT_EQ(d[32], 23);
    EXPECT_EQ(d[77], 51);
    EXPECT_EQ(d[127], 32);
}

TEST_F(KeyReports, EmptyKeyLeavesTableZero)
{
    const TKeyTable t = parsed("");
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(t, TKeyTable{});
    // With an all-zero table the cipher only adds the offset and escapes.
    EXPECT_EQ(Encrypt("A\xd1", ' ', t), " p~Az");
}

// The vector loops against the scalar ones and against the plain reference, on the same
// inputs: random plain texts of many lengths (block edges included) from every start
// character, cipher texts with inserted control and zero bytes, and raw noise.
TEST(CipherPaths, VectorMatchesScalarAndReference)
{
    if (!cipherkernel::avx2Supported())
        GTEST_SKIP() << "no AVX2 on this processor; only the scalar loops run";
    const TKeyTable key = defaultKey();
    std::mt19937 rng(777);
    std::vector<qsizetype> lengths;
    for (qsizetype n = 0; n <= 140; ++n)
        lengths.push_back(n);
    for (qsizetype n : {255, 256, 257, 1000, 4096, 4099, 65537})
        lengths.push_back(n);
    for (qsizetype n : lengths) {
        SCOPED_TRACE(n);
        const int s = 32 + int(n % 96);
        const QByteArray plain = rng() % 4 ? randomBytes(rng, n) : randomPlain(rng, n);
        const QByteArray cv = cipherkernel::encryptVia(Path::Avx2, plain, char(s), key);
        ASSERT_EQ(cv, cipherkernel::encryptVia(Path::Scalar, plain, char(s), key));
        ASSERT_EQ(cv, referenceEncrypt(plain, char(s), key));

        const QByteArray body = insertControls(rng, QByteArrayView(cv).sliced(1));
        const QByteArray expected = referenceDecrypt(body, s, key);
        ASSERT_EQ(cipherkernel::decryptVia(Path::Avx2, body, s, key), expected);
        ASSERT_EQ(cipherkernel::decryptVia(Path::Scalar, body, s, key), expected);

        for (const QByteArray &noise : {randomBytes(rng, n), trickyBytes(rng, n)}) {
            const int p = int(rng() % 128);
            const QByteArray ref = referenceDecrypt(noise, p, key);
            ASSERT_EQ(cipherkernel::decryptVia(Path::Avx2, noise, p, key), ref);
            ASSERT_EQ(cipherkernel::decryptVia(Path::Scalar, noise, p, key), ref);
        }
    }
}

TEST(CipherPaths, ZeroTableAndEveryKeyPosition)
{
    // A key that makes long runs without escapes (the stored-directly block) and one that is
    // all zero; every key position.
    TKeyTable flat{};
    flat.fill(0x11);
    std::mt19937 rng(99);
    const QByteArray printable = [&] {
        QByteArray s(3000, Qt::Uninitialized);
        for (char &c : s)
            c = char(0x40 + rng() % 0x30);
        return s;
    }();
    for (const TKeyTable &key : {TKeyTable{}, flat}) {
        for (int p = 0; p < 128; ++p) {
            SCOPED_TRACE(p);
            const QByteArray c = cipherkernel::encryptVia(Path::Best, printable, char(p), key);
            ASSERT_EQ(c, referenceEncrypt(printable, char(p), key));
            ASSERT_EQ(cipherkernel::decryptVia(Path::Best, QByteArrayView(c).sliced(1), p, key),
                      referenceDecrypt(QByteArrayView(c).sliced(1), p, key));
        }
    }
}

// Hostile cipher texts: large noise, truncated escapes, nothing but control or zero bytes.
// None may crash or read past its input; each finishes in one pass.
TEST(CipherBadInput, DecryptNoiseAndFragments)
{
    const TKeyTable key = defaultKey();
    std::mt19937 rng(4242);
    const QByteArray noise = randomBytes(rng, 10 * 1024 * 1024);
    const QByteArray plain = Decrypt(noise, 50, key);
    EXPECT_LE(plain.size(), noise.size());
    EXPECT_FALSE(plain.contains('\0'));
    EXPECT_EQ(plain, cipherkernel::decryptVia(Path::Scalar, noise, 50, key));

    const std::vector<QByteArray> fragments = {
        "~",
        "~A",
        "abc~A",
        "abc~",
        QByteArray(100, '~'),
        QByteArray(101, '~'),
        QByteArray(4096, '\r'),
        QByteArray(4096, '\0'),
        QByteArray(1000, '\0') + "abc~",
        QByteArray(33, 'a') + "~",
        QByteArray(32, 'a') + "~A",
        QByteArray(31, 'a') + "~Az",
    };
    for (const QByteArray &f : fragments) {
        SCOPED_TRACE(f.size());
        for (int p : {0, 32, 127}) {
            const QByteArray ref = referenceDecrypt(f, p, key);
            EXPECT_EQ(cipherkernel::decryptVia(Path::Best, f, p, key), ref);
            EXPECT_EQ(cipherkernel::decryptVia(Path::Scalar, f, p, key), ref);
        }
    }
}
