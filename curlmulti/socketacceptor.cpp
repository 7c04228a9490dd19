#include "socketacceptor.h"

#include <QNetworkProxy>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

SocketAcceptor::SocketAcceptor(Accepted accepted, QObject *parent)
    : QObject(parent), m_accepted(std::move(accepted))
{
}

SocketAcceptor::~SocketAcceptor() = default;

void SocketAcceptor::acceptFrom(qintptr listeningDescriptor)
{
    if (m_retry)
        m_retry->stop();
    delete m_notifier;
    m_notifier = nullptr;
    m_fd = listeningDescriptor;
    if (listeningDescriptor < 0)
        return;
    m_notifier = new QSocketNotifier(listeningDescriptor, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SocketAcceptor::acceptOne);
}

// One connection per wake-up; the notifier fires again while more are queued.
void SocketAcceptor::acceptOne()
{
    const int fd = ::accept4(int(m_fd), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            pauseForDescriptors();
        return; // else another acceptor took it, or the queue is empty
    }
    auto *socket = m_make ? m_make() : new QTcpSocket;
    // A proxy program's own sockets must never pick up an application-wide proxy.
    socket->setProxy(QNetworkProxy::NoProxy);
    if (!socket->setSocketDescriptor(fd)) {
        delete socket;
        ::close(fd);
        return;
    }
    m_accepted(socket);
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
