// Out of memory: sorvel under an address-space limit a little above what it uses idle, then
// flooded with connections whose headers need more than that. Allocations fail inside its
// socket handlers; the connections concerned end, the process stays up and serves again.

#include "firstline.h"
#include "peers.h"
#include "procstats.h"
#include "settingsstore.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using namespace sorvel::settings;

namespace {

long long vmSizeKiB(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmSize:"))
            return line.mid(7).trimmed().split(' ').first().toLongLong();
    return -1;
}

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

TEST(MemoryLimit, AllocationFailuresEndTheirConnectionsOnly)
{
    const QString built = builtProgram("sorvel");
    if (!QFile::exists(built))
        GTEST_SKIP() << "no sorvel";
    // The sanitizer reserves its own address space: a limit on it means nothing there.
    if (underAddressSanitizer())
        GTEST_SKIP() << "address-space limits mean nothing under AddressSanitizer";
    QTemporaryDir dir;
    ASSERT_TRUE(QFile::copy(built, dir.filePath("sorvel")));
    ChildProcess child;
    QFile ini(dir.filePath("sorvel.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ini.write(QByteArray("Port=0\r\nRandKey=") + DefaultRandKey + "\r\n");
    ini.close();
    // One malloc arena: the heap then grows in the address space that the limit counts,
    // rather than inside per-thread arenas reserved in advance.
    ASSERT_TRUE(child.start(dir.filePath("sorvel"), {}, dir.filePath("log"), QStringList{"MALLOC_ARENA_MAX=1"} + SorvelLogOnStderr));
    const quint16 port = waitForReportedPort(child, dir.filePath("log"), SorvelBoundPortLine);
    ASSERT_NE(port, 0);
    // A probe that fetches nothing: CONNECT, which the front end answers itself (HTTPS off).
    const QByteArray probe = "CONNECT 127.0.0.1:1 HTTP/1.0\r\n\r\n";
    ASSERT_EQ(firstAnswerLine(port, probe, 5000).left(12), "HTTP/1.0 501");

    // Room for 32 MiB more than it takes idle; the flood wants five times that.
    const long long idle = vmSizeKiB(child.pid());
    ASSERT_GT(idle, 0);
    rlimit limit{rlim_t(idle + 32 * 1024) * 1024, rlim_t(idle + 32 * 1024) * 1024};
    ASSERT_EQ(::prlimit(child.pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);

    const QByteArray start = "GET http://127.0.0.1:1/ HTTP/1.0\r\nX-Big: ";
    const qint64 each = 3 * 1024 * 1024 + 512 * 1024;
    const QByteArray filler(each, 'm');
    struct Flooder
    {
        int fd;
        qint64 sent;
    };
    std::vector<Flooder> flood;
    for (int i = 0; i < 48; ++i)
        if (const int fd = connectTo(port); fd >= 0) {
            ::send(fd, start.constData(), size_t(start.size()), MSG_NOSIGNAL);
            flood.push_back({fd, 0});
        }
    // 3.5 MiB each, under the header caps: only memory can stop them. Bounded in time.
    QElapsedTimer clock;
    clock.start();
    for (bool more = true; more && clock.elapsed() < 15000 && child.running();) {
        more = false;
        for (Flooder &f : flood) {
            if (f.fd < 0 || f.sent >= each)
                continue;
            const ssize_t n = ::send(f.fd, filler.constData() + f.sent, size_t(each - f.sent), MSG_NOSIGNAL);
            if (n > 0)
                f.sent += n;
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                f.sent = each; // the program ended this connection
            more = more || f.sent < each;
        }
        QThread::msleep(2);
    }
    qint64 total = 0;
    for (const Flooder &f : flood)
        total += f.sent;
    RecordProperty("flood_mib_sent", int(total >> 20));
    // The program reads what the system holds for it, runs out of memory on some of the
    // connections and ends those: each such client sees its connection reset or closed.
    int ended = 0;
    for (QElapsedTimer waited; ended < int(flood.size()) && child.running();) {
        if (!waited.isValid())
            waited.start();
        if (waited.elapsed() > 8000)
            break;
        ended = 0;
        for (const Flooder &f : flood) {
            char c;
            const ssize_t n = ::recv(f.fd, &c, 1, MSG_PEEK);
            ended += n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (ended > 0 && vmSizeKiB(child.pid()) > 0)
            break;
        QThread::msleep(50);
    }
    RecordProperty("connections_ended", ended);
    EXPECT_GT(ended, 0) << "no allocation failed: the flood did not reach the limit";
    EXPECT_LT(ended, int(flood.size())) << "every connection ended";
    EXPECT_TRUE(child.running()) << "the program ended while out of memory";
    for (const Flooder &f : flood)
        ::close(f.fd);

    // The flood gone, it serves again.
    QByteArray line;
    for (int i = 0; i < 20 && child.running() && line.left(12) != "HTTP/1.0 501"; ++i) {
        line = firstAnswerLine(port, probe, 5000);
        QThread::msleep(100);
    }
    EXPECT_EQ(line.left(12), "HTTP/1.0 501");
    EXPECT_TRUE(child.running());
    QFile log(dir.filePath("log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    EXPECT_FALSE(text.contains("terminate called")) << text.constData();
    RecordProperty("stopped_at_event_loop", int(text.count("stopped at the event loop")));
    if (HasFailure())
        std::fprintf(stderr, "--- program log\n%s\n", text.constData());
}

} // namespace
