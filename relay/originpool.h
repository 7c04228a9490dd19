#pragma once
// Kept connections toward origins for the standalone relay.
//
// Each worker thread has its own libcurl drivers, and libcurl cannot share one connection
// cache between threads that run at once. So every worker keeps one driver per pool key,
// and a ledger shared by the whole process decides which connections may stay open after
// their answer: at most KeptPerOrigin per key in the process, KeptInAll in all. A connection
// the ledger does not take is closed after its answer, as every connection was before.
//
// A pool key is the origin (scheme, host, port) plus a digest of the request's Authorization,
// Proxy-Authorization and Cookie values: a connection that carried credentials serves only
// requests with the very same ones, and one that carried none never serves a request with
// some. Connections are only ever opened through the fetch's opensocket callback, so the
// fence judges every one of them; a kept one is reused only by its own driver, for its own
// host and port, at the address that was judged when it opened.

#include <QByteArray>
#include <QByteArrayList>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <curl/curl.h>
#include <memory>
#include <unordered_map>

namespace sorvel::net { class CurlMulti; }

namespace sorvel::relay {

// Kept connections toward one pool key in the whole process, and in all.
inline constexpr int KeptPerOrigin = 6;
inline constexpr int KeptInAll = 128;
// How long a kept connection may wait for its next request by default.
inline constexpr int DefaultOriginIdleSeconds = 30;
// Drivers one worker holds at most: past them (requests with ever new cookie values, say) a
// fetch to a new key goes without the pool, on a connection of its own.
inline constexpr int MaxDriversPerWorker = 256;

// How a fetch uses the pool.
struct OriginConnectionPlan
{
    // The pool the fetch belongs to; empty when its URL gives no origin (it then goes on a
    // connection of its own, closed after it).
    QByteArray key;
    // Whether it may go on a kept connection. Only requests that may be sent twice do: if a
    // kept connection turns out closed after the request went, libcurl sends it again on a
    // new one, and a POST, PUT, PATCH or DELETE that may have reached the origin must never be
    // sent twice. A body streamed through the read callback cannot be sent twice either.
    bool reuse = false;
};

// Pure: the plan for a request of `method` to `url` with the header lines that go out.
OriginConnectionPlan PlanOriginConnection(QByteArrayView method, QByteArrayView url,
                                          const QByteArrayList &sentHeaders, bool streamedBody);

// The process-wide ledger of kept connections, by socket.
namespace keptledger {
// A fetch opened `socket` for a new connection.
void opened(curl_socket_t socket);
// Whether libcurl still holds `socket` (opened and not let go since).
bool isOpen(curl_socket_t socket);
// Whether the connection on `socket` may stay open for `key` after its answer: true when it
// is kept already, or when it is taken now.
bool take(curl_socket_t socket, const QByteArray &key);
// libcurl lets the socket go: its place is free again.
void closed(curl_socket_t socket);
// Kept connections now, for `key` (empty: in all).
int count(const QByteArray &key = {});
} // namespace keptledger

// One worker thread's kept connections: a libcurl driver per key. A driver without a
// transfer for the idle time goes, and its connections with it; a connection idle that long
// in a driver still in use is not reused and closes at the driver's next fetch. Lives in its
// worker thread, and must outlive the fetches that use it.
class OriginPool : public QObject
{
public:
    explicit OriginPool(int idleSeconds = DefaultOriginIdleSeconds, QObject *parent = nullptr);
    ~OriginPool() override;

    int idleSeconds() const { return m_idleSeconds; }
    // The driver for `key`, made on first use; null when the worker holds as many as it may.
    net::CurlMulti *multiFor(const QByteArray &key);
    // Drivers now (for tests).
    int drivers() const { return int(m_drivers.size()); }

private:
    void sweep();

    struct Driver
    {
        std::unique_ptr<net::CurlMulti> multi;
        QElapsedTimer used;
    };
    const int m_idleSeconds;
    std::unordered_map<QByteArray, Driver> m_drivers;
    QTimer m_sweep;
};

} // namespace sorvel::relay
