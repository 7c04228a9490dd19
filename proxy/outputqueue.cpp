#include "outputqueue.h"

#include "socketwrite.h"

#include <QTcpSocket>

#include <algorithm>
#include <span>

namespace {

// Qt copies what it is given into its write buffer; feeding it in pieces keeps a large
// answer from existing twice in memory.
constexpr qint64 WriteChunk = 256 * 1024;

} // namespace

namespace sorvel::proxy {

void OutputQueue::clear()
{
    m_pieces.clear();
    m_frontPos = 0;
    m_pending = 0;
}

bool OutputQueue::giveTo(QIODevice &out)
{
    // Only a plain socket can be written past Qt; a TLS stream enciphers what it is given.
    QTcpSocket *plain = qobject_cast<QTcpSocket *>(&out);
    if (plain && !net::CanWriteDirect(*plain))
        plain = nullptr;
    bool systemFull = false;
    while (!m_pieces.empty() && out.bytesToWrite() < WriteChunk && !systemFull) {
        QByteArray &front = m_pieces.front();
        const qint64 rest = front.size() - m_frontPos;
        if (rest <= 0) {
            m_pieces.pop_front();
            m_frontPos = 0;
            continue;
        }
        // Straight to the system while nothing waits in the socket's buffer; when the
        // system takes no more, a small piece goes through the socket, which reports when
        // it can take more.
        if (plain && writeDirect(*plain))
            continue;
        systemFull = plain && plain->bytesToWrite() == 0;
        const qint64 n = std::min(rest, systemFull ? net::DirectRetryPiece : WriteChunk);
        const qint64 w = out.write(front.constData() + m_frontPos, n);
        if (w <= 0)
            return false;
        m_frontPos += w;
        m_pending -= w;
    }
    return true;
}

bool OutputQueue::writeDirect(QTcpSocket &socket)
{
    QByteArrayView pieces[8];
    size_t count = 0;
    for (auto it = m_pieces.begin(); it != m_pieces.end() && count < std::size(pieces); ++it, ++count)
        pieces[count] = count == 0 ? QByteArrayView(*it).sliced(m_frontPos) : QByteArrayView(*it);
    qint64 sent = net::WriteDirect(socket, std::span(pieces, count));
    if (sent <= 0)
        return false;
    m_pending -= sent;
    while (sent > 0) {
        const qint64 rest = m_pieces.front().size() - m_frontPos;
        if (sent < rest) {
            m_frontPos += sent;
            break;
        }
        sent -= rest;
        m_pieces.pop_front();
        m_frontPos = 0;
    }
    return true;
}

} // namespace sorvel::proxy
