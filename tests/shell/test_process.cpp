// The sorvel executable as a process: headless start, the log category, an outside kill,
// a failing start-up, and the files beside it.

#include "loopbackports.h"
#include "peers.h"
#include "settingsstore.h"
#include "stuborigin.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace sorvel::settings;

namespace {

class Process : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const QString built = buildDir() + "/sorvel";
        if (!QFileInfo::exists(built))
            GTEST_SKIP() << "no sorvel executable at " << built.toStdString();
        // The program looks for its settings beside itself: give it a folder of its own.
        exe = dir.filePath("sorvel");
        ASSERT_TRUE(QFile::copy(built, exe));
    }

    void TearDown() override
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }

    void writeIni(const QByteArray &content)
    {
        QFile f(dir.filePath("sorvel.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    QByteArray readIni()
    {
        QFile f(dir.filePath("sorvel.ini"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // No display at all: the program has to pick the offscreen platform itself.
    void start(bool logCategory)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QT_LOGGING_RULES"})
            env.remove(name);
        if (logCategory) {
            env.insert("QT_LOGGING_RULES", "sorvel.log.info=true");
            env.insert("QT_MESSAGE_PATTERN", "%{message}");
        }
        proc.setProcessEnvironment(env);
        proc.setWorkingDirectory(QDir::tempPath());
        proc.start(exe, {});
        ASSERT_TRUE(proc.waitForStarted(10000));
    }

    // The port the program reports after starting its service on port 0; 0 when it did not.
    quint16 waitForBoundPort()
    {
        quint16 port = 0;
        (void)QTest::qWaitFor( // what it waited for is checked by the caller
            [&] {
                err += proc.readAllStandardError();
                port = reportedPort(err, SorvelBoundPortLine);
                return port != 0 || proc.state() == QProcess::NotRunning;
            },
            20000);
        return port;
    }

    bool waitForStderr(const QByteArray &text)
    {
        return QTest::qWaitFor(
            [&] {
                err += proc.readAllStandardError();
                return err.contains(text) || proc.state() == QProcess::NotRunning;
            },
            20000) && err.contains(text);
    }

    QTemporaryDir dir;
    QString exe;
    QProcess proc;
    QByteArray err;
};

TEST_F(Process, ServesHeadlessAndEndsLikeAKillOnSignals)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        // Lone LF line ends: a save would rewrite them as CR LF.
        const QByteArray ini = QByteArray("Port=0\nRandKey=") + DefaultRandKey + "\nRelayUrlNum=0\n";
        writeIni(ini);
        err.clear();
        start(true);

        const quint16 port = waitForBoundPort();
        ASSERT_NE(port, 0) << err.toStdString();
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(s.waitForConnected(5000));
        s.abort();

        ASSERT_EQ(::kill(pid_t(proc.processId()), sig), 0);
        ASSERT_TRUE(proc.waitForFinished(20000));
        err += proc.readAllStandardError();
        EXPECT_EQ(proc.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(proc.exitCode(), 0);
        EXPECT_TRUE(err.contains("Stop service")) << err.toStdString();
        EXPECT_EQ(readIni(), ini) << "nothing is saved on a kill";
    }
}

// The moment the proxy accepts a connection, a kill must already be handled: the service
// stops and the process ends normally, however soon after start-up it comes.
TEST_F(Process, KillRightAfterTheServiceStartsEndsCleanly)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const quint16 port = freeLoopbackPort();
        writeIni("Port=" + QByteArray::number(port) + "\r\nRandKey=" + DefaultRandKey + "\r\n");
        start(false);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool accepted = false;
        for (int i = 0; i < 200000 && !accepted && proc.state() == QProcess::Running; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            accepted = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            if (accepted)
                ::kill(pid_t(proc.processId()), SIGTERM);
            ::close(fd);
            if (!accepted)
                ::usleep(100);
        }
        ASSERT_TRUE(accepted);
        ASSERT_TRUE(proc.waitForFinished(20000));
        EXPECT_EQ(proc.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(proc.exitCode(), 0);
    }
}

TEST_F(Process, LogLinesStayInsideByDefault)
{
    const quint16 port = freeLoopbackPort();
    writeIni("Port=" + QByteArray::number(port) + "\r\nRandKey=" + DefaultRandKey + "\r\n");
    start(false);
    QTcpSocket s;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            s.abort();
            s.connectToHost(QHostAddress::LocalHost, port);
            return s.waitForConnected(200);
        },
        20000));
    s.abort();
    proc.terminate();
    ASSERT_TRUE(proc.waitForFinished(20000));
    EXPECT_FALSE(proc.readAllStandardError().contains("Start service"));
}

TEST_F(Process, FailedStartUpShowsTheErrorAndExitsWithZero)
{
    const QByteArray ini = "Port=0\r\nRelayUrlNum=abc\r\n";
    writeIni(ini);
    start(false);
    ASSERT_TRUE(proc.waitForFinished(20000));
    const QByteArray out = proc.readAllStandardError();
    EXPECT_EQ(proc.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(proc.exitCode(), 0);
    EXPECT_TRUE(out.contains("sorvel: ")) << out.toStdString();
    EXPECT_TRUE(out.contains("abc")) << out.toStdString();
    EXPECT_TRUE(out.contains("RandKeyがｴﾗｰ")) << "the key box comes first and does not end the start-up";
    EXPECT_EQ(readIni(), ini);
}

// A RandKey with a bad field leaves the key table zero after it: an envelope enciphered with
// it is readable by anyone on the path (cookies included). The start-up message stays, the
// relay gets nothing, the browser gets the error answer, and the direct route still works.
TEST_F(Process, InvalidRandKeySendsNothingToRelays)
{
    StubOrigin relay(StubOrigin::okReply("|x|", "text/plain"));
    StubOrigin origin(StubOrigin::okReply("picture", "image/jpeg"));
    writeIni("Port=0\r\nRandKey=34,82,81,x,41\r\nRelayUrl=" + relay.url("/rel.cgi") + "\r\n");
    start(true);
    const quint16 port = waitForBoundPort();
    ASSERT_NE(port, 0) << err.toStdString();
    EXPECT_TRUE(err.contains("RandKeyがｴﾗｰ")) << err.toStdString();

    auto ask = [port](const QByteArray &request) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        if (!s.waitForConnected(5000))
            return QByteArray("<no connection>");
        s.write(request);
        QByteArray answer;
        (void)QTest::qWaitFor( // what it waited for is checked by the caller
            [&] {
                s.waitForReadyRead(100);
                answer += s.readAll();
                return s.state() != QAbstractSocket::ConnectedState;
            },
            20000);
        return answer + s.readAll();
    };
    const QByteArray relayed = ask("GET http://origin.test/account.html HTTP/1.0\r\nCookie: session=topsecret\r\n\r\n");
    EXPECT_TRUE(relayed.startsWith("HTTP/1.0 ")) << relayed.toStdString();
    EXPECT_FALSE(relayed.startsWith("HTTP/1.0 200")) << relayed.toStdString();
    EXPECT_TRUE(waitForStderr("RESP 1:Err 502 RandKey is not valid")) << err.toStdString();
    EXPECT_EQ(relay.requestCount(), 0) << relay.requests().value(0).toStdString();

    const QByteArray direct = ask("GET " + origin.url("/x.jpg") + " HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(direct.endsWith("picture")) << direct.toStdString();
    EXPECT_EQ(origin.requestCount(), 1);
    EXPECT_EQ(relay.requestCount(), 0);
}

TEST_F(Process, HelpPageStandsBesideTheBuiltProgram)
{
    QFile readme(buildDir() + "/readme.html");
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    const QByteArray html = readme.readAll();
    EXPECT_TRUE(html.contains("127.0.0.1"));
    EXPECT_TRUE(html.contains("RandKey"));
    EXPECT_TRUE(html.contains("sorvel.ini"));
}

} // namespace
