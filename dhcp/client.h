// The WAN DHCP client: its configuration, the messages it sends and the lease
// timer arithmetic of its state machine.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dhcp/common.h"

struct client_config {
    uint8_t foreground;
    uint8_t quit;
    uint8_t exit_when_no_lease;
    uint8_t fork_when_no_lease;
    const char *interface;
    const char *pidfile;
    const char *script;
    uint8_t *clientid; // TLV item of option 61, or null
    uint8_t *hostname; // TLV item of option 12, or null
    int interface_index;
    uint8_t mac_address[6];
};
extern client_config client_config;

enum : int {
    INIT_SELECTING = 0,
    REQUESTING = 1,
    BOUND = 2,
    RENEWING = 3,
    REBINDING = 4,
    RENEW_REQUESTED = 6,
    RELEASED = 7,
};

// ---------------------------------------------------------------- messages

uint32_t random_xid();
void set_runtime_dhcp_flags(int flags);
int get_runtime_dhcp_flags();
void invert_runtime_dhcp_flags();

// Builders fill a message; each returns false when an option had to be left
// out (the message is then not sent).
bool init_client_packet(dhcp_packet *packet, uint8_t type);
bool add_param_requests(dhcp_packet *packet);
bool build_discover(dhcp_packet *packet, uint32_t xid);
bool build_selecting(dhcp_packet *packet, uint32_t xid, uint32_t server, uint32_t requested);
bool build_renew(dhcp_packet *packet, uint32_t xid, uint32_t ciaddr);
bool build_release(dhcp_packet *packet, uint32_t xid, uint32_t server, uint32_t ciaddr);
bool build_decline(dhcp_packet *packet, uint32_t xid, uint32_t server, uint32_t declined);
// Whether the largest message (a selecting REQUEST) keeps every option with
// the configured client id and host name.
bool client_options_fit();

int send_discover(uint32_t xid, uint32_t requested);
int send_selecting(uint32_t xid, uint32_t server, uint32_t requested);
// Unicasts go through listener (the client's socket on port 68) when it is
// not -1, so that the server's answer finds it.
int send_renew(uint32_t xid, uint32_t server, uint32_t ciaddr, int listener);
int send_release(uint32_t server, uint32_t ciaddr, int listener);
int send_decline(uint32_t xid, uint32_t server, uint32_t declined);

// ---------------------------------------------------------------- lease timers

// A lease of this length never ends: the client stays bound.
constexpr uint32_t LEASE_INFINITE = 0xFFFFFFFF;
// A deadline that is never reached; far from the limit, so that subtracting
// any clock reading cannot overflow.
constexpr int64_t TIMEOUT_NEVER = INT64_MAX / 2;

// Shortest lease the client keeps: a server that sends less (or 0) would
// otherwise have it bind and drop the lease within seconds.
constexpr uint32_t LEASE_FLOOR = 20;

// Whether a host can use the address (network order) as its own: not 0.0.0.0,
// loopback, multicast, class E or the limited broadcast.
bool usable_host_address(uint32_t address);
// The lease time of an ACK: option 51 raised to LEASE_FLOOR, or one hour
// (with a log line) when it is absent.
uint32_t ack_lease_time(const dhcp_packet *packet);

struct lease_timers {
    uint32_t lease;
    uint32_t t1;
    uint32_t t2;
    int64_t lease_start;
};

// Timers of a fresh lease taken at `now`; the deadline of the first renewal
// (TIMEOUT_NEVER for an infinite lease).
int64_t start_lease(lease_timers *timers, uint32_t lease, int64_t now);

enum class renew_step { send_unicast, send_broadcast, enter_rebinding, lease_lost };
// One timeout of RENEWING or REBINDING: what to do and the next deadline.
renew_step renewing_timeout(lease_timers *timers, int64_t now, int64_t *next_timeout);
renew_step rebinding_timeout(lease_timers *timers, int64_t now, int64_t *next_timeout);

int wdhcpc_main(int argc, char **argv);
