#include "peers.h"

#include "loopbackports.h"
#include "localca.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkProxy>
#include <QSet>
#include <QTcpSocket>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sorvel::tls;

extern char **environ;

bool ChildProcess::start(const QString &program, const QStringList &args, const QString &logPath,
                         const QStringList &env)
{
    stop();
    QList<QByteArray> argStore{program.toLocal8Bit()};
    for (const QString &a : args)
        argStore.append(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    QList<QByteArray> envStore;
    for (char **e = environ; *e; ++e)
        envStore.append(QByteArray(*e));
    for (const QString &e : env)
        envStore.append(e.toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!logPath.isEmpty()) {
        const QByteArray log = logPath.toLocal8Bit();
        posix_spawn_file_actions_addopen(&actions, 1, log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        m_pid = -1;
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(rc));
        return false;
    }
    return true;
}

bool ChildProcess::running() const
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == 0)
        return true;
    m_pid = -1;
    return false;
}

void ChildProcess::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        QThread::msleep(20);
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

bool waitForLoopbackPort(quint16 port, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        QTcpSocket s;
        s.setProxy(QNetworkProxy::NoProxy);
        s.connectToHost(QHostAddress::LocalHost, port);
        if (s.waitForConnected(200))
            return true;
        QThread::msleep(20);
    }
    return false;
}

namespace {

// The inodes of the sockets listening on 127.0.0.1:port.
QSet<QByteArray> listeningInodes(quint16 port)
{
    QFile tcp("/proc/net/tcp");
    QSet<QByteArray> inodes;
    if (!tcp.open(QIODevice::ReadOnly))
        return inodes;
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    tcp.readLine(); // the heading
    for (QByteArray line; !(line = tcp.readLine()).isEmpty();) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() > 9 && f[1] == local && f[3] == "0A") // 0A: LISTEN
            inodes.insert(f[9]);
    }
    return inodes;
}

bool holdsOneOf(pid_t pid, const QSet<QByteArray> &inodes)
{
    const QString fdDir = "/proc/" + QString::number(pid) + "/fd";
    for (const QString &fd : QDir(fdDir).entryList(QDir::Files | QDir::System)) {
        char link[64];
        const ssize_t n = ::readlink(QFile::encodeName(fdDir + "/" + fd).constData(), link, sizeof link);
        const QByteArray target(link, n > 0 ? int(n) : 0); // "socket:[INODE]"
        if (target.startsWith("socket:[") && inodes.contains(target.mid(8).chopped(1)))
            return true;
    }
    return false;
}

} // namespace

bool waitUntilListening(const ChildProcess &process, quint16 port, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs && process.running()) {
        const QSet<QByteArray> inodes = listeningInodes(port);
        if (!inodes.isEmpty() && holdsOneOf(process.pid(), inodes))
            return true;
        QThread::msleep(20);
    }
    return false;
}

quint16 waitForReportedPort(const ChildProcess &process, const QString &logPath, const QByteArray &before,
                            int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        QFile log(logPath);
        if (const quint16 port = reportedPort(log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray(), before))
            return port;
        if (!process.running() || timer.elapsed() >= timeoutMs)
            return 0;
        QThread::msleep(10);
    }
}

QString buildDir()
{
    const QString dir = qEnvironmentVariable("SORVEL_BUILD_DIR");
    if (!dir.isEmpty())
        return dir;
    // Test executables are built into BUILD/tests.
    return QDir(QCoreApplication::applicationDirPath() + "/..").canonicalPath();
}

QString builtProgram(const QString &name)
{
    return buildDir() + "/" + name;
}

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

std::unique_ptr<Lighttpd> Lighttpd::start(const LighttpdOptions &options)
{
    std::unique_ptr<Lighttpd> l(new Lighttpd);
    const QString dir = l->m_dir.path();
    const QString www = l->docRoot();
    QDir().mkpath(www);
    for (auto it = options.files.begin(); it != options.files.end(); ++it)
        writeFile(www + "/" + it.key(), it.value());
    QByteArray modules = "\"mod_access\"";
    QByteArray extra;
    if (!options.cgiProgram.isEmpty()) {
        const QString target = www + "/" + options.cgiName;
        QFile::remove(target);
        if (!QFile::copy(options.cgiProgram, target)) {
            std::fprintf(stderr, "cannot copy %s\n", qPrintable(options.cgiProgram));
            return nullptr;
        }
        QFile::setPermissions(target, QFile::permissions(target) | QFileDevice::ExeOwner);
    }
    if (!options.cgiProgram.isEmpty() || options.shellCgi) {
        modules += ", \"mod_cgi\"";
        extra += QByteArray("cgi.assign = ( ") + (options.cgiProgram.isEmpty() ? "" : "\".cgi\" => \"\"")
                 + (!options.cgiProgram.isEmpty() && options.shellCgi ? ", " : "")
                 + (options.shellCgi ? "\".sh\" => \"/bin/sh\"" : "") + " )\n"
                 // The relay streams both ways; without these lighttpd holds each body whole.
                 "server.stream-response-body = 2\n"
                 "server.stream-request-body = 2\n";
    }
    if (!options.authUser.isEmpty()) {
        modules += ", \"mod_auth\", \"mod_authn_file\"";
        writeFile(dir + "/users.plain", options.authUser + ":" + options.authPassword + "\n");
        extra += "auth.backend = \"plain\"\n"
                 "auth.backend.plain.userfile = \"" + (dir + "/users.plain").toLocal8Bit() + "\"\n"
                 "auth.require = ( \"" + options.authPath.toLocal8Bit()
                 + "\" => ( \"method\" => \"basic\", \"realm\" => \"relay\", \"require\" => \"valid-user\" ) )\n";
    }
    if (!options.tlsCertPem.isEmpty()) {
        l->m_tls = true;
        writeFile(dir + "/cert.pem", options.tlsCertPem);
        writeFile(dir + "/key.pem", options.tlsKeyPem);
        modules += ", \"mod_openssl\"";
        extra += "ssl.engine = \"enable\"\n"
                 "ssl.pemfile = \"" + (dir + "/cert.pem").toLocal8Bit() + "\"\n"
                 "ssl.privkey = \"" + (dir + "/key.pem").toLocal8Bit() + "\"\n";
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        l->m_port = freeLoopbackPort();
        const QByteArray conf = "server.modules = ( " + modules + " )\n"
            "server.document-root = \"" + www.toLocal8Bit() + "\"\n"
            "server.bind = \"127.0.0.1\"\n"
            "server.port = " + QByteArray::number(l->m_port) + "\n"
            "server.errorlog = \"" + l->errorLog().toLocal8Bit() + "\"\n"
            "server.pid-file = \"" + (dir + "/lighttpd.pid").toLocal8Bit() + "\"\n"
            "url.access-deny = ( \".ini\", \"~\" )\n"
            "mimetype.assign = ( \".html\" => \"text/html\", \".txt\" => \"text/plain\", \"\" => \"application/octet-stream\" )\n"
            + extra;
        writeFile(dir + "/lighttpd.conf", conf);
        if (!l->m_process.start("/usr/sbin/lighttpd", {"-D", "-f", dir + "/lighttpd.conf"}, dir + "/stdout.log"))
            return nullptr;
        if (waitUntilListening(l->m_process, l->m_port))
            return l;
        l->m_process.stop();
    }
    QFile log(l->errorLog());
    log.open(QIODevice::ReadOnly);
    std::fprintf(stderr, "lighttpd did not start: %s\n", log.readAll().constData());
    return nullptr;
}

std::unique_ptr<TestCertificates> TestCertificates::make(const QByteArray &host)
{
    std::unique_ptr<TestCertificates> t(new TestCertificates);
    QDir().mkpath(t->m_dir.path() + "/ca");
    QString error;
    auto ca = LocalCa::openOrCreate(t->m_dir.path() + "/ca", error);
    auto site = ca ? ca->siteCertificate(host) : nullptr;
    if (!site) {
        std::fprintf(stderr, "cannot make test certificates: %s\n", qPrintable(error));
        return nullptr;
    }
    t->certPem = site->certPem;
    t->keyPem = site->keyPem;
    return t;
}

std::unique_ptr<Tinyproxy> Tinyproxy::start(const QByteArray &user, const QByteArray &password,
                                            const QByteArray &extraConfig)
{
    std::unique_ptr<Tinyproxy> t(new Tinyproxy);
    const QString dir = t->m_dir.path();
    for (int attempt = 0; attempt < 5; ++attempt) {
        t->m_port = freeLoopbackPort();
        QByteArray conf = "Port " + QByteArray::number(t->m_port) + "\n"
            "Listen 127.0.0.1\nTimeout 60\nMaxClients 100\nLogLevel Info\nAllow 127.0.0.1\nDisableViaHeader Yes\n"
            "PidFile \"" + (dir + "/tinyproxy.pid").toLocal8Bit() + "\"\n";
        if (!user.isEmpty())
            conf += "BasicAuth " + user + " " + password + "\n";
        conf += extraConfig;
        writeFile(dir + "/tinyproxy.conf", conf);
        if (!t->m_process.start("/usr/bin/tinyproxy", {"-d", "-c", dir + "/tinyproxy.conf"}, t->logPath()))
            return nullptr;
        if (waitUntilListening(t->m_process, t->m_port))
            return t;
        t->m_process.stop();
    }
    std::fprintf(stderr, "tinyproxy did not start\n");
    return nullptr;
}

std::unique_ptr<StandaloneRelayProcess> StandaloneRelayProcess::start(const std::optional<QByteArray> &ini,
                                                                     const QByteArray &tlsCert, const QByteArray &tlsKey,
                                                                     const QStringList &env)
{
    std::unique_ptr<StandaloneRelayProcess> r(new StandaloneRelayProcess);
    const QString dir = r->m_dir.path();
    const QString exe = dir + "/sorvel-relay";
    if (!QFile::copy(builtProgram("sorvel-relay"), exe) || (ini && !writeFile(dir + "/sorvel-relay.ini", *ini)))
        return nullptr;
    QStringList tlsArgs;
    if (!tlsCert.isEmpty()) {
        r->m_tls = true;
        if (!writeFile(dir + "/relay.crt", tlsCert) || !writeFile(dir + "/relay.key", tlsKey)
            || !QFile::setPermissions(dir + "/relay.key", QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return nullptr;
        tlsArgs = QStringList{"--tls-cert", dir + "/relay.crt", "--tls-key", dir + "/relay.key"};
    }
    if (!r->m_process.start(exe, QStringList{"--listen", "127.0.0.1:0"} + tlsArgs, dir + "/relay.log", env))
        return nullptr;
    r->m_port = waitForReportedPort(r->m_process, dir + "/relay.log", RelayListeningLine);
    if (r->m_port == 0) {
        std::fprintf(stderr, "sorvel-relay did not start\n");
        return nullptr;
    }
    return r;
}
