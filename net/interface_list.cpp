#include "net/interface_list.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "lib/alloc.h"
#include "lib/messages.h"
#include "lib/net.h"
#include "lib/parse.h"
#include "net/netcfg_text.h"

// Nonzero makes the full listing include interfaces that are down; ifconfig_main sets it for -a.
int interface_opt_a;

namespace {

constexpr char proc_net_dev[] = "/proc/net/dev";
constexpr int ifconf_first_entries = 30;

// One interface, filled in two steps: the readers set the name and perhaps the counters, and
// fetch_interface_info sets the rest. Records start zeroed, so has_ip and statistics_valid stay 0
// until an address or a counter line has been read. In hw_type and tx_queue_len, -1 means that the
// kernel gave no answer.
struct interface_record {
    interface_record *next, *prev;
    char name[om_ifname_size];
    int16_t hw_type;
    uint16_t flags;
    int metric;
    int mtu;
    int tx_queue_len;
    struct ifmap map;
    struct sockaddr addr, dstaddr, broadaddr, netmask;
    int has_ip;
    uint8_t hwaddr[32];
    int statistics_valid;
    interface_counters stats;
};

// How to print and reach one address family. fd is -1 until open_family_sockets opens it, which is
// why the entries are not const. flag_file, when set, names a file that must be readable for the
// family to be tried in an unforced general open.
struct address_family_entry {
    const char *name;
    int family;
    const char *(*sprint)(const struct sockaddr *address, int numeric);
    int fd;
    const char *flag_file;
};

// A null print means the hardware has no address to show. Otherwise addr_len bytes are tested for
// zero, and suppress_null_addr hides an address whose bytes are all zero.
struct hardware_type_entry {
    const char *title;
    int type;
    int addr_len;
    const char *(*print)(const uint8_t *bytes);
    bool suppress_null_addr;
};

struct listing_state {
    interface_record *head, *tail;
    int display_socket = -1;
    bool proc_table_read;
    int force_sockets = -1; // -1 until open_family_sockets first runs
};
constinit listing_state state{};

// 0xFFFF is what a family of -1 becomes in the unsigned 16-bit field.
bool has_no_address(const struct sockaddr *address)
{
    return address->sa_family == 0 || address->sa_family == 0xFFFF;
}

// The text lies in a static buffer that the next call overwrites, so two results cannot be used in
// one printf. print_interface prints each address with a call of its own for this reason.
const char *format_inet_address(const struct sockaddr *address, int numeric)
{
    static char text[128];
    if (has_no_address(address))
        return "[NONE SET]";
    sockaddr_in sin;
    memcpy(&sin, address, sizeof sin);
    if (INET_rresolve(text, sizeof text, &sin, numeric, htonl(0xFFFFFF00)) != 0)
        return "";
    return text;
}

// Each byte takes three characters, so the buffer holds at most 32 bytes and the end mark; the
// callers pass 8 and the size of sa_data. The last dash is cut off: 0A and FF give "0A-FF". With a
// count of 0 the text is empty.
const char *hex_dump_address(const uint8_t *bytes, int count)
{
    static char text[3 * 32 + 1];
    char *p = text;
    *p = '\0';
    for (int i = 0; i < count; ++i)
        p += snprintf(p, 4, "%02X-", bytes[i]);
    if (p != text)
        p[-1] = '\0';
    return text;
}

const char *format_unspec_address(const struct sockaddr *address, int)
{
    if (has_no_address(address))
        return "[NONE SET]";
    return hex_dump_address(reinterpret_cast<const uint8_t *>(address->sa_data), sizeof address->sa_data);
}

const char *format_ether_address(const uint8_t *bytes)
{
    // Six pairs of digits, five colons and the end mark make 18.
    static char text[18];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3],
             bytes[4], bytes[5]);
    return text;
}

// The bytes the kernel's hardware-address reply carries for types without
// a printer of their own.
const char *format_unknown_hw_address(const uint8_t *bytes) { return hex_dump_address(bytes, 8); }

address_family_entry inet_family = {"inet", AF_INET, format_inet_address, -1, nullptr};
address_family_entry unspec_family = {"unspec", 0, format_unspec_address, -1, nullptr};
// The searches stop at the null at the end. The unspec entry has family 0 and must stay, as
// print_interface falls back on it when an interface has no address.
address_family_entry *const address_family_table[] = {&unspec_family, &inet_family, nullptr};

constexpr hardware_type_entry loopback_type = {"Local Loopback", ARPHRD_LOOPBACK, 0, nullptr, false};
constexpr hardware_type_entry ether_type = {"Ethernet", ARPHRD_ETHER, 6, format_ether_address, false};
constexpr hardware_type_entry ppp_type = {"Point-Point Protocol", ARPHRD_PPP, 0, nullptr, false};
// Type -1 matches the hw_type stored when the hardware address cannot be read, and print_interface
// also uses this entry for types not in the table.
constexpr hardware_type_entry unspec_type = {"UNSPEC", -1, 8, format_unknown_hw_address, true};
constexpr const hardware_type_entry *hardware_type_table[] = {&loopback_type, &ether_type, &ppp_type,
                                                              &unspec_type, nullptr};

// Names are printed in this order, and each text brings its own trailing space.
constexpr struct {
    uint16_t bit;
    const char *text;
} interface_flag_names[] = {
    {IFF_UP, "UP "},           {IFF_BROADCAST, "BROADCAST "}, {IFF_DEBUG, "DEBUG "},
    {IFF_LOOPBACK, "LOOPBACK "}, {IFF_POINTOPOINT, "POINTOPOINT "}, {IFF_NOTRAILERS, "NOTRAILERS "},
    {IFF_RUNNING, "RUNNING "}, {IFF_NOARP, "NOARP "},         {IFF_PROMISC, "PROMISC "},
    {IFF_ALLMULTI, "ALLMULTI "}, {IFF_SLAVE, "SLAVE "},        {IFF_MASTER, "MASTER "},
    {IFF_MULTICAST, "MULTICAST "},
};
static_assert(std::size(interface_flag_names) == 13);

// Indexed by the port number of the interface map; print_interface checks the bound first.
constexpr const char *media_names[] = {"unknown", "10base2", "10baseT", "AUI", "100baseT", "100baseTX", "100baseFX"};

const address_family_entry *find_address_family(int family)
{
    for (address_family_entry *const *row = address_family_table; *row; ++row)
        if ((*row)->family == family)
            return *row;
    return nullptr;
}

const hardware_type_entry *find_hardware_type(int type)
{
    for (const hardware_type_entry *const *row = hardware_type_table; *row; ++row)
        if ((*row)->type == type)
            return *row;
    return nullptr;
}

// Opens a socket for each real family, or for one if family is not 0, and returns the last one
// open, or -1 if there is none. The descriptors stay in the table, where socket_for_family finds
// them.
int open_family_sockets(int family)
{
    // Worked out once and kept. When it is 1, families are tried without looking at their
    // flag_file.
    if (state.force_sockets < 0)
        state.force_sockets = get_kernel_revision() < 0x020100 || access("/proc/net", R_OK) != 0;
    int result = -1;
    for (address_family_entry *const *row = address_family_table; *row; ++row) {
        address_family_entry *af = *row;
        if (af->family == 0 || (family && af->family != family))
            continue;
        // Reusing an open descriptor makes repeated calls harmless: no second socket is created.
        if (af->fd >= 0) {
            result = af->fd;
            continue;
        }
        if (!family && !state.force_sockets && af->flag_file && access(af->flag_file, R_OK) != 0)
            continue;
        af->fd = socket(af->family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (af->fd >= 0)
            result = af->fd;
    }
    if (result < 0)
        om_error_msg("No usable address families found.");
    return result;
}

int socket_for_family(int family)
{
    const address_family_entry *af = find_address_family(family);
    return af ? af->fd : -1;
}

// Returns the record of that name or inserts a new one, keeping the list in the order of
// interface_name_greater. The search runs backwards from the tail and stops at the first name that
// is not greater, since an equal name cannot lie before it. With eth0 and eth2 in the list, eth1
// passes eth2, stops at eth0 and goes in between. Nothing here frees a record, so the pointers
// stay valid.
interface_record *find_or_add_interface(const char *name)
{
    interface_record *lower = state.tail;
    for (; lower; lower = lower->prev) {
        if (strcmp(lower->name, name) == 0)
            return lower;
        if (!interface_name_greater(lower->name, name))
            break;
    }
    auto *record = static_cast<interface_record *>(xcalloc(1, sizeof(interface_record)));
    safe_strncpy(record->name, name, sizeof record->name);
    record->prev = lower;
    // Without a lower neighbour the new record becomes the head, and without a next one it becomes
    // the tail; an empty list takes both paths.
    record->next = lower ? lower->next : state.head;
    if (record->next)
        record->next->prev = record;
    else
        state.tail = record;
    if (lower)
        lower->next = record;
    else
        state.head = record;
    return record;
}

int read_interfaces_ifconf()
{
    int sock = socket_for_family(AF_INET);
    if (sock < 0) {
        om_perror_msg("warning: no inet socket available");
        sock = open_family_sockets(0);
        if (sock < 0)
            return -1;
    }
    // The kernel cuts its answer to the buffer: grow until some room is left.
    int entries = ifconf_first_entries;
    // The buffer pointer starts null, so the first xrealloc is a plain allocation.
    struct ifconf ifc = {};
    for (;;) {
        // ifc_len goes in as the buffer size and comes back as the bytes used, so it must be set
        // again on each round. An answer that fills all 30 entries may have been cut and is asked
        // for again with 60.
        ifc.ifc_len = static_cast<int>(sizeof(struct ifreq)) * entries;
        ifc.ifc_buf = static_cast<char *>(xrealloc(ifc.ifc_buf, static_cast<size_t>(ifc.ifc_len)));
        if (ioctl(sock, SIOCGIFCONF, &ifc) < 0) {
            perror("SIOCGIFCONF");
            free(ifc.ifc_buf);
            return -1;
        }
        if (ifc.ifc_len < static_cast<int>(sizeof(struct ifreq)) * entries)
            break;
        entries *= 2;
    }
    const struct ifreq *ifr = ifc.ifc_req;
    for (int n = 0; n + static_cast<int>(sizeof *ifr) <= ifc.ifc_len; n += sizeof *ifr, ++ifr) {
        char name[om_ifname_size];
        safe_strncpy(name, ifr->ifr_name, sizeof name);
        if (name[0])
            find_or_add_interface(name);
    }
    free(ifc.ifc_buf);
    return 0;
}

// A line longer than the buffer is one line, not several: its tail is dropped.
bool read_line(FILE *file, char *buffer, int size)
{
    if (!fgets(buffer, size, file))
        return false;
    // A last line without a newline also comes here; getc then meets the end of the file, and the
    // line still counts.
    if (!strchr(buffer, '\n')) {
        int c;
        while ((c = getc(file)) != EOF && c != '\n') {}
    }
    return true;
}

// Reads names and counters from the proc table. With a target it stops after that name, though the
// interfaces listed before it have been added too. If the file cannot be opened, SIOCGIFCONF
// supplies the names without counters.
int read_interfaces_proc(const char *target)
{
    if (state.proc_table_read)
        return 0;
    if (!target)
        state.proc_table_read = true;
    FILE *file = fopen(proc_net_dev, "re");
    if (!file) {
        om_perror_msg("Warning: cannot open %s. Limited output.", proc_net_dev);
        return read_interfaces_ifconf();
    }
    char line[512];
    int version = 0;
    // The table starts with two header lines, and the second one shows which columns the kernel
    // writes. The counters below are parsed by that version.
    if (read_line(file, line, sizeof line) && read_line(file, line, sizeof line))
        version = proc_dev_version(line);
    while (read_line(file, line, sizeof line)) {
        char name[om_ifname_size];
        const char *rest = get_name(name, line);
        if (!name[0])
            continue;
        interface_record *record = find_or_add_interface(name);
        parse_proc_dev_counters(rest, version, &record->stats);
        record->statistics_valid = 1;
        if (target && strcmp(target, name) == 0)
            break;
    }
    int result = 0;
    if (ferror(file)) {
        perror(proc_net_dev);
        result = -1;
        // After a read error the list may be incomplete, so a later call must be able to read the
        // table again.
        state.proc_table_read = false;
    }
    fclose(file);
    return result;
}

// Each ioctl needs a fresh request, because the answer overwrites the union that the next one
// would send.
struct ifreq request_for(const interface_record *record)
{
    struct ifreq ifr = {};
    safe_strncpy(ifr.ifr_name, record->name, sizeof ifr.ifr_name);
    return ifr;
}

// Fills the record by ioctl. Only a failure to read the flags is an error, as it shows that the
// interface cannot be queried; the other values get a fallback, and an interface without an IPv4
// address still returns 0.
int fetch_interface_info(interface_record *record)
{
    const int sock = state.display_socket;
    struct ifreq ifr = request_for(record);
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) {
        om_error_msg("%s: error fetching interface information: %s\n", record->name,
                     errno == ENODEV ? "Device not found" : strerror(errno));
        return -1;
    }
    // ifr_flags is a signed short; kept unsigned, its top bit does not spread when the flags are
    // tested.
    record->flags = static_cast<uint16_t>(ifr.ifr_flags);

    ifr = request_for(record);
    if (ioctl(sock, SIOCGIFHWADDR, &ifr) >= 0) {
        // Eight bytes are enough for both address printers: Ethernet uses six and the UNSPEC dump
        // all eight.
        memcpy(record->hwaddr, ifr.ifr_hwaddr.sa_data, 8);
        record->hw_type = static_cast<int16_t>(ifr.ifr_hwaddr.sa_family);
    } else {
        memset(record->hwaddr, 0, sizeof record->hwaddr);
        record->hw_type = -1;
    }
    ifr = request_for(record);
    record->metric = ioctl(sock, SIOCGIFMETRIC, &ifr) >= 0 ? ifr.ifr_metric : 0;
    ifr = request_for(record);
    record->mtu = ioctl(sock, SIOCGIFMTU, &ifr) >= 0 ? ifr.ifr_mtu : 0;
    ifr = request_for(record);
    if (ioctl(sock, SIOCGIFMAP, &ifr) >= 0)
        record->map = ifr.ifr_map;
    else
        memset(&record->map, 0, sizeof record->map);
    ifr = request_for(record);
    record->tx_queue_len = ioctl(sock, SIOCGIFTXQLEN, &ifr) >= 0 ? ifr.ifr_qlen : -1;

    const int inet = socket_for_family(AF_INET);
    if (inet < 0)
        return 0;
    ifr = request_for(record);
    ifr.ifr_addr.sa_family = AF_INET;
    if (ioctl(inet, SIOCGIFADDR, &ifr) < 0) {
        memset(&record->addr, 0, sizeof record->addr);
        return 0;
    }
    record->addr = ifr.ifr_addr;
    record->has_ip = 1;
    struct {
        unsigned long request;
        struct sockaddr interface_record::*field;
    } constexpr address_requests[] = {
        {SIOCGIFDSTADDR, &interface_record::dstaddr},
        {SIOCGIFBRDADDR, &interface_record::broadaddr},
        {SIOCGIFNETMASK, &interface_record::netmask},
    };
    // A failed request leaves a zeroed address, whose family 0 is later printed as "[NONE SET]".
    for (const auto &r : address_requests) {
        ifr = request_for(record);
        ifr.ifr_addr.sa_family = AF_INET;
        if (ioctl(inet, r.request, &ifr) >= 0)
            memcpy(&(record->*r.field), &ifr.ifr_addr, sizeof(struct sockaddr));
        else
            memset(&(record->*r.field), 0, sizeof(struct sockaddr));
    }
    return 0;
}

void print_scaled_bytes(uint64_t value, const char *end_text)
{
    char text[96];
    format_scaled_bytes(text, sizeof text, value, end_text);
    fputs(text, stdout);
}

// Prints one record that fetch_interface_info has filled. Both table searches have a fallback row,
// so af and hw are never null below.
void print_interface(const interface_record *record)
{
    const address_family_entry *af = find_address_family(record->addr.sa_family);
    if (!af)
        af = find_address_family(0);
    const hardware_type_entry *hw = find_hardware_type(record->hw_type);
    if (!hw)
        hw = find_hardware_type(-1);
    const bool can_compress = record->hw_type == 257 || record->hw_type == 259; // CSLIP, CSLIP6

    printf("%-9.9s Link encap:%s  ", record->name, hw->title);
    if (hw->print) {
        bool non_zero = false;
        for (int i = 0; i < hw->addr_len; ++i)
            non_zero |= record->hwaddr[i] != 0;
        // Only the UNSPEC type hides an all-zero address; an Ethernet interface shows its zeros.
        if (non_zero || !hw->suppress_null_addr)
            printf("HWaddr %s  ", hw->print(record->hwaddr));
    }
    if (record->flags & IFF_PORTSEL) {
        unsigned port = record->map.port;
        printf("Media:%s", port < std::size(media_names) ? media_names[port] : "unknown");
        if (record->flags & IFF_AUTOMEDIA)
            fputs("(auto)", stdout);
    }
    putchar('\n');

    if (record->has_ip) {
        printf("          %s addr:%s ", af->name, af->sprint(&record->addr, 1));
        if (record->flags & IFF_POINTOPOINT)
            printf(" P-t-P:%s ", af->sprint(&record->dstaddr, 1));
        if (record->flags & IFF_BROADCAST)
            printf(" Bcast:%s ", af->sprint(&record->broadaddr, 1));
        printf(" Mask:%s\n", af->sprint(&record->netmask, 1));
    }

    fputs("          ", stdout);
    if (record->flags == 0)
        fputs("[NO FLAGS] ", stdout);
    for (const auto &f : interface_flag_names)
        if (record->flags & f.bit)
            fputs(f.text, stdout);
    // A metric of 0 is shown as 1.
    printf(" MTU:%d  Metric:%d\n", record->mtu, record->metric ? record->metric : 1);

    if (record->statistics_valid) {
        const interface_counters &s = record->stats;
        printf("          RX packets:%" PRIu64 " errors:%" PRIu64 " dropped:%" PRIu64 " overruns:%" PRIu64
               " frame:%" PRIu64 "\n",
               s.rx_packets, s.rx_errors, s.rx_dropped, s.rx_fifo_errors, s.rx_frame_errors);
        if (can_compress)
            printf("             compressed:%" PRIu64 "\n", s.rx_compressed);
        printf("          TX packets:%" PRIu64 " errors:%" PRIu64 " dropped:%" PRIu64 " overruns:%" PRIu64
               " carrier:%" PRIu64 "\n",
               s.tx_packets, s.tx_errors, s.tx_dropped, s.tx_fifo_errors, s.tx_carrier_errors);
        printf("          collisions:%" PRIu64 " ", s.collisions);
        if (can_compress)
            printf("compressed:%" PRIu64 " ", s.tx_compressed);
        if (record->tx_queue_len != -1)
            printf("txqueuelen:%d ", record->tx_queue_len);
        fputs("\n          R", stdout);
        // The T that opens the send half goes out as the end text of the receive half, so these
        // outputs form one line and must keep their order.
        print_scaled_bytes(s.rx_bytes, "  T");
        print_scaled_bytes(s.tx_bytes, "\n");
    }

    const struct ifmap &map = record->map;
    // A map that is all zero, as after a failed SIOCGIFMAP, prints no resource line.
    if (map.irq || map.mem_start || map.base_addr || map.dma) {
        fputs("          ", stdout);
        if (map.irq)
            printf("Interrupt:%d ", map.irq);
        if (map.base_addr >= 0x100)
            printf("Base address:0x%lx ", static_cast<unsigned long>(map.base_addr));
        if (map.mem_start)
            printf("Memory:%lx-%lx ", map.mem_start, map.mem_end);
        if (map.dma)
            printf("DMA chan:%x ", map.dma);
        putchar('\n');
    }
    putchar('\n');
}

// An interface that is down is skipped without error unless show_all is set. A failed fetch
// returns -1, which ends the caller's loop over the list.
int print_interface_if_shown(interface_record *record, int show_all)
{
    if (fetch_interface_info(record) < 0)
        return -1;
    if ((record->flags & IFF_UP) || show_all)
        print_interface(record);
    return 0;
}

} // namespace

void display_interfaces(const char *name)
{
    state.display_socket = open_family_sockets(0);
    if (state.display_socket < 0)
        om_perror_msg_and_die("socket");
    int status = 0;
    if (name) {
        if (!interface_name_fits(name)) {
            report_ifname_too_long(name);
            status = -1;
        } else if (read_interfaces_proc(name) < 0) {
            status = -1;
        } else {
            // A name that the proc table does not list, such as an alias, gets an empty record
            // here. The ioctls can still fill it, and it is printed without counters. A named
            // interface is shown even when it is down.
            interface_record *record = find_or_add_interface(name);
            status = fetch_interface_info(record);
            if (status == 0)
                print_interface(record);
        }
    } else {
        if (!state.head) {
            status = read_interfaces_proc(nullptr);
            // SIOCGIFCONF adds names that have an address but no line in the proc table, such as
            // aliases. Names already listed are found again and not doubled.
            if (status == 0)
                status = read_interfaces_ifconf();
        }
        for (interface_record *record = state.head; record && status == 0; record = record->next)
            status = print_interface_if_shown(record, interface_opt_a);
    }
    om_fflush_stdout_and_exit(status < 0 ? 1 : 0);
}
