#include "httpserver.h"

#include "platform.h"

#include <QNetworkProxy>
#include <QTcpServer>

namespace sorvel::proxy {

THttpServer::THttpServer(QObject *parent) : QObject(parent)
{
    m_listener = new QTcpServer(this);
    m_listener->setProxy(QNetworkProxy::NoProxy);
    m_listener->setListenBacklogSize(platform::ListenBacklog());
}

THttpServer::~THttpServer()
{
    m_listener->close();
}

void THttpServer::setAddr(const QHostAddress &addr)
{
    m_addr = addr;
}

void THttpServer::setPort(quint16 port)
{
    if (port == m_port)
        return;
    m_port = port;
    if (m_listener->isListening()) {
        m_listener->close();
        listenOrThrow();
    }
}

quint16 THttpServer::serverPort() const
{
    return m_listener->isListening() ? m_listener->serverPort() : m_port;
}

bool THttpServer::isListening() const
{
    return m_listener->isListening();
}

void THttpServer::Start()
{
    if (m_listener->isListening())
        return;
    listenOrThrow();
}

void THttpServer::listenOrThrow()
{
    if (m_listener->listen(m_addr, m_port)) {
        // The acceptors take every connection from the descriptor.
        m_listener->pauseAccepting();
        return;
    }
    const QString why = m_listener->errorString();
    throw ESocketError(QStringLiteral("Cannot listen on %1:%2: %3")
                           .arg(m_addr.toString())
                           .arg(m_port)
                           .arg(why)
                           .toStdString());
}

void THttpServer::Stop()
{
    m_listener->close();
}

qintptr THttpServer::listeningDescriptor() const
{
    return m_listener->isListening() ? m_listener->socketDescriptor() : -1;
}

// The meta-object code of this file is compiled here, so that linking the front end does not
// pull in that of the other classes of the library.
#include "moc_httpserver.cpp"

} // namespace sorvel::proxy
