// ARP request, reply and announcement packets of arping.
#include "net/arp_packet.h"

#include <cstring>
#include <linux/if_arp.h>
#include <linux/if_packet.h>

namespace {

constexpr uint16_t ethertype_ipv4 = 0x0800;

uint16_t load16be(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

// Copies because an address in a packet need not be aligned. The bytes stay in network order,
// ready to compare with s_addr values.
uint32_t load_ip(const uint8_t *p)
{
    uint32_t ip;
    std::memcpy(&ip, p, 4);
    return ip;
}

}  // namespace

// buffer must hold arp_packet_len(hln) bytes, 28 for six-byte hardware addresses; both hardware
// addresses must have hln bytes.
size_t build_arp_packet(uint8_t *buffer, int operation, const uint8_t *sender_hw, size_t hln, uint32_t sender_ip,
                        const uint8_t *target_hw, uint32_t target_ip)
{
    uint8_t *p = buffer;
    *p++ = 0;
    *p++ = ARPHRD_ETHER;
    *p++ = uint8_t(ethertype_ipv4 >> 8);
    *p++ = uint8_t(ethertype_ipv4);
    *p++ = uint8_t(hln);
    *p++ = 4;
    *p++ = uint8_t(operation >> 8);
    *p++ = uint8_t(operation);
    std::memcpy(p, sender_hw, hln);
    p += hln;
    std::memcpy(p, &sender_ip, 4);
    p += 4;
    std::memcpy(p, target_hw, hln);
    p += hln;
    std::memcpy(p, &target_ip, 4);
    return arp_packet_len(hln);
}

bool arp_accept(const uint8_t *packet, size_t length, int packet_type, int hw_type, const arp_expect &expect,
                arp_seen *seen)
{
    // Leaves out, among others, our own outgoing packets, which a packet socket can also report.
    if (packet_type != PACKET_HOST && packet_type != PACKET_BROADCAST && packet_type != PACKET_MULTICAST)
        return false;
    // Must precede the reads at offsets 0 to 7.
    if (length < arp_fixed_len)
        return false;
    int operation = load16be(packet + 6);
    if (operation != arp_op_request && operation != arp_op_reply)
        return false;
    int hrd = load16be(packet);
    // On an FDDI interface the Ethernet hardware type is accepted as well.
    if (hrd != hw_type && !(hw_type == ARPHRD_FDDI && hrd == ARPHRD_ETHER))
        return false;
    // The second length check covers the addresses, so the pointers below stay inside the packet.
    if (load16be(packet + 2) != ethertype_ipv4 || packet[5] != 4 || packet[4] != expect.hln ||
        length < arp_packet_len(expect.hln))
        return false;
    // With hln 6 the fields lie at offsets 8, 14, 18 and 24.
    const uint8_t *p = packet + arp_fixed_len;
    arp_seen s;
    s.operation = operation;
    s.sender_hw = p;
    s.sender_ip = load_ip(p + expect.hln);
    s.target_hw = p + expect.hln + 4;
    s.target_ip = load_ip(p + 2 * expect.hln + 4);
    if (s.sender_ip != expect.dst)
        return false;
    if (!expect.dad) {
        // An ordinary answer must name both our IPv4 and our hardware address as its target.
        if (s.target_ip != expect.src || std::memcmp(s.target_hw, expect.own_hw, expect.hln) != 0)
            return false;
    } else {
        // Our own packet for the address is no sign of a duplicate.
        if (std::memcmp(s.sender_hw, expect.own_hw, expect.hln) == 0)
            return false;
        if (expect.src != 0 && s.target_ip != expect.src)
            return false;
    }
    *seen = s;
    return true;
}
