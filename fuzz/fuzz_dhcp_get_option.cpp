// Fuzzes the option search of received DHCP messages, overload included: the
// input is the message (zero-filled to its full size); every code it holds is
// looked up and every value read must stay inside the message.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dhcp/common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A heap copy of exactly the message size lets ASan see any overrun.
    auto *packet = new dhcp_packet;
    memset(packet, 0, sizeof *packet);
    memcpy(packet, data, size < sizeof *packet ? size : sizeof *packet);
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(packet);
    const uint8_t *end = begin + sizeof *packet;

    // Only a code that stands somewhere in the message can be found: one
    // walk over the options per code present (and one for a code that is
    // not), instead of 254 walks over mostly padding.
    bool present[256] = {};
    for (size_t i = 0; i < sizeof *packet; ++i)
        present[begin[i]] = true;
    int absent = 1;
    while (absent < 255 && present[absent])
        ++absent;
    unsigned sum = 0;
    for (int code = 1; code < 255; ++code) {
        if (!present[code] && code != absent)
            continue;
        unsigned len = 0;
        const uint8_t *value = get_option_len(packet, code, &len);
        if (!value)
            continue;
        if (value < begin + 2 || value + len > end || value[-1] != len || len < option_min_length(uint8_t(code)))
            __builtin_trap();
        for (unsigned i = 0; i < len; ++i)
            sum += value[i];
    }
    uint32_t v32;
    uint16_t v16;
    uint8_t v8;
    get_option_u32(packet, DHCP_LEASE_TIME, &v32);
    get_option_ip(packet, DHCP_SERVER_ID, &v32);
    get_option_u16(packet, DHCP_MAX_SIZE, &v16);
    get_option_u8(packet, DHCP_MESSAGE_TYPE, &v8);
    accept_kernel_packet(packet, ssize_t(size));
    delete packet;
    return int(sum & 0);
}
