#include "firstline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

QByteArray firstAnswerLine(quint16 port, const QByteArray &request, int timeoutMs)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray got;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0
        && ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        while (!got.contains("\r\n") && ::poll(&p, 1, timeoutMs) == 1) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, n);
        }
    }
    ::close(fd);
    return got.left(got.indexOf("\r\n"));
}
