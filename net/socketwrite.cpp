#include "socketwrite.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

namespace sorvel::net {

bool CanWriteDirect(const QTcpSocket &socket)
{
    return !qobject_cast<const QSslSocket *>(&socket);
}

qint64 WriteDirect(QTcpSocket &socket, std::span<const QByteArrayView> pieces)
{
    if (pieces.empty() || socket.bytesToWrite() > 0 || socket.state() != QAbstractSocket::ConnectedState
        || !CanWriteDirect(socket))
        return 0;
    const qintptr fd = socket.socketDescriptor();
    if (fd < 0)
        return 0;
    constexpr size_t MaxPieces = 16;
    iovec iov[MaxPieces];
    size_t count = 0;
    for (const QByteArrayView &p : pieces) {
        if (count == MaxPieces)
            break;
        if (!p.isEmpty())
            iov[count++] = iovec{const_cast<char *>(p.data()), size_t(p.size())};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n;
    do
        n = count ? ::sendmsg(int(fd), &msg, MSG_NOSIGNAL | MSG_DONTWAIT) : 0;
    while (n < 0 && errno == EINTR);
    // Full (EAGAIN) or failed: the socket's own write finds out which.
    return n > 0 ? qint64(n) : 0;
}

} // namespace sorvel::net
