// The lease table and its publication into segment 47.
#include "dhcp/lease_table.h"

#include <arpa/inet.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstring>

#include "dhcp/server_conf.h"

// Keeps the server's leases in one array of server_config.max_leases records, scanned from the
// start by each lookup, and copies acknowledged ones into shared memory. New records go through
// add_lease, which first drops what the client or the address held and then takes a free or
// expired slot. find_address walks the pool and has check_ip probe a candidate; an address that a
// direct probe finds in use enters the table as a conflict record and so blocks later searches.
// dhcps_shm_init must succeed before write_leases runs, because it sets leases_shm.
wdhcp_lease *leases = nullptr;
uint8_t *leases_shm = nullptr;
constexpr uint8_t blank_host_name[32] = {};
constexpr uint8_t blank_chaddr[16] = {};

namespace {

int probe_with_arp(uint32_t addr, const uint8_t *owner_mac)
{
    return arpping(addr, owner_mac, server_config.server_address, server_config.mac_address,
                   server_config.interface) == 0 ? 0 : 1;
}

bool chaddr_blank(const uint8_t *chaddr) { return memcmp(chaddr, blank_chaddr, 16) == 0; }

uint32_t now32() { return static_cast<uint32_t>(uptime()); }

} // namespace

int (*lease_address_probe)(uint32_t addr, const uint8_t *owner_mac) = probe_with_arp;

int dhcps_shm_init()
{
    int id = shmget(LEASES_SHM_KEY, LEASES_SHM_SIZE, 0);
    if (id < 0) {
        perror("shmget");
        return -1;
    }
    void *segment = shmat(id, nullptr, 0);
    if (segment == reinterpret_cast<void *>(-1)) {
        perror("shmat");
        return -1;
    }
    // Tested before leases_shm is set, so a refused table leaves that pointer unchanged and the
    // segment detached. At the limit, 272 records and the end record take 273 * 60 = 16380 of the
    // 16384 bytes.
    if (server_config.max_leases > LEASES_SHM_MAX) {
        puts("two many clients");
        shmdt(segment);
        return -1;
    }
    leases_shm = static_cast<uint8_t *>(segment);
    return 0;
}

void write_leases()
{
    uint32_t now = now32();
    size_t published = 0;
    // With server_config.remaining at 0 the loop is skipped, and the segment starts with the end
    // record: an empty list.
    for (uint32_t i = 0; i < server_config.max_leases && server_config.remaining; ++i) {
        wdhcp_lease *lease = &leases[i];
        if (lease->yiaddr == 0)
            continue;
        if (lease_expired(lease)) {
            memset(lease, 0, sizeof *lease);
            continue;
        }
        if (lease->hostname[0] == '\0' || memcmp(lease->chaddr, blank_chaddr, 6) == 0 ||
            lease->state != LEASE_ACKED)
            continue;
        // The table never holds more than the segment does (dhcps_shm_init).
        wdhcp_lease copy = *lease;
        // The segment holds seconds left, the table an uptime: expiry 5000 at uptime 1400 is
        // published as 3600. The subtraction cannot wrap, since the expiry test above has already
        // dropped records that end before now.
        if (copy.expires != LEASE_FOREVER)
            copy.expires -= now;
        memcpy(leases_shm + published * sizeof copy, &copy, sizeof copy);
        ++published;
    }
    memset(leases_shm + published * sizeof(wdhcp_lease), 0, sizeof(wdhcp_lease));
}

// Wipes every record that matches either key. A blank chaddr or a zero yiaddr matches nothing;
// otherwise storing one conflict record would erase all the others, which share the blank address.
void clear_lease(const uint8_t *chaddr, uint32_t yiaddr)
{
    bool by_mac = !chaddr_blank(chaddr);
    for (uint32_t i = 0; i < server_config.max_leases; ++i)
        if ((by_mac && memcmp(leases[i].chaddr, chaddr, 16) == 0) || (yiaddr && leases[i].yiaddr == yiaddr))
            memset(&leases[i], 0, sizeof leases[i]);
}

// A record in state 0 is free whatever its expiry says, so a free slot is
// found even in the first second after boot.
wdhcp_lease *oldest_expired_lease()
{
    wdhcp_lease *oldest = nullptr;
    // Starting from the current time means that a lease still running can never be chosen; with no
    // free or expired record the result is nullptr.
    uint64_t oldest_time = static_cast<uint64_t>(now32());
    for (uint32_t i = 0; i < server_config.max_leases; ++i) {
        wdhcp_lease *lease = &leases[i];
        if (lease->state == LEASE_FREE)
            return lease;
        if (lease->expires < oldest_time) {
            oldest_time = lease->expires;
            oldest = lease;
        }
    }
    return oldest;
}

wdhcp_lease *add_lease(uint32_t state, const uint8_t *hostname, const uint8_t *chaddr, uint32_t yiaddr,
                       unsigned long lease)
{
    // Must come before the slot search: it keeps one record per client and address, and may free
    // the slot needed. hostname and chaddr must not point into a record wiped here, as they are
    // copied afterwards.
    clear_lease(chaddr, yiaddr);
    wdhcp_lease *record = oldest_expired_lease();
    if (!record)
        return nullptr;
    record->state = state;
    memcpy(record->hostname, hostname, 32);
    memcpy(record->chaddr, chaddr, 16);
    record->yiaddr = yiaddr;
    // Added in 64 bits and capped, so a huge lease becomes LEASE_FOREVER instead of wrapping to a
    // time already past.
    uint64_t ends = static_cast<uint64_t>(now32()) + lease;
    record->expires = ends > LEASE_FOREVER ? LEASE_FOREVER : static_cast<uint32_t>(ends);
    return record;
}

int lease_expired(const wdhcp_lease *lease)
{
    // A lease is still valid in the second it ends. LEASE_FOREVER never expires, as no 32-bit time
    // is greater.
    return lease->state == LEASE_FREE || lease->expires < now32();
}

// Conflict and declined records carry a blank address: no client matches them.
wdhcp_lease *find_lease_by_chaddr(const uint8_t *chaddr)
{
    if (chaddr_blank(chaddr))
        return nullptr;
    for (uint32_t i = 0; i < server_config.max_leases; ++i)
        if (leases[i].state != LEASE_FREE && memcmp(leases[i].chaddr, chaddr, 16) == 0)
            return &leases[i];
    return nullptr;
}

// Expired records are returned too, so a caller that cares must ask lease_expired.
wdhcp_lease *find_lease_by_yiaddr(uint32_t yiaddr)
{
    for (uint32_t i = 0; i < server_config.max_leases; ++i)
        if (leases[i].state != LEASE_FREE && leases[i].yiaddr == yiaddr)
            return &leases[i];
    return nullptr;
}

int (*lease_deferred_probe)(uint32_t addr, const uint8_t *owner_mac) = nullptr;
bool lease_probe_deferred = false;

void record_conflict(uint32_t addr)
{
    wdhcp_logging(WDHCP_INFO, "%s belongs to someone, reserving it for %ld seconds", wdhcp_dotted(addr),
                  static_cast<long>(server_config.conflict_time));
    add_lease(LEASE_CONFLICT, blank_host_name, blank_chaddr, addr, server_config.conflict_time);
}

int check_ip(const dhcp_packet *packet, uint32_t addr)
{
    if (lease_deferred_probe) {
        if (lease_probe_deferred)
            return 1;
        int verdict = lease_deferred_probe(addr, packet->chaddr);
        if (verdict == 2)
            lease_probe_deferred = true;
        return verdict != 0;
    }
    // The senses are opposite: the probe says 1 for free, check_ip says 1 for in use.
    if (lease_address_probe(addr, packet->chaddr))
        return 0;
    record_conflict(addr);
    return 1;
}

// The walk counts in 64 bits so that a pool ending at 255.255.255.255 ends.
uint32_t find_address(const dhcp_packet *packet, int check_expired)
{
    if (lease_probe_deferred)
        return 0;
    // Host order makes adding 1 step to the next address; each candidate is turned back with htonl
    // for the table and the probe.
    uint64_t first = ntohl(server_config.start), last = ntohl(server_config.end);
    for (uint64_t n = first; n <= last; ++n) {
        uint32_t host = static_cast<uint32_t>(n);
        // Skips last octets 0 and 255 whatever the subnet's size.
        if ((host & 0xff) == 0 || (host & 0xff) == 0xff)
            continue;
        uint32_t addr = htonl(host);
        if (reservedIp(server_config.static_leases, addr))
            continue;
        const wdhcp_lease *lease = find_lease_by_yiaddr(addr);
        // With check_expired at 0 any record blocks its address; otherwise only an unexpired one
        // does, conflict records included.
        if (lease && !(check_expired && lease_expired(lease)))
            continue;
        if (check_ip(packet, addr)) {
            if (lease_probe_deferred)
                return 0;
            continue;
        }
        return addr;
    }
    return 0;
}
