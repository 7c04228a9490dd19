#pragma once
// The standalone relay: a small HTTP/1.0 server that takes relay POSTs on any path, serves
// them concurrently in the event loop and closes each connection after its answer (or keeps
// an HTTP/1.1 client's for its next request).

#include "relayconfig.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QHostAddress>
#include <QObject>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

class QTcpServer;
namespace sorvel::net { class AcceptGroup; }
namespace sorvel::tls { class ServerContext; }
namespace sorvel::net { class CurlMulti; }
namespace sorvel::net { class CurlWorkers; }
namespace sorvel::net { class SocketAcceptor; }

namespace sorvel::relay {

class OriginPool;
struct IdleShelf;

// One request read from a client connection.
struct ClientRequest
{
    enum class State { Incomplete, Complete, Error };
    State state = State::Incomplete;
    int errorStatus = 0; // for Error: the status to answer with
    QByteArray method;
    QByteArray authorization; // value of the first Authorization header, if any
    QByteArray check;         // value of the first X-Sorvel-Check header, if any
    bool headerComplete = false; // Incomplete or Complete: the header has been read whole
    qint64 length = -1;          // headerComplete: the body's Content-Length
    qsizetype bodyStart = 0;     // headerComplete: where the body begins in the buffer
    QByteArray body;             // Complete: the whole body
    // headerComplete: an HTTP/1.1 client that did not ask to close: the connection stays
    // open for its next request after a whole answer.
    bool keepAlive = false;
};

// How long a kept client connection may wait for its next request.
inline constexpr int ClientIdleMs = 30'000;

// Reads the request at the front of `buffer`: request line, header lines up to the empty
// line, then Content-Length bytes of body for a POST.
ClientRequest ParseClientRequest(QByteArrayView buffer);

// A complete HTTP/1.0 answer with Content-Length and "Connection: close".
QByteArray StandaloneAnswer(int status, QByteArrayView reason, QByteArrayView body,
                            QByteArrayView extraHeaders = {});

// The limits of what a client may send. Bodies stream through the relay; the bound only
// refuses lengths no proxy sends (an envelope of the largest POST it takes is below it).
inline constexpr qsizetype MaxRequestHeaderBytes = 64 * 1024;
inline constexpr qint64 MaxRequestBodyBytes = qint64(8) << 30;
// Open client connections at most. One more waits in the listening socket's queue until a
// connection ends (a kept one that waits for its next request gives way to it); only when no
// connection has ended for net::AcceptGroup::CapWaitMs is it answered 503 and closed.
inline constexpr int MaxClientConnections = 256;

class RelayServer : public QObject
{
public:
    // Listens in this thread; the worker threads accept and serve the connections, each
    // with its own libcurl driver. `workers` must outlive the server.
    RelayServer(const RelayConfig &config, net::CurlWorkers &workers, QObject *parent = nullptr);
    ~RelayServer() override;

    // Clients must speak TLS with this context, one for the listener (before listen()).
    void setTls(std::shared_ptr<const tls::ServerContext> tls) { m_tls = std::move(tls); }

    // Starts listening; false with a message when the address cannot be taken.
    bool listen(const QHostAddress &address, quint16 port, QString &error);
    quint16 port() const;

    // Client connections open now, in every worker.
    int openConnections() const { return m_open->load(); }
    // How long a client may read nothing of its answer (60 s; tests shorten it). Set before
    // listen().
    void setAnswerStallMs(int ms) { m_answerStallMs = ms; }
    // Open client connections at most (MaxClientConnections; tests lower it). Set before
    // listen().
    void setConnectionCap(int cap) { m_cap = cap; }
    // How long a full relay lets new connections wait before it answers them 503
    // (net::AcceptGroup::CapWaitMs; tests shorten it). Set before listen().
    void setCapWaitMs(int ms) { m_capWaitMs = ms; }

private:
    void acceptInWorkers();
    void makeRoom(int from);

    const RelayConfig &m_config;
    std::shared_ptr<const tls::ServerContext> m_tls;
    net::CurlWorkers &m_workers;
    // One per worker, living there with its connections and its kept origin connections;
    // destroyed there too, the connections first.
    struct WorkerPart
    {
        std::unique_ptr<IdleShelf> idle; // outlives the connections on it
        std::unique_ptr<OriginPool> pool;
        net::SocketAcceptor *acceptor = nullptr; // the home's
        std::unique_ptr<QObject> home; // declared last: goes first
    };
    std::vector<WorkerPart> m_acceptors;
    std::shared_ptr<std::atomic<int>> m_open; // client connections open, in every worker
    std::shared_ptr<net::AcceptGroup> m_group;
    int m_answerStallMs = 60'000;
    int m_cap = MaxClientConnections;
    int m_capWaitMs = 0; // 0: the group's default
    QTcpServer *m_server;
};

} // namespace sorvel::relay
