// The DHCP client's link to the device's management daemon: SysV message
// queue 63, commands in, lease records with static routes out.
//
// Building the lease record and decoding the route options are plain
// functions over memory; the queue calls live in qv_ipc_send, dhcp_ipc_rcv
// and the listener.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "dhcp/common.h"

constexpr key_t MGMT_QUEUE_KEY = 63;
constexpr uint32_t MGMT_MAGIC = 0xBABEFACE;
constexpr uint32_t MGMT_VERSION = 16;
constexpr int MGMT_MODULE_DAEMON = 1;
constexpr int MGMT_MODULE_DHCPC = 6;
constexpr uint32_t MGMT_CMD_LEASE_INFO = 3; // header command of a lease record
constexpr size_t MGMT_HEADER_SIZE = 24;
constexpr size_t MGMT_PAYLOAD_MAX = 2024;
constexpr size_t MGMT_TEXT_MAX = MGMT_HEADER_SIZE + MGMT_PAYLOAD_MAX; // 2048

// Commands of the management daemon (the first payload byte).
enum : int {
    MGMT_RENEW = 1,
    MGMT_RELEASE = 2,
    MGMT_UNICAST_RENEW = 3,
    MGMT_BROADCAST_RENEW = 4,
    MGMT_MAC_CHANGED = 5,
};

// One queue message; every integer in the device's byte order.
struct mgmt_msg {
    long mtype; // the receiver's module id
    uint32_t magic;
    uint32_t version;
    uint32_t dest_id;
    uint32_t src_id;
    uint32_t command;
    uint32_t reserved;
    uint8_t payload[MGMT_PAYLOAD_MAX];
};
static_assert(offsetof(mgmt_msg, magic) == sizeof(long));
static_assert(offsetof(mgmt_msg, payload) - offsetof(mgmt_msg, magic) == MGMT_HEADER_SIZE);
static_assert(sizeof(mgmt_msg) - sizeof(long) == MGMT_TEXT_MAX);

struct wdhcp_route {
    uint32_t dest;    // network order
    uint32_t mask;    // network order
    uint32_t gateway; // network order
    uint32_t flag;    // 1, device order
    uint8_t reserved[16];
};
static_assert(sizeof(wdhcp_route) == 32);

constexpr int WDHCP_MAX_ROUTES = 32;

enum : uint8_t { LEASE_STATUS_UP = 0, LEASE_STATUS_DOWN = 1, LEASE_STATUS_OTHER = 2 };

struct wdhcp_lease_info {
    uint8_t status;
    uint8_t reserved[3];
    uint32_t ip; // addresses in network order
    uint32_t mask;
    uint32_t gateway;
    uint32_t dns1;
    uint32_t dns2;
    uint32_t route_count; // device order
    wdhcp_route routes[WDHCP_MAX_ROUTES];
};
static_assert(sizeof(wdhcp_lease_info) == 28 + 32 * WDHCP_MAX_ROUTES);
static_assert(offsetof(wdhcp_lease_info, ip) == 4);
static_assert(offsetof(wdhcp_lease_info, route_count) == 24);
static_assert(offsetof(wdhcp_lease_info, routes) == 28);
static_assert(sizeof(wdhcp_lease_info) <= MGMT_PAYLOAD_MAX);

// Decode option 121/249 (RFC 3442) or option 33 into routes[0..free): the
// number of entries written, or -1 when the option is empty, malformed or no
// entry is free. Classless entries beyond the free ones are ignored.
int decode_classless_routes(const uint8_t *data, unsigned len, wdhcp_route *routes, int free);
int decode_static_routes(const uint8_t *data, unsigned len, wdhcp_route *routes, int free);
// The mask implied by a static route's destination (one zero octet per zero
// octet at its end). Both in network order.
uint32_t static_route_mask(uint32_t dest);

// Status byte of an event name.
uint8_t lease_event_status(const char *event);
// Fills the record for an event (message may be null) and returns the
// payload length to send: 28 + 32 per route. Reports the route decoding and
// the lease through msglogd.
size_t build_lease_info(wdhcp_lease_info *info, const dhcp_packet *packet, const char *event);

// Fills the queue header; the message is sent with MGMT_HEADER_SIZE + payload.
void fill_mgmt_header(mgmt_msg *msg, int dest, uint32_t command);
// Checks a received message of `count` text bytes (after the type): the
// command byte 0-255, or -2 not for the client, -3 wrong magic, -4 wrong
// version, -5 too short to carry a command.
int parse_mgmt_command(const mgmt_msg *msg, ssize_t count);

// Attempts and pause when the queue is full, before a record is given up.
constexpr int MGMT_SEND_ATTEMPTS = 10;
constexpr int MGMT_SEND_PAUSE_MS = 100;

int update_info(const dhcp_packet *packet, const char *event);
int run_script(const dhcp_packet *packet, const char *event);
int qv_ipc_send(int dest, uint32_t command, const void *payload, size_t length);
int dhcp_ipc_rcv(int id);
// Starts the listener that polls the queue once a second and passes the
// commands 1-5 into the signal pipe; it ends when its parent is gone.
pid_t dhcp_ipc_fork(int id);
