#pragma once
// The key-exchange groups both programs offer and accept, whatever the host's OpenSSL
// configuration lists: X25519 first, P-256 for peers without it. A host that puts P-384
// first would otherwise make every handshake spend most of its time on key generation.

#include <QSslConfiguration>

namespace sorvel::tls {

// In OpenSSL's list form, for libcurl's CURLOPT_SSL_EC_CURVES.
inline constexpr char OwnGroups[] = "X25519:P-256";

// The same groups on a Qt TLS configuration (server or client side).
void UseOwnGroups(QSslConfiguration &config);

} // namespace sorvel::tls
