#include "socketacceptor.h"

#include "eventguard.h"
#include "platform.h"

#include <QNetworkProxy>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace sorvel::net {

WatchStep NextWatchStep(bool lead, bool quiet, int ownConnections)
{
    if (!quiet)
        return WatchStep::WakeAll;
    if (!lead)
        return WatchStep::Rest;
    return ownConnections >= AcceptGroup::LeadShare ? WatchStep::WakeAll : WatchStep::Keep;
}

void AcceptGroup::join(SocketAcceptor *a)
{
    const std::lock_guard<std::mutex> guard(m_lock);
    m_members.push_back(a);
}

void AcceptGroup::leave(SocketAcceptor *a)
{
    bool wasLead = false;
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        const auto it = std::find(m_members.begin(), m_members.end(), a);
        if (it == m_members.end())
            return;
        wasLead = it == m_members.begin();
        m_members.erase(it);
    }
    // Someone must watch: the next lead may be resting.
    if (wasLead)
        wakeAll();
}

bool AcceptGroup::isLead(const SocketAcceptor *a) const
{
    const std::lock_guard<std::mutex> guard(m_lock);
    return !m_members.empty() && m_members.front() == a;
}

// Under the lock: an acceptor leaves (under it) before it goes away. One that sets itself
// resting just after this looked is woken by the lead's next connection under load.
void AcceptGroup::wakeAll()
{
    const std::lock_guard<std::mutex> guard(m_lock);
    for (SocketAcceptor *a : m_members)
        if (a->m_resting.exchange(false))
            QMetaObject::invokeMethod(a, [a] { a->watchAgain(); }, Qt::QueuedConnection);
}

SocketAcceptor::SocketAcceptor(Accepted accepted, QObject *parent)
    : QObject(parent), m_accepted(std::move(accepted))
{
}

SocketAcceptor::~SocketAcceptor()
{
    if (m_joined)
        m_group->leave(this);
    sorvel::platform::UnregisterTaker(m_taker);
}

bool SocketAcceptor::isWatching() const
{
    return m_notifier && m_notifier->isEnabled();
}

void SocketAcceptor::acceptFrom(qintptr listeningDescriptor)
{
    if (m_retry)
        m_retry->stop();
    if (std::exchange(m_joined, false))
        m_group->leave(this);
    m_resting = false;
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
    if (m_group) {
        m_group->join(this);
        m_joined = true;
    }
}

// One connection per wake-up; the notifier fires again while more are queued.
void SocketAcceptor::acceptOne()
{
    const sorvel::platform::Accepted taken = sorvel::platform::AcceptConnection(m_fd);
    if (taken.kind == sorvel::platform::Accepted::Kind::OutOfDescriptors)
        pauseForDescriptors();
    if (taken.kind != sorvel::platform::Accepted::Kind::Connection) {
        // Another acceptor took it, or the queue is empty.
        if (taken.kind == sorvel::platform::Accepted::Kind::Nothing)
            afterTaking();
        return;
    }
    if (adopt(taken.descriptor))
        afterTaking();
}

void SocketAcceptor::afterTaking()
{
    if (!m_joined || !m_notifier)
        return;
    switch (NextWatchStep(m_group->isLead(this), m_group->m_quiet(), m_live)) {
    case WatchStep::Keep:
        break;
    case WatchStep::Rest:
        m_notifier->setEnabled(false);
        m_resting = true;
        break;
    case WatchStep::WakeAll:
        m_group->wakeAll();
        break;
    }
}

void SocketAcceptor::watchAgain()
{
    if (m_notifier && !(m_retry && m_retry->isActive()))
        m_notifier->setEnabled(true);
}

bool SocketAcceptor::adopt(qintptr fd)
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
        ++m_live;
        connect(socket, &QObject::destroyed, this, [this] { --m_live; });
        m_accepted(socket);
    });
    if (!handedOver) {
        delete socket;
        sorvel::platform::CloseSocket(fd);
    } else if (!ok) {
        socket->abort(); // its owner may hold it already: it goes with its owner
    }
    return handedOver;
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
            if (m_notifier && !m_resting)
                m_notifier->setEnabled(true);
        });
    }
    m_retry->start();
}

} // namespace sorvel::net
