/*
 * Assembles an answer in one string, head first, with the framing value deciding which parts
 * appear.
 */
#include "ownanswer.h"

namespace sorvel::common {

namespace ownanswer {

QByteArray build(QByteArrayView statusLine, QByteArrayView contentType, QByteArrayView body, Framing framing,
                 QByteArrayView extraHeaders)
{
    QByteArray a;
    // The fixed text takes at most 57 bytes, so 80 leaves 23 for the length's digits and the
    // appends need no regrowth.
    a.reserve(statusLine.size() + extraHeaders.size() + contentType.size() + body.size() + 80);
    a += statusLine;
    a += "\r\n";
    if (framing == Framing::EndOfStream) {
        a += "\r\n";
        return a;
    }
    a += extraHeaders;
    a += "Content-Type: ";
    a += contentType;
    a += "\r\nContent-Length: ";
    a += QByteArray::number(body.size());
    if (framing == Framing::LengthAndClose)
        a += "\r\nConnection: close";
    a += "\r\n\r\n";
    if (framing != Framing::HeadOnly)
        a += body;
    return a;
}

} // namespace ownanswer

} // namespace sorvel::common
