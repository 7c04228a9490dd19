#include "relayserver.h"

#include "bytetext.h"
#include "httphead.h"
#include "curlworkers.h"
#include "originpool.h"
#include "ownanswer.h"
#include "platform.h"
#include "relayfetch.h"
#include "socketacceptor.h"
#include "socketwrite.h"
#include "tlsstream.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <list>

namespace sorvel::relay {

class ClientConnection;

// The kept client connections of one worker that wait for their next request, oldest first;
// touched only in that worker's thread but for the count.
struct IdleShelf
{
    std::list<ClientConnection *> waiting;
    std::atomic<int> count{0};
    void closeOldest();
};

namespace {

ClientRequest failed(int status)
{
    ClientRequest r;
    r.state = ClientRequest::State::Error;
    r.errorStatus = status;
    return r;
}

QByteArray reasonOf(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

// A client has this long to send its header; after it, the exchange ends a request body
// that makes no progress for as long.
constexpr int RequestTimeoutMs = 60'000;
// After its answer, what a client still sends is read and dropped, up to this much and this
// long, so that the answer is not lost to a reset: a client refused before its body (401)
// is often still sending it.
constexpr qint64 DrainBytes = 64 * 1024 * 1024;
constexpr int DrainMs = 10'000;
// A connection refused for the connection cap gets less.
constexpr qint64 OverCapDrainBytes = 64 * 1024;
constexpr int OverCapDrainMs = 1'000;
// Bytes of the request body the socket holds for the exchange before it stops reading.
constexpr qint64 ReadBufferBytes = 1024 * 1024;

} // namespace

// One client connection: reads one request, streams its body into the exchange as it
// arrives, streams the answer out as the exchange forms it, closes.
class ClientConnection : public QObject, private RequestSource, private AnswerSink
{
public:
    // A client that reads nothing of its answer for `stallMs` is dropped, as one that
    // sends nothing of its request for as long. With `tls`, the client's bytes pass through
    // that stream over the socket. `overCap`: the relay is full, and the connection is told
    // so and closed.
    ClientConnection(QTcpSocket *socket, tls::ServerTlsStream *tls, const RelayConfig &config, net::CurlMulti &multi,
                     OriginPool *pool, std::shared_ptr<std::atomic<int>> open, int stallMs, IdleShelf &shelf,
                     bool overCap)
        : QObject(socket), m_socket(socket), m_tls(tls), m_io(tls ? static_cast<QIODevice *>(tls) : socket),
          m_config(config), m_multi(multi), m_pool(pool), m_open(std::move(open)), m_stallMs(stallMs), m_shelf(shelf)
    {
        connect(m_io, &QIODevice::readyRead, this, &ClientConnection::onReadyRead);
        connect(socket, &QTcpSocket::bytesWritten, this, &ClientConnection::onBytesWritten);
        // An answer written before the handshake finished leaves with it, maybe straight to
        // the system: nothing else would say it has gone.
        if (tls)
            connect(tls, &tls::ServerTlsStream::encrypted, this, &ClientConnection::onBytesWritten);
        connect(socket, &QTcpSocket::disconnected, this, &ClientConnection::onDisconnected);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (m_answered)
                drop(); // the answer stalled, or the drain after it is over
            else if (m_idle && m_buffer.isEmpty())
                closeIdle(); // a kept connection without a next request
            else if (!m_exchange)
                ownAnswer(408, "the request did not arrive in time\n");
        });
        m_open->fetch_add(1);
        if (overCap) {
            m_drainBytes = OverCapDrainBytes;
            m_drainMs = OverCapDrainMs;
            ownAnswer(503, "the relay is serving as many connections as it takes; try again later\n");
            return;
        }
        m_timer.start(RequestTimeoutMs);
    }

    ~ClientConnection() override
    {
        shelve(false);
        delete m_exchange; // before the source and sink it reads and writes
        m_open->fetch_sub(1);
    }

    // A kept connection that waits for its next request ends, so that a new client waiting
    // for a place can have it (it gets its own again when it asks).
    void closeIdle()
    {
        shelve(false);
        m_idle = false;
        m_answered = true;
        m_complete = true;
        m_shutDown = true;
        if (m_tls)
            m_tls->closeWrite(); // its close alert first
        m_socket->disconnectFromHost();
    }

private:
    // On the shelf while nothing of the next request has arrived on a kept connection.
    void shelve(bool on)
    {
        if (on == m_shelved)
            return;
        m_shelved = on;
        if (on) {
            m_shelfPlace = m_shelf.waiting.insert(m_shelf.waiting.end(), this);
            m_shelf.count.fetch_add(1);
        } else {
            m_shelf.waiting.erase(m_shelfPlace);
            m_shelf.count.fetch_sub(1);
        }
    }

    void onReadyRead()
    {
        if (m_answered && !m_exchange) {
            m_drained += m_io->readAll().size();
            if (m_drained > m_drainBytes)
                drop();
            return;
        }
        if (m_exchange) {
            // The body streams: the exchange reads it when it wants more.
            if (m_reading && readable)
                readable();
            else if (m_got >= m_length && !m_keepAlive)
                m_io->readAll(); // nothing beyond the body is read
            // On a kept connection what follows the body is the client's next request: it
            // waits in the socket (whose buffer is bounded) until this answer is done.
            return;
        }
        m_buffer += m_io->readAll();
        if (m_buffer.isEmpty())
            return;
        shelve(false);
        m_timer.start(RequestTimeoutMs); // the header is arriving
        const ClientRequest request = ParseClientRequest(m_buffer);
        // Credentials are checked as soon as the header is whole: a client without them
        // is refused before it can make the relay hold its body.
        if (request.headerComplete && !m_authChecked) {
            m_authChecked = true;
            if (!m_config.user.isEmpty() && !CheckBasicAuth(request.authorization, m_config)) {
                m_buffer.clear();
                ownAnswer(401, "the relay requires its user name and password\n",
                       "WWW-Authenticate: Basic realm=\"sorvel-relay\"\r\n");
                return;
            }
        }
        if (request.state == ClientRequest::State::Error) {
            if (request.errorStatus == 405)
                ownAnswer(405, "the relay takes POST requests only\n", "Allow: POST\r\n");
            else
                ownAnswer(request.errorStatus, reasonOf(request.errorStatus) + "\n");
            return;
        }
        if (!request.headerComplete)
            return;
        m_timer.stop();
        m_idle = false;
        m_keepAlive = request.keepAlive;
        m_length = request.length;
        m_pending = m_buffer.mid(request.bodyStart, qsizetype(std::min<qint64>(m_length, m_buffer.size() - request.bodyStart)));
        m_got = m_pending.size();
        // What follows the body in the same read is the next request's.
        m_next = m_buffer.mid(request.bodyStart + m_pending.size());
        m_buffer = QByteArray();
        // The socket holds a bounded part of the body; the rest waits in the network.
        m_socket->setReadBufferSize(ReadBufferBytes);
        // Owned by this connection: a client that goes away cancels its fetch.
        m_exchange = new RelayExchange(m_config, m_multi, nullptr, m_pool);
        m_exchange->setCheck(request.check);
        // `finished` already runs from the event loop, outside libcurl: the next request is
        // read in the same pass.
        m_exchange->start(*this, *this, [this] {
            m_exchangeDone = true;
            nextRequest();
        });
    }

    void onDisconnected()
    {
        m_disconnected = true;
        if (m_exchange && !m_exchangeDone) {
            if (readable && m_got < m_length)
                readable(); // the body ends short
            if (gone)
                gone();
        }
    }

    // RequestSource: the body, first what came with the header, then the socket.
    qint64 length() const override { return m_length; }
    QByteArray read(qint64 max) override
    {
        if (!m_pending.isEmpty()) {
            QByteArray piece = m_pending.left(qsizetype(max));
            m_pending.remove(0, piece.size());
            return piece;
        }
        const qint64 want = std::min(max, m_length - m_got);
        if (want <= 0)
            return {};
        QByteArray piece = m_io->read(want);
        m_got += piece.size();
        return piece;
    }
    bool atEnd() const override { return m_pending.isEmpty() && m_got >= m_length; }
    bool failed() const override { return m_disconnected && !atEnd() && m_io->bytesAvailable() == 0; }
    // What is already here is read by the exchange's own pass that follows turning it on.
    void setReading(bool on) override { m_reading = on; }

    // AnswerSink: the relay's answer on the socket.
    void answer(int status, const QByteArray &reason, const QByteArray &body) override
    {
        if (m_keepAlive && status == 200 && !m_answered) {
            // Whole, with its length: the connection serves the client's next request.
            m_nextWanted = true;
            startAnswer(common::ownanswer::build("HTTP/1.1 200 " + reason, "text/plain", body), true);
            return;
        }
        ownAnswer(status, body, {}, reason);
    }
    void begin() override
    {
        // A client that keeps its connection learns the answer's end from its chunks.
        if (m_keepAlive)
            startAnswer("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n", false);
        else
            startAnswer("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n", false);
        m_chunked = m_keepAlive;
    }
    void write(const QByteArray &bytes) override
    {
        if (m_chunked && !bytes.isEmpty()) {
            writeOut(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
            return;
        }
        writeOut(bytes);
    }
    void writeOut(const QByteArray &bytes)
    {
        if (m_tls) {
            // The stream enciphers it and gives the system what it takes at once.
            m_tls->write(bytes);
            if (m_tls->bytesToWrite() == 0)
                m_timer.stop();
            else
                m_timer.start(m_stallMs);
            return;
        }
        // What the system takes at once goes without the copy into the socket's buffer.
        const QByteArrayView view(bytes);
        const qint64 sent = net::WriteDirect(*m_socket, std::span(&view, 1));
        if (sent == bytes.size()) {
            m_timer.stop(); // all of it is out, as onBytesWritten() finds after the socket wrote it
            return;
        }
        m_socket->write(bytes.constData() + sent, bytes.size() - sent);
        m_timer.start(m_stallMs);
    }
    qint64 pending() const override { return m_io->bytesToWrite(); }
    void end() override
    {
        if (m_chunked) {
            writeOut("0\r\n\r\n");
            m_nextWanted = true; // the answer is whole: the connection may serve the next request
        }
        m_complete = true;
        onBytesWritten();
    }
    // The answer stops short of its closing "|"; the connection closes after what was sent
    // (a chunked one without its last chunk, so the client sees it cut).
    void abort() override
    {
        m_nextWanted = false;
        m_chunked = false;
        m_complete = true;
        onBytesWritten();
    }

    void ownAnswer(int status, const QByteArray &body, QByteArrayView extraHeaders = {}, QByteArray reason = {})
    {
        if (m_answered)
            return;
        if (reason.isEmpty())
            reason = reasonOf(status);
        startAnswer(StandaloneAnswer(status, reason, body, extraHeaders), true);
    }

    void startAnswer(const QByteArray &bytes, bool complete)
    {
        if (m_answered)
            return;
        m_answered = true;
        m_complete = complete;
        m_io->write(bytes);
        m_timer.start(m_stallMs);
        onBytesWritten();
    }

    // Every byte written moves the stall limit on; once the whole answer is out, the sending
    // side closes and what the client still sends is read and dropped until it closes too.
    void onBytesWritten()
    {
        if (!m_answered || m_shutDown)
            return;
        if (m_io->bytesToWrite() > 0) {
            m_timer.start(m_stallMs);
            if (drained && !m_complete)
                drained();
            return;
        }
        if (!m_complete) {
            // Everything so far is out; the exchange's own limit covers the wait for more.
            m_timer.stop();
            if (drained)
                drained();
            return;
        }
        if (m_nextWanted) {
            // Kept: once the exchange has finished, the next request is read.
            m_timer.stop();
            if (m_exchangeDone)
                nextRequest();
            return;
        }
        m_shutDown = true;
        // Over TLS the answer ends with TLS's own close alert before the sending side shuts
        // down (a bare TCP half-close would look like a cut); a client reading to the end sees it at once.
        if (m_tls) {
            m_tls->closeWrite();
        } else {
            const qintptr fd = m_socket->socketDescriptor();
            if (fd >= 0)
                sorvel::platform::ShutdownWrite(fd);
        }
        m_timer.start(m_drainMs);
        if (m_exchange && m_exchangeDone) {
            m_exchange->deleteLater();
            m_exchange = nullptr;
        }
        onReadyRead();
    }

    // The connection is ready for the client's next request, with the same checks as a
    // new one (credentials, limits); it waits at most ClientIdleMs for it.
    void nextRequest()
    {
        if (!m_nextWanted || m_shutDown || m_disconnected)
            return;
        m_nextWanted = false;
        if (m_exchange) {
            m_exchange->deleteLater();
            m_exchange = nullptr;
        }
        m_exchangeDone = false;
        m_answered = false;
        m_complete = false;
        m_chunked = false;
        m_authChecked = false;
        m_keepAlive = false;
        m_length = 0;
        m_got = 0;
        m_pending = QByteArray();
        m_reading = false;
        m_buffer = std::move(m_next);
        m_next = QByteArray();
        m_socket->setReadBufferSize(0);
        m_idle = true;
        m_timer.start(ClientIdleMs);
        if (!m_buffer.isEmpty() || m_io->bytesAvailable() > 0)
            onReadyRead();
        else
            shelve(true);
    }

    void drop()
    {
        m_timer.stop();
        m_socket->abort();
        m_socket->deleteLater();
    }

    QTcpSocket *m_socket;
    tls::ServerTlsStream *m_tls; // null for plain HTTP
    QIODevice *m_io;             // the stream, or the socket itself
    const RelayConfig &m_config;
    net::CurlMulti &m_multi;
    OriginPool *m_pool;
    std::shared_ptr<std::atomic<int>> m_open;
    int m_stallMs;
    QByteArray m_buffer;
    QTimer m_timer;
    bool m_authChecked = false;
    bool m_answered = false;
    bool m_complete = false;
    bool m_shutDown = false;
    qint64 m_drained = 0;
    qint64 m_drainBytes = DrainBytes;
    int m_drainMs = DrainMs;
    // The streamed request.
    RelayExchange *m_exchange = nullptr;
    bool m_exchangeDone = false;
    qint64 m_length = 0;
    qint64 m_got = 0;
    QByteArray m_pending;
    bool m_reading = false;
    bool m_disconnected = false;
    // Keep-alive with the client.
    bool m_keepAlive = false;   // this request's client keeps the connection
    bool m_chunked = false;     // the answer goes in chunks
    bool m_nextWanted = false;  // after this answer, the next request is read
    bool m_idle = false;        // waiting for the next request on a kept connection
    QByteArray m_next;          // bytes of the next request read with this one
    IdleShelf &m_shelf;
    bool m_shelved = false;
    std::list<ClientConnection *>::iterator m_shelfPlace;
};

void IdleShelf::closeOldest()
{
    if (!waiting.empty())
        waiting.front()->closeIdle(); // takes itself off
}

ClientRequest ParseClientRequest(QByteArrayView buffer)
{
    const qsizetype end = buffer.indexOf(QByteArrayView("\r\n\r\n"));
    if (end < 0)
        return buffer.size() > MaxRequestHeaderBytes ? failed(431) : ClientRequest{};
    if (end > MaxRequestHeaderBytes)
        return failed(431);
    const QByteArrayList lines = buffer.first(end).toByteArray().split('\n');
    const QByteArrayList requestLine = lines[0].trimmed().split(' ');
    if (requestLine.size() != 3 || requestLine[0].isEmpty() || !requestLine[2].startsWith("HTTP/"))
        return failed(400);
    ClientRequest r;
    r.headerComplete = true;
    r.method = requestLine[0];
    bool closeAsked = false;
    if (r.method != "POST")
        return failed(405);
    QByteArrayList headerLines;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        if (line.indexOf(':') <= 0)
            return failed(400);
        if (common::httphead::IsHeader(line, "transfer-encoding"))
            return failed(501);
        if (common::httphead::IsHeader(line, "authorization") && r.authorization.isEmpty())
            r.authorization = common::httphead::ValueOf(line).toByteArray();
        if (common::httphead::IsHeader(line, "x-sorvel-check") && r.check.isEmpty())
            r.check = common::httphead::ValueOf(line).toByteArray();
        if (common::httphead::IsHeader(line, "connection") && common::httphead::ValueOf(line).toByteArray().toLower().contains("close"))
            closeAsked = true;
        headerLines.append(line);
    }
    // The proxy's request is read by the same strict length rule as an answer: digits
    // only, one value.
    const common::httphead::Length declared = common::httphead::ContentLength(headerLines);
    if (declared.state == common::httphead::Length::State::Refused)
        return failed(400);
    if (declared.state == common::httphead::Length::State::Absent)
        return failed(411);
    const qint64 length = declared.value;
    if (length > MaxRequestBodyBytes)
        return failed(413);
    const qsizetype bodyStart = end + 4;
    r.keepAlive = !closeAsked && requestLine[2].trimmed() == "HTTP/1.1";
    r.length = length;
    r.bodyStart = bodyStart;
    if (buffer.size() - bodyStart < length)
        return r;
    r.body = buffer.sliced(bodyStart, length).toByteArray();
    r.state = ClientRequest::State::Complete;
    return r;
}

QByteArray StandaloneAnswer(int status, QByteArrayView reason, QByteArrayView body, QByteArrayView extraHeaders)
{
    return common::ownanswer::build("HTTP/1.0 " + QByteArray::number(status) + ' ' + reason.toByteArray(), "text/plain", body,
                            common::ownanswer::Framing::LengthAndClose, extraHeaders);
}

RelayServer::RelayServer(const RelayConfig &config, net::CurlWorkers &workers, QObject *parent)
    : QObject(parent), m_config(config), m_workers(workers), m_open(std::make_shared<std::atomic<int>>(0)),
      m_server(new QTcpServer(this))
{
    // The relay's own socket must never pick up an application-wide proxy.
    m_server->setProxy(QNetworkProxy::NoProxy);
    m_server->setListenBacklogSize(65535); // the system holds it at its own maximum
}

RelayServer::~RelayServer()
{
    // Each worker's acceptor first, so that none asks another worker to end an idle
    // connection any more; then its connections, their fetches and its kept origin
    // connections, in its own thread. What one worker asked of another before runs first.
    for (int i = 0; i < int(m_acceptors.size()); ++i)
        m_workers.run(i, [this, i] {
            WorkerPart &part = m_acceptors[size_t(i)];
            delete part.acceptor;
            part.acceptor = nullptr;
        });
    for (int i = 0; i < int(m_acceptors.size()); ++i)
        m_workers.run(i, [this, i] {
            WorkerPart &part = m_acceptors[size_t(i)];
            part.home.reset();
            part.pool.reset();
        });
}

bool RelayServer::listen(const QHostAddress &address, quint16 port, QString &error)
{
    if (!m_server->listen(address, port)) {
        error = m_server->errorString();
        return false;
    }
    acceptInWorkers();
    return true;
}

// Every worker takes connections from the listening socket, one each time it is woken, so
// that a burst spreads over all of them; while the relay is quiet only one watches. Together
// they serve at most the cap: beyond it a connection waits in the listener's queue for one
// to end.
void RelayServer::acceptInWorkers()
{
    m_server->pauseAccepting();
    const qintptr fd = m_server->socketDescriptor();
    // Quiet while few requests are under way (kept connections that wait for their next one
    // do not count): then only the group's lead watches, and a new connection wakes one
    // worker, not all of them.
    m_group = std::make_shared<net::AcceptGroup>([this, light = std::max(1, QThread::idealThreadCount() / 4)] {
        int idle = 0;
        for (const WorkerPart &part : m_acceptors)
            idle += part.idle->count.load(std::memory_order_relaxed);
        return m_open->load(std::memory_order_relaxed) - idle <= light;
    });
    m_acceptors.resize(size_t(m_workers.size()));
    for (WorkerPart &part : m_acceptors)
        part.idle = std::make_unique<IdleShelf>();
    m_group->setCap(m_cap);
    if (m_capWaitMs > 0)
        m_group->setCapWaitMs(m_capWaitMs);
    for (int i = 0; i < m_workers.size(); ++i) {
        m_workers.run(i, [this, i, fd] {
            net::CurlMulti &multi = m_workers.multi(i);
            OriginPool *pool = nullptr;
            if (m_config.keepOriginConnections) {
                m_acceptors[size_t(i)].pool = std::make_unique<OriginPool>(m_config.originIdleSeconds);
                pool = m_acceptors[size_t(i)].pool.get();
            }
            IdleShelf &shelf = *m_acceptors[size_t(i)].idle;
            // The worker's connections belong to its home object, so that they go with it.
            auto *home = new QObject;
            const auto serve = [this, home, &multi, pool, &shelf, stallMs = m_answerStallMs](QTcpSocket *socket,
                                                                                             bool overCap) {
                socket->setParent(home);
                if (!m_tls) {
                    new ClientConnection(socket, nullptr, m_config, multi, pool, m_open, stallMs, shelf, overCap);
                    return;
                }
                // Every connection of the listener shares its one context, so clients resume
                // their sessions; a failed handshake ends the connection.
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); // records go at once
                auto *tls = new tls::ServerTlsStream(socket, m_tls, socket);
                new ClientConnection(socket, tls, m_config, multi, pool, m_open, stallMs, shelf, overCap);
                tls->start();
            };
            auto *acceptor = new net::SocketAcceptor([serve](QTcpSocket *socket) { serve(socket, false); }, home);
            acceptor->setOverCapHandler([serve](QTcpSocket *socket) { serve(socket, true); });
            acceptor->setRoomMaker([this, i] { makeRoom(i); });
            acceptor->setGroup(m_group);
            m_acceptors[size_t(i)].acceptor = acceptor;
            acceptor->acceptFrom(fd);
            m_acceptors[size_t(i)].home.reset(home);
        });
    }
}

// A connection waits while the relay is full: a kept one that waits for its next request
// ends for it, this worker's if it has one, else another's.
void RelayServer::makeRoom(int from)
{
    const int n = int(m_acceptors.size());
    for (int k = 0; k < n; ++k) {
        const int j = (from + k) % n;
        IdleShelf *shelf = m_acceptors[size_t(j)].idle.get();
        if (shelf->count.load() == 0)
            continue;
        if (j == from)
            shelf->closeOldest();
        else
            m_workers.post(j, [shelf] { shelf->closeOldest(); });
        return;
    }
}

quint16 RelayServer::port() const
{
    return m_server->serverPort();
}

} // namespace sorvel::relay
