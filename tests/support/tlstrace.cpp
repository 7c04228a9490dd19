/*
 * Runs the openssl command as server or client and hands its text output to the tests. A
 * TraceServer writes its certificate files, starts the process and is returned once it listens;
 * its trace collects in a file that is read afresh at each request, and TracedGroups() picks the
 * group names out of such text. The client functions turn the Qt event loop while s_client runs,
 * so that a proxy living in the test's own thread can serve it. HalfAClientHello() catches real
 * handshake bytes of the kind ExpectHostileHelloHandled() sends.
 */
#include "tlstrace.h"

#include "loopbackports.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

QStringList TracedGroups(const QByteArray &trace, const QByteArray &message)
{
    QStringList groups;
    const qsizetype at = trace.indexOf(message);
    if (at < 0)
        return groups;
    // The search starts at the message, so the extension of an earlier message is not taken.
    const qsizetype ext = trace.indexOf("extension_type=supported_groups", at);
    if (ext < 0)
        return groups;
    const QByteArrayList lines = trace.mid(ext).split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        // An empty line, the next extension or a smaller indent ends the list. The indent is
        // tested on the untrimmed line, since trimming removes it.
        if (line.isEmpty() || line.startsWith("extension_type=") || !lines[i].startsWith("          "))
            break;
        // The name is the first word: "secp256r1 (23)" gives "secp256r1".
        groups.append(QString::fromLatin1(line.split(' ').value(0)));
    }
    return groups;
}

std::unique_ptr<TraceServer> TraceServer::start()
{
    std::unique_ptr<TraceServer> s(new TraceServer);
    s->m_certs = TestCertificates::make("127.0.0.1");
    if (!s->m_certs)
        return nullptr;
    const QString cert = s->m_dir.path() + "/server.crt";
    const QString key = s->m_dir.path() + "/server.key";
    // Each QFile is closed at the end of its pass, so the contents are on disk before openssl
    // reads them.
    for (const auto &[path, pem] : {std::pair{cert, s->m_certs->certPem}, std::pair{key, s->m_certs->keyPem}}) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(pem) != pem.size())
            return nullptr;
    }
    // openssl binds the port itself some time after it was picked, and another process may take it
    // in between; hence up to five tries with a new port. A command that cannot be started ends
    // the loop at once, as another port would not help.
    for (int attempt = 0; attempt < 5; ++attempt) {
        s->m_port = freeLoopbackPort();
        if (!s->m_process.start("/usr/bin/openssl",
                                {"s_server", "-accept", "127.0.0.1:" + QString::number(s->m_port), "-cert", cert,
                                 "-key", key, "-trace", "-www", "-ign_eof"},
                                s->m_dir.path() + "/trace.txt"))
            return nullptr;
        if (waitUntilListening(s->m_process, s->m_port, 10000))
            return s;
        s->m_process.stop();
    }
    return nullptr;
}

QByteArray TraceServer::trace() const
{
    QFile f(m_dir.path() + "/trace.txt");
    // The server may still be writing, so this is what has reached the file so far; empty when it
    // cannot be opened.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray TraceClient(const QByteArray &target, const QByteArray &groups, quint16 proxyPort)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    QStringList args{"s_client", "-connect", QString::fromLatin1(target), "-trace", "-groups", QString::fromLatin1(groups)};
    if (proxyPort)
        args << "-proxy" << "127.0.0.1:" + QString::number(proxyPort);
    p.start("openssl", args);
    if (!p.waitForStarted(10000))
        return {};
    p.closeWriteChannel(); // the end of its input ends the client after the handshake
    (void)QTest::qWaitFor([&p] { return p.state() == QProcess::NotRunning; }, 20000);
    // A client still running after 20 seconds is killed, and what it printed until then is
    // returned all the same.
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(2000);
    }
    return p.readAll();
}

QByteArray SessionClient(const QByteArray &target, quint16 proxyPort, const QStringList &options,
                         const QString &sessionIn, const QString &sessionOut, const QByteArray &input)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // -ign_eof: the end of its input does not end it; the server's close does, after the
    // answer and the session tickets before it have been read.
    QStringList args{"s_client", "-connect", QString::fromLatin1(target), "-ign_eof"};
    if (proxyPort)
        args << "-proxy" << "127.0.0.1:" + QString::number(proxyPort);
    if (!sessionIn.isEmpty())
        args << "-sess_in" << sessionIn;
    if (!sessionOut.isEmpty())
        args << "-sess_out" << sessionOut;
    p.start("openssl", args + options);
    if (!p.waitForStarted(10000))
        return {};
    // The input is buffered here; the channel closes once it has been written, so nothing of
    // `input` is lost.
    p.write(input);
    p.closeWriteChannel();
    (void)QTest::qWaitFor([&p] { return p.state() == QProcess::NotRunning; }, 20000);
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(2000);
    }
    return p.readAll();
}

QByteArray SessionOutcome(const QByteArray &clientOutput)
{
    // The first matching line decides. The comma and blank belong to the match, so that other
    // lines beginning with "New" do not count.
    for (const QByteArray &line : clientOutput.split('\n')) {
        if (line.startsWith("New, "))
            return "New";
        if (line.startsWith("Reused, "))
            return "Reused";
    }
    return {};
}

QByteArray HalfAClientHello()
{
    // A plain TCP listener that never answers: the client sends its hello and then waits.
    QTcpServer catcher;
    if (!catcher.listen(QHostAddress::LocalHost))
        return {};
    QProcess client;
    client.start("openssl", {"s_client", "-connect", "127.0.0.1:" + QString::number(catcher.serverPort())});
    QByteArray hello;
    if (catcher.waitForNewConnection(10000)) {
        QTcpSocket *s = catcher.nextPendingConnection();
        (void)QTest::qWaitFor([&] { return (hello += s->readAll()).size() >= 100; }, 10000);
    }
    client.kill();
    client.waitForFinished(5000);
    // Of 300 bytes caught, 150 are returned. The record header in front still announces the full
    // length, so a server goes on waiting for the rest.
    return hello.size() >= 100 ? hello.left(hello.size() / 2) : QByteArray();
}

void ExpectHostileHelloHandled(QTcpSocket &s, const QByteArray &bytes, bool serverCloses,
                               const std::function<void()> &whileHeld)
{
    s.write(bytes);
    s.flush();
    if (serverCloses) {
        // Reading inside the wait empties what the server may send before it closes, such as an
        // alert.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            s.readAll();
            return s.state() == QAbstractSocket::UnconnectedState;
        }, 10000));
        return;
    }
    // Gives the server time to read the bytes, and the event loop time to notice a close, before
    // the state is checked.
    QTest::qWait(200);
    EXPECT_EQ(s.state(), QAbstractSocket::ConnectedState);
    // Runs before the abort, so that the others are served while this handshake is still stalled.
    whileHeld();
    s.abort();
}
