// Fuzzes the checks of datagrams read from the packet socket and of ARP
// answers read while probing.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dhcp/common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2048)
        return 0;
    // An exact-size copy: reading past the bytes received is an overrun.
    std::vector<uint8_t> bytes(data, data + size);
    dhcp_packet packet;
    int result = parse_raw_frame(&packet, bytes.data(), bytes.size());
    if (result >= 0) {
        if (size_t(result) + 28 > size || result > int(sizeof packet))
            __builtin_trap();
        get_option(&packet, DHCP_MESSAGE_TYPE);
    } else if (result != -1 && result != -2) {
        __builtin_trap();
    }
    const uint8_t owner[6] = {2, 0, 0, 0, 0, 1};
    arp_answer_conflicts(bytes.data(), bytes.size(), 0x0100000a, size & 1 ? owner : nullptr);
    return 0;
}
