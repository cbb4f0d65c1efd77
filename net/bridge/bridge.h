// The Ethernet bridge layer over the kernel's ioctl interface (version 1):
// one control socket, a snapshot of all bridges and their ports, the timer
// and priority setters and the forwarding database. Functions return 0 or
// a positive errno value unless noted; nothing here prints.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <net/if.h>
#include <span>
#include <sys/time.h>

// The kernel's port slots per bridge; the port list is asked for all of
// them (left at 0, the count would be 256).
constexpr int br_max_ports = 1024;
// Bridges one snapshot can hold.
constexpr int br_max_bridges = 1024;
// Result of br_init when the kernel speaks another interface version.
constexpr int br_bad_version = 12345;

// Kernel record sizes. The port record is 48 bytes although only the first
// 44 carry fields: the kernel writes all 48.
constexpr size_t br_bridge_info_size = 72;
constexpr size_t br_port_info_size = 48;
constexpr size_t br_fdb_entry_size = 16;

struct bridge_identifier {
    uint8_t prio[2];
    uint8_t addr[6];
};
static_assert(sizeof(bridge_identifier) == 8);

struct bridge_stp_info {
    bridge_identifier designated_root;
    bridge_identifier bridge_id;
    int root_path_cost;
    timeval max_age;
    timeval hello_time;
    timeval forward_delay;
    timeval bridge_max_age;
    timeval bridge_hello_time;
    timeval bridge_forward_delay;
    bool topology_change;
    bool topology_change_detected;
    int root_port;
    bool stp_enabled;
    timeval ageing_time;
    timeval gc_interval;
    timeval hello_timer;
    timeval tcn_timer;
    timeval topology_change_timer;
    timeval gc_timer;
};

struct port_stp_info {
    bridge_identifier designated_root;
    bridge_identifier designated_bridge;
    uint16_t port_id;
    uint16_t designated_port;
    int path_cost;
    int designated_cost;
    int state;
    bool top_change_ack;
    bool config_pending;
    timeval message_age_timer;
    timeval forward_delay_timer;
    timeval hold_timer;
};

struct bridge_record;

struct port_record {
    port_record *next;
    int port_no;
    int ifindex;
    bridge_record *bridge;
    port_stp_info info;
};

struct bridge_record {
    bridge_record *next;
    int ifindex;
    char ifname[IFNAMSIZ];
    port_record *first_port;
    port_record *ports[br_max_ports];
    bridge_stp_info info;
};

struct fdb_record {
    uint8_t mac_addr[6];
    int port_no;
    bool is_local;
    timeval ageing_timer;
};

extern int br_socket_fd;
extern bridge_record *bridge_list;

// Set-up and look-up.
int br_init();
bridge_record *br_find_bridge(const char *name);
port_record *br_find_port(bridge_record *bridge, const char *name);
const char *br_get_state_name(int state);
int br_rebuild_bridge_list();
int br_make_bridge_list();
int br_make_port_list(bridge_record *bridge);
void br_nuke_bridge(bridge_record *bridge);

// Global commands.
int br_get_version();
// Names of IFNAMSIZ or more characters give ENAMETOOLONG: the kernel would
// cut them and act on another device.
int br_add_bridge(const char *name);
int br_del_bridge(const char *name);

// Per-bridge commands.
int br_add_interface(bridge_record *bridge, int ifindex);
int br_del_interface(bridge_record *bridge, int ifindex);
int br_read_info(bridge_record *bridge);  // 0, or 1 on any failure
int br_read_port_info(port_record *port);
int br_set_bridge_forward_delay(bridge_record *bridge, const timeval *time);
int br_set_bridge_hello_time(bridge_record *bridge, const timeval *time);
int br_set_bridge_max_age(bridge_record *bridge, const timeval *time);
int br_set_ageing_time(bridge_record *bridge, const timeval *time);
int br_set_gc_interval(bridge_record *bridge, const timeval *time);
int br_set_stp_state(bridge_record *bridge, int state);
int br_set_bridge_priority(bridge_record *bridge, int priority);
int br_set_port_priority(port_record *port, int priority);
int br_set_path_cost(port_record *port, int cost);
// Entries read (0: no more), or -1 with errno set.
int br_read_fdb(bridge_record *bridge, fdb_record *rows, int first, int count);

// Pure conversions between the kernel's records and the ones above. The
// kernel writes in the machine's own byte order; tests pass the other.
uint32_t __tv_to_jiffies(const timeval *time);
void __jiffies_to_tv(timeval *time, uint32_t jiffies);
void br_decode_bridge_info(std::span<const uint8_t, br_bridge_info_size> record, bridge_stp_info *info,
                           std::endian order = std::endian::native);
void br_decode_port_info(std::span<const uint8_t, br_port_info_size> record, port_stp_info *info,
                         std::endian order = std::endian::native);
void __copy_fdb(fdb_record *row, std::span<const uint8_t, br_fdb_entry_size> entry,
                std::endian order = std::endian::native);
// Byte-wise order of the MAC addresses (a qsort comparator).
int br_fdb_compare(const void *a, const void *b);

// A time argument in seconds ("2.5"): false unless the text starts with a
// finite number from 0 up to what 32 bits of jiffies hold.
bool br_parse_seconds(const char *text, timeval *time);
