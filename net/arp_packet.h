// ARP packets of arping as they travel on a datagram packet socket (the
// kernel adds the link-layer header): building one and deciding whether an
// answer belongs to the current probe. Free of system calls.
#pragma once
#include <cstddef>
#include <cstdint>

// Fixed part of an ARP packet; two hardware and two IPv4 addresses follow.
constexpr size_t arp_fixed_len = 8;
constexpr int arp_op_request = 1;
constexpr int arp_op_reply = 2;
constexpr size_t arp_max_hw_len = 8;

constexpr size_t arp_packet_len(size_t hln)
{
    return arp_fixed_len + 2 * (hln + 4);
}

// Addresses in network byte order. Returns the packet's length.
size_t build_arp_packet(uint8_t *buffer, int operation, const uint8_t *sender_hw, size_t hln, uint32_t sender_ip,
                        const uint8_t *target_hw, uint32_t target_ip);

// What the probe waits for.
struct arp_expect {
    const uint8_t *own_hw;  // our hardware address
    size_t hln;             // its length
    uint32_t src;           // our IPv4 address (0 in duplicate detection)
    uint32_t dst;           // the probed address
    bool dad;               // duplicate address detection
};

// An accepted packet's fields; the pointers point into the packet.
struct arp_seen {
    int operation;
    const uint8_t *sender_hw;
    uint32_t sender_ip;
    const uint8_t *target_hw;
    uint32_t target_ip;
};

// Whether a packet read from the socket answers the probe. packet_type and
// hw_type come from the link-layer address the socket reported.
bool arp_accept(const uint8_t *packet, size_t length, int packet_type, int hw_type, const arp_expect &expect,
                arp_seen *seen);
