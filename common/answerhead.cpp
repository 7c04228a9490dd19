#include "answerhead.h"

#include "bytetext.h"

namespace sorvel::common {

namespace {

QByteArrayView valueOf(QByteArrayView line, qsizetype nameLength)
{
    return line.sliced(nameLength).trimmed();
}

// Where a chunked body ends (just after the empty line closing its trailer), or -1 when it
// does not end within `body` or its framing cannot be read.
qsizetype chunkedEnd(QByteArrayView body)
{
    qsizetype pos = 0;
    for (;;) {
        const qsizetype eol = body.indexOf(QByteArrayView("\r\n"), pos);
        if (eol < 0)
            return -1;
        QByteArrayView sizeText = body.sliced(pos, eol - pos);
        if (const qsizetype semi = sizeText.indexOf(';'); semi >= 0)
            sizeText = sizeText.first(semi);
        sizeText = sizeText.trimmed();
        if (sizeText.isEmpty() || sizeText.size() > 15)
            return -1;
        qint64 size = 0;
        for (const char c : sizeText) {
            const int d = c >= '0' && c <= '9' ? c - '0'
                          : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                                   : -1;
            if (d < 0)
                return -1;
            size = size * 16 + d;
        }
        pos = eol + 2;
        if (size == 0)
            break;
        if (body.size() - pos < size + 2)
            return -1;
        pos += size + 2;
    }
    // The trailer: lines up to an empty one.
    for (;;) {
        const qsizetype eol = body.indexOf(QByteArrayView("\r\n"), pos);
        if (eol < 0)
            return -1;
        const bool empty = eol == pos;
        pos = eol + 2;
        if (empty)
            return pos;
    }
}

bool isChunked(const QByteArrayList &head)
{
    for (qsizetype i = 1; i < head.size(); ++i)
        if (bytetext::startsWithNoCase(head[i], "transfer-encoding:")
            && bytetext::toLowerAscii(valueOf(head[i], 18)).contains("chunked"))
            return true;
    return false;
}

} // namespace

namespace answerhead {

QByteArray Fault(const QByteArrayList &head)
{
    QByteArray length;
    bool anyLength = false;
    for (qsizetype i = 0; i < head.size(); ++i) {
        const QByteArray &line = head[i];
        if (line.contains('\r') || line.contains('\n'))
            return i == 0 ? "a CR or LF inside the status line" : "a CR or LF inside a header line";
        if (i == 0 || !bytetext::startsWithNoCase(line, "content-length:"))
            continue;
        // One line may list the value more than once ("5, 5"); every value must agree.
        for (const QByteArray &v : valueOf(line, 15).toByteArray().split(',')) {
            const QByteArray value = v.trimmed();
            if (anyLength && value != length)
                return "two different Content-Length values";
            length = value;
            anyLength = true;
        }
    }
    if (anyLength && isChunked(head))
        return "Content-Length beside chunked Transfer-Encoding";
    return {};
}

QByteArray FaultOfWhole(QByteArrayView answer)
{
    const qsizetype end = answer.indexOf(QByteArrayView("\r\n\r\n"));
    const QByteArrayView headText = end < 0 ? answer : answer.first(end);
    QByteArrayList head;
    for (qsizetype from = 0; from <= headText.size();) {
        const qsizetype next = headText.indexOf(QByteArrayView("\r\n"), from);
        head.append(headText.sliced(from, (next < 0 ? headText.size() : next) - from).toByteArray());
        if (next < 0)
            break;
        from = next + 2;
    }
    QByteArray why = Fault(head);
    if (why.isEmpty() && end >= 0 && isChunked(head)) {
        const QByteArrayView body = answer.sliced(end + 4);
        const qsizetype bodyEnd = chunkedEnd(body);
        if (bodyEnd >= 0 && bodyEnd < body.size())
            why = "bytes after the chunked end";
    }
    return why;
}

} // namespace answerhead

} // namespace sorvel::common
