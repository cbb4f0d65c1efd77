// route: prints the kernel's IPv4 routing table, or adds or deletes one
// route built from the words of the command line.
#include <arpa/inet.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/applets.h"
#include "lib/files.h"
#include "lib/messages.h"
#include "lib/net.h"
#include "lib/options.h"
#include "lib/parse.h"
#include "net/netcfg_text.h"

namespace {

// The high bits of a code steer the parser: 0x10 makes the lookup consume the next word as an
// argument, 0x20 makes the low two bits an index into route_flag_bits. Verbs and selectors use
// neither. No row may have code 0, which means no match.
constexpr uint8_t takes_argument = 0x10;
constexpr uint8_t sets_flag = 0x20;

struct route_keyword {
    const char *keyword;
    uint8_t code;
};

enum : uint8_t { verb_add = 1, verb_delete = 2 };
enum : uint8_t { selector_net = 1, selector_host = 2 };
enum : uint8_t {
    opt_metric = 0x10,
    opt_netmask = 0x11,
    opt_gateway = 0x12,
    opt_mss = 0x13,
    opt_window = 0x14,
    opt_irtt = 0x15,
    opt_device = 0x16,
};

constexpr route_keyword route_verbs[] = {{"add", verb_add}, {"del", verb_delete}, {"delete", verb_delete}};
constexpr route_keyword route_net_host[] = {{"#net", selector_net}, {"#host", selector_host}};
constexpr route_keyword route_options[] = {
    {"metric", opt_metric}, {"netmask", opt_netmask}, {"gw", opt_gateway},   {"gateway", opt_gateway},
    {"mss", opt_mss},       {"window", opt_window},   {"irtt", opt_irtt},    {"dev", opt_device},
    {"device", opt_device}, {"reject", 0x20},         {"mod", 0x21},         {"dyn", 0x22},
    {"reinstate", 0x23},
};
// The order must match codes 0x20 to 0x23: "dyn" is 0x22, and 0x22 & 3 = 2 selects RTF_DYNAMIC.
constexpr uint16_t route_flag_bits[] = {RTF_REJECT, RTF_MODIFIED, RTF_DYNAMIC, RTF_REINSTATE};

constexpr char proc_net_route[] = "/proc/net/route";
// Kernel metrics are 16 bits and the record stores the metric plus one.
constexpr unsigned long highest_metric = 32766;

// The word under the cursor as a keyword of the table: its code, with the
// cursor past the word (and its argument); 0 and the cursor unmoved otherwise.
uint8_t route_keyword_lookup(std::span<const route_keyword> table, char **&cursor)
{
    if (!*cursor)
        return 0;
    for (const route_keyword &row : table) {
        if (strcmp(row.keyword, *cursor) != 0)
            continue;
        // Moves the caller's own pointer, as cursor is a reference. After a keyword with an
        // argument, cursor[-1] is that argument, which set_up_route relies on.
        ++cursor;
        if (row.code & takes_argument) {
            if (!*cursor)
                om_show_usage();
            ++cursor;
        }
        return row.code;
    }
    return 0;
}

sockaddr_in &as_inet(struct sockaddr &address) { return reinterpret_cast<sockaddr_in &>(address); }

void resolve_or_die(const char *text, struct sockaddr &address, int hostfirst, int *is_network)
{
    // A negative result is a failure; otherwise the value tells whether the text named a network,
    // and callers that don't need it pass a null is_network.
    int result = INET_resolve(text, &as_inet(address), hostfirst);
    if (result < 0)
        om_error_msg_and_die("resolving %s", text);
    if (is_network)
        *is_network = result;
}

void set_up_route(uint8_t verb, char **words)
{
    uint8_t selector = route_keyword_lookup(route_net_host, words);
    if (!*words)
        om_show_usage();
    struct rtentry rt = {};
    const char *target = *words++;
    int is_network;
    resolve_or_die(target, rt.rt_dst, selector == selector_host, &is_network);
    // An explicit selector overrides what the resolver concluded from the address, so the same
    // target can be entered as a network or as a host.
    if (selector)
        is_network = selector == selector_net;
    rt.rt_flags = RTF_UP;
    if (!is_network)
        rt.rt_flags |= RTF_HOST;
    const char *netmask_text = om_INET_default;

    while (*words) {
        char **before = words;
        uint8_t code = route_keyword_lookup(route_options, words);
        // Meaningful only if the lookup matched a keyword with an argument. If nothing matched,
        // the cursor has not moved and this is an earlier word, which the default case replaces.
        const char *argument = words[-1];
        if (code & sets_flag) {
            rt.rt_flags |= route_flag_bits[code & 3];
            continue;
        }
        switch (code) {
        case opt_metric:
            // Metric 0 is stored as 1, and the highest, 32766, as 32767, the largest value a short
            // holds.
            rt.rt_metric = static_cast<short>(om_xgetularg10_bnd(argument, 0, highest_metric) + 1);
            continue;
        case opt_netmask:
            if (as_inet(rt.rt_genmask).sin_addr.s_addr)
                om_show_usage();
            netmask_text = argument;
            resolve_or_die(argument, rt.rt_genmask, 0, nullptr);
            continue;
        case opt_gateway: {
            // The flag doubles as the mark that a gateway was already given, so a second one gets
            // the usage text.
            if (rt.rt_flags & RTF_GATEWAY)
                om_show_usage();
            int gateway_is_network;
            resolve_or_die(argument, rt.rt_gateway, 1, &gateway_is_network);
            rt.rt_flags |= RTF_GATEWAY;
            if (gateway_is_network)
                om_error_msg_and_die("gateway %s is a NETWORK", argument);
            continue;
        }
        case opt_mss:
            rt.rt_flags |= RTF_MSS;
            rt.rt_mtu = om_xgetularg10_bnd(argument, 64, 32768);
            continue;
        case opt_window:
            rt.rt_flags |= RTF_WINDOW;
            rt.rt_window = om_xgetularg10_bnd(argument, 128, 2147483647);
            continue;
        case opt_irtt: {
            rt.rt_flags |= RTF_IRTT;
            unsigned long irtt = om_xgetularg10(argument) & 0xFFFF;
            // Scales from hundredths of a second to clock ticks: with 100 ticks a second, 300
            // stays 300.
            rt.rt_irtt = static_cast<unsigned short>(irtt * static_cast<unsigned long>(sysconf(_SC_CLK_TCK)) / 100);
            continue;
        }
        case opt_device:
            break;
        default:
            // A bare last word names the device.
            if (before[1])
                om_show_usage();
            argument = *words++;
            break;
        }
        // Both "dev NAME" and a bare last word arrive here, so naming a device twice is caught
        // whichever forms were used.
        if (rt.rt_dev)
            om_show_usage();
        if (!interface_name_fits(argument)) {
            report_ifname_too_long(argument);
            exit(om_default_error_retval);
        }
        // The record borrows the word from argv, which outlives the ioctl; the cast is needed
        // because rt_dev is a plain char pointer.
        rt.rt_dev = const_cast<char *>(argument);
    }

    // A rejecting route sends nothing out, so the loopback device stands in when none was named.
    if ((rt.rt_flags & RTF_REJECT) && !rt.rt_dev)
        rt.rt_dev = const_cast<char *>("lo");

    if (uint32_t mask_net = as_inet(rt.rt_genmask).sin_addr.s_addr) {
        uint32_t m = ntohl(mask_net);
        if (rt.rt_flags & RTF_HOST)
            om_error_msg_and_die("netmask %.8x and host route conflict", ~m);
        if ((~m + 1) & ~m)
            om_error_msg_and_die("bogus netmask %s", netmask_text);
        if (as_inet(rt.rt_dst).sin_addr.s_addr & ~mask_net)
            om_error_msg_and_die("netmask and route address conflict");
    }
    // Has to follow the checks above, which refuse a host route with any non-zero mask.
    if (verb == verb_add && (rt.rt_flags & RTF_HOST))
        as_inet(rt.rt_genmask).sin_addr.s_addr = htonl(INADDR_BROADCAST);

    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        om_perror_msg_and_die("socket");
    if (ioctl(sock, verb == verb_add ? SIOCADDRT : SIOCDELRT, &rt) < 0)
        om_perror_msg_and_die("SIOC[ADD|DEL]RT");
    close(sock);
}

sockaddr_in inet_address(uint32_t raw)
{
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = raw;
    return sin;
}

void displayroutes(int numeric, bool extended)
{
    FILE *file = om_xfopen(proc_net_route, "r");
    om_printf("Kernel IP routing table\nDestination     Gateway         Genmask         Flags %s Iface\n",
              extended ? "  MSS Window  irtt" : "Metric Ref    Use");
    char line[512];
    // Drops the column titles; a table without even that line is an error.
    if (!fgets(line, sizeof line, file))
        om_error_msg_and_die("fscanf");
    while (fgets(line, sizeof line, file)) {
        if (line[strspn(line, " \t\r\n")] == '\0')
            continue;
        route_line r;
        // One malformed line ends the program, so a partly parsed record is never printed.
        if (parse_route_line(line, &r) != 0)
            om_error_msg_and_die("fscanf");
        // Also what makes the 'U' true, since format_route_flags writes it without looking at
        // RTF_UP.
        if (!(r.flags & RTF_UP))
            continue;
        char flags[8], destination[16], gateway[16], mask[16];
        format_route_flags(flags, r.flags);
        sockaddr_in sin = inet_address(r.destination);
        INET_rresolve(destination, sizeof destination, &sin, numeric | om_rresolve_default, r.mask);
        sin = inet_address(r.gateway);
        INET_rresolve(gateway, sizeof gateway, &sin, numeric | om_rresolve_host, r.mask);
        sin = inet_address(r.mask);
        INET_rresolve(mask, sizeof mask, &sin, 1, r.mask);
        om_printf("%-16s%-16s%-16s%-6s", destination, gateway, mask, flags);
        if (extended)
            om_printf("%5d %-5d %6d %s\n", r.mss, r.window, r.irtt, r.iface);
        else
            om_printf("%-6u %-2d %7d %s\n", r.metric, r.refcnt, r.use, r.iface);
    }
    fclose(file);
}

} // namespace

int route_main(int argc, char **argv)
{
    // Must run before option parsing, which would otherwise read "-net" as -n, -e and an unknown
    // -t. The changed first character is what route_net_host matches.
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "-net") == 0 || strcmp(argv[i], "-host") == 0)
            argv[i][0] = '#';
    const char *family = nullptr;
    uint32_t opts = om_getopt_ulflags(argc, argv, "A:ne", &family);
    // Bits follow the option string: 1 for A, 2 for n, 4 for e. Without -A family stays null, so
    // the bit is tested before the comparison.
    if ((opts & 1) && strcmp(family, "inet") != 0)
        om_show_usage();
    char **words = argv + optind;
    if (!*words) {
        displayroutes((opts & 2) ? om_rresolve_numeric : 0, (opts & 4) != 0);
        om_xferror_stdout();
        om_fflush_stdout_and_exit(0);
    }
    uint8_t verb = route_keyword_lookup(route_verbs, words);
    // The lookup has moved past the verb, so this also catches an "add" or "del" with no target.
    if (!verb || !*words)
        om_show_usage();
    set_up_route(verb, words);
    return 0;
}
