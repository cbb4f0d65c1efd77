// Fuzzes the line and address parsers of the network configuration tools
// with one text: /proc/net/dev lines of every version, /proc/net/route
// lines, hardware addresses and the interface-name order.
#include <cstdint>
#include <cstring>

#include "net/netcfg_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024)
        return 0;
    char text[1025];
    memcpy(text, data, size);
    text[size] = '\0';

    char name[om_ifname_size];
    const char *rest = get_name(name, text);
    if (strlen(name) >= om_ifname_size || rest < text || rest > text + strlen(text))
        __builtin_trap();
    interface_counters stats;
    parse_proc_dev_counters(rest, proc_dev_version(text), &stats);

    route_line route = {};
    if (parse_route_line(text, &route) == 0 && strlen(route.iface) >= sizeof route.iface)
        __builtin_trap();
    char flags[8];
    format_route_flags(flags, route.flags);

    uint8_t hw[6];
    (void)parse_ether_address(text, hw);

    // The order is a strict one: never both ways, never against itself.
    const char *half = text + size / 2;
    if (interface_name_greater(text, half) && interface_name_greater(half, text) && strcmp(text, half) != 0)
        __builtin_trap();
    if (interface_name_greater(text, text))
        __builtin_trap();

    char out[96];
    uint64_t value = 0;
    memcpy(&value, data, size < sizeof value ? size : sizeof value);
    format_scaled_bytes(out, sizeof out, value, "\n");
    return 0;
}
