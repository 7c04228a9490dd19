#include "socketacceptor.h"

#include "eventguard.h"
#include "platform.h"

#include <QNetworkProxy>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <utility>

namespace sorvel::net {

namespace {

qint64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

WatchStep NextWatchStep(bool lead, bool found, bool quiet, int ownConnections, qint64 quietForMs, int restAfterMs)
{
    if (!found)
        return lead ? WatchStep::Keep : WatchStep::Rest; // one watcher too many
    if (!quiet)
        return quietForMs >= restAfterMs || ownConnections >= AcceptGroup::LeadShare ? WatchStep::WakeAll
                                                                                    : WatchStep::Keep;
    if (!lead)
        return quietForMs >= restAfterMs ? WatchStep::Rest : WatchStep::Keep;
    return ownConnections >= AcceptGroup::LeadShare ? WatchStep::WakeAll : WatchStep::Keep;
}

bool AcceptGroup::quietNow(qint64 now)
{
    const bool quiet = m_quiet();
    if (!quiet)
        m_loadSeenMs.store(now, std::memory_order_relaxed);
    return quiet;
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
// Under load every acceptor takes a connection, and each asks: with none resting there is
// nothing to do, and the lock is not taken.
void AcceptGroup::wakeAll()
{
    if (m_restingCount.load() == 0)
        return;
    const std::lock_guard<std::mutex> guard(m_lock);
    for (SocketAcceptor *a : m_members)
        if (a->m_resting.exchange(false)) {
            m_restingCount.fetch_sub(1);
            QMetaObject::invokeMethod(a, [a] { a->watchAgain(); }, Qt::QueuedConnection);
        }
}

bool AcceptGroup::reserve()
{
    int n = m_open.load();
    do {
        if (m_cap > 0 && n >= m_cap)
            return false;
    } while (!m_open.compare_exchange_weak(n, n + 1));
    return true;
}

// One connection ended (or one reserved for was not there): one acceptor that waits for
// room watches again, and takes the next queued connection. Waking them all would have all
// but one find the cap reached again.
void AcceptGroup::release()
{
    m_open.fetch_sub(1);
    m_lastEndMs = nowMs();
    if (m_waitingForRoom.load() == 0)
        return;
    const std::lock_guard<std::mutex> guard(m_lock);
    for (SocketAcceptor *a : m_members)
        if (a->m_waitingRoom.exchange(false)) {
            m_waitingForRoom.fetch_sub(1);
            QMetaObject::invokeMethod(a, [a] { a->roomMade(); }, Qt::QueuedConnection);
            return;
        }
}

SocketAcceptor::SocketAcceptor(Accepted accepted, QObject *parent)
    : QObject(parent), m_accepted(std::move(accepted))
{
}

SocketAcceptor::~SocketAcceptor()
{
    dropHeld();
    if (m_waitingRoom.exchange(false))
        m_group->m_waitingForRoom.fetch_sub(1);
    stopResting();
    if (m_joined)
        m_group->leave(this);
    sorvel::platform::UnregisterTaker(m_taker);
}

void SocketAcceptor::stopResting()
{
    if (m_resting.exchange(false) && m_joined)
        m_group->m_restingCount.fetch_sub(1);
}

bool SocketAcceptor::isWatching() const
{
    return m_notifier && m_notifier->isEnabled();
}

void SocketAcceptor::acceptFrom(qintptr listeningDescriptor)
{
    if (m_retry)
        m_retry->stop();
    if (m_capWait)
        m_capWait->stop();
    dropHeld();
    if (m_waitingRoom.exchange(false))
        m_group->m_waitingForRoom.fetch_sub(1);
    stopResting();
    if (std::exchange(m_joined, false))
        m_group->leave(this);
    delete m_notifier;
    m_notifier = nullptr;
    sorvel::platform::UnregisterTaker(std::exchange(m_taker, -1));
    m_fd = listeningDescriptor;
    if (listeningDescriptor < 0)
        return;
    if (!sorvel::platform::ListenerTakesSeveralWatchers()) {
        // One thread of the platform's takes the connections and hands them round.
        m_taker = sorvel::platform::RegisterTaker(listeningDescriptor, this, [this](qintptr fd) { takeFromPlatform(fd); });
        return;
    }
    m_notifier = new QSocketNotifier(listeningDescriptor, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SocketAcceptor::acceptOne);
    if (m_group) {
        m_group->join(this);
        m_joined = true;
    }
}

// One connection per wake-up; the notifier fires again while more are queued. Under its
// group's cap a place is taken before the connection, so that the group never goes beyond it.
// At the cap the connection is still taken, if one waits, but held untouched until a place
// is free: so only a connection that no other acceptor took makes the owner end an idle one.
void SocketAcceptor::acceptOne()
{
    const bool counted = m_joined && m_group->cap() > 0;
    const bool room = !counted || m_group->reserve();
    const sorvel::platform::Accepted taken = sorvel::platform::AcceptConnection(m_fd);
    if (taken.kind != sorvel::platform::Accepted::Kind::Connection && counted && room)
        m_group->release();
    if (taken.kind == sorvel::platform::Accepted::Kind::OutOfDescriptors)
        pauseForDescriptors();
    if (taken.kind != sorvel::platform::Accepted::Kind::Connection) {
        // Another acceptor took it, or the queue is empty.
        if (taken.kind == sorvel::platform::Accepted::Kind::Nothing)
            afterTaking(false);
        return;
    }
    if (!room) {
        m_held = taken.descriptor;
        return waitForRoom();
    }
    if (adopt(taken.descriptor, counted, m_accepted))
        afterTaking(true);
}

// The platform's thread took the connection already: over the cap it can only be told so.
void SocketAcceptor::takeFromPlatform(qintptr fd)
{
    if (!m_group || m_group->cap() <= 0) {
        adopt(fd, false, m_accepted);
        return;
    }
    if (m_group->reserve())
        adopt(fd, true, m_accepted);
    else
        adopt(fd, false, m_overCap ? m_overCap : m_accepted);
}

// The group is at its cap and this acceptor holds a connection: it stops watching until one
// of the group's connections ends (release() wakes one waiting acceptor), and the owner may
// end an idle one for it.
void SocketAcceptor::waitForRoom()
{
    m_notifier->setEnabled(false);
    m_waitingRoom = true;
    m_group->m_waitingForRoom.fetch_add(1);
    if (m_group->hasRoom()) {
        // One ended between the look and the wait, before release() could see this one.
        if (m_waitingRoom.exchange(false)) {
            m_group->m_waitingForRoom.fetch_sub(1);
            QMetaObject::invokeMethod(this, [this] { roomMade(); }, Qt::QueuedConnection);
        }
        return;
    }
    if (m_overCap) {
        if (!m_capWait) {
            m_capWait = new QTimer(this);
            m_capWait->setSingleShot(true);
            connect(m_capWait, &QTimer::timeout, this, &SocketAcceptor::takeOverCap);
        }
        if (!m_capWait->isActive()) {
            m_waitSinceMs = nowMs();
            m_capWait->start(m_group->m_capWaitMs);
        }
    }
    if (m_makeRoom)
        m_makeRoom();
    // It no longer watches: the others take and hold the next connections (they may rest,
    // having found nothing under load).
    if (m_joined)
        m_group->wakeAll();
}

// A place may be free: the held connection takes it, unless another acceptor was first.
void SocketAcceptor::roomMade()
{
    if (m_held < 0) {
        if (m_capWait)
            m_capWait->stop();
        watchAgain();
        return;
    }
    if (!m_group->reserve())
        return waitForRoom();
    if (m_capWait)
        m_capWait->stop();
    const qintptr fd = std::exchange(m_held, -1);
    watchAgain();
    if (adopt(fd, true, m_accepted))
        afterTaking(true);
}

void SocketAcceptor::dropHeld()
{
    if (m_held >= 0)
        sorvel::platform::CloseSocket(std::exchange(m_held, -1));
}

// No connection under the cap has ended for CapWaitMs: the held connection and those queued
// now are taken and told that the server is full, a batch at a time, rather than left
// waiting.
void SocketAcceptor::takeOverCap()
{
    if (!m_waitingRoom.load() || !m_overCap)
        return;
    const qint64 since = std::max(m_waitSinceMs, m_group->lastEndMs());
    const qint64 left = since + m_group->m_capWaitMs - nowMs();
    if (left > 0) {
        m_capWait->start(int(left)); // connections have been ending: those waiting are served in turn
        return;
    }
    if (m_held >= 0)
        adopt(std::exchange(m_held, -1), false, m_overCap);
    int taken = 0;
    for (; taken < AcceptGroup::OverCapBatch; ++taken) {
        const sorvel::platform::Accepted a = sorvel::platform::AcceptConnection(m_fd);
        if (a.kind != sorvel::platform::Accepted::Kind::Connection)
            break;
        adopt(a.descriptor, false, m_overCap);
    }
    if (taken == AcceptGroup::OverCapBatch) {
        m_capWait->start(0); // more have waited as long: they go next
        return;
    }
    // Nothing held any more: the next connection is held and waits as long again.
    if (m_waitingRoom.exchange(false))
        m_group->m_waitingForRoom.fetch_sub(1);
    watchAgain();
}

void SocketAcceptor::afterTaking(bool found)
{
    if (!m_joined || !m_notifier)
        return;
    const qint64 now = nowMs();
    const qint64 quietFor = m_group->quietForMs(now); // before this look
    const bool quiet = m_group->quietNow(now);
    switch (NextWatchStep(m_group->isLead(this), found, quiet, m_live, quietFor, m_group->restAfterMs())) {
    case WatchStep::Keep:
        break;
    case WatchStep::Rest:
        m_notifier->setEnabled(false);
        // Counted first: wakeAll() skips the lock only while none rests.
        m_group->m_restingCount.fetch_add(1);
        m_resting = true;
        break;
    case WatchStep::WakeAll:
        m_group->wakeAll();
        break;
    }
}

void SocketAcceptor::watchAgain()
{
    if (m_notifier && !(m_retry && m_retry->isActive()) && !m_waitingRoom.load())
        m_notifier->setEnabled(true);
}

// `counted`: the connection holds a place under the group's cap until its socket goes.
bool SocketAcceptor::adopt(qintptr fd, bool counted, const Accepted &to)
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
        if (counted)
            connect(socket, &QObject::destroyed, [group = m_group] { group->release(); });
        to(socket);
    });
    if (!handedOver) {
        delete socket;
        sorvel::platform::CloseSocket(fd);
        if (counted)
            m_group->release();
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
            if (m_notifier && !m_resting && !m_waitingRoom)
                m_notifier->setEnabled(true);
        });
    }
    m_retry->start();
}

} // namespace sorvel::net
