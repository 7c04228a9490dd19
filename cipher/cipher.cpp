#include "cipher.h"

#include "bytetext.h"
#include "strtoint.h"

#include <cstdio>

TKeyTable KeyTable{};

const char *const RandKeyErrorMessage = "RandKeyがｴﾗｰ";

namespace {

KeyErrorReporter &reporter()
{
    static KeyErrorReporter r;
    return r;
}

void reportKeyError()
{
    if (reporter())
        reporter()(QByteArray(RandKeyErrorMessage));
    else
        std::fprintf(stderr, "%s\n", RandKeyErrorMessage);
}

constexpr bool needsEscape(std::uint8_t v)
{
    return v <= 31 || v == '|' || v == static_cast<std::uint8_t>(EscapeMarker);
}

} // namespace

void SetKeyErrorReporter(KeyErrorReporter r)
{
    reporter() = std::move(r);
}

void ParseRandKey(QByteArrayView keyText, TKeyTable &table)
{
    QByteArrayView rest = keyText;
    for (int i = 0; i < 127; ++i) {
        const qsizetype comma = bytetext::findSeparator(rest, ',');
        const QByteArrayView field = comma < 0 ? QByteArrayView() : rest.first(comma);
        qint32 v = 0;
        if (!TryStrToInt(field, v)) {
            reportKeyError();
            return;
        }
        table[i] = static_cast<std::uint8_t>(v);
        rest = comma < 0 ? QByteArrayView() : rest.sliced(comma + 1);
    }
    qint32 v = 0;
    if (!TryStrToInt(rest, v)) {
        reportKeyError();
        return;
    }
    table[127] = static_cast<std::uint8_t>(v);
}

QByteArray Encrypt(QByteArrayView text, char start, const TKeyTable &table)
{
    std::uint8_t s = static_cast<std::uint8_t>(start);
    if (s < 32 || s > 127)
        s = 32;
    QByteArray out(3 * text.size() + 1, Qt::Uninitialized);
    auto *o = reinterpret_cast<std::uint8_t *>(out.data());
    qsizetype k = 0;
    o[k++] = s;
    unsigned p = s;
    const auto *in = reinterpret_cast<const std::uint8_t *>(text.data());
    for (qsizetype i = 0, n = text.size(); i < n; ++i) {
        const std::uint8_t v = static_cast<std::uint8_t>((in[i] ^ table[p]) + CipherOffset);
        p = (p + 1) & 127;
        if (needsEscape(v)) {
            o[k++] = static_cast<std::uint8_t>(EscapeMarker);
            o[k++] = static_cast<std::uint8_t>(HighNibbleBase + (v >> 4));
            o[k++] = static_cast<std::uint8_t>(LowNibbleTop - (v & 15));
        } else {
            o[k++] = v;
        }
    }
    out.truncate(k);
    return out;
}

QByteArray Decrypt(QByteArrayView text, int keyPos, const TKeyTable &table)
{
    QByteArray out(text.size() + 1, Qt::Uninitialized);
    auto *o = reinterpret_cast<std::uint8_t *>(out.data());
    qsizetype k = 0;
    unsigned p = static_cast<unsigned>(keyPos) & 127;
    const auto *in = reinterpret_cast<const std::uint8_t *>(text.data());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        std::uint8_t v = in[i];
        if (v <= 31)
            continue;
        if (v == static_cast<std::uint8_t>(EscapeMarker) && i + 2 < n) {
            const std::uint8_t h = static_cast<std::uint8_t>(in[i + 1] - HighNibbleBase) & 15;
            const std::uint8_t l = static_cast<std::uint8_t>(LowNibbleTop - in[i + 2]) & 15;
            v = static_cast<std::uint8_t>(h * 16 + l);
            i += 2;
        }
        const std::uint8_t b = static_cast<std::uint8_t>(v - CipherOffset) ^ table[p];
        p = (p + 1) & 127;
        if (b == 0)
            break;
        o[k++] = b;
    }
    out.truncate(k);
    return out;
}

QByteArray MakeStoredPassword(QByteArrayView plain, const TKeyTable &table)
{
    return Encrypt(plain, char(PasswordKeyPos), table).mid(1);
}

QByteArray ReadStoredPassword(QByteArrayView stored, const TKeyTable &table)
{
    return Decrypt(stored, PasswordKeyPos, table);
}
