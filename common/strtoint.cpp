/*
 * Reads blanks, a sign, a base marker and digits in one pass from left to right. TryStrToInt does
 * the work and writes `value` only on success; StrToInt turns its false into an exception.
 */
#include "strtoint.h"

namespace sorvel::common {

bool TryStrToInt(QByteArrayView text, qint32 &value)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    // The marker comes after the sign, so "-$10" is -16.
    if (i < n && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i < n && (text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // A sign or marker with no digits after it, such as "-" or "0x", is refused here.
    if (i >= n)
        return false;
    // Accumulate in 64 bits; a run of digits longer than the range fails early.
    qint64 acc = 0;
    for (; i < n; ++i) {
        const char c = text[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // acc is at most 0xFFFFFFFF before this step, so multiplying by 16 stays well within 64
        // bits.
        acc = acc * base + d;
        if (acc > qint64(0xFFFFFFFF))
            return false;
    }
    if (base == 10) {
        // The sign is applied before the range test, which lets "-2147483648" through.
        const qint64 v = negative ? -acc : acc;
        if (v < INT32_MIN || v > INT32_MAX)
            return false;
        value = qint32(v);
    } else {
        // Hexadecimal texts may spell the full 32-bit pattern ($FFFFFFFF is -1).
        qint64 v = acc;
        if (v > INT32_MAX)
            v -= qint64(1) << 32;
        // Negating after the wrap can leave the range: "$80000000" is -2147483648, but
        // "-$80000000" becomes 2147483648 and is refused.
        if (negative)
            v = -v;
        if (v < INT32_MIN || v > INT32_MAX)
            return false;
        value = qint32(v);
    }
    return true;
}

qint32 StrToInt(QByteArrayView text)
{
    qint32 value = 0;
    if (!TryStrToInt(text, value))
        throw EConvertError("'" + text.toByteArray().toStdString() + "' is not a valid integer value");
    return value;
}

QByteArray IntToStr(qint64 value)
{
    return QByteArray::number(value);
}

} // namespace sorvel::common
