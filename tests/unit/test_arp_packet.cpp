// arping's ARP packets and the rules that decide whether one answers a probe.
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <vector>

#include "net/arp_packet.h"

namespace {

// These three station addresses feed the helpers below, which build real packet bytes and hand
// them to arp_accept() with the frame's packet type, hardware type and expectation. The first byte
// 2 marks own_mac and peer_mac as locally administered unicast addresses, so neither belongs to a
// vendor's range. bcast stands in as a target that is not us.
const uint8_t own_mac[6] = {2, 0, 0, 0, 0, 0x0c};
const uint8_t peer_mac[6] = {2, 0, 0, 0, 0, 0x05};
const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The result is in network byte order, the order in which the packet carries it, so it goes in and
// compares without conversion.
uint32_t ip(const char *text)
{
    return inet_addr(text);
}

// The length is 8 header bytes plus two pairs of a 6-byte hardware and a 4-byte IP address: 8 + 2
// * 10 = 28. EXPECT is used because ASSERT cannot return from a function that yields a value.
std::vector<uint8_t> packet(int op, const uint8_t *sha, const char *sip, const uint8_t *tha, const char *tip)
{
    std::vector<uint8_t> p(arp_packet_len(6));
    EXPECT_EQ(build_arp_packet(p.data(), op, sha, 6, ip(sip), tha, ip(tip)), 28u);
    return p;
}

TEST(ArpPacket, Layout)
{
    auto p = packet(arp_op_reply, own_mac, "10.0.0.1", peer_mac, "10.0.0.2");
    // Hardware type 1, protocol 0x0800, address lengths 6 and 4, operation 2. The 16-bit fields
    // are high byte first on any host.
    const uint8_t head[8] = {0, 1, 8, 0, 6, 4, 0, 2};
    EXPECT_EQ(0, std::memcmp(p.data(), head, 8));
    EXPECT_EQ(0, std::memcmp(&p[8], own_mac, 6));
    // The sender IP follows the 8-byte header and 6-byte sender MAC, hence offset 14. Spelling out
    // the bytes checks the order without relying on ip().
    EXPECT_EQ(0, std::memcmp(&p[14], "\x0a\x00\x00\x01", 4));
    EXPECT_EQ(0, std::memcmp(&p[18], peer_mac, 6));
    EXPECT_EQ(0, std::memcmp(&p[24], "\x0a\x00\x00\x02", 4));
}

TEST(ArpPacket, AcceptanceRules)
{
    arp_expect normal{own_mac, 6, ip("10.0.0.1"), ip("10.0.0.2"), false};
    arp_expect dad{own_mac, 6, 0, ip("10.0.0.2"), true};
    auto answer = packet(arp_op_reply, peer_mac, "10.0.0.2", own_mac, "10.0.0.1");
    auto wrong_op = answer;
    // Byte 7 is the low half of the operation; 3 is neither request (1) nor reply (2).
    wrong_op[7] = 3;
    auto wrong_proto = answer;
    wrong_proto[2] = 0x86;
    auto wrong_hln = answer;
    // The length field now claims 8 while the packet stays at 28 bytes.
    wrong_hln[4] = 8;
    auto fddi_ok = answer;
    // 27 bytes, one less than the addresses need.
    std::vector<uint8_t> short_one(answer.begin(), answer.end() - 1);
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int pkttype, hatype;
        const arp_expect *expect;
        bool accepted;
    };
    // Most rows change one thing from the first, so a failure points at one rule. On FDDI the
    // packet still says hardware type 1 and is accepted.
    const Case cases[] = {
        {"reply to us", answer, PACKET_HOST, ARPHRD_ETHER, &normal, true},
        {"broadcast reply", answer, PACKET_BROADCAST, ARPHRD_ETHER, &normal, true},
        {"multicast", answer, PACKET_MULTICAST, ARPHRD_ETHER, &normal, true},
        {"to another host", answer, PACKET_OTHERHOST, ARPHRD_ETHER, &normal, false},
        {"our own outgoing", answer, PACKET_OUTGOING, ARPHRD_ETHER, &normal, false},
        {"operation 3", wrong_op, PACKET_HOST, ARPHRD_ETHER, &normal, false},
        {"hardware type differs", answer, PACKET_HOST, ARPHRD_IEEE802, &normal, false},
        {"Ethernet frame on FDDI", fddi_ok, PACKET_HOST, ARPHRD_FDDI, &normal, true},
        {"not IPv4", wrong_proto, PACKET_HOST, ARPHRD_ETHER, &normal, false},
        {"hardware length differs", wrong_hln, PACKET_HOST, ARPHRD_ETHER, &normal, false},
        {"cut short", short_one, PACKET_HOST, ARPHRD_ETHER, &normal, false},
        {"from another address", packet(2, peer_mac, "10.0.0.3", own_mac, "10.0.0.1"), PACKET_HOST, ARPHRD_ETHER,
         &normal, false},
        {"for another address", packet(2, peer_mac, "10.0.0.2", own_mac, "10.0.0.9"), PACKET_HOST, ARPHRD_ETHER,
         &normal, false},
        {"for another station", packet(2, peer_mac, "10.0.0.2", bcast, "10.0.0.1"), PACKET_HOST, ARPHRD_ETHER,
         &normal, false},
        {"request from the target", packet(1, peer_mac, "10.0.0.2", own_mac, "10.0.0.1"), PACKET_BROADCAST,
         ARPHRD_ETHER, &normal, true},
        // Duplicate detection: anyone but us using the address.
        {"dad: answer", packet(2, peer_mac, "10.0.0.2", own_mac, "0.0.0.0"), PACKET_HOST, ARPHRD_ETHER, &dad, true},
        {"dad: other station", packet(2, peer_mac, "10.0.0.2", bcast, "0.0.0.7"), PACKET_HOST, ARPHRD_ETHER, &dad,
         true},
        {"dad: our own probe", packet(1, own_mac, "10.0.0.2", bcast, "0.0.0.0"), PACKET_BROADCAST, ARPHRD_ETHER,
         &dad, false},
        {"dad: another address", packet(2, peer_mac, "10.0.0.5", own_mac, "0.0.0.0"), PACKET_HOST, ARPHRD_ETHER,
         &dad, false},
    };
    for (const Case &c : cases) {
        // A fresh record for each row keeps an earlier acceptance from leaking into a later one.
        arp_seen seen{};
        EXPECT_EQ(arp_accept(c.bytes.data(), c.bytes.size(), c.pkttype, c.hatype, *c.expect, &seen), c.accepted)
            << c.name;
    }
    arp_expect dad_with_source{own_mac, 6, ip("10.0.0.1"), ip("10.0.0.2"), true};
    auto elsewhere = packet(2, peer_mac, "10.0.0.2", own_mac, "10.0.0.8");
    arp_seen seen{};
    EXPECT_FALSE(arp_accept(elsewhere.data(), elsewhere.size(), PACKET_HOST, ARPHRD_ETHER, dad_with_source, &seen));
    // ASSERT, because the checks below read what an accepted packet left in seen.
    ASSERT_TRUE(arp_accept(answer.data(), answer.size(), PACKET_HOST, ARPHRD_ETHER, normal, &seen));
    EXPECT_EQ(seen.operation, 2);
    EXPECT_EQ(seen.sender_ip, ip("10.0.0.2"));
    EXPECT_EQ(0, std::memcmp(seen.sender_hw, peer_mac, 6));
    EXPECT_EQ(seen.target_ip, ip("10.0.0.1"));
}

}  // namespace
