#include "closeline.h"

#include "bytetext.h"

#include <QByteArrayList>

namespace sorvel::proxy {

namespace {

bool isHeader(QByteArrayView line, QByteArrayView name)
{
    return line.size() > name.size() && line[name.size()] == ':'
        && common::bytetext::equalsNoCase(line.first(name.size()), name);
}

QByteArray trimmed(QByteArrayView v)
{
    return v.toByteArray().trimmed();
}

} // namespace

QByteArray WithConnectionClose(QByteArray start)
{
    const qsizetype end = start.indexOf("\r\n\r\n");
    if (end < 0)
        return start;
    // The status line stays as it is; each header line after it is looked at.
    const qsizetype firstEnd = start.indexOf("\r\n");
    QByteArray head = start.left(firstEnd);
    bool said = false;
    qsizetype at = firstEnd + 2;
    while (at < end + 2) {
        const qsizetype lineEnd = start.indexOf("\r\n", at);
        const QByteArrayView line = QByteArrayView(start).sliced(at, lineEnd - at);
        at = lineEnd + 2;
        if (isHeader(line, "keep-alive"))
            continue;
        if (isHeader(line, "connection")) {
            QByteArrayList kept;
            for (const QByteArray &token : line.sliced(11).toByteArray().split(',')) {
                const QByteArray t = trimmed(token);
                if (common::bytetext::equalsNoCase(t, "close"))
                    said = true;
                if (!t.isEmpty() && !common::bytetext::equalsNoCase(t, "keep-alive"))
                    kept.append(t);
            }
            if (kept.isEmpty())
                continue;
            head += "\r\nConnection: " + kept.join(", ");
            continue;
        }
        head += "\r\n";
        head += line;
    }
    if (!said)
        head += "\r\nConnection: close";
    head += "\r\n\r\n";
    head += QByteArrayView(start).sliced(end + 4);
    return head;
}

} // namespace sorvel::proxy
