// The LAN server's settings: the record, the keyword file reader and its
// field readers, the static lease list and the sanity rules applied after
// reading. Everything here is plain parsing over memory (host names are
// resolved through a replaceable hook), so tests and fuzzers reach it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dhcp/common.h"

struct static_lease_entry {
    uint8_t *mac;     // 6 bytes
    uint32_t *ip;     // network order
    static_lease_entry *next;
};

// Addresses are in network byte order.
struct server_config_t {
    uint32_t server_address;
    uint32_t start;
    uint32_t end;
    configured_option *options;
    char *interface;
    int interface_index;
    uint8_t mac_address[6];
    uint32_t lease;
    uint32_t max_leases;
    uint8_t remaining;
    uint32_t auto_time;
    uint32_t decline_time;
    uint32_t conflict_time;
    uint32_t offer_time;
    uint32_t min_lease;
    char *lease_file;
    char *pidfile;
    char *notify_file;
    uint32_t siaddr;
    char *sname;
    char *boot_file;
    static_lease_entry *static_leases;
};

extern server_config_t server_config;

constexpr uint32_t DEFAULT_LEASE_TIME = 864000;
constexpr const char *WDHCPD_CONF_FILE = "/etc/wdhcpd.conf";

// Field readers: value text and the field it fills. 1 on success, 0 when the
// value cannot be read.
int read_ip_field(const char *line, void *arg);
int read_str_field(const char *line, void *arg);
int read_u32_field(const char *line, void *arg);
int read_yn_field(const char *line, void *arg);
int read_opt_field(const char *line, void *arg);
int read_static_lease_field(const char *line, void *arg);

struct config_keyword {
    const char *keyword;
    int (*handler)(const char *line, void *var);
    size_t offset; // of the field in server_config_t
    const char *def;
};
constexpr int CONFIG_KEYWORDS = 19;
extern const config_keyword config_keywords[CONFIG_KEYWORDS];

// Sets every default, then reads the file into cfg: 1 after reading, 0 when
// it cannot be opened ("unable to open config file: %s").
int read_config(const char *file, server_config_t *cfg = &server_config);
// The same over an open stream; path names the file in messages.
void read_config_stream(FILE *in, const char *path, server_config_t *cfg);
// Handles one line (without its newline) as line number lineno of path.
void parse_config_line(char *line, int lineno, const char *path, server_config_t *cfg);
// Calls every reader with its default text.
void set_config_defaults(server_config_t *cfg);

// Lease time from option 51, ordered pool ends, max_leases cut to the pool.
void apply_config_sanity(server_config_t *cfg);
// Number of addresses from start to end (both in network order, start <= end).
uint64_t pool_size(uint32_t start, uint32_t end);

int addStaticLease(static_lease_entry **lease_struct, uint8_t *mac, uint32_t *ip);
// Address of the first entry with that MAC (network order), or 0.
uint32_t getIpByMac(const static_lease_entry *lease_struct, const void *arg);
int reservedIp(const static_lease_entry *lease_struct, uint32_t ip);

// Name to address fallback of read_ip_field: 1 with the address in network
// order, 0 when the name does not resolve. Defaults to gethostbyname; fuzzers
// replace it so that no lookup leaves the process.
extern int (*config_resolve_host)(const char *name, uint32_t *addr);
