#include "keycheck.h"

#include "bytetext.h"

#include <QCryptographicHash>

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

CheckStream::CheckStream(const QByteArray &key) : m_mac(QCryptographicHash::Sha256, key) {}

void CheckStream::add(QByteArrayView piece)
{
    if (!piece.isEmpty())
        m_mac.addData(piece.data(), piece.size());
}

QByteArray CheckStream::hex()
{
    return m_mac.result().toHex();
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
