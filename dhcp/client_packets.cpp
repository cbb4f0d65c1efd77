// The messages of the WAN DHCP client and the transport each one leaves by.
#include <arpa/inet.h>

#include <cstring>

#include "dhcp/client.h"

namespace {

// The value 1 sends messages with a clear flags field, which lets the server answer by unicast.
// Any other value, including this initial 0, sets the broadcast flag.
int runtime_dhcp_flags = 0;

// A complete TLV item: the 8 counts the characters after it and must change with the text, which
// has no terminator.
constexpr uint8_t vendor_class[] = {DHCP_VENDOR, 8, 'M', 'S', 'F', 'T', ' ', '5', '.', '0'};

// The rows of the option table marked "requested".
constexpr uint8_t requested_count = 11;

constexpr uint8_t broadcast_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Takes an address in network order. add_simple_option wants host order, hence the ntohl.
bool add_ip(dhcp_packet *packet, uint8_t code, uint32_t address)
{
    return add_simple_option(packet->options, code, ntohl(address)) != 0;
}

int send_broadcast(const dhcp_packet *packet)
{
    return raw_packet(packet, INADDR_ANY, CLIENT_PORT, INADDR_BROADCAST, SERVER_PORT, broadcast_mac,
                      client_config.interface_index);
}

} // namespace

uint32_t random_xid()
{
    return wdhcp_random();
}

void set_runtime_dhcp_flags(int flags) { runtime_dhcp_flags = flags; }
int get_runtime_dhcp_flags() { return runtime_dhcp_flags; }
void invert_runtime_dhcp_flags() { runtime_dhcp_flags = runtime_dhcp_flags == 1 ? 0 : 1; }

// A failed option clears fit but does not stop the building: &= has no short circuit, so later
// options are still tried and the caller gets one verdict at the end.
bool init_client_packet(dhcp_packet *packet, uint8_t type)
{
    init_header(packet, type);
    memcpy(packet->chaddr, client_config.mac_address, 6);
    packet->flags = runtime_dhcp_flags == 1 ? 0 : htons(BROADCAST_FLAG);
    bool fit = add_simple_option(packet->options, DHCP_MAX_SIZE, 1024) != 0;
    if (client_config.clientid)
        fit &= add_option_string(packet->options, client_config.clientid) != 0;
    if (client_config.hostname)
        fit &= add_option_string(packet->options, client_config.hostname) != 0;
    fit &= add_option_string(packet->options, vendor_class) != 0;
    return fit;
}

bool add_param_requests(dhcp_packet *packet)
{
    // requested_count must equal the number of OPTION_REQ rows. With fewer rows the tail of the
    // list would stay 0; further rows would be left out by the loop bound.
    uint8_t item[2 + requested_count] = {DHCP_PARAM_REQ, requested_count};
    int n = 2;
    for (int i = 0; i < DHCP_OPTION_ROWS && n < 2 + requested_count; ++i)
        if (dhcp_options[i].flags & OPTION_REQ)
            item[n++] = dhcp_options[i].code;
    return add_option_string(packet->options, item) != 0;
}

bool build_discover(dhcp_packet *packet, uint32_t xid)
{
    bool fit = init_client_packet(packet, DHCPDISCOVER);
    packet->xid = xid;
    // The call stands left of && so that the list is added even when fit is already false.
    return add_param_requests(packet) && fit;
}

bool build_selecting(dhcp_packet *packet, uint32_t xid, uint32_t server, uint32_t requested)
{
    bool fit = init_client_packet(packet, DHCPREQUEST);
    packet->xid = xid;
    fit &= add_ip(packet, DHCP_REQUESTED_IP, requested);
    fit &= add_ip(packet, DHCP_SERVER_ID, server);
    return add_param_requests(packet) && fit;
}

// The address in use travels in ciaddr, with neither a requested address nor a server id, unlike
// build_selecting.
bool build_renew(dhcp_packet *packet, uint32_t xid, uint32_t ciaddr)
{
    bool fit = init_client_packet(packet, DHCPREQUEST);
    packet->xid = xid;
    packet->ciaddr = ciaddr;
    return add_param_requests(packet) && fit;
}

bool build_release(dhcp_packet *packet, uint32_t xid, uint32_t server, uint32_t ciaddr)
{
    bool fit = init_client_packet(packet, DHCPRELEASE);
    packet->xid = xid;
    // The address goes in ciaddr only: servers drop a RELEASE that also
    // carries a requested address.
    packet->ciaddr = ciaddr;
    return add_ip(packet, DHCP_SERVER_ID, server) && fit;
}

bool build_decline(dhcp_packet *packet, uint32_t xid, uint32_t server, uint32_t declined)
{
    bool fit = init_client_packet(packet, DHCPDECLINE);
    packet->xid = xid;
    fit &= add_ip(packet, DHCP_REQUESTED_IP, declined);
    return add_ip(packet, DHCP_SERVER_ID, server) && fit;
}

// Both addresses are fixed-size options, so their values do not affect the result. Without client
// id and host name the options take 3 + 4 + 10 + 6 + 6 + 13 = 42 bytes plus the end mark, leaving
// 265 of the 308 for those two items.
bool client_options_fit()
{
    dhcp_packet packet;
    return build_selecting(&packet, 0, 0xFFFFFFFF, 0xFFFFFFFF);
}

// The requested address is ignored: a discover carries no option 50.
int send_discover(uint32_t xid, uint32_t)
{
    dhcp_packet packet;
    if (!build_discover(&packet, xid))
        return -1;
    wdhcp_logging(WDHCP_DEBUG, "Sending discover...");
    return send_broadcast(&packet);
}

int send_selecting(uint32_t xid, uint32_t server, uint32_t requested)
{
    dhcp_packet packet;
    if (!build_selecting(&packet, xid, server, requested))
        return -1;
    wdhcp_logging(WDHCP_DEBUG, "Sending select for %s...", wdhcp_dotted(requested));
    return send_broadcast(&packet);
}

namespace {

// Descriptor 0 counts as a valid listener. Both paths send from ciaddr, so the interface must
// still hold that address.
int send_unicast(const dhcp_packet *packet, uint32_t ciaddr, uint32_t server, int listener)
{
    if (listener >= 0)
        return listener_packet(listener, packet, ciaddr, server, SERVER_PORT);
    return kernel_packet(packet, ciaddr, CLIENT_PORT, server, SERVER_PORT);
}

} // namespace

int send_renew(uint32_t xid, uint32_t server, uint32_t ciaddr, int listener)
{
    dhcp_packet packet;
    if (!build_renew(&packet, xid, ciaddr))
        return -1;
    wdhcp_logging(WDHCP_DEBUG, "Sending renew...");
    if (server)
        return send_unicast(&packet, ciaddr, server, listener);
    return send_broadcast(&packet);
}

int send_release(uint32_t server, uint32_t ciaddr, int listener)
{
    dhcp_packet packet;
    // DHCP servers do not answer a RELEASE, so the fresh transaction id need not be kept for
    // matching.
    if (!build_release(&packet, random_xid(), server, ciaddr))
        return -1;
    wdhcp_logging(WDHCP_DEBUG, "Sending release...");
    return send_unicast(&packet, ciaddr, server, listener);
}

int send_decline(uint32_t xid, uint32_t server, uint32_t declined)
{
    dhcp_packet packet;
    if (!build_decline(&packet, xid, server, declined))
        return -1;
    // Broadcast, because the client must not use the declined address as its source.
    return send_broadcast(&packet);
}
