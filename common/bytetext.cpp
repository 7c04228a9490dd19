#include "bytetext.h"

#include "platform.h"

#include <cstring>

namespace sorvel::common {

namespace bytetext {

qsizetype findSeparator(QByteArrayView text, char sep, qsizetype from)
{
    if (from < 0 || from >= text.size())
        return -1;
    const void *p = std::memchr(text.data() + from, static_cast<unsigned char>(sep), size_t(text.size() - from));
    return p ? static_cast<const char *>(p) - text.data() : -1;
}

qsizetype findLastOf(QByteArrayView text, QByteArrayView chars)
{
    for (qsizetype i = text.size() - 1; i >= 0; --i) {
        if (std::memchr(chars.data(), static_cast<unsigned char>(text[i]), size_t(chars.size())))
            return i;
    }
    return -1;
}

char toLowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

QByteArray toUpperAscii(QByteArrayView text)
{
    QByteArray out(text.data(), text.size());
    for (char &c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 32);
    return out;
}

QByteArray toLowerAscii(QByteArrayView text)
{
    QByteArray out(text.data(), text.size());
    for (char &c : out)
        c = toLowerAscii(c);
    return out;
}

bool startsWithNoCase(QByteArrayView text, QByteArrayView prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (qsizetype i = 0; i < prefix.size(); ++i)
        if (toLowerAscii(text[i]) != toLowerAscii(prefix[i]))
            return false;
    return true;
}

bool equalsNoCase(QByteArrayView a, QByteArrayView b)
{
    return a.size() == b.size() && startsWithNoCase(a, b);
}

QByteArray joinLines(const QByteArrayList &lines)
{
    qsizetype size = 0;
    for (const QByteArray &l : lines)
        size += l.size() + 2;
    QByteArray out;
    out.reserve(size);
    for (const QByteArray &l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

QByteArray systemErrorText(int error)
{
    return sorvel::platform::SystemErrorText(error) + " (Error #" + QByteArray::number(error) + ")";
}

} // namespace bytetext

} // namespace sorvel::common
