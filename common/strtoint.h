#pragma once
// The one text-to-integer conversion of Sorvel.

#include <QByteArray>
#include <QByteArrayView>
#include <stdexcept>
#include <string>

namespace sorvel::common {

// Raised when a text is not a 32-bit integer; the message names the text.
class EConvertError : public std::runtime_error
{
public:
    explicit EConvertError(const std::string &message) : std::runtime_error(message) {}
};

// Converts a text to a 32-bit signed integer: leading blanks skipped, an optional sign,
// then decimal digits or hexadecimal digits introduced by "$", "x" or "0x" (either case).
// Anything after the digits, the empty text and values outside the range raise EConvertError.
qint32 StrToInt(QByteArrayView text);

// Same conversion; returns false instead of raising.
bool TryStrToInt(QByteArrayView text, qint32 &value);

// Plain decimal text of an integer.
QByteArray IntToStr(qint64 value);

} // namespace sorvel::common
