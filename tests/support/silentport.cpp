#include "silentport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
