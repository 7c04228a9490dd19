// Descriptor exhaustion: both programs, started with a low descriptor limit and flooded with
// idle connections, stay up, pause taking connections instead of spinning, and serve again
// once the flood has gone. (Their CPU use meanwhile is measured in bench/descriptors.)

#include "firstline.h"
#include "peers.h"
#include "procstats.h"
#include "rawhttpclient.h"
#include "socketacceptor.h"
#include "settingsstore.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using namespace sorvel::settings;
using namespace sorvel::net;

namespace {

constexpr int DescriptorLimit = 128;
constexpr int Flood = 400;

int connectLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// User and system time of a process so far.
double cpuSeconds(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // The fields after the command's closing parenthesis; utime and stime are the 12th
    // and 13th of them.
    const QByteArrayList fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

struct Program
{
    const char *name;
    QByteArray ini;         // settings file beside the copy
    QStringList args;
    QStringList env;        // added to its environment
    const char *reports;    // what its output says before the port it bound
    QByteArray request;     // one the program answers by itself
    QByteArray answerStart; // the first line of that answer begins so
};

void PrintTo(const Program &p, std::ostream *os)
{
    *os << p.name;
}

class Descriptors : public ::testing::TestWithParam<Program>
{
};

// The sanitizers' runtime needs descriptors of its own for its checks (a pipe to probe
// memory): out of descriptors it reports false faults, so these tests run in plain builds.
bool sanitized()
{
    return underAddressSanitizer();
}

TEST_P(Descriptors, FloodBeyondTheLimitIsSurvivedAndServingResumes)
{
    if (sanitized())
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
    const Program &p = GetParam();
    const QString built = builtProgram(p.name);
    if (!QFile::exists(built))
        GTEST_SKIP() << "no " << p.name;
    QTemporaryDir dir;
    const QString exe = dir.filePath(p.name);
    ASSERT_TRUE(QFile::copy(built, exe));

    ChildProcess child;
    QFile f(dir.filePath(QString(p.name) == "sorvel" ? "sorvel.ini" : "sorvel-relay.ini"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(p.ini);
    f.close();
    const QStringList args = QStringList{"-c", QStringLiteral("ulimit -n %1 && exec \"$0\" \"$@\"").arg(DescriptorLimit), exe}
        + p.args;
    ASSERT_TRUE(child.start("/bin/sh", args, dir.filePath("log"), p.env));
    const quint16 port = waitForReportedPort(child, dir.filePath("log"), p.reports);
    ASSERT_NE(port, 0);
    ASSERT_EQ(firstAnswerLine(port, p.request).left(p.answerStart.size()), p.answerStart);

    // More idle connections than the program has descriptors: the system completes them
    // all into the listener's queue; the program takes what it can and must then wait.
    std::vector<int> flood;
    for (int i = 0; i < Flood; ++i) {
        const int fd = connectLoopback(port);
        if (fd >= 0)
            flood.push_back(fd);
    }
    EXPECT_GT(int(flood.size()), DescriptorLimit);
    // Until the program holds all it can.
    int held = 0;
    for (int i = 0; i < 100; ++i) {
        held = openFdCount(child.pid());
        if (held >= DescriptorLimit - 1)
            break;
        QThread::msleep(50);
    }
    EXPECT_GE(held, DescriptorLimit - 8) << "the flood never reached the limit";
    // Its CPU use meanwhile, for the record only: bench/descriptors measures it properly.
    const double before = cpuSeconds(child.pid());
    QThread::msleep(1000);
    const double used = cpuSeconds(child.pid()) - before;
    RecordProperty("cpu_percent_while_out_of_descriptors", QByteArray::number(used * 100, 'f', 1).constData());
    std::printf("%s: %.1f %% CPU while out of descriptors\n", p.name, used * 100);
    EXPECT_TRUE(child.running()) << "the program ended while out of descriptors";

    for (int fd : flood)
        ::close(fd);
    // Every queued connection is taken and let go; then a new request is served again.
    QByteArray line;
    for (int i = 0; i < 20 && line.left(p.answerStart.size()) != p.answerStart; ++i)
        line = firstAnswerLine(port, p.request, 2000);
    EXPECT_EQ(line.left(p.answerStart.size()), p.answerStart);
    EXPECT_TRUE(child.running());
    QFile log(dir.filePath("log"));
    if (HasFailure() && log.open(QIODevice::ReadOnly))
        std::fprintf(stderr, "--- program log\n%s\n", log.readAll().constData());
}

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, Descriptors,
    ::testing::Values(Program{"sorvel", "Port=0\r\nRandKey=" + QByteArray(DefaultRandKey) + "\r\n", {}, SorvelLogOnStderr,
                              SorvelBoundPortLine, "CONNECT 127.0.0.1:1 HTTP/1.0\r\n\r\n", "HTTP/1.0 501"},
                      Program{"sorvel-relay", "", {"--listen", "127.0.0.1:0"}, {}, RelayListeningLine,
                              "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 405"}),
    [](const ::testing::TestParamInfo<Program> &info) {
        return QString(info.param.name).replace('-', '_').toStdString();
    });

// The acceptor itself, in this process: out of descriptors it stops watching the listener
// (a level-triggered notifier would wake it again at once, for ever) and takes the queued
// connection by itself once descriptors are free again.
TEST(DescriptorPause, AcceptorPausesAndTakesTheQueuedConnectionLater)
{
    if (sanitized())
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);

    int taken = 0;
    SocketAcceptor acceptor([&](QTcpSocket *socket) {
        ++taken;
        delete socket;
    });
    const int client = connectLoopback(ntohs(a.sin_port));
    ASSERT_GE(client, 0);

    // Use up every descriptor below a lowered limit, then let the acceptor try.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = rlim_t(client + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    acceptor.acceptFrom(listener);
    spinUntil([&] { return acceptor.descriptorPauses() > 0; }, 2000);
    const int pauses = acceptor.descriptorPauses();
    spinUntil([] { return false; }, SocketAcceptor::DescriptorRetryMs / 2);
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(acceptor.descriptorPauses(), 1) << "no new attempt before the pause is over";
    EXPECT_EQ(taken, 0);
    EXPECT_TRUE(spinUntil([&] { return taken == 1; }, 5000)) << "the queued connection is taken after the pause";
    acceptor.acceptFrom(-1);
    ::close(client);
    ::close(listener);
}

// Both programs' accepted connections send small writes at once (TCP_NODELAY), read back
// from the socket itself.
TEST(SocketAcceptorOptions, AcceptedConnectionsSendSmallWritesAtOnce)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
    int noDelay = -1;
    SocketAcceptor acceptor([&](QTcpSocket *socket) {
        int on = 0;
        socklen_t size = sizeof on;
        noDelay = ::getsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 ? on : -2;
        delete socket;
    });
    acceptor.acceptFrom(listener);
    const int client = connectLoopback(ntohs(a.sin_port));
    ASSERT_GE(client, 0);
    EXPECT_TRUE(spinUntil([&] { return noDelay != -1; }, 5000));
    EXPECT_EQ(noDelay, 1);
    acceptor.acceptFrom(-1);
    ::close(client);
    ::close(listener);
}

} // namespace
