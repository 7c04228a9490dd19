// The relay's fence as a table: which addresses and ports a public relay refuses by default.
// No socket is opened; every address here is only judged.

#include "targetfence.h"

#include "sysnet.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace sorvel::relay;

namespace {

sockaddr_storage socketAddress(const char *text, unsigned port)
{
    sockaddr_storage ss{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
    }
    return ss;
}

QByteArray refusal(const char *text, unsigned port = 80)
{
    const sockaddr_storage ss = socketAddress(text, port);
    return FenceRefusal(reinterpret_cast<const sockaddr *>(&ss));
}

TEST(TargetFence, AddressTable)
{
    struct Case
    {
        const char *address;
        const char *refusedAs; // nullptr: allowed
    };
    const std::vector<Case> cases = {
        // IPv4: the special-purpose blocks, their edges, and public neighbours.
        {"0.0.0.0", "\"this network\""},
        {"0.1.2.3", "\"this network\""},
        {"10.1.2.3", "private-use 10.0.0.0/8"},
        {"100.63.255.255", nullptr},
        {"100.64.0.1", "shared address space"},
        {"100.127.255.255", "shared address space"},
        {"100.128.0.0", nullptr},
        {"127.0.0.1", "loopback"},
        {"127.255.0.9", "loopback"},
        {"169.254.169.254", "link-local"},
        {"172.15.255.255", nullptr},
        {"172.16.0.1", "private-use 172.16.0.0/12"},
        {"172.31.255.255", "private-use"},
        {"172.32.0.1", nullptr},
        {"192.0.0.1", "IETF protocol assignments"},
        {"192.0.0.8", "IETF protocol assignments"},
        {"192.0.0.9", nullptr},
        {"192.0.0.10", nullptr},
        {"192.0.0.170", "IETF protocol assignments"},
        {"192.0.1.1", nullptr},
        {"192.0.2.7", "documentation"},
        {"192.31.196.1", nullptr},
        {"192.52.193.1", nullptr},
        {"192.88.99.1", "6to4 relay anycast"},
        {"192.168.1.1", "private-use"},
        {"192.169.0.1", nullptr},
        {"192.175.48.1", nullptr},
        {"198.17.255.255", nullptr},
        {"198.18.0.1", "benchmarking"},
        {"198.19.255.255", "benchmarking"},
        {"198.20.0.0", nullptr},
        {"198.51.100.1", "documentation"},
        {"203.0.113.1", "documentation"},
        {"224.0.0.1", "multicast"},
        {"239.255.255.250", "multicast"},
        {"240.0.0.1", "reserved"},
        {"255.255.255.255", "limited broadcast"},
        {"8.8.8.8", nullptr},
        {"93.184.216.34", nullptr},
        {"223.255.255.255", nullptr},
        // IPv6 blocks.
        {"::", "unspecified"},
        {"::1", "loopback"},
        {"::2", "outside the global unicast block"},
        {"::7f00:1", "outside the global unicast block"}, // IPv4-compatible, deprecated
        {"64:ff9b:1::1", "local-use IPv4/IPv6 translation"},
        {"100::1", "discard-only"},
        {"100:0:0:1::1", "dummy prefix"},
        {"2001::1", "Teredo"},
        {"2001:0:4136:e378:8000:63bf:3fff:fdd2", "Teredo"},
        {"2001:1::1", nullptr},
        {"2001:1::2", nullptr},
        {"2001:1::3", nullptr},
        {"2001:1::4", "IETF protocol assignments"},
        {"2001:2::1", "benchmarking"},
        {"2001:3::1", nullptr},
        {"2001:4:112::1", nullptr},
        {"2001:4:113::1", "IETF protocol assignments"},
        {"2001:10::1", "ORCHID"},
        {"2001:20::1", nullptr},
        {"2001:30::1", nullptr},
        {"2001:1ff::1", "IETF protocol assignments"},
        {"2001:200::1", nullptr},
        {"2001:db8::1", "documentation"},
        {"2620:4f:8000::1", nullptr},
        {"2606:4700::1111", nullptr},
        {"2a00:1450:4001::1", nullptr},
        {"3fff::1", "documentation"},
        {"3fff:fff::1", "documentation"},
        {"3fff:1000::1", nullptr},
        {"5f00::1", "segment routing"},
        {"4000::1", "outside the global unicast block"},
        {"fc00::1", "unique-local"},
        {"fdff::1", "unique-local"},
        {"fe80::1", "link-local"},
        {"febf::1", "link-local"},
        {"fec0::1", "site-local"},
        {"feff::1", "site-local"},
        {"ff02::1", "multicast"},
        // IPv4 inside IPv6: the embedded address decides.
        {"::ffff:127.0.0.1", "IPv4-mapped address of 127.0.0.1, loopback"},
        {"::ffff:10.0.0.1", "private-use"},
        {"::ffff:100.64.0.1", "shared address space"},
        {"::ffff:93.184.216.34", nullptr},
        {"64:ff9b::127.0.0.1", "NAT64 address of 127.0.0.1, loopback"},
        {"64:ff9b::10.0.0.1", "NAT64 address of 10.0.0.1, private-use"},
        {"64:ff9b::169.254.169.254", "link-local"},
        {"64:ff9b::198.18.0.1", "benchmarking"},
        {"64:ff9b::93.184.216.34", nullptr},
        {"2002:7f00:1::1", "6to4 address of 127.0.0.1, loopback"},
        {"2002:c0a8:101::1", "6to4 address of 192.168.1.1"},
        {"2002:a9fe:a9fe::", "link-local"},
        {"2002:5db8:d822::1", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        const QByteArray why = refusal(c.address);
        if (!c.refusedAs)
            EXPECT_TRUE(why.isEmpty()) << why.toStdString();
        else
            EXPECT_TRUE(why.contains(c.refusedAs)) << '"' << why.toStdString() << "\" lacks \"" << c.refusedAs << '"';
    }
}

// The Fetch standard's bad ports are refused on public addresses too; every other port is
// not. The list is written out again here, so a typo on either side shows.
TEST(TargetFence, BadPorts)
{
    const std::set<unsigned> bad = {0,    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,
                                    23,   25,   37,   42,   43,   53,   69,   77,   79,   87,   95,   101,
                                    102,  103,  104,  109,  110,  111,  113,  115,  117,  119,  123,  135,
                                    137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,
                                    526,  530,  531,  532,  540,  548,  554,  556,  563,  587,  601,  636,
                                    989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659, 4045, 4190, 5060,
                                    5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};
    for (unsigned port = 0; port <= 65535; ++port)
        ASSERT_EQ(IsBadPort(port), bad.count(port) == 1) << port;
    for (const char *address : {"93.184.216.34", "2606:4700::1111"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(refusal(address, 25), "port 25, which browsers never fetch from");
        EXPECT_TRUE(refusal(address, 6667).contains("port 6667"));
        for (unsigned ok : {80u, 443u, 8080u, 8081u, 3128u, 65535u})
            EXPECT_TRUE(refusal(address, ok).isEmpty()) << ok;
    }
    // A refused address names the address, not the port.
    EXPECT_TRUE(refusal("127.0.0.1", 25).contains("loopback"));
}

TEST(TargetFence, OtherFamiliesAreRefused)
{
    sockaddr_storage ss{};
    ss.ss_family = AF_UNIX;
    EXPECT_FALSE(FenceRefusal(reinterpret_cast<const sockaddr *>(&ss)).isEmpty());
}

} // namespace
