// Fuzzes the server's handling of received messages: any bytes as a DHCP
// message, handled against a small table with a static lease. Replies and ARP
// probes are caught in memory; every reply must be a well-formed message.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dhcp/lease_table.h"
#include "dhcp/server.h"
#include "dhcp/server_conf.h"

namespace {

uint8_t segment[LEASES_SHM_SIZE];
uint32_t probe_count;

int fake_probe(uint32_t addr, const uint8_t *)
{
    ++probe_count;
    return (ntohl(addr) & 3) != 0; // every fourth address "answers"
}

int check_reply(const dhcp_packet *reply, int)
{
    if (reply->op != BOOTREPLY || reply->cookie != htonl(DHCP_MAGIC))
        __builtin_trap();
    uint8_t type;
    if (!get_option_u8(reply, DHCP_MESSAGE_TYPE, &type) || (type != DHCPOFFER && type != DHCPACK && type != DHCPNAK))
        __builtin_trap();
    if (end_option(reply->options) >= int(DHCP_OPTIONS_BUILT))
        __builtin_trap();
    return 548;
}

void setup()
{
    config_resolve_host = [](const char *, uint32_t *) { return 0; };
    in_background = 1;
    memset(&server_config, 0, sizeof server_config);
    set_config_defaults(&server_config);
    char lines[][64] = {"start 10.0.0.250", "end 10.0.1.5", "max_leases 8", "option lease 600",
                        "option router 10.0.0.1", "static_lease 02:00:00:00:00:05 10.0.0.99"};
    for (char *line : lines)
        parse_config_line(line, 1, "fuzz", &server_config);
    apply_config_sanity(&server_config);
    server_config.server_address = inet_addr("10.0.0.1");
    leases = static_cast<wdhcp_lease *>(calloc(server_config.max_leases, sizeof(wdhcp_lease)));
    leases_shm = segment;
    lease_address_probe = fake_probe;
    server_reply_sink = check_reply;
}

} // namespace

// Input: one or more messages, each a 2-byte length and that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    memset(leases, 0, server_config.max_leases * sizeof(wdhcp_lease));
    while (size >= 2) {
        size_t len = (size_t(data[0]) << 8 | data[1]) % (sizeof(dhcp_packet) + 1);
        data += 2;
        size -= 2;
        if (len > size)
            len = size;
        dhcp_packet packet;
        memset(&packet, 0, sizeof packet);
        memcpy(&packet, data, len);
        data += len;
        size -= len;
        if (accept_kernel_packet(&packet, ssize_t(len)) < 0)
            continue;
        handle_server_message(&packet);
        write_leases();
        // The published list always ends with its all-zero record in the segment.
        for (uint32_t i = 0; i < server_config.max_leases; ++i)
            if (leases[i].state != LEASE_FREE && leases[i].state != LEASE_OFFERED &&
                leases[i].state != LEASE_ACKED && leases[i].state != LEASE_CONFLICT)
                __builtin_trap();
    }
    return 0;
}
