#include "httpacceptor.h"

#include "httpconnection.h"
#include "socketacceptor.h"

#include <QTcpSocket>

#include <utility>

namespace sorvel::proxy {

HttpAcceptor::HttpAcceptor(QObject *parent)
    : QObject(parent), m_accept(new net::SocketAcceptor([this](QTcpSocket *s) { serve(s); }, this))
{
}

HttpAcceptor::~HttpAcceptor()
{
    m_accept->acceptFrom(-1);
    // The request handling may already be gone: no aborted() from here.
    const QSet<TMyHttpConnection *> open = std::exchange(m_connections, {});
    for (TMyHttpConnection *c : open) {
        c->blockSignals(true);
        delete c;
    }
}

void HttpAcceptor::acceptFrom(qintptr listeningDescriptor)
{
    m_accept->acceptFrom(listeningDescriptor);
}

void HttpAcceptor::setAcceptGroup(std::shared_ptr<net::AcceptGroup> group)
{
    m_accept->setGroup(std::move(group));
}

void HttpAcceptor::Stop()
{
    m_accept->acceptFrom(-1);
    const QSet<TMyHttpConnection *> open = m_connections;
    for (TMyHttpConnection *c : open)
        c->abortConnection();
}

QList<TMyHttpConnection *> HttpAcceptor::connections() const
{
    QList<TMyHttpConnection *> list;
    for (TMyHttpConnection *c : m_connections)
        if (!c->closed())
            list.append(c);
    return list;
}

void HttpAcceptor::setInterceptor(std::shared_ptr<HttpsInterceptor> interceptor)
{
    // The tunnels' TLS runs over the plain socket (tls::ServerTlsStream): no socket type of
    // its own is needed.
    m_interceptor = std::move(interceptor);
}

void HttpAcceptor::serve(QTcpSocket *socket)
{
    auto *c = new TMyHttpConnection(socket, this);
    m_connections.insert(c);
    c->start();
}

// The meta-object code of this file is compiled here, so that linking the front end does not
// pull in that of the other classes of the library.
#include "moc_httpacceptor.cpp"

} // namespace sorvel::proxy
