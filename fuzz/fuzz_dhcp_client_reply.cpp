// Fuzzes what the client does with a reply before any socket or state: the
// datagram is received (bounded to its length), its address and lease time
// are judged, and the lease record for the management daemon is built from
// its options (mask, router, servers, the three route options).
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dhcp/client.h"
#include "dhcp/mgmt_link.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > sizeof(dhcp_packet))
        return 0;
    auto *packet = new dhcp_packet;
    memset(packet, 0, sizeof *packet);
    memcpy(packet, data, size);
    if (accept_kernel_packet(packet, ssize_t(size)) >= 0) {
        (void)usable_host_address(packet->yiaddr);
        if (ack_lease_time(packet) < LEASE_FLOOR)
            __builtin_trap();
        wdhcp_lease_info info;
        size_t length = build_lease_info(&info, packet, "bound");
        if (length > sizeof info || info.route_count > WDHCP_MAX_ROUTES ||
            length != offsetof(wdhcp_lease_info, routes) + sizeof(wdhcp_route) * info.route_count)
            __builtin_trap();
    }
    delete packet;
    return 0;
}
