#pragma once
// The answers of one browser connection that wait for its socket, in order. Pieces are
// queued as they are handed over, never joined or copied, and given to the socket as it
// takes them: straight to the system while nothing waits in the socket's own buffer.

#include <QByteArray>
#include <deque>

class QIODevice;
class QTcpSocket;

namespace sorvel::proxy {

class OutputQueue
{
public:
    void push(QByteArray piece)
    {
        m_pending += piece.size();
        m_pieces.push_back(std::move(piece));
    }
    bool empty() const { return m_pieces.empty(); }
    // Bytes queued and not yet given to the socket.
    qint64 pending() const { return m_pending; }
    void clear();

    // Gives `out` (a plain socket, or a TLS stream over one) the next pieces while its own
    // buffer runs low; false when it has failed (its disconnect follows).
    bool giveTo(QIODevice &out);

private:
    // Gives the system what it takes at once, in one write; false when it takes nothing now.
    bool writeDirect(QTcpSocket &socket);

    std::deque<QByteArray> m_pieces;
    qsizetype m_frontPos = 0; // bytes of the first piece already given to the socket
    qint64 m_pending = 0;
};

} // namespace sorvel::proxy
