#pragma once
// Interception of CONNECT while "HttpsRelay" is on: which targets are accepted, and the TLS
// server context that speaks as the site towards the browser, with a certificate from
// the local CA beside sorvel.ini. Shared by every worker thread.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

namespace sorvel::tls { class LocalCa; class ServerContext; }

namespace sorvel::proxy {

// A CONNECT target "host:port" ("[v6]:port" for IPv6): the host a valid DNS name or IP
// literal, the port 1 to 65535. The host is given without brackets.
struct ConnectTarget
{
    QByteArray host;
    quint16 port = 0;
    // "https://host" (+ ":port" when not 443), brackets kept for IPv6.
    QByteArray origin() const;
};
std::optional<ConnectTarget> ParseConnectTarget(QByteArrayView authority);

// Whether an absolute URL read inside the tunnel to `tunnel` names the tunnel's own origin:
// scheme https, the same host without regard to case, the same port (443 when none is
// written). A URL with user information before its host never does.
bool IsTunnelOrigin(QByteArrayView url, const ConnectTarget &tunnel);

class HttpsInterceptor
{
public:
    // The CA lives in `caFolder`; it is made on first use when there is none.
    explicit HttpsInterceptor(QString caFolder);
    ~HttpsInterceptor();

    // The server TLS context for `host`, kept with its site certificate in the CA's cache and
    // shared by every tunnel to the host; null, with the reason, when the CA cannot be
    // opened or made, or no certificate can be issued. Thread-safe.
    std::shared_ptr<const tls::ServerContext> siteTls(const QByteArray &host, QString &error);

private:
    QString m_folder;
    std::mutex m_lock;
    std::unique_ptr<tls::LocalCa> m_ca;
    QString m_caError; // an error opening the CA stays for the run
};

} // namespace sorvel::proxy
