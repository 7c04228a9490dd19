#pragma once
// The key-exchange groups both programs offer and accept, whatever the host's OpenSSL
// configuration lists: X25519 first, P-256 for peers without it. A host that puts P-384
// first would otherwise make every handshake spend most of its time on key generation.

namespace sorvel::tls {

// In OpenSSL's list form: libcurl's CURLOPT_SSL_EC_CURVES and the server contexts.
inline constexpr char OwnGroups[] = "X25519:P-256";

} // namespace sorvel::tls
