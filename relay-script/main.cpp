// sorvel-relay: the reference relay. A CGI program when the web server sets
// GATEWAY_INTERFACE, a small HTTP server of its own otherwise.

#include "curlmulti.h"
#include "relayconfig.h"
#include "relayfetch.h"
#include "curlworkers.h"
#include "relayserver.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHostAddress>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

const char Usage[] =
    "Usage: sorvel-relay [--listen ADDRESS:PORT] [--config PATH]\n"
    "\n"
    "Without GATEWAY_INTERFACE in the environment, serves relay requests over HTTP on\n"
    "ADDRESS:PORT (default 127.0.0.1:8081); an IPv6 address is written in brackets,\n"
    "for example [::1]:8081. Run by a web server as a CGI program, it answers the one\n"
    "request the server hands it.\n"
    "\n"
    "Settings come from sorvel-relay.ini beside the program, or from PATH:\n"
    "  RandKey=...             the key text, the same as the proxy's (default: the public key)\n"
    "  AllowPrivateTargets=1   also fetch from loopback, private and link-local addresses\n"
    "  User=... Password=...   require Basic authentication from clients (standalone);\n"
    "                          needed to listen on an address other than loopback\n";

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

int runCgi(QCoreApplication &app, const QString &iniPath)
{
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
    bool ok = !lengthText.isEmpty();
    for (char c : lengthText)
        ok = ok && c >= '0' && c <= '9';
    const qint64 length = ok ? lengthText.toLongLong(&ok) : -1;
    if (!ok) {
        cgiAnswer("411 Length Required", "sorvel-relay: the request has no valid CONTENT_LENGTH\n");
        return 0;
    }
    if (length > MaxRequestBodyBytes) {
        cgiAnswer("413 Content Too Large", "sorvel-relay: the request body is too large\n");
        return 0;
    }
    QByteArray body(length, Qt::Uninitialized);
    qint64 got = 0;
    while (got < length) {
        const ssize_t n = ::read(0, body.data() + got, size_t(length - got));
        if (n <= 0)
            break;
        got += n;
    }
    if (got < length) {
        cgiAnswer("400 Bad Request", "sorvel-relay: the request body ended before CONTENT_LENGTH bytes\n");
        return 0;
    }
    RelayResult result;
    RelayExchange exchange(config, CurlMulti::forThread());
    exchange.start(body, [&](const RelayResult &r) {
        result = r;
        app.quit();
    });
    app.exec();
    cgiAnswer(QByteArray::number(result.status) + ' ' + result.reason, result.body);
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
    if (!ok || p == 0 || p > 65535 || !portText.front().isDigit() || !address.setAddress(host))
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
    QString listenError;
    if (!server.listen(address, port, listenError)) {
        std::fprintf(stderr, "sorvel-relay: cannot listen on %s port %u: %s\n", qPrintable(address.toString()),
                     unsigned(port), qPrintable(listenError));
        return 1;
    }
    std::fprintf(stderr, "sorvel-relay: listening on %s port %u\n", qPrintable(address.toString()), unsigned(port));
    return app.exec();
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN); // a client that went away must not end the relay
    QCoreApplication app(argc, argv);
    const QString iniPath = QCoreApplication::applicationDirPath() + '/' + RelayIniName;
    if (qEnvironmentVariableIsSet("GATEWAY_INTERFACE"))
        return runCgi(app, iniPath);
    return runStandalone(app, iniPath);
}
