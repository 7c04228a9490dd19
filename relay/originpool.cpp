#include "originpool.h"

#include "bytetext.h"
#include "curlmulti.h"

#include <QCryptographicHash>
#include <QUrl>

#include <algorithm>
#include <mutex>
#include <unordered_set>

namespace sorvel::relay {

OriginConnectionPlan PlanOriginConnection(QByteArrayView method, QByteArrayView url,
                                          const QByteArrayList &sentHeaders, bool streamedBody)
{
    OriginConnectionPlan plan;
    const QUrl parsed(QString::fromLatin1(url), QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || parsed.host().isEmpty() || (scheme != "http" && scheme != "https"))
        return plan;
    const int port = parsed.port(scheme == "https" ? 443 : 80);
    const QByteArray host = parsed.host(QUrl::FullyEncoded).toLower().toLatin1();
    plan.key = scheme.toLatin1() + "://" + (host.contains(':') ? '[' + host + ']' : host) + ':' + QByteArray::number(port);
    // The credentials' values, in order, as they go out; only their digest is kept.
    QCryptographicHash digest(QCryptographicHash::Sha256);
    bool credentials = false;
    for (const QByteArray &line : sentHeaders) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArrayView name = QByteArrayView(line).first(colon).trimmed();
        if (common::bytetext::equalsNoCase(name, "authorization") || common::bytetext::equalsNoCase(name, "proxy-authorization")
            || common::bytetext::equalsNoCase(name, "cookie")) {
            credentials = true;
            digest.addData(common::bytetext::toLowerAscii(name.toByteArray()));
            digest.addData(QByteArrayView("\n"));
            digest.addData(QByteArrayView(line).sliced(colon + 1).trimmed());
            digest.addData(QByteArrayView("\n"));
        }
    }
    if (credentials)
        plan.key += " " + digest.result().toHex();
    plan.reuse = !streamedBody && (method == "GET" || method == "HEAD" || method == "OPTIONS");
    return plan;
}

namespace keptledger {

namespace {

struct Ledger
{
    std::mutex mutex;
    std::unordered_set<curl_socket_t> open;
    std::unordered_map<curl_socket_t, QByteArray> keyOf;
    std::unordered_map<QByteArray, int> perKey;
};

Ledger &ledger()
{
    static Ledger *l = new Ledger; // never destroyed: drivers may close sockets at exit
    return *l;
}

} // namespace

void opened(curl_socket_t socket)
{
    Ledger &l = ledger();
    const std::lock_guard lock(l.mutex);
    l.open.insert(socket);
}

bool isOpen(curl_socket_t socket)
{
    Ledger &l = ledger();
    const std::lock_guard lock(l.mutex);
    return l.open.count(socket) > 0;
}

bool take(curl_socket_t socket, const QByteArray &key)
{
    Ledger &l = ledger();
    const std::lock_guard lock(l.mutex);
    if (l.keyOf.count(socket))
        return true;
    int &n = l.perKey[key];
    if (n >= KeptPerOrigin || int(l.keyOf.size()) >= KeptInAll) {
        if (n == 0)
            l.perKey.erase(key);
        return false;
    }
    ++n;
    l.keyOf.emplace(socket, key);
    return true;
}

void closed(curl_socket_t socket)
{
    Ledger &l = ledger();
    const std::lock_guard lock(l.mutex);
    l.open.erase(socket);
    const auto it = l.keyOf.find(socket);
    if (it == l.keyOf.end())
        return;
    const auto k = l.perKey.find(it->second);
    if (k != l.perKey.end() && --k->second <= 0)
        l.perKey.erase(k);
    l.keyOf.erase(it);
}

int count(const QByteArray &key)
{
    Ledger &l = ledger();
    const std::lock_guard lock(l.mutex);
    if (key.isEmpty())
        return int(l.keyOf.size());
    const auto k = l.perKey.find(key);
    return k == l.perKey.end() ? 0 : k->second;
}

} // namespace keptledger

OriginPool::OriginPool(int idleSeconds, QObject *parent) : QObject(parent), m_idleSeconds(idleSeconds)
{
    // A driver goes at most a third of the idle time late.
    m_sweep.setInterval(std::max(200, idleSeconds * 1000 / 3));
    connect(&m_sweep, &QTimer::timeout, this, &OriginPool::sweep);
}

OriginPool::~OriginPool() = default;

net::CurlMulti *OriginPool::multiFor(const QByteArray &key)
{
    if (int(m_drivers.size()) >= MaxDriversPerWorker && !m_drivers.count(key))
        return nullptr;
    Driver &d = m_drivers[key];
    if (!d.multi) {
        d.multi = std::make_unique<net::CurlMulti>();
        // No limit on connections at once (the ledger bounds those kept), and room in the
        // cache for all the ledger may keep, so that libcurl closes none of them early.
        d.multi->limitConnections(0, KeptInAll);
        d.multi->setSocketClosing([](curl_socket_t s) { keptledger::closed(s); });
    }
    d.used.start();
    if (!m_sweep.isActive())
        m_sweep.start();
    return d.multi.get();
}

void OriginPool::sweep()
{
    for (auto it = m_drivers.begin(); it != m_drivers.end();) {
        if (it->second.multi->runningTransfers() > 0) {
            it->second.used.start(); // idle counts from the end of its last fetch
            ++it;
        } else if (it->second.used.hasExpired(qint64(m_idleSeconds) * 1000)) {
            it = m_drivers.erase(it);
        } else {
            ++it;
        }
    }
    if (m_drivers.empty())
        m_sweep.stop();
}

} // namespace sorvel::relay
