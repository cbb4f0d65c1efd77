// ifconfig: lists interfaces, or changes one interface's settings one word
// at a time and returns the number of words that failed.
#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/applets.h"
#include "lib/alloc.h"
#include "lib/messages.h"
#include "lib/net.h"
#include "net/interface_list.h"
#include "net/netcfg_text.h"

namespace {

// What a word does in its plain form and in its form with a leading '-'.
enum : uint8_t {
    // ANDing a row's flags with plain_forms or dash_forms leaves what the typed form does.
    // broadcast has 0x12: the plain word keeps 0x10 and takes an argument, while -broadcast keeps
    // 0x02 and clears the flag.
    plain_clear = 0x01,
    dash_clear = 0x02,
    plain_set = 0x04,
    dash_set = 0x08,
    plain_argument = 0x10,
    dash_argument = 0x20,
    plain_forms = plain_clear | plain_set | plain_argument,
    dash_forms = dash_clear | dash_set | dash_argument,
    set_forms = plain_set | dash_set,
    argument_forms = plain_argument | dash_argument,
};

// The argument of a word: its kind in the low two bits, then what follows.
enum : uint8_t {
    arg_integer = 0,
    arg_hardware = 2,
    arg_address = 3,
    arg_kind_mask = 0x03,
    arg_required = 0x10,
    arg_once = 0x20,
    arg_then_set = 0x40,
    arg_alias_check = 0x80,
};

// selector holds the IFF_ bits to set or clear and is 0 in rows that only pass an argument to the
// kernel.
struct ifconfig_option {
    const char *name;
    uint8_t flags;
    uint8_t arg_flags;
    uint16_t selector;
};

// Row i of the option table makes the request in row i of this table; the
// last row is the bare address word's.
struct ifconfig_arg_request {
    const char *name;
    unsigned long request;
};

// Rows with an argument come first, in the order of ifconfig_arg_requests. IFF_NOARP and
// IFF_NOTRAILERS are negative flags, so arp clears its bit and -arp sets it.
constexpr ifconfig_option ifconfig_options[] = {
    {"metric", 0x10, 0x10, 0},
    {"mtu", 0x10, 0x10, 0},
    {"txqueuelen", 0x10, 0x10, 0},
    {"dstaddr", 0x10, 0x13, 0},
    {"netmask", 0x10, 0x33, 0},
    {"broadcast", 0x12, 0x53, IFF_BROADCAST},
    {"hw", 0x10, 0x12, 0},
    {"pointopoint", 0x12, 0x53, IFF_POINTOPOINT},
    {"arp", 0x09, 0, IFF_NOARP},
    {"trailers", 0x09, 0, IFF_NOTRAILERS},
    {"promisc", 0x06, 0, IFF_PROMISC},
    {"multicast", 0x06, 0, IFF_MULTICAST},
    {"allmulti", 0x06, 0, IFF_ALLMULTI},
    {"dynamic", 0x06, 0, IFF_DYNAMIC},
    {"up", 0x04, 0, IFF_UP | IFF_RUNNING},
    {"down", 0x01, 0, IFF_UP},
};
constexpr ifconfig_option address_word = {nullptr, 0, 0xC3, IFF_UP | IFF_RUNNING};

constexpr ifconfig_arg_request ifconfig_arg_requests[] = {
    {"SIOCSIFMETRIC", SIOCSIFMETRIC},   {"SIOCSIFMTU", SIOCSIFMTU},
    {"SIOCSIFTXQLEN", SIOCSIFTXQLEN},   {"SIOCSIFDSTADDR", SIOCSIFDSTADDR},
    {"SIOCSIFNETMASK", SIOCSIFNETMASK}, {"SIOCSIFBRDADDR", SIOCSIFBRDADDR},
    {"SIOCSIFHWADDR", SIOCSIFHWADDR},   {"SIOCSIFDSTADDR", SIOCSIFDSTADDR},
    {"SIOCSIFADDR", SIOCSIFADDR},
};

// Every row with an argument has a request, and only those rows.
constexpr bool requests_line_up()
{
    size_t with_argument = 0;
    for (const auto &o : ifconfig_options) {
        // with_argument counts the argument rows so far, so this fails as soon as a flag-only row
        // stands before one of them. Eight such rows and the bare address word make nine requests.
        if ((o.flags & argument_forms) && &o - ifconfig_options != static_cast<long>(with_argument))
            return false;
        with_argument += (o.flags & argument_forms) != 0;
    }
    return with_argument + 1 == std::size(ifconfig_arg_requests);
}
static_assert(requests_line_up());

constexpr size_t longest_argument = 127;

// State carried from word to word. ifr keeps the interface name while its union is refilled for
// each request, and once_seen remembers that a word allowed only once has been used.
struct ifconfig_run {
    int sock;
    struct ifreq ifr;
    int failures;
    uint8_t once_seen;
};

// "default", a dotted quad or a host name's first address.
bool resolve_address(const char *text, struct sockaddr *out)
{
    if (strlen(text) > longest_argument)
        return false;
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    if (strcmp(text, om_INET_default) == 0) {
        sin.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (!inet_aton(text, &sin.sin_addr)) {
        // Names are looked up only after inet_aton has refused the text, so a numeric address
        // needs no resolver. The result lies in storage owned by the library and is copied out at
        // once.
        const hostent *host = gethostbyname(text);
        if (!host || host->h_addrtype != AF_INET || host->h_length != 4 || !host->h_addr_list[0])
            return false;
        memcpy(&sin.sin_addr, host->h_addr_list[0], 4);
    }
    static_assert(sizeof sin == sizeof *out);
    memcpy(out, &sin, sizeof sin);
    return true;
}

// A whole number as strtoul reads it (decimal, 0x hex, leading-0 octal)
// that fits an int; anything else is not silently taken as 0.
bool parse_integer(const char *text, int *value)
{
    errno = 0;
    char *end;
    unsigned long v = strtoul(text, &end, 0);
    // strtoul accepts a minus sign and wraps the value, so a leading '-' is refused here. 0x10
    // gives 16 and 010 gives 8, while 12k stops at the k and fails.
    if (errno || end == text || *end || *text == '-' || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

// True for a name such as eth0:1-, an alias with a trailing minus. For these apply_word stops
// after setting the address and leaves the flags alone.
bool is_alias_without_flags(const char *name)
{
    size_t length = strlen(name);
    return strchr(name, ':') && length && name[length - 1] == '-';
}

// Reads the current flags first, because SIOCSIFFLAGS replaces the whole set and the bits outside
// selector must survive. It works on a copy of the request, so the caller's argument in the shared
// union is not overwritten. A failure of either call is reported and counted once.
void change_flags(ifconfig_run &run, uint8_t mask, uint16_t selector)
{
    struct ifreq ifr = run.ifr;
    if (ioctl(run.sock, SIOCGIFFLAGS, &ifr) < 0) {
        perror("SIOCGIFFLAGS");
        ++run.failures;
        return;
    }
    if (mask & set_forms)
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | selector);
    else
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~selector);
    if (ioctl(run.sock, SIOCSIFFLAGS, &ifr) < 0) {
        perror("SIOCSIFFLAGS");
        ++run.failures;
    }
}

// Fills the request from the argument; false counts a failure.
bool put_argument(ifconfig_run &run, uint8_t mask, const char *argument, char **&words)
{
    switch (mask & arg_kind_mask) {
    case arg_address:
        return resolve_address(argument, &run.ifr.ifr_addr);
    case arg_hardware: {
        // hw takes two words, the class and the address. The second is taken from words here,
        // which also moves the caller's position past it. The lines below need om_show_usage not
        // to return when that word is absent.
        if (strcmp(argument, "ether") != 0 || !*words)
            om_show_usage();
        const char *text = *words++;
        uint8_t bytes[6];
        if (strlen(text) > longest_argument || parse_ether_address(text, bytes) != 0) {
            om_error_msg("invalid hw-addr %s", text);
            return false;
        }
        struct sockaddr hw = {};
        hw.sa_family = ARPHRD_ETHER;
        memcpy(hw.sa_data, bytes, sizeof bytes);
        run.ifr.ifr_hwaddr = hw;
        return true;
    }
    default:
        // Metric, MTU and queue length are ints in the same union of ifreq, so one write serves
        // all three requests.
        if (!parse_integer(argument, &run.ifr.ifr_ifru.ifru_ivalue)) {
            om_error_msg("invalid number %s", argument);
            return false;
        }
        return true;
    }
}

// Handles one word and takes the arguments it needs from words. A flag word goes straight to
// change_flags; an argument word is parsed by put_argument, sent with its request, and may then
// set flags as well. Failures are counted and the remaining words still run, but misuse such as an
// absent argument shows the usage text.
void apply_word(ifconfig_run &run, const char *word, char **&words)
{
    uint8_t mask = plain_forms;
    const char *key = word;
    if (*key == '-') {
        mask = dash_forms;
        ++key;
    }
    const ifconfig_option *row = nullptr;
    for (const auto &o : ifconfig_options)
        if (strcmp(o.name, key) == 0)
            row = &o;

    const char *argument = word;
    size_t request_row = std::size(ifconfig_arg_requests) - 1;
    if (row) {
        mask &= row->flags;
        // The typed form does not exist for this word: mtu has 0x10, which dash_forms lacks, so
        // -mtu leaves 0.
        if (!mask) {
            ++run.failures;
            return;
        }
        if (!(mask & argument_forms)) {
            change_flags(run, mask, row->selector);
            return;
        }
        // From here mask holds the argument flags, whose bits mean something else than the word
        // forms tested above.
        mask = row->arg_flags;
        if ((mask & arg_once) && (run.once_seen & arg_once))
            om_show_usage();
        if (!*words)
            om_show_usage();
        argument = *words++;
        request_row = static_cast<size_t>(row - ifconfig_options);
    } else {
        // A word that is not in the table is taken as the interface's address, with its leading
        // '-' if it had one.
        row = &address_word;
        mask = row->arg_flags;
    }
    run.once_seen |= mask & arg_once;

    if (!put_argument(run, mask, argument, words)) {
        ++run.failures;
        return;
    }
    const ifconfig_arg_request &request = ifconfig_arg_requests[request_row];
    if (ioctl(run.sock, request.request, &run.ifr) < 0) {
        perror(request.name);
        ++run.failures;
        return;
    }
    if ((mask & arg_alias_check) && is_alias_without_flags(run.ifr.ifr_name))
        return;
    if (!(mask & arg_then_set))
        return;
    // Only reached once the address has been accepted, so a rejected address does not bring the
    // interface up.
    change_flags(run, plain_set, row->selector);
}

} // namespace

int ifconfig_main(int argc, char **argv)
{
    char **words = argv + 1;
    int count = argc - 1;
    if (count > 0 && strcmp(*words, "-a") == 0) {
        interface_opt_a = 1;
        ++words;
        --count;
    }
    // With no word or only an interface name there is nothing to change. display_interfaces ends
    // the process, so the code below can count on a name and at least one more word.
    if (count <= 1)
        display_interfaces(count ? *words : nullptr);

    ifconfig_run run = {};
    run.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (run.sock < 0)
        om_perror_msg_and_die("socket");
    const char *name = *words++;
    // A name the kernel cannot hold would be cut to another interface's.
    if (!interface_name_fits(name)) {
        report_ifname_too_long(name);
        return 1;
    }
    safe_strncpy(run.ifr.ifr_name, name, sizeof run.ifr.ifr_name);
    while (*words) {
        const char *word = *words++;
        // Each request starts from the name alone.
        char kept[om_ifname_size];
        memcpy(kept, run.ifr.ifr_name, sizeof kept);
        memset(&run.ifr, 0, sizeof run.ifr);
        memcpy(run.ifr.ifr_name, kept, sizeof kept);
        apply_word(run, word, words);
    }
    return run.failures;
}
