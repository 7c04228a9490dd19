#include "relayserver.h"

#include "bytetext.h"
#include "curlworkers.h"
#include "ownanswer.h"
#include "relayfetch.h"
#include "socketacceptor.h"

#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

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
    default: return "Error";
    }
}

// A client has this long to send its whole request; the fetch itself is not counted.
constexpr int RequestTimeoutMs = 60'000;

// One client connection: reads one request, answers it, closes.
class ClientConnection : public QObject
{
public:
    ClientConnection(QTcpSocket *socket, const RelayConfig &config, CurlMulti &multi)
        : QObject(socket), m_socket(socket), m_config(config), m_multi(multi)
    {
        connect(socket, &QTcpSocket::readyRead, this, &ClientConnection::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { answer(408, "the request did not arrive in time\n"); });
        m_timer.start(RequestTimeoutMs);
    }

private:
    void onReadyRead()
    {
        if (m_busy) {
            m_socket->readAll(); // nothing more is read once a request is complete
            return;
        }
        m_buffer += m_socket->readAll();
        const ClientRequest request = ParseClientRequest(m_buffer);
        switch (request.state) {
        case ClientRequest::State::Incomplete:
            return;
        case ClientRequest::State::Error:
            if (request.errorStatus == 405)
                answer(405, "the relay takes POST requests only\n", "Allow: POST\r\n");
            else
                answer(request.errorStatus, reasonOf(request.errorStatus) + "\n");
            return;
        case ClientRequest::State::Complete:
            break;
        }
        m_timer.stop();
        m_busy = true;
        if (!m_config.user.isEmpty() && !CheckBasicAuth(request.authorization, m_config)) {
            answer(401, "the relay requires its user name and password\n",
                   "WWW-Authenticate: Basic realm=\"sorvel-relay\"\r\n");
            return;
        }
        // Owned by this connection: a client that goes away cancels its fetch.
        auto *exchange = new RelayExchange(m_config, m_multi, this);
        exchange->start(request.body, [this, exchange](const RelayResult &result) {
            answer(result.status, result.body, {}, result.reason);
            exchange->deleteLater();
        });
    }

    void answer(int status, const QByteArray &body, QByteArrayView extraHeaders = {}, QByteArray reason = {})
    {
        m_busy = true;
        m_timer.stop();
        if (reason.isEmpty())
            reason = reasonOf(status);
        m_socket->write(StandaloneAnswer(status, reason, body, extraHeaders));
        m_socket->disconnectFromHost(); // after the pending bytes are written
    }

    QTcpSocket *m_socket;
    const RelayConfig &m_config;
    CurlMulti &m_multi;
    QByteArray m_buffer;
    QTimer m_timer;
    bool m_busy = false;
};

} // namespace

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
    r.method = requestLine[0];
    if (r.method != "POST")
        return failed(405);
    qint64 length = -1;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return failed(400);
        const QByteArrayView name = QByteArrayView(line).first(colon);
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (bytetext::equalsNoCase(name, "content-length")) {
            bool ok = false;
            const qint64 v = value.toLongLong(&ok);
            if (!ok || v < 0 || value.isEmpty() || value[0] < '0' || value[0] > '9' || (length >= 0 && v != length))
                return failed(400);
            length = v;
        } else if (bytetext::equalsNoCase(name, "transfer-encoding")) {
            return failed(501);
        } else if (bytetext::equalsNoCase(name, "authorization") && r.authorization.isEmpty()) {
            r.authorization = value;
        }
    }
    if (length < 0)
        return failed(411);
    if (length > MaxRequestBodyBytes)
        return failed(413);
    const qsizetype bodyStart = end + 4;
    if (buffer.size() - bodyStart < length)
        return r;
    r.body = buffer.sliced(bodyStart, length).toByteArray();
    r.state = ClientRequest::State::Complete;
    return r;
}

QByteArray StandaloneAnswer(int status, QByteArrayView reason, QByteArrayView body, QByteArrayView extraHeaders)
{
    return ownanswer::build("HTTP/1.0 " + QByteArray::number(status) + ' ' + reason.toByteArray(), "text/plain", body,
                            ownanswer::Framing::LengthAndClose, extraHeaders);
}

RelayServer::RelayServer(const RelayConfig &config, CurlWorkers &workers, QObject *parent)
    : QObject(parent), m_config(config), m_workers(workers), m_server(new QTcpServer(this))
{
    // The relay's own socket must never pick up an application-wide proxy.
    m_server->setProxy(QNetworkProxy::NoProxy);
    m_server->setListenBacklogSize(65535); // the system holds it at its own maximum
}

RelayServer::~RelayServer()
{
    // Each worker's acceptor, its connections and their fetches go in their own thread.
    for (int i = 0; i < int(m_acceptors.size()); ++i)
        m_workers.run(i, [a = m_acceptors[size_t(i)]] { delete a; });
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
// that a burst spreads over all of them.
void RelayServer::acceptInWorkers()
{
    m_server->pauseAccepting();
    const qintptr fd = m_server->socketDescriptor();
    m_acceptors.resize(size_t(m_workers.size()), nullptr);
    for (int i = 0; i < m_workers.size(); ++i) {
        m_workers.run(i, [this, i, fd] {
            CurlMulti &multi = m_workers.multi(i);
            // The worker's connections belong to its home object, so that they go with it.
            auto *home = new QObject;
            auto *acceptor = new SocketAcceptor(
                [this, home, &multi](QTcpSocket *socket) {
                    socket->setParent(home);
                    if (m_tls) {
                        auto *tls = static_cast<QSslSocket *>(socket);
                        tls->setSslConfiguration(*m_tls);
                        tls->startServerEncryption(); // a failed handshake ends the connection
                    }
                    new ClientConnection(socket, m_config, multi);
                },
                home);
            if (m_tls)
                acceptor->setSocketFactory([] { return new QSslSocket; });
            acceptor->acceptFrom(fd);
            m_acceptors[size_t(i)] = home;
        });
    }
}

quint16 RelayServer::port() const
{
    return m_server->serverPort();
}
