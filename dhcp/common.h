// What the DHCP client and server share: the message record and its options,
// the raw and kernel transports, ARP probes, and the daemon scaffolding (clock,
// log, pid file, detaching, signal pipe).
//
// Parsing and building (options, frames, ARP answers) are plain functions over
// memory; the system calls live in the transport and process functions.
#pragma once
#include <sys/select.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "dhcp/msglog.h"

// ---------------------------------------------------------------- message

constexpr uint16_t SERVER_PORT = 67;
constexpr uint16_t CLIENT_PORT = 68;
constexpr uint32_t DHCP_MAGIC = 0x63825363;
constexpr uint16_t BROADCAST_FLAG = 0x8000;

// Size of the options area of messages this program builds, and of what is sent.
constexpr size_t DHCP_OPTIONS_BUILT = 308;
constexpr size_t DHCP_SENT_SIZE = 548;

enum : uint8_t {
    DHCPDISCOVER = 1,
    DHCPOFFER = 2,
    DHCPREQUEST = 3,
    DHCPDECLINE = 4,
    DHCPACK = 5,
    DHCPNAK = 6,
    DHCPRELEASE = 7,
    DHCPINFORM = 8,
};

enum : uint8_t { BOOTREQUEST = 1, BOOTREPLY = 2 };

// Option codes the suite reads or writes by number.
enum : uint8_t {
    DHCP_PADDING = 0x00,
    DHCP_SUBNET = 0x01,
    DHCP_ROUTER = 0x03,
    DHCP_DNS_SERVER = 0x06,
    DHCP_HOST_NAME = 0x0c,
    DHCP_DOMAIN_NAME = 0x0f,
    DHCP_STATIC_ROUTE = 0x21,
    DHCP_REQUESTED_IP = 0x32,
    DHCP_LEASE_TIME = 0x33,
    DHCP_OPTION_OVER = 0x34,
    DHCP_MESSAGE_TYPE = 0x35,
    DHCP_SERVER_ID = 0x36,
    DHCP_PARAM_REQ = 0x37,
    DHCP_MESSAGE = 0x38,
    DHCP_MAX_SIZE = 0x39,
    DHCP_T1 = 0x3a,
    DHCP_T2 = 0x3b,
    DHCP_VENDOR = 0x3c,
    DHCP_CLIENT_ID = 0x3d,
    DHCP_CSR = 0x79,
    DHCP_MSCSR = 0xf9,
    DHCP_END = 0xff,
};

// Multi-byte fields are in network byte order, as on the wire.
struct dhcp_packet {
    uint8_t op;
    uint8_t htype;
    uint8_t hlen;
    uint8_t hops;
    uint32_t xid;
    uint16_t secs;
    uint16_t flags;
    uint32_t ciaddr;
    uint32_t yiaddr;
    uint32_t siaddr;
    uint32_t giaddr;
    uint8_t chaddr[16];
    uint8_t sname[64];
    uint8_t file[128];
    uint32_t cookie;
    uint8_t options[756];
};
static_assert(sizeof(dhcp_packet) == 996);
static_assert(offsetof(dhcp_packet, xid) == 4);
static_assert(offsetof(dhcp_packet, secs) == 8);
static_assert(offsetof(dhcp_packet, flags) == 10);
static_assert(offsetof(dhcp_packet, ciaddr) == 12);
static_assert(offsetof(dhcp_packet, yiaddr) == 16);
static_assert(offsetof(dhcp_packet, siaddr) == 20);
static_assert(offsetof(dhcp_packet, giaddr) == 24);
static_assert(offsetof(dhcp_packet, chaddr) == 28);
static_assert(offsetof(dhcp_packet, sname) == 44);
static_assert(offsetof(dhcp_packet, file) == 108);
static_assert(offsetof(dhcp_packet, cookie) == 236);
static_assert(offsetof(dhcp_packet, options) == 240);

// ---------------------------------------------------------------- option table

// Kinds (low four bits of a row's flags).
enum : uint8_t {
    OPTION_IP = 1,
    OPTION_IP_PAIR = 2,
    OPTION_STRING = 3,
    OPTION_BOOLEAN = 4,
    OPTION_U8 = 5,
    OPTION_U16 = 6,
    OPTION_S16 = 7,
    OPTION_U32 = 8,
    OPTION_S32 = 9,
    TYPE_MASK = 0x0f,
    OPTION_REQ = 0x10,  // the client asks for it
    OPTION_LIST = 0x20, // the server joins several values into one option
};

struct dhcp_option_row {
    char name[11]; // up to 10 characters
    uint8_t flags;
    uint8_t code;
};

// Value bytes per item, indexed by kind.
extern const uint32_t option_lengths[10];
// 33 rows and an all-zero row that ends every walk.
extern const dhcp_option_row dhcp_options[34];
constexpr int DHCP_OPTION_ROWS = 33;

// The row of a code, or nullptr.
const dhcp_option_row *option_row_by_code(uint8_t code);
// Smallest value length a received option of that code must have to be read
// (the item length of its kind; 1 for codes the table does not know).
unsigned option_min_length(uint8_t code);

// ---------------------------------------------------------------- option access

// Finds an option in a received or built message, following option overload
// into `file` and `sname`. Returns its first value byte (the length is the byte
// before it), or nullptr when it is absent, malformed, or shorter than its kind
// needs; the last two log "bogus packet, option fields too long.". Never
// reads outside the message.
const uint8_t *get_option(const dhcp_packet *packet, int code);
// The same, also giving the value length (1-255).
const uint8_t *get_option_len(const dhcp_packet *packet, int code, unsigned *len);
// Typed readers: false when absent or too short. Integers come out in host
// order; get_option_ip leaves the address in network order.
bool get_option_u8(const dhcp_packet *packet, int code, uint8_t *value);
bool get_option_u16(const dhcp_packet *packet, int code, uint16_t *value);
bool get_option_u32(const dhcp_packet *packet, int code, uint32_t *value);
bool get_option_ip(const dhcp_packet *packet, int code, uint32_t *address);

// Bounds a received message's options by the bytes that arrived (count,
// header included): an option that runs past them is cut off with "bogus
// packet, option fields too long." and an end mark takes its place; a
// received area without an end mark gets one where the bytes end. Every later
// walk then stops where the datagram did.
void seal_received_options(dhcp_packet *packet, size_t count);

// Offset of the end mark in an options area this program built.
int end_option(const uint8_t *optionptr);
// Appends a TLV item (code, length, value) before the end mark of a built
// options area: bytes added (length + 2), or 0 with "Option 0x%02x did not fit
// into the packet!" when it does not fit.
int add_option_string(uint8_t *optionptr, const uint8_t *string);
// Appends a fixed-size option of a known code (value in host order); 0 when the
// code has no fixed-size kind or it does not fit.
int add_simple_option(uint8_t *optionptr, uint8_t code, uint32_t data);
// A fresh message of the given type (1-8): header, cookie, option 53.
void init_header(dhcp_packet *packet, uint8_t type);

// ---------------------------------------------------------------- configured options

// One option of the server's configuration: data holds code, length, value.
struct configured_option {
    uint8_t *data;
    configured_option *next;
};

configured_option *find_option(configured_option *opt_list, uint8_t code);
// Stores a value; list options are joined, a second value of any other option
// (or one that would pass 255 bytes) is dropped.
void attach_option(configured_option **opt_list, const dhcp_option_row *option,
                   const uint8_t *buffer, int length);

// Internet checksum (RFC 1071) over bytes; an odd last byte is a high half.
uint16_t checksum(const void *addr, int count);

// ---------------------------------------------------------------- frames

// The IPv4 + UDP + DHCP datagram of the packet socket (no Ethernet header).
struct ip_udp_dhcp_frame {
    uint8_t ver_ihl;
    uint8_t tos;
    uint16_t tot_len;
    uint16_t id;
    uint16_t frag_off;
    uint8_t ttl;
    uint8_t protocol;
    uint16_t check;
    uint32_t saddr;
    uint32_t daddr;
    uint16_t source;
    uint16_t dest;
    uint16_t len;
    uint16_t udp_check;
    dhcp_packet data;
};
static_assert(sizeof(ip_udp_dhcp_frame) == 1024);
static_assert(offsetof(ip_udp_dhcp_frame, tot_len) == 2);
static_assert(offsetof(ip_udp_dhcp_frame, id) == 4);
static_assert(offsetof(ip_udp_dhcp_frame, ttl) == 8);
static_assert(offsetof(ip_udp_dhcp_frame, protocol) == 9);
static_assert(offsetof(ip_udp_dhcp_frame, check) == 10);
static_assert(offsetof(ip_udp_dhcp_frame, saddr) == 12);
static_assert(offsetof(ip_udp_dhcp_frame, daddr) == 16);
static_assert(offsetof(ip_udp_dhcp_frame, source) == 20);
static_assert(offsetof(ip_udp_dhcp_frame, dest) == 22);
static_assert(offsetof(ip_udp_dhcp_frame, len) == 24);
static_assert(offsetof(ip_udp_dhcp_frame, udp_check) == 26);
static_assert(offsetof(ip_udp_dhcp_frame, data) == 28);

constexpr size_t RAW_FRAME_SENT = 576; // 20 + 8 + 548
constexpr uint16_t RAW_UDP_LENGTH = 556;

// The 60-byte Ethernet frame of an ARP request or answer. Byte arrays keep the
// unaligned address fields readable on any CPU.
struct arp_probe_frame {
    uint8_t h_dest[6];
    uint8_t h_source[6];
    uint8_t h_proto[2];
    uint8_t htype[2];
    uint8_t ptype[2];
    uint8_t hlen;
    uint8_t plen;
    uint8_t operation[2];
    uint8_t sender_mac[6];
    uint8_t sender_ip[4];
    uint8_t target_mac[6];
    uint8_t target_ip[4];
    uint8_t pad[18];
};
static_assert(sizeof(arp_probe_frame) == 60);
static_assert(offsetof(arp_probe_frame, operation) == 20);
static_assert(offsetof(arp_probe_frame, sender_mac) == 22);
static_assert(offsetof(arp_probe_frame, sender_ip) == 28);
static_assert(offsetof(arp_probe_frame, target_mac) == 32);
static_assert(offsetof(arp_probe_frame, target_ip) == 38);

// Fills the 576 bytes of a frame to send: headers, both checksums, TTL 64.
// Addresses in network order, ports in host order.
void build_raw_frame(ip_udp_dhcp_frame *frame, const dhcp_packet *payload, uint32_t source_ip,
                     int source_port, uint32_t dest_ip, int dest_port, uint16_t ip_id);
// Checks a datagram read from the packet socket (bytes, count read) and copies
// its DHCP payload into packet: payload length, -1 bad IP header checksum, -2
// rejected (only bad magic is logged). udp_checksum_ready is false for a frame
// the kernel marks as handed over before its sender filled the UDP checksum
// (offloading links): its checksum field holds no verdict and is not checked.
int parse_raw_frame(dhcp_packet *packet, const uint8_t *bytes, size_t count, bool udp_checksum_ready = true);
// Checks a message read from a kernel UDP socket (count bytes already in
// packet): count, or -2 with "received bogus message, ignoring". Sets the
// broadcast flag for requests whose vendor class is exactly "MSFT 98".
int accept_kernel_packet(dhcp_packet *packet, ssize_t count);

// Addresses in network order.
void build_arp_probe(arp_probe_frame *frame, uint32_t target_ip, uint32_t source_ip,
                     const uint8_t *source_mac);
// Whether an ARP frame read while probing says that target_ip is in use: an
// answer (operation 2) from target_ip, unless its sender MAC is owner_mac.
bool arp_answer_conflicts(const uint8_t *bytes, size_t count, uint32_t target_ip,
                          const uint8_t *owner_mac);

// ---------------------------------------------------------------- transport

// Interface names must fit the 14-byte field of a link-level address (13
// characters and a terminator) and so every interface query too.
constexpr size_t WDHCP_IFNAME_MAX = 13;
// True when the name fits; otherwise logs "interface name too long: %s".
bool wdhcp_interface_name_ok(const char *interface);

int raw_socket(int ifindex);
// Payload length; -1 read failure (after a 500 ms pause) or bad IP checksum; -2 rejected.
int get_raw_packet(dhcp_packet *payload, int fd);
// Bytes read; -1 read failure; -2 bad magic. flags as recv's.
int get_packet(dhcp_packet *packet, int fd, int flags = 0);
int raw_packet(const dhcp_packet *payload, uint32_t source_ip, int source_port, uint32_t dest_ip,
               int dest_port, const uint8_t *dest_arp, int ifindex);
int kernel_packet(const dhcp_packet *payload, uint32_t source_ip, int source_port, uint32_t dest_ip,
                  int dest_port);
int listen_socket(uint32_t ip, int port, const char *inf);
// Sends a message through a listening socket (one bound to any address) from
// source_ip: a socket of its own, bound to the same port, would take the
// peer's next messages while it exists and lose them when it is closed.
int listener_packet(int fd, const dhcp_packet *payload, uint32_t source_ip, uint32_t dest_ip, int dest_port);
// addr may be nullptr; arp receives 6 bytes. 0, or -1 after a message.
int read_interface(const char *interface, int *ifindex, uint32_t *addr, uint8_t *arp);
// 1 nobody else answered; 0 address taken (or the wait failed); -1 no socket or
// the probe could not be sent (callers treat -1 as "no conflict").
int arpping(uint32_t yiaddr, const uint8_t *owner_mac, uint32_t ip, const uint8_t *mac,
            const char *interface);
// How long a probe waits for an answer after its request left.
constexpr int64_t ARP_PROBE_WAIT_MS = 1000;
// The two halves of arpping, for callers that wait elsewhere: the socket
// after the request left (close-on-exec), or -1 as arpping's -1.
int arp_probe_send(uint32_t yiaddr, uint32_t ip, const uint8_t *mac, const char *interface);
// Waits ARP_PROBE_WAIT_MS after the request for an answer on s, which stays
// open (closing a packet socket waits for the kernel's network grace period,
// which a caller may rather pay later): arpping's 1 or 0.
int arp_probe_wait(int s, uint32_t yiaddr, const uint8_t *owner_mac);
// The parts of arp_probe_send, for a caller that keeps one socket for several
// probes: the socket (close-on-exec, -1 after a message), and the request
// (false when it could not be sent).
int arp_probe_socket();
bool arp_probe_ask(int s, uint32_t yiaddr, uint32_t ip, const uint8_t *mac, const char *interface);
// Reads one waiting frame into frame without blocking: its length, 0 when
// nothing waits, -1 when the read failed.
int arp_probe_frame_read(int s, uint8_t *frame, size_t size);
// Reads one waiting frame without blocking: 1 it says yiaddr is in use,
// 0 unrelated (or nothing there), -1 the read failed.
int arp_probe_read(int s, uint32_t yiaddr, const uint8_t *owner_mac);

// ---------------------------------------------------------------- process support

enum : int {
    WDHCP_EMERG = 0,
    WDHCP_ALERT = 1,
    WDHCP_CRIT = 2,
    WDHCP_WARNING = 3,
    WDHCP_ERROR = 4,
    WDHCP_INFO = 5,
    WDHCP_DEBUG = 6,
};

extern const char *const wdhcp_version; // "0.9.9-pre"
extern int in_background;
extern int signal_pipe[2];
extern const char *saved_pidfile;

long uptime();
// Milliseconds of the monotonic clock, for waits shorter than uptime's seconds.
int64_t monotonic_ms();
// "level-word, text\n" on standard output while in the foreground; "%m" works.
void wdhcp_logging(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// An address in network order as dotted text, in a static buffer.
const char *wdhcp_dotted(uint32_t address);
void start_log_and_pid(const char *client_server, const char *pidfile);
void background(const char *pidfile);
int pidfile_acquire(const char *pidfile);
void pidfile_write_release(int pid_fd);
void pidfile_delete();

// Blocks the signals the pipe carries (SIGUSR1, SIGUSR2, SIGTERM) / unblocks them.
void wdhcp_sp_hold();
void wdhcp_sp_release();
// Makes the pipe, installs its handler and then releases held signals.
void wdhcp_sp_setup();
int wdhcp_sp_fd_set(fd_set *rfds, int extra_fd);
int wdhcp_sp_read(fd_set *rfds);
void wdhcp_sp_ipc_inform(int command);
void signal_pipe_handler(int sig);
void dump_hex(const uint8_t *buffer, int length);

// The suite's pseudo-random numbers (transaction ids, IP identification),
// seeded once per process from /dev/urandom.
uint32_t wdhcp_random();
