#pragma once
// An answer after which the proxy closes the browser's connection says so: an HTTP/1.1
// browser would otherwise send its next request on a connection that is going away.

#include <QByteArray>

namespace sorvel::proxy {

// `start` begins with a whole answer head (status line, header lines ended by CR LF, the
// empty line), maybe followed by body bytes. The same bytes with "Connection: close" as the
// last header line: "keep-alive" is taken out of the Connection lines (a line left without
// a token goes), and the Keep-Alive lines go. Bytes without a whole head come back as they
// are.
QByteArray WithConnectionClose(QByteArray start);

// Whether the proxy says so to this browser: only HTTP/1.1 keeps connections by default.
inline bool BrowserNeedsCloseLine(const QByteArray &requestVersion)
{
    return requestVersion == "HTTP/1.1";
}

} // namespace sorvel::proxy
