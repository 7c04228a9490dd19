#pragma once
// Writing to a connected socket without the copy into Qt's write buffer: while that buffer
// is empty, bytes go straight to the system; only what the system does not take at once
// needs the buffer. Plain TCP sockets only: a TLS socket's bytes must pass through TLS (and
// the plain socket under a tls::ServerTlsStream is written by that stream alone).

#include <QByteArrayView>
#include <span>

class QTcpSocket;

namespace sorvel::net {

// Bytes of `pieces`, in their order and as one write (so that a head and its body leave
// together), that the system took at once from a plain TCP socket whose write buffer is
// empty; 0 when it takes none now, when the socket is a TLS one or has bytes waiting in its
// buffer. Never blocks. A failed connection takes nothing: its failure is reported through
// the socket, as on its next write.
qint64 WriteDirect(QTcpSocket &socket, std::span<const QByteArrayView> pieces);

// Whether WriteDirect can write to `socket` at all (a plain TCP socket).
bool CanWriteDirect(const QTcpSocket &socket);

// What a writer gives the socket's buffer when the system takes nothing: a small piece, so
// that the socket reports through bytesWritten when the system can take more, without
// copying the rest.
inline constexpr qint64 DirectRetryPiece = 4 * 1024;

} // namespace sorvel::net
