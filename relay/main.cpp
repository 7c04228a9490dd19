// sorvel-relay: the reference relay. A CGI program when the web server sets
// GATEWAY_INTERFACE, a small HTTP server of its own otherwise.

#include "curlmulti.h"
#include "relayconfig.h"
#include "relayfetch.h"
#include "curlworkers.h"
#include "relayserver.h"
#include "serverengine.h"

#include <QCoreApplication>

#include "eventguard.h"
#include "platform.h"
#include <QFileInfo>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace sorvel::common;
using namespace sorvel::net;
using namespace sorvel::tls;
using namespace sorvel::relay;

namespace {

const char Usage[] =
    "Usage: sorvel-relay [--listen ADDRESS:PORT] [--config PATH] [--tls-cert FILE --tls-key FILE]\n"
    "\n"
    "Without GATEWAY_INTERFACE in the environment, serves relay requests over HTTP on\n"
    "ADDRESS:PORT (default 127.0.0.1:8081); an IPv6 address is written in brackets,\n"
    "for example [::1]:8081; with PORT 0 the system chooses one, which the line\n"
    "\"listening on ADDRESS port N\" on standard error names. Run by a web server as a CGI\n"
    "program, it answers the one request the server hands it.\n"
    "\n"
    "With --tls-cert and --tls-key (PEM files: the certificate chain, the server's own first,\n"
    "and its private key, which only its owner may read), clients must speak https.\n"
    "\n"
    "Settings come from sorvel-relay.ini beside the program, or from PATH:\n"
    "  RandKey=...             the key text, the same as the proxy's (default: the public key)\n"
    "  AllowPrivateTargets=1   also fetch from addresses that are not globally reachable\n"
    "                          (loopback, private, special-purpose) and from ports that\n"
    "                          browsers refuse (25, 22, 6667 ...)\n"
    "  User=... Password=...   require Basic authentication from clients (standalone);\n"
    "                          needed to listen on an address other than loopback\n"
    "  KeepOriginConnections=0 close each origin connection after its answer (standalone;\n"
    "                          by default they are kept per origin and credentials)\n"
    "  OriginIdleSeconds=N     how long a kept origin connection may wait, 1 to 3600\n"
    "                          (default 30)\n";

void writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            return;
        done += n;
    }
}

void cgiAnswer(QByteArrayView status, const QByteArray &body, QByteArrayView extraHeaders = {})
{
    writeAll(1, "Status: " + status.toByteArray() + "\r\n" + extraHeaders.toByteArray()
                    + "Content-Type: text/plain\r\n\r\n" + body);
}

// The CGI's standard output as the relay's answer: written without blocking where the
// system can watch it, so that a client that reads slowly pauses the fetch instead of the
// whole program; on Windows, whose pipes cannot be watched so, written blocking.
class CgiAnswerSink : public AnswerSink
{
public:
    CgiAnswerSink()
    {
        if (!sorvel::platform::StdioIsWatchable())
            return;
        sorvel::platform::SetStdioBlocking(1, false);
        m_notifier = std::make_unique<QSocketNotifier>(1, QSocketNotifier::Write);
        m_notifier->setEnabled(false);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
            const qint64 before = pending();
            writeSome();
            if (pending() < before && drained)
                drained();
        });
    }

    void answer(int status, const QByteArray &reason, const QByteArray &body) override
    {
        queue("Status: " + QByteArray::number(status) + ' ' + reason + "\r\nContent-Type: text/plain\r\n\r\n" + body);
    }
    void begin() override { queue("Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n"); }
    void write(const QByteArray &bytes) override { queue(bytes); }
    qint64 pending() const override { return m_out.size() - m_at; }
    void end() override {}
    // The program ends after what is queued: the answer stops short of its closing "|".
    void abort() override {}

    // Writes what is left, waiting as long as the web server takes.
    void flush()
    {
        watch(false);
        if (m_notifier)
            sorvel::platform::SetStdioBlocking(1, true);
        writeSome();
    }

private:
    void queue(const QByteArray &bytes)
    {
        if (m_broken)
            return;
        m_out += bytes;
        writeSome();
    }

    void writeSome()
    {
        while (m_at < m_out.size()) {
            const ssize_t n = ::write(1, m_out.constData() + m_at, size_t(m_out.size() - m_at));
            if (n > 0) {
                m_at += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                watch(true);
                return;
            }
            // The web server is gone.
            m_broken = true;
            m_out.clear();
            m_at = 0;
            watch(false);
            QMetaObject::invokeMethod(&m_context, [this] { if (gone) gone(); }, Qt::QueuedConnection);
            return;
        }
        m_out.clear();
        m_at = 0;
        watch(false);
    }

    void watch(bool on)
    {
        if (m_notifier)
            m_notifier->setEnabled(on);
    }

    QObject m_context;
    std::unique_ptr<QSocketNotifier> m_notifier; // none where writes block
    QByteArray m_out;
    qsizetype m_at = 0;
    bool m_broken = false;
};

// The CGI's standard input: CONTENT_LENGTH bytes of the enciphered request. Where the
// system cannot watch it (Windows), reads block, and a timer of no delay stands in for the
// notifier while reading is wanted.
class CgiRequestSource : public RequestSource
{
public:
    explicit CgiRequestSource(qint64 length) : m_length(length)
    {
        const auto onReady = [this] {
            if (readable)
                readable();
        };
        if (sorvel::platform::StdioIsWatchable()) {
            sorvel::platform::SetStdioBlocking(0, false);
            m_notifier = std::make_unique<QSocketNotifier>(0, QSocketNotifier::Read);
            m_notifier->setEnabled(false);
            QObject::connect(m_notifier.get(), &QSocketNotifier::activated, onReady);
        } else {
            m_poll = std::make_unique<QTimer>();
            m_poll->setInterval(0);
            QObject::connect(m_poll.get(), &QTimer::timeout, onReady);
        }
    }

    qint64 length() const override { return m_length; }
    QByteArray read(qint64 max) override
    {
        const qint64 want = std::min(max, m_length - m_got);
        if (want <= 0 || m_failed)
            return {};
        QByteArray piece(qsizetype(want), Qt::Uninitialized);
        ssize_t n;
        do
            n = ::read(0, piece.data(), size_t(want));
        while (n < 0 && errno == EINTR);
        if (n > 0) {
            m_got += n;
            piece.truncate(qsizetype(n));
            if (m_got == m_length)
                watch(false);
            return piece;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            m_failed = true;
            watch(false);
        }
        return {};
    }
    bool atEnd() const override { return m_got == m_length; }
    bool failed() const override { return m_failed; }
    void setReading(bool on) override { watch(on && !m_failed && m_got < m_length); }

private:
    void watch(bool on)
    {
        if (m_notifier)
            m_notifier->setEnabled(on);
        else if (on)
            m_poll->start();
        else
            m_poll->stop();
    }

    const qint64 m_length;
    qint64 m_got = 0;
    bool m_failed = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QTimer> m_poll;
};

int runCgi(QCoreApplication &app, const QString &iniPath)
{
    // The request and the answer are bytes, never text with line ends to translate.
    sorvel::platform::SetBinaryStdio();
    RelayConfig config;
    QByteArray error;
    if (!LoadRelayConfig(iniPath, config, error)) {
        cgiAnswer("500 Internal Server Error", "sorvel-relay: " + error + "\n");
        return 0;
    }
    if (qgetenv("REQUEST_METHOD") != "POST") {
        cgiAnswer("405 Method Not Allowed", "sorvel-relay: the relay takes POST requests only\n", "Allow: POST\r\n");
        return 0;
    }
    const QByteArray lengthText = qgetenv("CONTENT_LENGTH");
    bool ok = !lengthText.isEmpty() && lengthText.size() <= 18;
    for (char c : lengthText)
        ok = ok && c >= '0' && c <= '9';
    const qint64 length = ok ? lengthText.toLongLong(&ok) : -1;
    if (!ok) {
        cgiAnswer("411 Length Required", "sorvel-relay: the request has no valid CONTENT_LENGTH\n");
        return 0;
    }
    // The request streams in and the answer streams out as they go; the web server needs
    // its streaming settings for either to pass through it without being held whole.
    CgiRequestSource source(length);
    CgiAnswerSink sink;
    RelayExchange exchange(config, CurlMulti::forThread());
    exchange.setCheck(qgetenv("HTTP_X_SORVEL_CHECK"));
    exchange.start(source, sink, [&app] { app.quit(); });
    app.exec();
    sink.flush();
    return 0;
}

// "ADDRESS:PORT", the IPv6 address in brackets.
bool parseListen(const QString &text, QHostAddress &address, quint16 &port)
{
    QString host;
    QString portText;
    if (text.startsWith('[')) {
        const qsizetype close = text.indexOf("]:");
        if (close < 0)
            return false;
        host = text.mid(1, close - 1);
        portText = text.mid(close + 2);
    } else {
        const qsizetype colon = text.lastIndexOf(':');
        if (colon <= 0 || text.indexOf(':') != colon)
            return false;
        host = text.left(colon);
        portText = text.mid(colon + 1);
    }
    bool ok = false;
    const uint p = portText.toUInt(&ok);
    if (!ok || p > 65535 || !portText.front().isDigit() || !address.setAddress(host))
        return false;
    port = quint16(p);
    return true;
}

int usageError(const QString &what)
{
    std::fprintf(stderr, "sorvel-relay: %s\n\n%s", qPrintable(what), Usage);
    return 2;
}

int runStandalone(QCoreApplication &app, QString iniPath)
{
    QHostAddress address(QHostAddress::LocalHost);
    quint16 port = 8081;
    QString tlsCert;
    QString tlsKey;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if ((a == "--config" && i + 1 < args.size()) || a.startsWith("--config=")) {
            iniPath = a == "--config" ? args[++i] : a.mid(9);
            // Asked for by name: a missing file is a mistake, not a wish for the defaults.
            if (!QFileInfo(iniPath).isFile())
                return usageError("--config names no settings file: " + iniPath);
            continue;
        }
        if ((a == "--tls-cert" || a == "--tls-key") && i + 1 < args.size()) {
            (a == "--tls-cert" ? tlsCert : tlsKey) = args[++i];
            continue;
        }
        QString value;
        if (a == "--listen" && i + 1 < args.size())
            value = args[++i];
        else if (a.startsWith("--listen="))
            value = a.mid(9);
        else
            return usageError("unknown argument: " + a);
        if (!parseListen(value, address, port))
            return usageError("--listen wants ADDRESS:PORT with a numeric address, not: " + value);
    }
    if (tlsCert.isEmpty() != tlsKey.isEmpty())
        return usageError("--tls-cert and --tls-key go together");
    std::shared_ptr<const ServerContext> tls;
    if (!tlsCert.isEmpty()) {
        QString tlsError;
        tls = ServerContext::fromFiles(tlsCert, tlsKey, tlsError);
        if (!tls) {
            std::fprintf(stderr, "sorvel-relay: cannot serve TLS: %s\n", qPrintable(tlsError));
            return 1;
        }
    }
    RelayConfig config;
    QByteArray error;
    if (!LoadRelayConfig(iniPath, config, error)) {
        std::fprintf(stderr, "sorvel-relay: %s\n", error.constData());
        return 1;
    }
    if (config.user.isEmpty() != config.password.isEmpty()) {
        std::fprintf(stderr, "sorvel-relay: sorvel-relay.ini sets only one of User and Password; set both or neither\n");
        return 1;
    }
    if (!address.isLoopback() && config.user.isEmpty()) {
        std::fprintf(stderr,
                     "sorvel-relay: refusing to listen on %s: anyone who reaches it could use the relay; set User "
                     "and Password in sorvel-relay.ini to require Basic authentication\n",
                     qPrintable(address.toString()));
        return 1;
    }
    // Connections are served in worker threads, each with its own libcurl driver.
    CurlWorkers workers;
    RelayServer server(config, workers);
    if (tls)
        server.setTls(tls);
    QString listenError;
    if (!server.listen(address, port, listenError)) {
        std::fprintf(stderr, "sorvel-relay: cannot listen on %s port %u: %s\n", qPrintable(address.toString()),
                     unsigned(port), qPrintable(listenError));
        return 1;
    }
    // The port bound, which port 0 leaves to the system.
    std::fprintf(stderr, "sorvel-relay: listening on %s port %u%s\n", qPrintable(address.toString()),
                 unsigned(server.port()), tls ? " (https)" : "");
    return app.exec();
}

} // namespace

int main(int argc, char **argv)
{
    sorvel::platform::IgnoreBrokenPipeSignal(); // a client that went away must not end the relay
    sorvel::platform::StartSockets();
    TGuardedApplication<QCoreApplication> app(argc, argv);
    const QString iniPath = QCoreApplication::applicationDirPath() + '/' + RelayIniName;
    if (qEnvironmentVariableIsSet("GATEWAY_INTERFACE"))
        return runCgi(app, iniPath);
    return runStandalone(app, iniPath);
}
