#include "answerhead.h"

#include "httphead.h"

namespace sorvel::common {

namespace {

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

} // namespace

namespace answerhead {

QByteArray Fault(const QByteArrayList &head)
{
    for (qsizetype i = 0; i < head.size(); ++i)
        if (head[i].contains('\r') || head[i].contains('\n'))
            return i == 0 ? "a CR or LF inside the status line" : "a CR or LF inside a header line";
    const httphead::Verdict v = httphead::AnswerFraming(head);
    return v.framing == httphead::Framing::Refused ? v.why : QByteArray();
}

QByteArray FaultOfWhole(QByteArrayView answer)
{
    const qsizetype end = answer.indexOf(QByteArrayView("\r\n\r\n"));
    const QByteArrayList head = httphead::SplitHead(answer);
    QByteArray why = Fault(head);
    if (why.isEmpty() && end >= 0 && httphead::AnswerFraming(head).framing == httphead::Framing::Chunked) {
        const QByteArrayView body = answer.sliced(end + 4);
        const qsizetype bodyEnd = chunkedEnd(body);
        if (bodyEnd >= 0 && bodyEnd < body.size())
            why = "bytes after the chunked end";
    }
    return why;
}

} // namespace answerhead

} // namespace sorvel::common
