// Fuzzes what ping and arping read from their sockets (ICMP datagrams, ARP
// packets) and the bridge layer's kernel records.
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/arp_packet.h"
#include "net/bridge/bridge.h"
#include "net/icmp_echo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 70000)
        return 0;
    // The first two bytes pick the data size and the packet type; the rest
    // is the packet, copied to its exact size so that overreads show.
    int data_len = data[0] * 256 + data[1];
    std::vector<uint8_t> bytes(data + 2, data + size);
    icmp_answer answer;
    icmp_kind kind = read_icmp_datagram(bytes.data(), bytes.size(), 0x1234, data_len % 1200, &answer);
    if (kind != icmp_kind::ignore && size_t(answer.icmp_len) + 20 > bytes.size())
        __builtin_trap();

    static const uint8_t own[6] = {2, 0, 0, 0, 0, 0x0c};
    arp_expect expect{own, 6, 0x0100000a, 0x0200000a, (data[1] & 1) != 0};
    arp_seen seen;
    if (arp_accept(bytes.data(), bytes.size(), data[0] & 7, data[1] >> 1, expect, &seen) &&
        (seen.target_hw + 6 + 4 > bytes.data() + bytes.size()))
        __builtin_trap();

    if (bytes.size() >= br_bridge_info_size) {
        bridge_stp_info info;
        br_decode_bridge_info(std::span<const uint8_t, br_bridge_info_size>(bytes.data(), br_bridge_info_size),
                              &info, (data[1] & 1) ? std::endian::big : std::endian::little);
        port_stp_info port;
        br_decode_port_info(std::span<const uint8_t, br_port_info_size>(bytes.data(), br_port_info_size), &port);
        if (unsigned(port.state) > 255)
            __builtin_trap();
    }
    return 0;
}
