#include "httpsintercept.h"

#include "bytetext.h"
#include "localca.h"
#include "serverengine.h"

namespace sorvel::proxy {

QByteArray ConnectTarget::origin() const
{
    const QByteArray h = host.contains(':') ? '[' + host + ']' : host;
    return "https://" + h + (port == 443 ? QByteArray() : ':' + QByteArray::number(port));
}

std::optional<ConnectTarget> ParseConnectTarget(QByteArrayView authority)
{
    ConnectTarget t;
    QByteArrayView portText;
    if (authority.startsWith('[')) {
        const qsizetype close = authority.indexOf("]:");
        if (close < 0)
            return std::nullopt;
        t.host = authority.sliced(1, close - 1).toByteArray();
        if (!t.host.contains(':')) // brackets hold IPv6 only
            return std::nullopt;
        portText = authority.sliced(close + 2);
    } else {
        const qsizetype colon = authority.lastIndexOf(':');
        if (colon <= 0 || authority.indexOf(':') != colon)
            return std::nullopt;
        t.host = authority.first(colon).toByteArray();
        portText = authority.sliced(colon + 1);
    }
    if (portText.isEmpty() || portText.size() > 5 || !tls::IsValidSiteHost(t.host))
        return std::nullopt;
    uint port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + uint(c - '0');
    }
    if (port < 1 || port > 65535)
        return std::nullopt;
    t.port = quint16(port);
    return t;
}

bool IsTunnelOrigin(QByteArrayView url, const ConnectTarget &tunnel)
{
    constexpr QByteArrayView scheme = "https://";
    if (url.size() < scheme.size() || !common::bytetext::equalsNoCase(url.first(scheme.size()), scheme))
        return false;
    const QByteArrayView rest = url.sliced(scheme.size());
    qsizetype end = rest.size();
    for (const char stop : {'/', '?', '#'}) {
        const qsizetype at = rest.indexOf(stop);
        if (at >= 0 && at < end)
            end = at;
    }
    QByteArray authority = common::bytetext::toLowerAscii(rest.first(end));
    if (authority.contains('@'))
        return false;
    const bool hasPort = authority.startsWith('[') ? authority.contains("]:") : authority.contains(':');
    if (!hasPort)
        authority += ":443";
    const std::optional<ConnectTarget> named = ParseConnectTarget(authority);
    return named && named->port == tunnel.port && common::bytetext::equalsNoCase(named->host, tunnel.host);
}

HttpsInterceptor::HttpsInterceptor(QString caFolder) : m_folder(std::move(caFolder)) {}

HttpsInterceptor::~HttpsInterceptor() = default;

std::shared_ptr<const tls::ServerContext> HttpsInterceptor::siteTls(const QByteArray &host, QString &error)
{
    std::shared_ptr<const tls::SiteCertificate> site;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_ca && m_caError.isEmpty()) {
            m_ca = tls::LocalCa::openOrCreate(m_folder, m_caError);
            if (!m_ca && m_caError.isEmpty())
                m_caError = QStringLiteral("no local CA");
        }
        if (!m_ca) {
            error = m_caError;
            return nullptr;
        }
    }
    site = m_ca->siteCertificate(host);
    if (!site) {
        error = QStringLiteral("no certificate for this host");
        return nullptr;
    }
    if (!site->serverTls)
        error = site->serverTlsError;
    return site->serverTls;
}

} // namespace sorvel::proxy
