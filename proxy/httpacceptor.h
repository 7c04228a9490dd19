#pragma once
// The acceptor half of the front end (the listener is THttpServer, httpserver.h): one in each
// worker thread, taking connections from the listener's descriptor and serving each as a
// TMyHttpConnection (httpconnection.h).

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <memory>

class QTcpSocket;
namespace sorvel::net { class SocketAcceptor; class AcceptGroup; }

namespace sorvel::proxy {

class HttpsInterceptor;
class TMyHttpConnection;

// The acceptor: takes connections from a listener's descriptor and serves them in the thread
// it lives in, which owns their sockets.
class HttpAcceptor : public QObject
{
    Q_OBJECT
public:
    explicit HttpAcceptor(QObject *parent = nullptr);
    ~HttpAcceptor() override; // closes its connections without aborted()

    // Takes connections from `listeningDescriptor` (see THttpServer::listeningDescriptor);
    // -1 stops taking them.
    void acceptFrom(qintptr listeningDescriptor);
    // Takes turns with the other acceptors of `group` (see net::AcceptGroup), from the next
    // acceptFrom() on.
    void setAcceptGroup(std::shared_ptr<net::AcceptGroup> group);
    // Stops taking connections, then aborts every open one.
    void Stop();

    // The browser connections that are open now.
    QList<TMyHttpConnection *> connections() const;

    // CONNECT is intercepted with TLS through `interceptor` for connections accepted from
    // now on; null: CONNECT gets the 501 of every other method.
    void setInterceptor(std::shared_ptr<HttpsInterceptor> interceptor);

signals:
    // A GET at the end of its header, or a POST whose body is complete.
    void requestReady(TMyHttpConnection *connection);
    // The TLS handshake of an intercepted CONNECT to `target` ("host:port") failed.
    void tlsFailed(const QByteArray &target, const QByteArray &reason);
    // The body of a POST to `path` could not be spooled; the browser got the error answer.
    void spoolFailed(const QByteArray &path, const QByteArray &reason);
    // A request inside an intercepted tunnel named another origin than the tunnel's; the
    // browser got 400 and the connection closes.
    void foreignOrigin(const QByteArray &method);
    // The last open browser connection of this acceptor has gone.
    void allClosed();

private:
    friend class TMyHttpConnection;
    void serve(QTcpSocket *socket);

    net::SocketAcceptor *m_accept = nullptr;
    QSet<TMyHttpConnection *> m_connections;
    std::shared_ptr<HttpsInterceptor> m_interceptor;
};

} // namespace sorvel::proxy
