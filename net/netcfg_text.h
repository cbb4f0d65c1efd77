// Text forms shared by ifconfig, the interface listing and route: lines of
// the kernel's /proc/net tables, the natural order of interface names, byte
// counts in binary units, hardware addresses and route flags. All pure, so
// unit tests and fuzzers reach them without a kernel.
#pragma once
#include <net/if.h>

#include <cstddef>
#include <cstdint>

// The kernel's interface-name size, terminator included: a name of this many
// characters or more is refused rather than cut to another interface's name.
constexpr size_t om_ifname_size = IFNAMSIZ;
bool interface_name_fits(const char *name);
// Reports a name that does not fit (the caller decides what failure means).
void report_ifname_too_long(const char *name);

// Traffic counters of one interface. The kernel keeps all of them in 64
// bits, so none is narrowed, not even on a 32-bit target.
struct interface_counters {
    uint64_t rx_packets, tx_packets, rx_bytes, tx_bytes;
    uint64_t rx_errors, tx_errors, rx_dropped, tx_dropped;
    uint64_t rx_multicast, rx_compressed, tx_compressed, collisions;
    uint64_t rx_frame_errors, rx_fifo_errors, tx_carrier_errors, tx_fifo_errors;
};

// Layout of the counter columns, from the second header line of
// /proc/net/dev: 2 with "compressed", 1 with "bytes", else 0.
int proc_dev_version(const char *header_line);
// Splits a /proc/net/dev line into the interface name (empty when the line
// has none, or one that does not fit) and the rest, which is returned.
const char *get_name(char name[om_ifname_size], const char *line);
// Reads the counters of the version's columns from the rest of a line;
// counters the version or the line lacks are 0.
void parse_proc_dev_counters(const char *rest, int version, interface_counters *stats);

// True when existing sorts after name: byte order, except that runs of
// digits compare as numbers (eth2 before eth10), equal numbers by their
// bytes (eth01 before eth1).
bool interface_name_greater(const char *existing, const char *name);

// "X bytes:<value> (<scaled>.<tenth> <unit>B)<end>" with up to four steps of
// 1024 (Ki, Mi, Gi, Ti). Returns what snprintf returns.
int format_scaled_bytes(char *out, size_t size, uint64_t value, const char *end_text);

// Six bytes, colons between them optional, one or two hex digits each.
// Returns 0, or -1 for any other text.
int parse_ether_address(const char *text, uint8_t out[6]);

// One line of /proc/net/route: the addresses are the kernel's raw 32-bit
// values (network byte order in memory), the rest as the kernel prints them.
struct route_line {
    char iface[64];
    uint32_t destination, gateway, mask;
    uint32_t flags;
    int refcnt, use;
    uint32_t metric;
    int mss, window, irtt;
};
// 0 when all 11 fields are present, -1 otherwise.
int parse_route_line(const char *line, route_line *route);
// 'U' (or '!' for a rejecting route) and the letters of the set flags.
void format_route_flags(char out[8], uint32_t flags);
