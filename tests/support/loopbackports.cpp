#include "loopbackports.h"

#include "testsockets.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

quint16 freeLoopbackPort()
{
    QTcpServer s;
    s.setProxy(QNetworkProxy::NoProxy);
    if (!s.listen(QHostAddress::LocalHost, 0))
        return 0;
    return s.serverPort();
}

struct RefusingPort::Socket
{
    QTcpSocket socket;
};

RefusingPort::RefusingPort()
    : m_socket(new Socket)
{
    // Without ReuseAddressHint: another socket cannot bind the same port while this one holds it.
    if (m_socket->socket.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress))
        m_port = m_socket->socket.localPort();
}

RefusingPort::~RefusingPort()
{
    delete m_socket;
}

FullBacklogPort::FullBacklogPort()
{
    m_listenFd = testsock::listenLoopback(0, 0, &m_port);
    if (m_listenFd == testsock::Invalid) {
        m_port = 0;
        return;
    }
    // Connections that complete fill the queue; the first one that does not shows it is full.
    for (int i = 0; i < 16 && !m_ok; ++i) {
        bool done = false;
        const testsock::Handle fd = testsock::startConnectLoopback(m_port, &done);
        if (fd == testsock::Invalid)
            return;
        m_fillers.push_back(fd);
        if (done)
            continue;
        std::vector<testsock::PollEntry> p{{fd, testsock::Writable, 0}};
        m_ok = testsock::poll(p, 300) == 0;
    }
}

FullBacklogPort::~FullBacklogPort()
{
    for (testsock::Handle fd : m_fillers)
        testsock::close(fd);
    testsock::close(m_listenFd);
}
