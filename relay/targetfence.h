#pragma once
// The relay's fence: which addresses and ports a relay on a public server refuses to connect
// to unless its settings say otherwise. A relay is an open door to whatever its host can
// reach, so by default it fetches only from globally reachable unicast addresses, and never
// from a port that browsers refuse to fetch from (mail, shell and other non-web services,
// which would take an envelope's header lines as commands).

#include <QByteArray>

struct sockaddr;

namespace sorvel::relay {

// Why the relay refuses to connect to this address and port ("shared address space
// 100.64.0.0/10", "port 25 (not for web fetches)"), or the empty text when it may.
//
// Refused: every block of the IANA IPv4 and IPv6 special-purpose address registries whose
// "Globally Reachable" is not True (2026), the site-local block fec0::/10, multicast, and
// IPv6 outside the global unicast block 2000::/3. The IPv4 address that an IPv4-mapped
// (::ffff:0:0/96), NAT64 (64:ff9b::/96) or 6to4 (2002::/16) address embeds is judged
// instead of the IPv6 address itself; Teredo (2001::/32) is refused. The ports are the
// Fetch standard's "bad ports". An address family other than IPv4 and IPv6 is refused.
QByteArray FenceRefusal(const sockaddr *addr);

// The address part of the judgement alone (for IPv4 and IPv6 socket addresses).
QByteArray AddressRefusal(const sockaddr *addr);

// Whether a browser refuses to fetch from this port.
bool IsBadPort(unsigned port);

} // namespace sorvel::relay
