#pragma once
// Real peers for tests: lighttpd (static files, CGI, Basic authentication), tinyproxy, and
// our own programs, each started on a loopback port of its own and stopped by its PID.

#include "loopbackports.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <sys/types.h>

// A child process that is ended (SIGTERM, then SIGKILL) by its PID when the object goes.
class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts `program`; stdout and stderr go to `logPath` (when not empty). `env` entries
    // ("NAME=value") are added to the inherited environment.
    bool start(const QString &program, const QStringList &args, const QString &logPath = {},
               const QStringList &env = {});
    void stop();
    pid_t pid() const { return m_pid; }
    // Whether it still runs; once it ended it has been reaped, and stop() signals nothing.
    bool running() const;

private:
    mutable pid_t m_pid = -1;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitForLoopbackPort(quint16 port, int timeoutMs = 10000);

// Waits until `process` itself listens on 127.0.0.1:port; false once it ended (say, because
// a parallel test took the port first) or after `timeoutMs`. A connect alone could reach
// whoever else listens there.
bool waitUntilListening(const ChildProcess &process, quint16 port, int timeoutMs = 60000);

// sorvel's log on standard error, for a program started with these in its environment.
inline const QStringList SorvelLogOnStderr{"QT_LOGGING_RULES=sorvel.log.info=true", "QT_MESSAGE_PATTERN=%{message}"};

// The port a program of ours reports once it listens on port 0: waits until the file at
// `logPath` (its output) holds `before` followed by a number, and returns that number; 0
// once `process` ended or after `timeoutMs`.
quint16 waitForReportedPort(const ChildProcess &process, const QString &logPath, const QByteArray &before,
                            int timeoutMs = 30000);

// The build folder (SORVEL_BUILD_DIR, else the folder above the test executable) and a
// program inside it.
QString buildDir();
QString builtProgram(const QString &name);

struct LighttpdOptions
{
    // Files of the document root: name relative to it → contents.
    QMap<QString, QByteArray> files;
    // Copy this program into the document root under `cgiName` and run ".cgi" files as CGI.
    QString cgiProgram;
    QString cgiName = "rel.cgi";
    // Require Basic authentication for `authPath` (plain user file).
    QByteArray authUser;
    QByteArray authPassword;
    QString authPath = "/rel.cgi";
    // Run ".sh" files of the document root as CGI scripts with /bin/sh.
    bool shellCgi = false;
    // Serve https only, with this certificate and key (PEM).
    QByteArray tlsCertPem;
    QByteArray tlsKeyPem;
};

class Lighttpd
{
public:
    // Starts lighttpd in the foreground on a free loopback port; nullptr (with a message on
    // stderr) when it cannot start.
    static std::unique_ptr<Lighttpd> start(const LighttpdOptions &options);

    quint16 port() const { return m_port; }
    QString docRoot() const { return m_dir.path() + "/www"; }
    QByteArray url(const QByteArray &path) const
    {
        return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + QByteArray::number(m_port) + path;
    }
    QString errorLog() const { return m_dir.path() + "/error.log"; }

private:
    QTemporaryDir m_dir;
    quint16 m_port = 0;
    bool m_tls = false;
    ChildProcess m_process;
};

// A certificate authority of a test's own and a server certificate from it, as files.
class TestCertificates
{
public:
    // nullptr (with a message on stderr) when they cannot be made; the server certificate
    // names `host`.
    static std::unique_ptr<TestCertificates> make(const QByteArray &host = "127.0.0.1");
    QString caFile() const { return m_dir.path() + "/ca/sorvel-ca.crt"; }
    QByteArray certPem;
    QByteArray keyPem;

private:
    QTemporaryDir m_dir;
};

class Tinyproxy
{
public:
    // Starts tinyproxy on a free loopback port; with a user name it requires Basic auth (407).
    // `extraConfig`: further lines of its configuration.
    static std::unique_ptr<Tinyproxy> start(const QByteArray &user = {}, const QByteArray &password = {},
                                            const QByteArray &extraConfig = {});
    quint16 port() const { return m_port; }
    QString logPath() const { return m_dir.path() + "/tinyproxy.log"; }

private:
    QTemporaryDir m_dir;
    quint16 m_port = 0;
    bool m_tls = false;
    ChildProcess m_process;
};

// sorvel-relay standalone, run from a copy in a folder of its own beside the settings file
// given (none: no settings file), on a loopback port of the system's choosing.
class StandaloneRelayProcess
{
public:
    // `tlsCert` and `tlsKey` (PEM texts): it listens with TLS. `env` ("NAME=value") is added
    // to its environment.
    static std::unique_ptr<StandaloneRelayProcess> start(const std::optional<QByteArray> &ini,
                                                         const QByteArray &tlsCert = {}, const QByteArray &tlsKey = {},
                                                         const QStringList &env = {});
    quint16 port() const { return m_port; }
    pid_t pid() const { return m_process.pid(); }
    QByteArray url(const QByteArray &path = "/rel.cgi") const
    {
        return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + QByteArray::number(m_port) + path;
    }

private:
    QTemporaryDir m_dir;
    quint16 m_port = 0;
    bool m_tls = false;
    ChildProcess m_process;
};
