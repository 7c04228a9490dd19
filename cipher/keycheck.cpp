#include "keycheck.h"

#include "bytetext.h"

#include <QCryptographicHash>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <stdexcept>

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

void CheckStream::Free::operator()(evp_mac_ctx_st *ctx) const
{
    EVP_MAC_CTX_free(ctx);
}

CheckStream::CheckStream(const QByteArray &key)
{
    // The HMAC algorithm is fetched once per process; contexts are made from it.
    static EVP_MAC *const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (hmac)
        m_ctx.reset(EVP_MAC_CTX_new(hmac));
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (!m_ctx
        || !EVP_MAC_init(m_ctx.get(), reinterpret_cast<const unsigned char *>(key.constData()),
                         size_t(key.size()), params))
        throw std::runtime_error("the key check's HMAC-SHA-256 is not available");
}

void CheckStream::add(QByteArrayView piece)
{
    if (!piece.isEmpty() && m_hex.isEmpty())
        EVP_MAC_update(m_ctx.get(), reinterpret_cast<const unsigned char *>(piece.data()), size_t(piece.size()));
}

QByteArray CheckStream::hex()
{
    // OpenSSL finishes a MAC once; later calls get the same text.
    if (!m_hex.isEmpty())
        return m_hex;
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (!EVP_MAC_final(m_ctx.get(), out, &len, sizeof out))
        throw std::runtime_error("the key check's HMAC-SHA-256 failed");
    m_hex = QByteArray(reinterpret_cast<const char *>(out), qsizetype(len)).toHex();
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
