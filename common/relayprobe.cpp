/*
 * Writes and recognises both sides of the probe exchange. IsProbe matches the method and URL that
 * Envelope writes, and IsAnswer matches the start of the body that Answer writes, so each pair
 * must change together.
 */
#include "relayprobe.h"

namespace sorvel::common {

namespace relayprobe {

QByteArray Version()
{
    return QByteArrayLiteral(SORVEL_PROBE_VERSION);
}

QByteArray Envelope(QByteArrayView version)
{
    return "GET|" + QByteArray(Url) + "|User-Agent: Sorvel/" + version.toByteArray() + "\r\n";
}

bool IsProbe(QByteArrayView method, QByteArrayView url)
{
    return method == QByteArrayView("GET") && url == QByteArrayView(Url);
}

QByteArray Answer(QByteArrayView relayName, QByteArrayView version)
{
    const QByteArray body = AnswerPrefix + relayName.toByteArray() + ' ' + version.toByteArray() + '\n';
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\n\r\n" + body;
}

bool IsAnswer(QByteArrayView plain)
{
    const qsizetype end = plain.indexOf(QByteArrayView("\r\n\r\n"));
    // Only the start of the body is compared, so the relay's name and version may be anything.
    return plain.startsWith("HTTP/") && end >= 0 && plain.sliced(end + 4).startsWith(AnswerPrefix);
}

} // namespace relayprobe

} // namespace sorvel::common
