#include "socketacceptor.h"

#include "eventguard.h"
#include "platform.h"

#include <QNetworkProxy>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <utility>

namespace sorvel::net {

SocketAcceptor::SocketAcceptor(Accepted accepted, QObject *parent)
    : QObject(parent), m_accepted(std::move(accepted))
{
}

SocketAcceptor::~SocketAcceptor()
{
    sorvel::platform::UnregisterTaker(m_taker);
}

void SocketAcceptor::acceptFrom(qintptr listeningDescriptor)
{
    if (m_retry)
        m_retry->stop();
    delete m_notifier;
    m_notifier = nullptr;
    sorvel::platform::UnregisterTaker(std::exchange(m_taker, -1));
    m_fd = listeningDescriptor;
    if (listeningDescriptor < 0)
        return;
    if (!sorvel::platform::ListenerTakesSeveralWatchers()) {
        // One thread of the platform's takes the connections and hands them round.
        m_taker = sorvel::platform::RegisterTaker(listeningDescriptor, this, [this](qintptr fd) { adopt(fd); });
        return;
    }
    m_notifier = new QSocketNotifier(listeningDescriptor, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SocketAcceptor::acceptOne);
}

// One connection per wake-up; the notifier fires again while more are queued.
void SocketAcceptor::acceptOne()
{
    const sorvel::platform::Accepted taken = sorvel::platform::AcceptConnection(m_fd);
    if (taken.kind == sorvel::platform::Accepted::Kind::OutOfDescriptors)
        pauseForDescriptors();
    if (taken.kind != sorvel::platform::Accepted::Kind::Connection)
        return; // else another acceptor took it, or the queue is empty
    adopt(taken.descriptor);
}

void SocketAcceptor::adopt(qintptr fd)
{
    QTcpSocket *socket = nullptr;
    bool handedOver = false;
    // Without memory for the connection it is closed, and the acceptor goes on.
    const bool ok = common::RunGuarded([&] {
        socket = m_make ? m_make() : new QTcpSocket;
        // A proxy program's own sockets must never pick up an application-wide proxy.
        socket->setProxy(QNetworkProxy::NoProxy);
        if (!socket->setSocketDescriptor(fd))
            return;
        // An answer goes out in several writes (head, pieces, a last chunk): without this
        // each write after the first would wait for the peer's acknowledgement of the one
        // before, a round trip (or a delayed ACK) per answer.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        handedOver = true;
        m_accepted(socket);
    });
    if (!handedOver) {
        delete socket;
        sorvel::platform::CloseSocket(fd);
    } else if (!ok) {
        socket->abort(); // its owner may hold it already: it goes with its owner
    }
}

// The connection stays queued in the listener's backlog until a descriptor is free again.
void SocketAcceptor::pauseForDescriptors()
{
    ++m_pauses;
    m_notifier->setEnabled(false);
    if (!m_retry) {
        m_retry = new QTimer(this);
        m_retry->setSingleShot(true);
        m_retry->setInterval(DescriptorRetryMs);
        connect(m_retry, &QTimer::timeout, this, [this] {
            if (m_notifier)
                m_notifier->setEnabled(true);
        });
    }
    m_retry->start();
}

} // namespace sorvel::net
