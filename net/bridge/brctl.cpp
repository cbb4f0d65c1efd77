// brctl: create, delete, fill, tune and show Ethernet bridges. Messages go
// to standard error without the applet name, listings to standard output.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "lib/alloc.h"
#include "lib/messages.h"
#include "net/bridge/bridge.h"

namespace {

// A handler's result is the exit status: 0 unless an argument was refused
// or a setting failed.
using handler_fn = int (*)(bridge_record *, const char *, const char *);

struct brctl_command {
    int needs_bridge;
    // Counts the words after the command, without the bridge name that needs_bridge consumes.
    // setpathcost has needs_bridge 1 and arg_count 2, so it takes three words in all.
    int arg_count;
    const char *name;
    handler_fn handler;
};

void message(const char *format, ...) OM_PRINTF(1, 2);
// Adds neither a newline nor a prefix, so each caller's format has to end its own line.
void message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// The interface name of a port, or its index when the device is gone.
const char *port_name(const port_record *port, char (&buffer)[IF_NAMESIZE + 16])
{
    // The longest fallback, "<ifindex -2147483648>", is 21 characters and a terminator, which fits
    // the 16 extra bytes on top of IF_NAMESIZE. The result points into the caller's buffer, so a
    // second call with the same buffer replaces the first name.
    if (!if_indextoname(unsigned(port->ifindex), buffer))
        std::snprintf(buffer, sizeof buffer, "<ifindex %d>", port->ifindex);
    return buffer;
}

// A setter's failure, reported with the library function's name.
int setter_result(const char *what, int result)
{
    if (result == 0)
        return 0;
    // The setters return the errno value instead of leaving it in errno, so strerror gets the
    // result itself. Whatever the value, the exit status becomes 1.
    message("%s: %s\n", what, std::strerror(result));
    return 1;
}

// Prints its own complaint on failure, so callers just return 1.
bool parse_time(const char *text, timeval *time)
{
    if (br_parse_seconds(text, time))
        return true;
    message("invalid time %s\n", text);
    return false;
}

bool parse_number(const char *text, int *value)
{
    char *end;
    // strtol sets errno on overflow but never clears it, so an older ERANGE would make a good
    // number look bad.
    errno = 0;
    // Base 0 lets the prefix choose the base: "0x10" gives 16 and "010" gives 8.
    long n = std::strtol(text, &end, 0);
    // end == text means no digits were found. Where long has 64 bits, strtol accepts values an int
    // can't hold, so the int range is tested separately before the cast below. The lower bound is
    // written as a subtraction because 2147483648 doesn't fit a 32-bit long.
    if (end == text || errno == ERANGE || n < -2147483647L - 1 || n > 2147483647L) {
        message("invalid number %s\n", text);
        return false;
    }
    *value = int(n);
    return true;
}

void br_dump_bridge_id(const bridge_identifier *id)
{
    // The identifier is exactly eight byte-sized members without padding, so it can be read as one
    // array: two priority bytes, then six address bytes. Priority 80 00 with address
    // 00:11:22:33:44:55 prints as 8000.001122334455.
    const uint8_t *b = reinterpret_cast<const uint8_t *>(id);
    std::printf("%.2x%.2x.%.2x%.2x%.2x%.2x%.2x%.2x", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
}

void br_show_timer(const timeval *time)
{
    // Dividing microseconds by 10000 leaves whole hundredths: 2 s and 500000 us print as "
    // 2.50". Times decoded from the kernel are multiples of a hundredth, so they lose nothing
    // here.
    std::printf("%4i.%.2i", int(time->tv_sec), int(time->tv_usec / 10000));
}

// Finishes the row that br_cmd_show has started: the first port goes on the same line, and later
// ports get lines of their own.
void br_dump_interface_list(const bridge_record *bridge)
{
    char name[IF_NAMESIZE + 16];
    const port_record *port = bridge->first_port;
    // Even a bridge without ports needs the newline, or the next bridge would continue its row.
    if (!port) {
        std::printf("\n");
        return;
    }
    std::printf("%s\n", port_name(port, name));
    // Seven tabs reach column 56, where the first port stands when the bridge name has fewer than
    // 8 characters: name to 16, the 17-character id to 40, the STP word to 56.
    for (port = port->next; port; port = port->next)
        std::printf("\t\t\t\t\t\t\t%s\n", port_name(port, name));
}

// Prints the values stored in the snapshot when br_init ran; nothing is read from the kernel here
// except the port's name.
void br_dump_port_info(const port_record *port)
{
    char name[IF_NAMESIZE + 16];
    const port_stp_info *p = &port->info;
    std::printf("%s (%i)\n", port_name(port, name), port->port_no);
    std::printf(" port id\t\t%.4x\t\t\t", p->port_id);
    std::printf("state\t\t\t%s\n", br_get_state_name(p->state));
    std::printf(" designated root\t");
    br_dump_bridge_id(&p->designated_root);
    std::printf("\tpath cost\t\t%4i\n", p->path_cost);
    std::printf(" designated bridge\t");
    br_dump_bridge_id(&p->designated_bridge);
    std::printf("\tmessage age timer\t");
    br_show_timer(&p->message_age_timer);
    // From here on each line's newline is printed at the start of the next one, because
    // br_show_timer ends without one.
    std::printf("\n designated port\t%.4x", p->designated_port);
    std::printf("\t\t\tforward delay timer\t");
    br_show_timer(&p->forward_delay_timer);
    std::printf("\n designated cost\t%4i", p->designated_cost);
    std::printf("\t\t\thold timer\t\t");
    br_show_timer(&p->hold_timer);
    std::printf("\n flags\t\t\t");
    if (p->config_pending)
        std::printf("CONFIG_PENDING ");
    if (p->top_change_ack)
        std::printf("TOPOLOGY_CHANGE_ACK ");
    std::printf("\n\n");
}

void br_dump_info(const bridge_record *bridge)
{
    const bridge_stp_info *i = &bridge->info;
    std::printf("%s\n", bridge->ifname);
    // With STP off the report stops here, so neither the timers nor the ports are listed.
    if (!i->stp_enabled) {
        std::printf(" STP is disabled for this interface\n");
        return;
    }
    std::printf(" bridge id\t\t");
    br_dump_bridge_id(&i->bridge_id);
    std::printf("\n designated root\t");
    br_dump_bridge_id(&i->designated_root);
    std::printf("\n root port\t\t%4i\t\t\t", i->root_port);
    std::printf("path cost\t\t%4i\n", i->root_path_cost);
    struct pair {
        const char *left;
        const timeval *left_time;
        const char *right;
        const timeval *right_time;
    };
    // Each row is two labels with a time after each. The newline belongs to the start of a row's
    // left label; the first row has none because the path cost line has already ended. The flags
    // line below closes the last row in the same way.
    const pair rows[] = {
        {" max age\t\t", &i->max_age, "\t\t\tbridge max age\t\t", &i->bridge_max_age},
        {"\n hello time\t\t", &i->hello_time, "\t\t\tbridge hello time\t", &i->bridge_hello_time},
        {"\n forward delay\t\t", &i->forward_delay, "\t\t\tbridge forward delay\t", &i->bridge_forward_delay},
        {"\n ageing time\t\t", &i->ageing_time, "\t\t\tgc interval\t\t", &i->gc_interval},
        {"\n hello timer\t\t", &i->hello_timer, "\t\t\ttcn timer\t\t", &i->tcn_timer},
        {"\n topology change timer\t", &i->topology_change_timer, "\t\t\tgc timer\t\t", &i->gc_timer},
    };
    for (const pair &row : rows) {
        std::fputs(row.left, stdout);
        br_show_timer(row.left_time);
        std::fputs(row.right, stdout);
        br_show_timer(row.right_time);
    }
    std::printf("\n flags\t\t\t");
    if (i->topology_change)
        std::printf("TOPOLOGY_CHANGE ");
    if (i->topology_change_detected)
        std::printf("TOPOLOGY_CHANGE_DETECTED ");
    std::printf("\n\n\n");
    // The port list is kept in ascending slot order by br_make_port_list, so ports appear by
    // number.
    for (const port_record *port = bridge->first_port; port; port = port->next)
        br_dump_port_info(port);
}

// Columns must match the heading that br_cmd_showmacs prints: port, address, local, ageing timer.
void __dump_fdb_entry(const fdb_record *row)
{
    const uint8_t *m = row->mac_addr;
    std::printf("%3i\t", row->port_no);
    std::printf("%.2x:%.2x:%.2x:%.2x:%.2x:%.2x\t", m[0], m[1], m[2], m[3], m[4], m[5]);
    std::printf("%s\t\t", row->is_local ? "yes" : "no");
    br_show_timer(&row->ageing_timer);
    std::printf("\n");
}

int br_cmd_addbr(bridge_record *, const char *name, const char *)
{
    int err = br_add_bridge(name);
    if (err == 0)
        return 0;
    // An existing device gets its own wording and still exits with 0.
    if (err == EEXIST) {
        message("device %s already exists; can't create bridge with the same name\n", name);
        return 0;
    }
    // perror reads errno, while br_add_bridge hands the code back as its result, so it is put back
    // first.
    errno = err;
    std::perror("br_add_bridge");
    // Of all the failures only a name that is too long, refused before the kernel is asked, gives
    // status 1. The others are printed and give 0.
    return err == ENAMETOOLONG;
}

// Takes the name as text, not as a bridge_record, so an unknown bridge is reported from the
// kernel's ENXIO and not by the snapshot look-up in brctl_main.
int br_cmd_delbr(bridge_record *, const char *name, const char *)
{
    int err = br_del_bridge(name);
    if (err == ENXIO)
        message("bridge %s doesn't exist; can't delete it\n", name);
    else if (err == EBUSY)
        message("bridge %s is still up; can't delete it\n", name);
    else if (err != 0) {
        errno = err;
        std::perror("br_del_bridge");
    }
    return err == ENAMETOOLONG;
}

int br_cmd_addif(bridge_record *bridge, const char *device, const char *)
{
    // The kernel works with interface indexes, and 0 is never a valid one, so it serves as the "no
    // such interface" answer.
    unsigned index = if_nametoindex(device);
    if (index == 0) {
        message("interface %s does not exist!\n", device);
        return 0;
    }
    int err = br_add_interface(bridge, int(index));
    // Two refusals get their own wording; the rest go through perror. The status stays 0 in each
    // case.
    if (err == EBUSY)
        message("device %s is already a member of a bridge; can't enslave it to bridge %s.\n", device,
                bridge->ifname);
    else if (err == ELOOP)
        message("device %s is a bridge device itself; can't enslave a bridge device to a bridge device.\n",
                device);
    else if (err != 0) {
        errno = err;
        std::perror("br_add_interface");
    }
    return 0;
}

int br_cmd_delif(bridge_record *bridge, const char *device, const char *)
{
    unsigned index = if_nametoindex(device);
    if (index == 0) {
        message("interface %s does not exist!\n", device);
        return 0;
    }
    int err = br_del_interface(bridge, int(index));
    // EINVAL is reported as the device not belonging to this bridge; other errors are shown by the
    // system's own text.
    if (err == EINVAL)
        message("device %s is not a slave of %s\n", device, bridge->ifname);
    else if (err != 0) {
        errno = err;
        std::perror("br_del_interface");
    }
    return 0;
}

// The setter is a template argument, so the five time commands share one parse, call and report
// sequence. The text is checked first, and a bad time never reaches the kernel.
template <int (*setter)(bridge_record *, const timeval *)>
int set_bridge_time(bridge_record *bridge, const char *text, const char *what)
{
    timeval time;
    if (!parse_time(text, &time))
        return 1;
    return setter_result(what, setter(bridge, &time));
}

int br_cmd_setageing(bridge_record *bridge, const char *text, const char *)
{
    // The text is in seconds: "300" becomes 300 s here and 30000 ticks when the bridge layer
    // passes it on.
    return set_bridge_time<br_set_ageing_time>(bridge, text, "br_set_ageing_time");
}

int br_cmd_setfd(bridge_record *bridge, const char *text, const char *)
{
    return set_bridge_time<br_set_bridge_forward_delay>(bridge, text, "br_set_bridge_forward_delay");
}

int br_cmd_setgcint(bridge_record *bridge, const char *text, const char *)
{
    return set_bridge_time<br_set_gc_interval>(bridge, text, "br_set_gc_interval");
}

int br_cmd_sethello(bridge_record *bridge, const char *text, const char *)
{
    return set_bridge_time<br_set_bridge_hello_time>(bridge, text, "br_set_bridge_hello_time");
}

int br_cmd_setmaxage(bridge_record *bridge, const char *text, const char *)
{
    return set_bridge_time<br_set_bridge_max_age>(bridge, text, "br_set_bridge_max_age");
}

int br_cmd_setbridgeprio(bridge_record *bridge, const char *text, const char *)
{
    int priority;
    // Only the range of int is checked here, so any narrower limit is left to the kernel.
    if (!parse_number(text, &priority))
        return 1;
    return setter_result("br_set_bridge_priority", br_set_bridge_priority(bridge, priority));
}

template <int (*setter)(port_record *, int)>
int set_port_value(bridge_record *bridge, const char *port_name_text, const char *text, const char *what)
{
    port_record *port = br_find_port(bridge, port_name_text);
    if (!port) {
        message("can't find port %s in bridge %s\n", port_name_text, bridge->ifname);
        return 1;
    }
    int value;
    if (!parse_number(text, &value))
        return 1;
    return setter_result(what, setter(port, value));
}

int br_cmd_setpathcost(bridge_record *bridge, const char *port, const char *text)
{
    return set_port_value<br_set_path_cost>(bridge, port, text, "br_set_path_cost");
}

int br_cmd_setportprio(bridge_record *bridge, const char *port, const char *text)
{
    return set_port_value<br_set_port_priority>(bridge, port, text, "br_set_port_priority");
}

int br_cmd_stp(bridge_record *bridge, const char *text, const char *)
{
    // The comparison is exact and case-sensitive; every other word, "off" and "ON" included, gives
    // state 0.
    bool on = std::strcmp(text, "on") == 0 || std::strcmp(text, "yes") == 0 || std::strcmp(text, "1") == 0;
    return setter_result("br_set_stp_state", br_set_stp_state(bridge, on ? 1 : 0));
}

int br_cmd_show(bridge_record *, const char *, const char *)
{
    std::printf("bridge name\tbridge id\t\tSTP enabled\tinterfaces\n");
    // Walks the snapshot, whose newest record is at the head, so bridges appear in the reverse of
    // the order the kernel listed them. An empty snapshot prints just the heading.
    for (const bridge_record *b = bridge_list; b; b = b->next) {
        std::printf("%s\t\t", b->ifname);
        br_dump_bridge_id(&b->info.bridge_id);
        std::printf("\t%s\t\t", b->info.stp_enabled ? "yes" : "no");
        br_dump_interface_list(b);
    }
    return 0;
}

// The whole database first, then one sort: the kernel hands it out in
// pieces, and sorting each piece alone would interleave them.
int br_cmd_showmacs(bridge_record *bridge, const char *, const char *)
{
    constexpr int chunk = 1024;
    fdb_record *rows = nullptr;
    int total = 0;
    for (;;) {
        // Keeps room for one full chunk behind the rows already read. With 1500 entries the reads
        // return 1024, 476 and 0, and the last buffer holds 2524 rows. Growing may move the
        // buffer, so rows is reassigned before it is used.
        rows = static_cast<fdb_record *>(xrealloc(rows, sizeof(fdb_record) * size_t(total + chunk)));
        // total is both the place to write to and the number of entries the kernel should skip. A
        // short read doesn't end the loop; the next one starts right after it.
        int got = br_read_fdb(bridge, rows + total, total, chunk);
        if (got <= 0)
            break;
        total += got;
    }
    std::printf("port\tmac addr\t\tlocal\tageing timer\n");
    // The loop allocates before its first read, so rows is a real buffer even when total is 0.
    std::qsort(rows, size_t(total), sizeof(fdb_record), br_fdb_compare);
    for (int i = 0; i < total; i++)
        __dump_fdb_entry(&rows[i]);
    std::free(rows);
    return 0;
}

int br_cmd_showstp(bridge_record *bridge, const char *, const char *)
{
    br_dump_info(bridge);
    return 0;
}

// The look-up compares whole words one by one, so the alphabetical order is for readers only.
// Commands marked 0 in the first column get a null bridge and must not use it.
constexpr brctl_command commands[] = {
    {0, 1, "addbr", br_cmd_addbr},
    {1, 1, "addif", br_cmd_addif},
    {0, 1, "delbr", br_cmd_delbr},
    {1, 1, "delif", br_cmd_delif},
    {1, 1, "setageing", br_cmd_setageing},
    {1, 1, "setbridgeprio", br_cmd_setbridgeprio},
    {1, 1, "setfd", br_cmd_setfd},
    {1, 1, "setgcint", br_cmd_setgcint},
    {1, 1, "sethello", br_cmd_sethello},
    {1, 1, "setmaxage", br_cmd_setmaxage},
    {1, 2, "setpathcost", br_cmd_setpathcost},
    {1, 2, "setportprio", br_cmd_setportprio},
    {0, 0, "show", br_cmd_show},
    {1, 0, "showmacs", br_cmd_showmacs},
    {1, 0, "showstp", br_cmd_showstp},
    {1, 1, "stp", br_cmd_stp},
};
// Adding or removing a command means changing this number too.
static_assert(sizeof commands / sizeof commands[0] == 16);

const brctl_command *br_command_lookup(const char *word)
{
    for (const brctl_command &c : commands)
        if (std::strcmp(c.name, word) == 0)
            return &c;
    return nullptr;
}

}  // namespace

// The order matters: br_init opens the socket and fills the snapshot that br_find_bridge searches,
// and the bridge name is taken off before the arguments are counted.
int brctl_main(int argc, char **argv)
{
    // A library that could not start leaves the snapshot empty; the kernel's
    // answers to later commands tell the rest.
    br_init();
    if (argc < 2)
        om_show_usage();
    const brctl_command *cmd = br_command_lookup(argv[1]);
    if (!cmd) {
        message("never heard of command [%s]\n", argv[1]);
        om_show_usage();
    }
    char **args = argv + 2;
    int left = argc - 2;
    bridge_record *bridge = nullptr;
    if (cmd->needs_bridge) {
        if (left < 1) {
            message("this option requires a bridge name as argument\n");
            return 1;
        }
        bridge = br_find_bridge(args[0]);
        if (!bridge) {
            message("bridge %s doesn't exist!\n", args[0]);
            return 1;
        }
        // Steps past the bridge name so that args[0] is the handler's first own argument.
        args++;
        left--;
    }
    // The count must match exactly. For "brctl setpathcost br0 eth0 100" argc is 5, left starts at
    // 3 and drops to 2 after the bridge name, which equals arg_count.
    if (left != cmd->arg_count) {
        message("incorrect number of arguments for command\n");
        return 1;
    }
    // Absent arguments are passed as null, and the count check above ensures that a handler gets
    // those its table row promises.
    int status = cmd->handler(bridge, left > 0 ? args[0] : nullptr, left > 1 ? args[1] : nullptr);
    // Listings may still sit in the buffer, so a full disk or closed output shows up only now and
    // turns the status into 1.
    if (std::fflush(stdout) != 0)
        return 1;
    return status;
}
