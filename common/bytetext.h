#pragma once
// Byte-text helpers. Protocol data and settings are byte strings in UTF-8, where no byte
// below 0x80 is ever part of a multi-byte character, so the separator searches that the
// code page would otherwise complicate are plain byte searches. They live here, once.

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>

namespace sorvel::common {

namespace bytetext {

// Position of the first byte `sep` at or after `from`, or -1.
qsizetype findSeparator(QByteArrayView text, char sep, qsizetype from = 0);

// Position of the last byte of `text` that is one of `chars`, or -1.
qsizetype findLastOf(QByteArrayView text, QByteArrayView chars);

// ASCII case conversion; bytes from 0x80 are left alone.
QByteArray toUpperAscii(QByteArrayView text);
QByteArray toLowerAscii(QByteArrayView text);
char toLowerAscii(char c);

// Whether `text` begins with `prefix`, ASCII letters compared without regard to case.
bool startsWithNoCase(QByteArrayView text, QByteArrayView prefix);

// Whether two texts are equal, ASCII letters compared without regard to case.
bool equalsNoCase(QByteArrayView a, QByteArrayView b);

// A number in decimal.
inline QByteArray num(qint64 n)
{
    return QByteArray::number(n);
}

// Every line followed by CR LF.
QByteArray joinLines(const QByteArrayList &lines);

// The system's text of an error number, and the number: "No space left on device (Error #28)".
QByteArray systemErrorText(int error);

} // namespace bytetext

} // namespace sorvel::common
