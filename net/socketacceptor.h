#pragma once
// The worker side of a listening socket: takes connections from a descriptor that another
// thread listens on and hands each one over as a socket of this thread. Several acceptors,
// one per worker thread, may take from one descriptor: each takes one connection each time
// it is woken, so that a burst spreads over all of them.
//
// Every acceptor that watches a listening descriptor is woken by each new connection, though
// only one takes it. While the server is quiet, acceptors of one AcceptGroup rest instead:
// only the group's lead watches, so that a connection wakes one thread, not all of them.

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QSocketNotifier;
class QTimer;
class QTcpSocket;

namespace sorvel::net {

class SocketAcceptor;

// What an acceptor does with its watch on the listener after it has taken a connection.
enum class WatchStep {
    Keep,    // go on watching
    Rest,    // stop watching until woken: the lead takes the next connections
    WakeAll, // every acceptor of the group watches again
};
// `lead`: the acceptor is its group's lead; `quiet`: few requests are under way;
// `ownConnections`: the connections this acceptor serves now, the new one included.
WatchStep NextWatchStep(bool lead, bool quiet, int ownConnections);

// The acceptors (one per thread) that take connections from one listening descriptor.
class AcceptGroup
{
public:
    using Quiet = std::function<bool()>; // called from every acceptor's thread
    explicit AcceptGroup(Quiet quiet) : m_quiet(std::move(quiet)) {}

    // A quiet lead with this many connections of its own wakes the others, so that
    // long-lived connections (tunnels) do not all end up in one thread.
    static constexpr int LeadShare = 4;

private:
    friend class SocketAcceptor;
    void join(SocketAcceptor *a);
    void leave(SocketAcceptor *a);
    bool isLead(const SocketAcceptor *a) const;
    void wakeAll();

    Quiet m_quiet;
    mutable std::mutex m_lock;
    std::vector<SocketAcceptor *> m_members; // the first is the lead
};

class SocketAcceptor : public QObject
{
public:
    // `accepted` takes over each new socket (unparented, no proxy, in this thread).
    using Accepted = std::function<void(QTcpSocket *socket)>;

    explicit SocketAcceptor(Accepted accepted, QObject *parent = nullptr);
    ~SocketAcceptor() override;

    // Makes the socket object for each connection (a QSslSocket, for TLS later on); a plain
    // QTcpSocket by default.
    using MakeSocket = std::function<QTcpSocket *()>;
    void setSocketFactory(MakeSocket make) { m_make = std::move(make); }

    // Starts taking connections from `listeningDescriptor`; -1 stops. The descriptor stays
    // the listener's: it must not be closed while this acceptor watches it.
    void acceptFrom(qintptr listeningDescriptor);
    bool isAccepting() const { return m_fd >= 0; }
    // Joins `group` at the next acceptFrom(); without one, the acceptor always watches.
    void setGroup(std::shared_ptr<AcceptGroup> group) { m_group = std::move(group); }
    // Whether it watches the listener now (for tests).
    bool isWatching() const;

    // While the process or the system is out of descriptors, taking connections pauses for
    // this long, then is tried again: a level-triggered notifier would otherwise wake at
    // once, again and again, while the queued connection cannot be taken.
    static constexpr int DescriptorRetryMs = 100;
    // How often taking connections paused for want of descriptors (for tests and figures).
    int descriptorPauses() const { return m_pauses; }

private:
    friend class AcceptGroup;
    void acceptOne();
    bool adopt(qintptr fd);
    void pauseForDescriptors();
    void afterTaking();
    void watchAgain();

    Accepted m_accepted;
    MakeSocket m_make;
    qintptr m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    int m_taker = -1; // where the platform's own thread hands connections out
    QTimer *m_retry = nullptr;
    int m_pauses = 0;
    std::shared_ptr<AcceptGroup> m_group;
    bool m_joined = false;
    std::atomic<bool> m_resting{false}; // set in this thread, cleared by whoever wakes it
    int m_live = 0;                     // connections handed over that still exist
};

} // namespace sorvel::net
