#pragma once
// The worker side of a listening socket: takes connections from a descriptor that another
// thread listens on and hands each one over as a socket of this thread. Several acceptors,
// one per worker thread, may take from one descriptor: each takes one connection each time
// it is woken, so that a burst spreads over all of them.

#include <QObject>
#include <functional>

class QSocketNotifier;
class QTimer;
class QTcpSocket;

namespace sorvel::net {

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

    // While the process or the system is out of descriptors, taking connections pauses for
    // this long, then is tried again: a level-triggered notifier would otherwise wake at
    // once, again and again, while the queued connection cannot be taken.
    static constexpr int DescriptorRetryMs = 100;
    // How often taking connections paused for want of descriptors (for tests and figures).
    int descriptorPauses() const { return m_pauses; }

private:
    void acceptOne();
    void adopt(qintptr fd);
    void pauseForDescriptors();

    Accepted m_accepted;
    MakeSocket m_make;
    qintptr m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    int m_taker = -1; // where the platform's own thread hands connections out
    QTimer *m_retry = nullptr;
    int m_pauses = 0;
};

} // namespace sorvel::net
