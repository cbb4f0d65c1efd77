// The LAN server's replies and message handling, apart from its main loop,
// so that tests and fuzzers can drive them with messages of their own.
#pragma once
#include <cstdint>

#include "dhcp/common.h"

int sendOffer(const dhcp_packet *oldpacket);
int sendACK(const dhcp_packet *oldpacket, uint32_t yiaddr);
int sendNAK(const dhcp_packet *oldpacket);
int send_inform(const dhcp_packet *oldpacket);
int check_and_ack(const dhcp_packet *oldpacket, uint32_t requested);
void init_server_packet(dhcp_packet *packet, const dhcp_packet *oldpacket, uint8_t type);
void add_bootp_options(dhcp_packet *packet);
int send_server_packet(const dhcp_packet *payload, int force_broadcast);

// Where a reply goes: the relay's server port when giaddr is set, else the
// client port of the address and MAC chosen from the flags and addresses.
struct reply_destination {
    uint32_t ip;      // network order
    uint16_t port;
    uint8_t mac[6];
    bool via_relay;   // sent by UDP through the kernel
};
reply_destination server_reply_destination(const dhcp_packet *payload, int force_broadcast);

// Handles one received message (options 53 and on): the part of a main-loop
// pass after the read.
void handle_server_message(const dhcp_packet *packet);

// When set, replies go here instead of onto the wire (tests and fuzzers).
extern int (*server_reply_sink)(const dhcp_packet *reply, int force_broadcast);

// The uptime second of the next lease publication, auto_time seconds after
// now; 64 bits, since the sum passes a 32-bit long.
int64_t next_publication(long now, uint32_t auto_time);
// Seconds to wait for it: 0 when due, else capped to what a 32-bit time_t holds.
long publication_wait(int64_t due, long now);

int wdhcpd_main(int argc, char **argv);
