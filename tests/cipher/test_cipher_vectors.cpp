// The cipher against the vector file that the PHP and Perl relays are checked against too,
// so that every implementation answers to the same data rather than to each other.
#include "cipher.h"

#include <gtest/gtest.h>

#include <QByteArrayList>
#include <QFile>
#include <map>

using namespace sorvel::cipher;

namespace {

QByteArray hexField(const QByteArray &field)
{
    return field == "-" ? QByteArray() : QByteArray::fromHex(field);
}

struct Vectors
{
    std::map<QByteArray, QByteArray> keys;   // name → key text
    std::map<QByteArray, QByteArray> tables; // name → 128 bytes
    QByteArrayList badKeys;
    QList<QByteArrayList> encrypts, decrypts;
};

Vectors loadVectors()
{
    Vectors v;
    QFile f(qEnvironmentVariable("SORVEL_SOURCE_DIR", SORVEL_SOURCE_DIR_DEFAULT) + "/tests/vectors/cipher.txt");
    if (!f.open(QIODevice::ReadOnly))
        return v;
    for (const QByteArray &raw : f.readAll().split('\n')) {
        const QByteArrayList w = raw.split(' ');
        if (raw.isEmpty() || raw.startsWith('#'))
            continue;
        if (w[0] == "key")
            v.keys[w[1]] = w[2];
        else if (w[0] == "keyhex")
            v.keys[w[1]] = hexField(w[2]);
        else if (w[0] == "table")
            v.tables[w[1]] = hexField(w[2]);
        else if (w[0] == "badkey")
            v.badKeys.append(hexField(w[1]));
        else if (w[0] == "encrypt")
            v.encrypts.append(w);
        else if (w[0] == "decrypt")
            v.decrypts.append(w);
    }
    return v;
}

class SharedCipherVectors : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetKeyErrorReporter([this](const QByteArray &) { ++reports; });
        v = loadVectors();
        ASSERT_FALSE(v.encrypts.isEmpty()) << "tests/vectors/cipher.txt not found or empty";
    }
    void TearDown() override { SetKeyErrorReporter({}); }

    TKeyTable table(const QByteArray &name)
    {
        TKeyTable t{};
        ParseRandKey(v.keys.at(name), t);
        return t;
    }

    Vectors v;
    int reports = 0;
};

} // namespace

TEST_F(SharedCipherVectors, KeyTextsParseToTheirTables)
{
    for (const auto &[name, bytes] : v.tables) {
        SCOPED_TRACE(name.toStdString());
        const TKeyTable t = table(name);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(t.data()), 128).toHex(), bytes.toHex());
    }
    EXPECT_EQ(reports, 0);
}

TEST_F(SharedCipherVectors, BadKeyTextsAreReported)
{
    for (const QByteArray &text : v.badKeys) {
        SCOPED_TRACE(text.left(40).toStdString());
        const int before = reports;
        TKeyTable t{};
        ParseRandKey(text, t);
        EXPECT_EQ(reports, before + 1);
    }
}

TEST_F(SharedCipherVectors, EncryptGivesTheVectorCipherText)
{
    for (const QByteArrayList &w : v.encrypts) {
        SCOPED_TRACE((w[1] + ' ' + w[2] + ' ' + w[3].left(40)).toStdString());
        EXPECT_EQ(Encrypt(hexField(w[3]), char(w[2].toInt()), table(w[1])).toHex(), hexField(w[4]).toHex());
    }
}

TEST_F(SharedCipherVectors, DecryptGivesTheVectorPlainTextUpToItsFirstZeroByte)
{
    for (const QByteArrayList &w : v.decrypts) {
        SCOPED_TRACE((w[1] + ' ' + w[2] + ' ' + w[3].left(40)).toStdString());
        const QByteArray plain = hexField(w[4]);
        const qsizetype zero = plain.indexOf('\0');
        EXPECT_EQ(Decrypt(hexField(w[3]), w[2].toInt(), table(w[1])).toHex(),
                  (zero < 0 ? plain : plain.left(zero)).toHex());
    }
}

TEST_F(SharedCipherVectors, BinaryDecryptGivesTheWholeVectorPlainText)
{
    for (const QByteArrayList &w : v.decrypts) {
        SCOPED_TRACE((w[1] + ' ' + w[2] + ' ' + w[3].left(40)).toStdString());
        const TKeyTable t = table(w[1]);
        const QByteArray cipher = hexField(w[3]);
        EXPECT_EQ(DecryptBinary(cipher, w[2].toInt(), t).toHex(), hexField(w[4]).toHex());
        // The same text in two pieces, cut in its middle.
        DecryptStream stream(w[2].toInt(), t);
        QByteArray out;
        stream.append(QByteArrayView(cipher).first(cipher.size() / 2), out);
        stream.append(QByteArrayView(cipher).sliced(cipher.size() / 2), out);
        stream.finish(out);
        EXPECT_EQ(out.toHex(), hexField(w[4]).toHex());
    }
}
