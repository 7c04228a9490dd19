#pragma once
// The worker side of a listening socket: takes connections from a descriptor that another
// thread listens on and hands each one over as a socket of this thread. Several acceptors,
// one per worker thread, may take from one descriptor: each takes one connection each time
// it is woken, so that a burst spreads over all of them.
//
// Every acceptor that watches a listening descriptor is woken by each new connection, though
// only one takes it. While the server is quiet, acceptors of one AcceptGroup rest instead:
// only the group's lead watches, so that a connection wakes one thread, not all of them.
//
// A group may also cap the connections its acceptors serve at once: at the cap a new
// connection waits in the listener's queue (the system's backlog), or held by an acceptor,
// until one of them ends, so that a burst beyond the cap is served in turn rather than
// refused.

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
// `lead`: the acceptor is its group's lead; `found`: it took a connection (else another
// acceptor was first); `quiet`: few requests are under way; `ownConnections`: the
// connections this acceptor serves now, the new one included; `quietForMs`: how long the
// group had seen no load before this look.
// Every watching acceptor is woken by each connection, and all but one find nothing: one
// that finds nothing rests. Load wakes the others when it begins (after `restAfterMs` of
// quiet) or when the taker is busy (AcceptGroup::LeadShare), not at every connection: near
// the threshold the load crosses it on almost every request, and each wake-up of every
// worker cost as many accepts that found nothing. Once woken, the others rest again only
// after `restAfterMs` of quiet.
WatchStep NextWatchStep(bool lead, bool found, bool quiet, int ownConnections, qint64 quietForMs, int restAfterMs);

// The acceptors (one per thread) that take connections from one listening descriptor.
class AcceptGroup
{
public:
    using Quiet = std::function<bool()>; // called from every acceptor's thread
    explicit AcceptGroup(Quiet quiet) : m_quiet(std::move(quiet)) {}

    // A quiet lead with this many connections of its own wakes the others, so that
    // long-lived connections (tunnels) do not all end up in one thread.
    static constexpr int LeadShare = 4;
    // After load was last seen, the others go on watching this long before they rest.
    static constexpr int RestAfterMs = 250;
    void setRestAfterMs(int ms) { m_restAfterMs = ms; } // tests shorten it
    int restAfterMs() const { return m_restAfterMs; }

    // At most `max` connections taken by the group's acceptors are served at once (0: no
    // cap). At the cap each acceptor holds at most one more, unserved, and the others wait in
    // the listener's queue. Set before any acceptor joins.
    void setCap(int max) { m_cap = max; }
    int cap() const { return m_cap; }
    // Connections taken under the cap that still exist.
    int openConnections() const { return m_open.load(); }
    // While the cap stays reached this long with no connection ending, the connections
    // waiting then are taken anyway and handed to the acceptors' over-cap handler, which
    // tells them the server is full: none waits for ever without an answer.
    static constexpr int CapWaitMs = 10'000;
    void setCapWaitMs(int ms) { m_capWaitMs = ms; } // tests shorten it
    // At most this many such connections are taken each time.
    static constexpr int OverCapBatch = 64;

private:
    friend class SocketAcceptor;
    void join(SocketAcceptor *a);
    void leave(SocketAcceptor *a);
    bool isLead(const SocketAcceptor *a) const;
    void wakeAll();
    bool reserve();
    void release();
    bool hasRoom() const { return m_cap <= 0 || m_open.load() < m_cap; }
    qint64 lastEndMs() const { return m_lastEndMs.load(); }
    // Asks whether the group is quiet, and notes when it was last seen not to be.
    bool quietNow(qint64 now);
    qint64 quietForMs(qint64 now) const { return now - m_loadSeenMs.load(std::memory_order_relaxed); }

    Quiet m_quiet;
    mutable std::mutex m_lock;
    std::vector<SocketAcceptor *> m_members; // the first is the lead
    int m_cap = 0;
    int m_capWaitMs = CapWaitMs;
    int m_restAfterMs = RestAfterMs;
    std::atomic<qint64> m_loadSeenMs{-(qint64(1) << 40)}; // never yet: the others may rest at once
    std::atomic<int> m_restingCount{0};                   // acceptors that rest now
    std::atomic<int> m_open{0};
    std::atomic<int> m_waitingForRoom{0}; // acceptors that wait for a connection to end
    std::atomic<qint64> m_lastEndMs{0};   // when a connection under the cap last ended
};

class SocketAcceptor : public QObject
{
public:
    // `accepted` takes over each new socket (unparented, no proxy, in this thread).
    using Accepted = std::function<void(QTcpSocket *socket)>;

    explicit SocketAcceptor(Accepted accepted, QObject *parent = nullptr);
    ~SocketAcceptor() override;

    // Makes the socket object for each connection; a plain QTcpSocket by default (TLS runs
    // over it, tls::ServerTlsStream).
    using MakeSocket = std::function<QTcpSocket *()>;
    void setSocketFactory(MakeSocket make) { m_make = std::move(make); }
    // Takes the connections that its group's cap turns away (see AcceptGroup::CapWaitMs,
    // and on a platform whose own thread hands connections out, every one over the cap).
    // Without it they wait on.
    void setOverCapHandler(Accepted overCap) { m_overCap = std::move(overCap); }
    // Called when it holds a connection while its group is at the cap, so that the owner may
    // end one of its idle connections for it.
    void setRoomMaker(std::function<void()> makeRoom) { m_makeRoom = std::move(makeRoom); }

    // Starts taking connections from `listeningDescriptor`; -1 stops. The descriptor stays
    // the listener's: it must not be closed while this acceptor watches it.
    void acceptFrom(qintptr listeningDescriptor);
    bool isAccepting() const { return m_fd >= 0; }
    // Joins `group` at the next acceptFrom(); without one, the acceptor always watches.
    void setGroup(std::shared_ptr<AcceptGroup> group) { m_group = std::move(group); }
    // Whether it watches the listener now (for tests).
    bool isWatching() const;
    // Whether it waits for a connection of its group to end (for tests).
    bool isWaitingForRoom() const { return m_waitingRoom.load(); }

    // While the process or the system is out of descriptors, taking connections pauses for
    // this long, then is tried again: a level-triggered notifier would otherwise wake at
    // once, again and again, while the queued connection cannot be taken.
    static constexpr int DescriptorRetryMs = 100;
    // How often taking connections paused for want of descriptors (for tests and figures).
    int descriptorPauses() const { return m_pauses; }

private:
    friend class AcceptGroup;
    void acceptOne();
    void takeFromPlatform(qintptr fd);
    bool adopt(qintptr fd, bool counted, const Accepted &to);
    void pauseForDescriptors();
    void afterTaking(bool found);
    void watchAgain();
    void waitForRoom();
    void roomMade();
    void takeOverCap();
    void dropHeld();
    void stopResting();

    Accepted m_accepted;
    Accepted m_overCap;
    std::function<void()> m_makeRoom;
    MakeSocket m_make;
    qintptr m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    int m_taker = -1; // where the platform's own thread hands connections out
    QTimer *m_retry = nullptr;
    int m_pauses = 0;
    std::shared_ptr<AcceptGroup> m_group;
    bool m_joined = false;
    std::atomic<bool> m_resting{false}; // set in this thread, cleared by whoever wakes it
    std::atomic<bool> m_waitingRoom{false}; // the same, while the group is at its cap
    QTimer *m_capWait = nullptr;
    qint64 m_waitSinceMs = 0;
    qintptr m_held = -1; // taken at the cap, waiting for a place
    int m_live = 0;                     // connections handed over that still exist
};

} // namespace sorvel::net
