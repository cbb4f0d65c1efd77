// The server's lease table, the ARP guard in front of every address handed
// out, the pool search, and the publication of acknowledged leases into the
// shared segment that another program of the device reads.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dhcp/common.h"

// One lease, the same 60 bytes in the table and in the segment. state and
// expires are in this CPU's byte order, yiaddr in network order.
struct wdhcp_lease {
    uint32_t state;
    uint8_t hostname[32];
    uint8_t chaddr[16];
    uint32_t yiaddr;
    uint32_t expires;
};
static_assert(sizeof(wdhcp_lease) == 60);
static_assert(offsetof(wdhcp_lease, state) == 0);
static_assert(offsetof(wdhcp_lease, hostname) == 4);
static_assert(offsetof(wdhcp_lease, chaddr) == 36);
static_assert(offsetof(wdhcp_lease, yiaddr) == 52);
static_assert(offsetof(wdhcp_lease, expires) == 56);

enum : uint32_t {
    LEASE_FREE = 0,
    LEASE_OFFERED = 2,
    LEASE_ACKED = 5,
    LEASE_CONFLICT = 9,
};

constexpr uint32_t LEASE_FOREVER = 0xffffffff;

constexpr int LEASES_SHM_KEY = 47;
constexpr size_t LEASES_SHM_SIZE = 16384;
// Records that fit the segment together with the all-zero end record.
constexpr uint32_t LEASES_SHM_MAX = 272;
static_assert((LEASES_SHM_MAX + 1) * sizeof(wdhcp_lease) <= LEASES_SHM_SIZE);
static_assert((LEASES_SHM_MAX + 2) * sizeof(wdhcp_lease) > LEASES_SHM_SIZE);

extern wdhcp_lease *leases;   // server_config.max_leases records
extern uint8_t *leases_shm;   // the attached segment
extern const uint8_t blank_host_name[32];
extern const uint8_t blank_chaddr[16];

// 0, or -1 when the segment is missing, cannot be attached, or the table
// would not fit it.
int dhcps_shm_init();
void write_leases();

void clear_lease(const uint8_t *chaddr, uint32_t yiaddr);
wdhcp_lease *oldest_expired_lease();
wdhcp_lease *add_lease(uint32_t state, const uint8_t *hostname, const uint8_t *chaddr, uint32_t yiaddr,
                       unsigned long lease);
int lease_expired(const wdhcp_lease *lease);
wdhcp_lease *find_lease_by_chaddr(const uint8_t *chaddr);
wdhcp_lease *find_lease_by_yiaddr(uint32_t yiaddr);
int check_ip(const dhcp_packet *packet, uint32_t addr);
uint32_t find_address(const dhcp_packet *packet, int check_expired);

// The probe behind check_ip: 1 when the address is free (or the probe could
// not be made), 0 when another host answers. Defaults to arpping on the
// server's interface; tests and fuzzers put their own in.
extern int (*lease_address_probe)(uint32_t addr, const uint8_t *owner_mac);

// Logs the conflict and reserves addr for conflict_time under a blank
// client address (what check_ip does when another host answers).
void record_conflict(uint32_t addr);

// While set, check_ip asks this instead of probing and waiting: 0 free,
// 1 in use (any record was made by whoever learnt it), 2 not known until a
// probe now started has ended. On 2 lease_probe_deferred is set, and from
// then on check_ip answers "in use" and find_address 0 without asking, so
// the search ends at once; its caller drops the result and runs it again
// once the probe has ended.
extern int (*lease_deferred_probe)(uint32_t addr, const uint8_t *owner_mac);
extern bool lease_probe_deferred;
