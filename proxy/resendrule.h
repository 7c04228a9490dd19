#pragma once
// Whether a request that failed upstream may be sent again (to the next relay URL, or on a
// new connection after a kept one broke), by the browser's method and by how it failed.
// Sending a request twice must never do twice what the browser asked once: a POST that
// reached a relay may have reached its origin, whatever came back.

#include <QByteArrayView>

namespace sorvel::proxy {

enum class SendFailure {
    // The connection to the relay or to the upstream proxy could not be made (not resolved,
    // refused, no answer to the connect in time): nothing was sent.
    ConnectFailed,
    // The upstream proxy answered the tunnel's CONNECT with a status other than 2xx: the
    // request itself was never sent.
    TunnelRefused,
    // The upstream proxy answered the request with 502, 503 or 504 (not a relay answer): the
    // relay may have fetched the origin before its server gave up.
    ProxyGatewayError,
    // A reused (kept) connection closed before any byte of the answer: the peer may have
    // dropped it idle, or may have read the request.
    KeptConnectionClosed,
    // Sent on a new connection, and the connection ended without an answer.
    NoAnswer,
};

// GET, HEAD and OPTIONS: asking twice changes nothing on the origin.
bool IsSafeMethod(QByteArrayView method);

// The resend rule. Every method is sent again when the request cannot have reached a relay
// (ConnectFailed, TunnelRefused); the safe methods also after ProxyGatewayError and
// KeptConnectionClosed; nothing after NoAnswer. `method` is the browser's, as it sent it
// (methods are case-sensitive); an unknown method counts as unsafe.
bool MaySendAgain(QByteArrayView method, SendFailure how);

} // namespace sorvel::proxy
