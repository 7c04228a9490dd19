#pragma once
// Whether an HTTP answer's head may be passed on to a browser. A browser takes a lone CR
// for a line break, so a header line holding one can slip other lines (framing ones too)
// past every check; two framings that disagree let the next hop read another answer's end
// than the browser does. The proxy and sorvel-relay refuse such answers.

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>

namespace sorvel::common {

namespace answerhead {

// Why a head (the status line first, then the header lines, each without its line end)
// cannot be passed on, or the empty text when it can: a line holding CR or LF, or framing
// lines that httphead refuses (two Content-Length values, one that is not a number, a
// length beside a transfer coding).
QByteArray Fault(const QByteArrayList &head);

// The same for an answer in one piece (head lines ended by CR LF, the empty line, the
// body), and for a chunked body: bytes after its last chunk and trailer.
QByteArray FaultOfWhole(QByteArrayView answer);

} // namespace answerhead

} // namespace sorvel::common
