#include "firstline.h"

#include "testsockets.h"

QByteArray firstAnswerLine(quint16 port, const QByteArray &request, int timeoutMs)
{
    const testsock::Handle fd = testsock::connectLoopback(port);
    if (fd == testsock::Invalid)
        return {};
    QByteArray got;
    const testsock::Io sent = testsock::send(fd, request.constData(), request.size());
    if (sent.status == testsock::Status::Done && sent.bytes == request.size()) {
        std::vector<testsock::PollEntry> p{{fd, testsock::Readable, 0}};
        char buf[4096];
        while (!got.contains("\r\n") && testsock::poll(p, timeoutMs) == 1) {
            const testsock::Io r = testsock::recv(fd, buf, sizeof buf);
            if (r.status != testsock::Status::Done)
                break;
            got.append(buf, r.bytes);
        }
    }
    testsock::close(fd);
    return got.left(got.indexOf("\r\n"));
}
