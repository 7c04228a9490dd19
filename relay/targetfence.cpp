#include "targetfence.h"

#include "sysnet.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace sorvel::relay {

namespace {

struct Block
{
    const char *prefix; // address "/" length
    bool reachable;     // an exception inside a wider refused block
    const char *name;
};

// The IANA IPv4 Special-Purpose Address Registry, the entries whose "Globally Reachable"
// is not True, and the True entries that lie inside one of them; multicast besides.
// 192.88.99.0/24 (the deprecated 6to4 relay anycast) is refused whole.
const Block V4Blocks[] = {
    {"0.0.0.0/8", false, "\"this network\""},
    {"10.0.0.0/8", false, "private-use"},
    {"100.64.0.0/10", false, "shared address space"},
    {"127.0.0.0/8", false, "loopback"},
    {"169.254.0.0/16", false, "link-local"},
    {"172.16.0.0/12", false, "private-use"},
    {"192.0.0.0/24", false, "IETF protocol assignments"},
    {"192.0.0.9/32", true, "port control protocol anycast"},
    {"192.0.0.10/32", true, "TURN anycast"},
    {"192.0.2.0/24", false, "documentation (TEST-NET-1)"},
    {"192.88.99.0/24", false, "deprecated 6to4 relay anycast"},
    {"192.168.0.0/16", false, "private-use"},
    {"198.18.0.0/15", false, "benchmarking"},
    {"198.51.100.0/24", false, "documentation (TEST-NET-2)"},
    {"203.0.113.0/24", false, "documentation (TEST-NET-3)"},
    {"224.0.0.0/4", false, "multicast"},
    {"240.0.0.0/4", false, "reserved"},
    {"255.255.255.255/32", false, "limited broadcast"},
};

// The IANA IPv6 Special-Purpose Address Registry likewise, with the deprecated site-local
// block and multicast. The IPv4-mapped, NAT64 and 6to4 blocks are judged by their IPv4
// address before this table is read; everything outside 2000::/3 is refused after it.
const Block V6Blocks[] = {
    {"::/128", false, "unspecified"},
    {"::1/128", false, "loopback"},
    {"64:ff9b:1::/48", false, "local-use IPv4/IPv6 translation"},
    {"100::/64", false, "discard-only"},
    {"100:0:0:1::/64", false, "dummy prefix"},
    {"2001::/23", false, "IETF protocol assignments"},
    {"2001::/32", false, "Teredo"},
    {"2001:1::1/128", true, "port control protocol anycast"},
    {"2001:1::2/128", true, "TURN anycast"},
    {"2001:1::3/128", true, "DNS-SD service registration protocol anycast"},
    {"2001:2::/48", false, "benchmarking"},
    {"2001:3::/32", true, "AMT"},
    {"2001:4:112::/48", true, "AS112-v6"},
    {"2001:10::/28", false, "deprecated ORCHID"},
    {"2001:20::/28", true, "ORCHIDv2"},
    {"2001:30::/28", true, "drone remote ID entity tags"},
    {"2001:db8::/32", false, "documentation"},
    {"3fff::/20", false, "documentation"},
    {"5f00::/16", false, "segment routing SIDs"},
    {"fc00::/7", false, "unique-local"},
    {"fe80::/10", false, "link-local"},
    {"fec0::/10", false, "site-local (deprecated)"},
    {"ff00::/8", false, "multicast"},
};

// The Fetch standard's bad ports, in ascending order.
constexpr std::uint16_t BadPorts[] = {
    0,    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,
    53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,
    123,  135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,
    532,  540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049,
    3659, 4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080,
};

struct Prefix
{
    std::array<unsigned char, 16> bytes{};
    int length = 0;
    bool reachable = false;
    const char *text = nullptr;
    const char *name = nullptr;
};

template <std::size_t N>
std::vector<Prefix> parse(const Block (&blocks)[N], int family)
{
    std::vector<Prefix> out;
    for (const Block &b : blocks) {
        const char *slash = std::strchr(b.prefix, '/');
        const std::string address(b.prefix, slash);
        Prefix p;
        inet_pton(family, address.c_str(), p.bytes.data());
        p.length = std::atoi(slash + 1);
        p.reachable = b.reachable;
        p.text = b.prefix;
        p.name = b.name;
        out.push_back(p);
    }
    return out;
}

bool within(const unsigned char *address, const Prefix &p)
{
    const int whole = p.length / 8;
    if (std::memcmp(address, p.bytes.data(), std::size_t(whole)) != 0)
        return false;
    const int rest = p.length % 8;
    if (rest == 0)
        return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (address[whole] & mask) == (p.bytes[std::size_t(whole)] & mask);
}

// The most specific block holding the address decides; none: it may be reached.
QByteArray judge(const unsigned char *address, const std::vector<Prefix> &table)
{
    const Prefix *best = nullptr;
    for (const Prefix &p : table)
        if (within(address, p) && (!best || p.length > best->length))
            best = &p;
    if (!best || best->reachable)
        return {};
    return QByteArray(best->name) + ' ' + best->text;
}

QByteArray judgeV4(const unsigned char *address)
{
    static const std::vector<Prefix> table = parse(V4Blocks, AF_INET);
    return judge(address, table);
}

QByteArray v4Text(const unsigned char *address)
{
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, address, buf, sizeof buf);
    return buf;
}

QByteArray judgeV6(const unsigned char *a)
{
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const unsigned char nat64[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto embedded = [](const char *kind, const unsigned char *v4) -> QByteArray {
        const QByteArray why = judgeV4(v4);
        return why.isEmpty() ? why : QByteArray(kind) + " address of " + v4Text(v4) + ", " + why;
    };
    if (std::memcmp(a, mapped, 12) == 0)
        return embedded("IPv4-mapped", a + 12);
    if (std::memcmp(a, nat64, 12) == 0)
        return embedded("NAT64", a + 12);
    if (a[0] == 0x20 && a[1] == 0x02)
        return embedded("6to4", a + 2);

    static const std::vector<Prefix> table = parse(V6Blocks, AF_INET6);
    QByteArray why = judge(a, table);
    if (why.isEmpty() && (a[0] & 0xE0) != 0x20)
        why = "outside the global unicast block 2000::/3";
    return why;
}

} // namespace

bool IsBadPort(unsigned port)
{
    return port > 0xFFFF || std::binary_search(std::begin(BadPorts), std::end(BadPorts), std::uint16_t(port));
}

QByteArray AddressRefusal(const sockaddr *addr)
{
    if (addr->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
        return judgeV4(reinterpret_cast<const unsigned char *>(&in->sin_addr.s_addr));
    }
    if (addr->sa_family == AF_INET6)
        return judgeV6(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr.s6_addr);
    return "not an IPv4 or IPv6 address";
}

QByteArray FenceRefusal(const sockaddr *addr)
{
    QByteArray why = AddressRefusal(addr);
    if (!why.isEmpty())
        return why;
    const unsigned port = addr->sa_family == AF_INET
        ? ntohs(reinterpret_cast<const sockaddr_in *>(addr)->sin_port)
        : ntohs(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_port);
    if (IsBadPort(port))
        return "port " + QByteArray::number(port) + ", which browsers never fetch from";
    return {};
}

} // namespace sorvel::relay
