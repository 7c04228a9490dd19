#pragma once
// The answers the programs write themselves (refusals, error pages, the relay's replies), all
// from one builder, so that their framing follows one rule.

#include <QByteArray>
#include <QByteArrayView>

namespace sorvel::common {

namespace ownanswer {

enum class Framing {
    Length,         // Content-Length, the body follows
    LengthAndClose, // the same with "Connection: close"
    HeadOnly,       // Content-Length of the body, the body itself left out (a HEAD answer)
    EndOfStream,    // no header lines and no body: the end of the connection ends the answer
};

// `statusLine` (without its line end), then `extraHeaders` (whole lines, each ended by CR
// LF), "Content-Type", "Content-Length", the empty line and `body`, as `framing` says.
QByteArray build(QByteArrayView statusLine, QByteArrayView contentType, QByteArrayView body,
                 Framing framing = Framing::Length, QByteArrayView extraHeaders = {});

} // namespace ownanswer

} // namespace sorvel::common
