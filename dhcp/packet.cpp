// Building and checking messages and frames: pure functions over memory, so
// that the transports stay thin and tests and fuzzers reach every rule.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "dhcp/common.h"

namespace {

constexpr uint8_t IP_UDP = 17;
// A 20-byte IP header without options plus the 8-byte UDP header.
constexpr size_t IP_UDP_HEADERS = 28;

// RFC 768: a computed checksum of 0 is sent as all ones, since 0 means "none".
uint16_t udp_checksum_field(uint16_t sum) { return htons(sum ? sum : 0xffff); }

// Turns the IP header into the UDP pseudo-header image that both checksum
// directions cover.
void make_pseudo_header(ip_udp_dhcp_frame *frame)
{
    // Saved first because the memset wipes the whole IP header. The zeroed fields add nothing to
    // the sum, and the UDP length moves into tot_len still in network order.
    uint32_t source = frame->saddr, dest = frame->daddr;
    uint16_t udp_len = frame->len;
    memset(frame, 0, 20);
    frame->protocol = IP_UDP;
    frame->saddr = source;
    frame->daddr = dest;
    frame->tot_len = udp_len;
}

constexpr char broadcast_vendors[][8] = {"MSFT 98"};

} // namespace

// Any type other than the three server answers, even an unknown one, is marked as a client's
// request.
void init_header(dhcp_packet *packet, uint8_t type)
{
    memset(packet, 0, sizeof *packet);
    switch (type) {
    case DHCPOFFER:
    case DHCPACK:
    case DHCPNAK:
        packet->op = BOOTREPLY;
        break;
    default:
        packet->op = BOOTREQUEST;
        break;
    }
    packet->htype = 1;
    packet->hlen = 6;
    packet->cookie = htonl(DHCP_MAGIC);
    packet->options[0] = DHCP_END;
    add_simple_option(packet->options, DHCP_MESSAGE_TYPE, type);
}

// Works in two passes over one buffer: the UDP checksum is taken while the IP header holds only
// pseudo-header fields, then the real header is filled in. Addresses come in network order, ports
// and ip_id in host order.
void build_raw_frame(ip_udp_dhcp_frame *frame, const dhcp_packet *payload, uint32_t source_ip,
                     int source_port, uint32_t dest_ip, int dest_port, uint16_t ip_id)
{
    memset(frame, 0, sizeof *frame);
    frame->protocol = IP_UDP;
    frame->saddr = source_ip;
    frame->daddr = dest_ip;
    frame->source = htons(uint16_t(source_port));
    frame->dest = htons(uint16_t(dest_port));
    frame->len = htons(RAW_UDP_LENGTH);
    // Holds the UDP length only for the checksum below; the real total replaces it afterwards.
    frame->tot_len = frame->len;
    memcpy(&frame->data, payload, DHCP_SENT_SIZE);
    frame->udp_check = udp_checksum_field(checksum(frame, RAW_FRAME_SENT));

    frame->tot_len = htons(RAW_FRAME_SENT);
    frame->ver_ihl = 0x45;
    frame->ttl = 64;
    frame->id = htons(ip_id);
    // Comes last because it covers every header field set above; check itself is still zero from
    // the memset.
    frame->check = htons(checksum(frame, 20));
}

// Returns the DHCP message's length, -1 for a bad IP header checksum, or -2 for any other
// rejection. The packet is not written until the header and checksum tests have passed.
int parse_raw_frame(dhcp_packet *packet, const uint8_t *bytes, size_t count, bool udp_checksum_ready)
{
    if (count < IP_UDP_HEADERS)
        return -2;
    // The checks below overwrite header fields, so they work on a copy and leave bytes intact for
    // the final memcpy.
    ip_udp_dhcp_frame frame;
    memset(&frame, 0, sizeof frame);
    memcpy(&frame, bytes, std::min(count, sizeof frame));

    size_t total = ntohs(frame.tot_len);
    // Bytes beyond total are tolerated, missing ones are not. With tot_len 328, the UDP length
    // must be 308 and the message is 300 bytes. Testing total against 28 before subtracting 20
    // prevents an unsigned wrap.
    if (count < total || frame.protocol != IP_UDP || frame.ver_ihl != 0x45 ||
        frame.dest != htons(CLIENT_PORT) || total > sizeof frame || total < IP_UDP_HEADERS ||
        ntohs(frame.len) != total - 20)
        return -2;

    uint16_t received = frame.check;
    frame.check = 0;
    if (htons(checksum(&frame, 20)) != received)
        return -1;

    received = frame.udp_check;
    // A zero field means the sender computed no checksum, so there is nothing to compare.
    if (received && udp_checksum_ready) {
        make_pseudo_header(&frame);
        frame.udp_check = 0;
        if (udp_checksum_field(checksum(&frame, int(total))) != received)
            return -2;
    }

    memset(packet, 0, sizeof *packet);
    memcpy(packet, bytes + IP_UDP_HEADERS, total - IP_UDP_HEADERS);
    if (ntohl(packet->cookie) != DHCP_MAGIC) {
        wdhcp_logging(WDHCP_ERROR, "received bogus message (bad magic) -- ignoring");
        return -2;
    }
    seal_received_options(packet, total - IP_UDP_HEADERS);
    return int(total - IP_UDP_HEADERS);
}

int accept_kernel_packet(dhcp_packet *packet, ssize_t count)
{
    // The cast keeps the comparison signed: a count of -1 would otherwise become a huge unsigned
    // value and pass.
    if (count < ssize_t(offsetof(dhcp_packet, options)) || ntohl(packet->cookie) != DHCP_MAGIC) {
        wdhcp_logging(WDHCP_ERROR, "received bogus message, ignoring");
        return -2;
    }
    seal_received_options(packet, size_t(count));
    // The flag is set in the received message; init_server_packet copies it into the reply, where
    // server_reply_destination acts on it.
    if (packet->op == BOOTREQUEST) {
        unsigned len;
        const uint8_t *vendor = get_option_len(packet, DHCP_VENDOR, &len);
        for (const char *text : broadcast_vendors)
            if (vendor && len == strlen(text) && memcmp(vendor, text, len) == 0)
                packet->flags |= htons(BROADCAST_FLAG);
    }
    return int(count);
}

// Both IP addresses are in network order. Two-byte fields are written byte by byte, high byte
// first, with the zeros left by the memset.
void build_arp_probe(arp_probe_frame *frame, uint32_t target_ip, uint32_t source_ip,
                     const uint8_t *source_mac)
{
    memset(frame, 0, sizeof *frame);
    memset(frame->h_dest, 0xff, 6);
    memcpy(frame->h_source, source_mac, 6);
    frame->h_proto[0] = 0x08;
    frame->h_proto[1] = 0x06;
    frame->htype[1] = 1;
    frame->ptype[0] = 0x08;
    frame->hlen = 6;
    frame->plen = 4;
    frame->operation[1] = 1;
    memcpy(frame->sender_mac, source_mac, 6);
    memcpy(frame->sender_ip, &source_ip, 4);
    memcpy(frame->target_ip, &target_ip, 4);
}

bool arp_answer_conflicts(const uint8_t *bytes, size_t count, uint32_t target_ip,
                          const uint8_t *owner_mac)
{
    // The target fields are not examined, so a frame that ends before them is still usable.
    constexpr size_t needed = offsetof(arp_probe_frame, target_mac);
    if (count < needed)
        return false;
    const auto *frame = reinterpret_cast<const arp_probe_frame *>(bytes);
    if (frame->operation[0] != 0 || frame->operation[1] != 2)
        return false;
    if (memcmp(frame->sender_ip, &target_ip, 4) != 0)
        return false;
    // The owner's own answer is no conflict; with a null owner_mac, any answer for the address is.
    return !(owner_mac && memcmp(frame->sender_mac, owner_mac, 6) == 0);
}
