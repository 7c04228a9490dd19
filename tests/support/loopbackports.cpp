#include "loopbackports.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0
        || ::listen(m_listenFd, 0) != 0 || ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return;
    m_port = ntohs(a.sin_port);
    // Connections that complete fill the queue; the first one that does not shows it is full.
    for (int i = 0; i < 16 && !m_ok; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        m_fillers.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            continue;
        if (errno != EINPROGRESS)
            return;
        pollfd p{fd, POLLOUT, 0};
        m_ok = ::poll(&p, 1, 300) == 0;
    }
}

FullBacklogPort::~FullBacklogPort()
{
    for (int fd : m_fillers)
        ::close(fd);
    if (m_listenFd >= 0)
        ::close(m_listenFd);
}
