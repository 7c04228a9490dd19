#include "keycheck.h"

#include "bytetext.h"

#include <QCryptographicHash>

// SHA256_Init and its kin are deprecated in OpenSSL 3 in favour of the provider interface,
// whose per-thread state outlives the threads that used it; they are still part of its API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace sorvel::cipher {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

QByteArray CheckKey(const TKeyTable &table)
{
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(QByteArrayView(CheckLabel));
    h.addData(QByteArrayView(reinterpret_cast<const char *>(table.data()), qsizetype(table.size())));
    return h.result();
}

QByteArray CheckOf(const QByteArray &key, QByteArrayView message)
{
    CheckStream s(key);
    s.add(message);
    return s.hex();
}

namespace {

constexpr int ShaBlock = 64;

} // namespace

CheckStream::CheckStream(const QByteArray &key) : m_inner(std::make_unique<SHA256state_st>())
{
    // HMAC (RFC 2104): a key longer than a block is hashed first.
    QByteArray k = key.size() > ShaBlock ? QCryptographicHash::hash(key, QCryptographicHash::Sha256) : key;
    k.resize(ShaBlock, '\0');
    QByteArray innerPad(ShaBlock, '\0');
    m_outerPad.resize(ShaBlock);
    for (int i = 0; i < ShaBlock; ++i) {
        innerPad[i] = char(k[i] ^ 0x36);
        m_outerPad[i] = char(k[i] ^ 0x5c);
    }
    SHA256_Init(m_inner.get());
    SHA256_Update(m_inner.get(), innerPad.constData(), size_t(innerPad.size()));
}

CheckStream::~CheckStream() = default;

void CheckStream::add(QByteArrayView piece)
{
    if (!piece.isEmpty() && m_hex.isEmpty())
        SHA256_Update(m_inner.get(), piece.data(), size_t(piece.size()));
}

QByteArray CheckStream::hex()
{
    // The hash is finished once; later calls get the same text.
    if (!m_hex.isEmpty())
        return m_hex;
    unsigned char inner[SHA256_DIGEST_LENGTH];
    SHA256_Final(inner, m_inner.get());
    SHA256_CTX outer;
    SHA256_Init(&outer);
    SHA256_Update(&outer, m_outerPad.constData(), size_t(m_outerPad.size()));
    SHA256_Update(&outer, inner, sizeof inner);
    unsigned char mac[SHA256_DIGEST_LENGTH];
    SHA256_Final(mac, &outer);
    m_hex = QByteArray(reinterpret_cast<const char *>(mac), sizeof mac).toHex();
    return m_hex;
}

bool SameCheck(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size() || a.isEmpty())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        // ASCII letters to lower case; hex digits are all there is to compare.
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y + 32);
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

QByteArray CheckTrailer(QByteArrayView hex)
{
    return QByteArray(CheckTrailerPrefix) + hex.toByteArray() + "\r\n";
}

TrailerVerdict ReadCheckTrailer(QByteArrayView trailer, QByteArrayView expectedHex)
{
    qsizetype i = 0;
    while (i < trailer.size() && isSpace(trailer[i]))
        ++i;
    const QByteArrayView rest = trailer.sliced(i);
    const QByteArrayView prefix(CheckTrailerPrefix);
    if (!common::bytetext::startsWithNoCase(rest, prefix))
        return TrailerVerdict::Absent;
    QByteArrayView value = rest.sliced(prefix.size());
    const qsizetype eol = value.indexOf('\n');
    if (eol >= 0)
        value = value.first(eol);
    value = value.trimmed();
    return SameCheck(value, expectedHex) ? TrailerVerdict::Matches : TrailerVerdict::Differs;
}

} // namespace sorvel::cipher
