/*
 * Sends pieces of bytes through the socket's own descriptor, past Qt's write buffer.
 */
#include "socketwrite.h"

#include "platform.h"

#include <QSslSocket>
#include <QTcpSocket>

namespace sorvel::net {

bool CanWriteDirect(const QTcpSocket &socket)
{
    return !qobject_cast<const QSslSocket *>(&socket);
}

qint64 WriteDirect(QTcpSocket &socket, std::span<const QByteArrayView> pieces)
{
    // Bytes still in Qt's buffer must leave first; a direct send now would overtake them and
    // reorder the stream.
    if (pieces.empty() || socket.bytesToWrite() > 0 || socket.state() != QAbstractSocket::ConnectedState
        || !CanWriteDirect(socket))
        return 0;
    const qintptr fd = socket.socketDescriptor();
    if (fd < 0)
        return 0;
    // Full or failed: the socket's own write finds out which.
    return sorvel::platform::SendPieces(fd, pieces);
}

} // namespace sorvel::net
