// Fuzzes building messages: the input is a list of operations that append
// items, simple options and configured (server) options; the built area must
// always end in its end mark inside the sent part and read back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dhcp/common.h"

// Drives the DHCP option builders against one packet and one list of configured options, both kept
// for the whole input. The first byte chooses a message type from 1 to 8; each step then reads an
// operation byte, a code byte and the operands its branch needs. The packet is checked after each
// applied step, the list once at the end.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    dhcp_packet packet;
    init_header(&packet, uint8_t(size ? data[0] % 8 + 1 : 1));
    configured_option *list = nullptr;
    size_t i = 1;
    while (i + 2 <= size) {
        uint8_t op = data[i], code = data[i + 1];
        i += 2;
        // Codes 0 and 255 are DHCP's pad and end marks, which carry no length byte, so they cannot
        // be appended as options.
        if (code == 0 || code == 255)
            continue;
        // An operation short of input falls through: op 1 with two bytes left becomes a configured
        // option, and with none left nothing is added.
        if (op % 3 == 0 && i < size) {
            uint8_t len = data[i++];
            if (len > size - i)
                len = uint8_t(size - i);
            uint8_t item[2 + 255] = {code, len};
            memcpy(item + 2, data + i, len);
            i += len;
            add_option_string(packet.options, item);
        } else if (op % 3 == 1 && i + 4 <= size) {
            uint32_t v = uint32_t(data[i]) << 24 | data[i + 1] << 16 | data[i + 2] << 8 | data[i + 3];
            i += 4;
            add_simple_option(packet.options, code, v);
        } else if (i < size) {
            const dhcp_option_row *row = &dhcp_options[code % DHCP_OPTION_ROWS];
            uint8_t len = data[i++] % 16;
            if (len > size - i)
                len = uint8_t(size - i);
            attach_option(&list, row, data + i, len);
            i += len;
        }
        int end = end_option(packet.options);
        if (end + 1 >= int(DHCP_OPTIONS_BUILT) || packet.options[end] != DHCP_END)
            __builtin_trap();
    }
    uint8_t type = 0;
    if (!get_option_u8(&packet, DHCP_MESSAGE_TYPE, &type) || type < 1 || type > 8)
        __builtin_trap();
    int previous = 0;
    for (configured_option *n = list; n;) {
        // Starting from 0 and demanding a strict rise also rejects a code listed twice.
        if (n->data[0] <= previous)
            __builtin_trap();
        previous = n->data[0];
        configured_option *next = n->next;
        free(n->data);
        free(n);
        n = next;
    }
    return 0;
}
