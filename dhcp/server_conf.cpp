// Reading the server's keyword file into server_config.
#include "dhcp/server_conf.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/alloc.h"

// Turns a text file of keyword lines into a filled server_config_t. Defaults are written first,
// then one pass over the file looks up the keyword of a line in a table, whose row names a handler
// and the byte offset of the field it writes. The handlers share one signature and return 0 to
// refuse a value, which brings the row's default back. apply_config_sanity is a separate step for
// after the read, since it derives the lease time and bounds from the final values. Addresses stay
// in network order throughout and are converted only for arithmetic.
server_config_t server_config;

namespace {

int resolve_with_hosts(const char *name, uint32_t *addr)
{
    const hostent *host = gethostbyname(name);
    // Only a four-byte IPv4 result is accepted, because the copy below writes exactly four bytes
    // into addr.
    if (!host || host->h_addrtype != AF_INET || host->h_length != 4 || !host->h_addr_list[0])
        return 0;
    memcpy(addr, host->h_addr_list[0], 4);
    return 1;
}

// The next word at p, ended by any byte of seps. Like strtok, the separator
// that ends the word is used up, so "dns=1.2.3.4" splits at the '='.
std::string_view next_word(const char *&p, const char *seps)
{
    // The test for the terminator comes first because strchr also matches '\0' and would otherwise
    // run past the end of the text. An empty word therefore means that only separators were left.
    while (*p && strchr(seps, *p))
        ++p;
    const char *start = p;
    while (*p && !strchr(seps, *p))
        ++p;
    std::string_view word(start, static_cast<size_t>(p - start));
    if (*p)
        ++p;
    return word;
}

// A word as a C string for the library's parsers; false when it is too long
// to be any number or address.
bool word_text(std::string_view word, char (&out)[256])
{
    // A view has no terminator of its own, so one byte of the buffer is kept for it and the
    // longest word accepted is 255 bytes.
    if (word.empty() || word.size() >= sizeof out)
        return false;
    memcpy(out, word.data(), word.size());
    out[word.size()] = '\0';
    return true;
}

// Base 0 like strtoul, but over 64 bits: a minus sign, leading space, trailing
// text, overflow and values above max are refused.
bool parse_unsigned(const char *text, uint64_t max, uint64_t *value)
{
    // strtoull itself accepts "-1" and wraps it to a huge value, so the sign has to be caught
    // before the call.
    if (!*text || *text == '-' || isspace(static_cast<unsigned char>(*text)))
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would look
    // like a bad number. Base 0 reads "0x10" as 16 and "010" as 8.
    errno = 0;
    char *end;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno || *end || v > max)
        return false;
    *value = v;
    return true;
}

bool parse_signed(const char *text, int64_t min, int64_t max, int64_t *value)
{
    if (!*text || isspace(static_cast<unsigned char>(*text)))
        return false;
    errno = 0;
    char *end;
    long long v = strtoll(text, &end, 0);
    if (errno || *end || v < min || v > max)
        return false;
    *value = v;
    return true;
}

// Relies on the table ending in a row whose code is 0. Lengths are compared first because name is
// not terminated and a mere prefix must not match.
const dhcp_option_row *option_by_name(std::string_view name)
{
    for (const dhcp_option_row *row = dhcp_options; row->code; ++row)
        if (strlen(row->name) == name.size() && strncasecmp(row->name, name.data(), name.size()) == 0)
            return row;
    return nullptr;
}

// Writes the low bytes of value in network order, filling from the last byte back: 300 in two
// bytes is 0x012c, stored as 01 2c.
void put_be(uint8_t *out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

// One value of an option of the given kind into out: its length, or 0.
int convert_option_value(uint8_t kind, std::string_view word, const char *&rest, uint8_t *out)
{
    char text[256];
    // Strings are handled before the copy into text, so a long one is cut to 254 bytes instead of
    // being refused like an overlong number.
    if (kind == OPTION_STRING) {
        size_t n = word.size() > 254 ? 254 : word.size();
        memcpy(out, word.data(), n);
        return static_cast<int>(n);
    }
    if (!word_text(word, text))
        return 0;
    uint64_t u;
    int64_t s;
    switch (kind) {
    case OPTION_IP:
        return read_ip_field(text, out) ? 4 : 0;
    case OPTION_IP_PAIR: {
        if (!read_ip_field(text, out))
            return 0;
        char second[256];
        // The second address is taken from rest, which moves the caller's position too, so a list
        // continues after the whole pair.
        if (!word_text(next_word(rest, ", \t/-"), second) || !read_ip_field(second, out + 4))
            return 0;
        return 8;
    }
    case OPTION_BOOLEAN:
        return read_yn_field(text, out) ? 1 : 0;
    case OPTION_U8:
        return parse_unsigned(text, 0xff, &u) ? (put_be(out, u, 1), 1) : 0;
    case OPTION_U16:
        return parse_unsigned(text, 0xffff, &u) ? (put_be(out, u, 2), 2) : 0;
    case OPTION_S16:
        // The cast keeps the two's complement bits, so -1 is stored as ff ff.
        return parse_signed(text, INT16_MIN, INT16_MAX, &s) ? (put_be(out, static_cast<uint64_t>(s), 2), 2) : 0;
    case OPTION_U32:
        return parse_unsigned(text, 0xffffffff, &u) ? (put_be(out, u, 4), 4) : 0;
    case OPTION_S32:
        return parse_signed(text, INT32_MIN, INT32_MAX, &s) ? (put_be(out, static_cast<uint64_t>(s), 4), 4) : 0;
    }
    return 0;
}

} // namespace

// Lookup used by read_ip_field for text that is not a numeric address. A replacement must return
// nonzero on success and store the address in network order.
int (*config_resolve_host)(const char *name, uint32_t *addr) = resolve_with_hosts;

int read_ip_field(const char *line, void *arg)
{
    in_addr in;
    if (inet_aton(line, &in)) {
        // Copied bytewise because arg may point into an option buffer at any alignment, as the
        // second address of a pair does.
        memcpy(arg, &in.s_addr, 4);
        return 1;
    }
    uint32_t addr;
    if (!config_resolve_host(line, &addr))
        return 0;
    memcpy(arg, &addr, 4);
    return 1;
}

// The field must hold null or a heap string on entry, since the old value is freed. For the same
// reason line must not point into that old value.
int read_str_field(const char *line, void *arg)
{
    char **dest = static_cast<char **>(arg);
    free(*dest);
    *dest = om_xstrdup(line);
    return 1;
}

int read_u32_field(const char *line, void *arg)
{
    uint64_t value;
    if (!parse_unsigned(line, 0xffffffff, &value))
        return 0;
    *static_cast<uint32_t *>(arg) = static_cast<uint32_t>(value);
    return 1;
}

int read_yn_field(const char *line, void *arg)
{
    uint8_t *dest = static_cast<uint8_t *>(arg);
    if (strcasecmp(line, "yes") == 0)
        *dest = 1;
    else if (strcasecmp(line, "no") == 0)
        *dest = 0;
    else
        return 0;
    return 1;
}

// Parses an option name followed by its values and attaches them to the list one at a time. A bad
// value in the middle of a list returns 0, but the values before it have already been attached.
int read_opt_field(const char *line, void *arg)
{
    configured_option **list = static_cast<configured_option **>(arg);
    const char *p = line;
    std::string_view name = next_word(p, " \t=");
    if (name.empty())
        return 0;
    const dhcp_option_row *row = option_by_name(name);
    if (!row)
        return 0;
    bool stored = false;
    for (;;) {
        std::string_view word = next_word(p, ", \t");
        // Running out of words is success only if something was stored, so a name without a value
        // is refused.
        if (word.empty())
            return stored;
        uint8_t buffer[256];
        int length = convert_option_value(row->flags & TYPE_MASK, word, p, buffer);
        if (length <= 0)
            return 0;
        attach_option(list, row, buffer, length);
        stored = true;
        // An option that is not a list takes its first value, and any further words on the line
        // are ignored.
        if (!(row->flags & OPTION_LIST))
            return 1;
    }
}

// Exactly six octets of one or two hex digits, separated by ':'.
static bool parse_mac(const char *text, uint8_t (&mac)[6])
{
    for (int i = 0; i < 6; ++i) {
        // The separator is checked before every octet but the first. A third hex digit fails here,
        // and so does text that ends early, before anything past its terminator is read.
        if (i && *text++ != ':')
            return false;
        int digits = 0;
        unsigned value = 0;
        // Setting bit 0x20 folds upper case to lower, so 'A' and 'a' both give 10. "1a" becomes 1
        // * 16 + 10 = 26.
        for (; digits < 2 && isxdigit(static_cast<unsigned char>(*text)); ++digits, ++text)
            value = value * 16 + unsigned(isdigit(static_cast<unsigned char>(*text)) ? *text - '0'
                                                                                      : (*text | 0x20) - 'a' + 10);
        if (!digits)
            return false;
        mac[i] = uint8_t(value);
    }
    return *text == '\0';
}

// A server that may keep no lease serves nobody.
static int read_max_leases_field(const char *line, void *arg)
{
    uint32_t value;
    if (!read_u32_field(line, &value) || value == 0)
        return 0;
    *static_cast<uint32_t *>(arg) = value;
    return 1;
}

// A value whose MAC or address cannot be read is refused as a whole: no
// entry with undefined bytes ever reaches the list.
int read_static_lease_field(const char *line, void *arg)
{
    static_lease_entry **list = static_cast<static_lease_entry **>(arg);
    const char *p = line;
    char mac_text[256], ip_text[256];
    if (!word_text(next_word(p, " \t"), mac_text) || !word_text(next_word(p, " \t"), ip_text))
        return 0;
    uint8_t mac[6];
    if (!parse_mac(mac_text, mac))
        return 0;
    uint32_t ip;
    if (!read_ip_field(ip_text, &ip))
        return 0;
    // The list keeps the pointers it is given, so both values need heap copies that outlive this
    // call. Allocating only after both have parsed means a refused line leaves nothing to free.
    uint8_t *mac_copy = static_cast<uint8_t *>(xmalloc(6));
    memcpy(mac_copy, mac, 6);
    uint32_t *ip_copy = static_cast<uint32_t *>(xmalloc(sizeof *ip_copy));
    *ip_copy = ip;
    return addStaticLease(list, mac_copy, ip_copy);
}

#define FIELD(name) offsetof(server_config_t, name)
// A handler writes through an untyped pointer, so its type must match the field at the offset. An
// empty default means there is none: the field is left alone at start and after a refused value.
constexpr config_keyword config_keywords[CONFIG_KEYWORDS] = {
    {"start", read_ip_field, FIELD(start), "192.168.1.100"},
    {"end", read_ip_field, FIELD(end), "192.168.1.199"},
    {"interface", read_str_field, FIELD(interface), "eth0"},
    {"option", read_opt_field, FIELD(options), ""},
    {"opt", read_opt_field, FIELD(options), ""},
    {"max_leases", read_max_leases_field, FIELD(max_leases), "254"},
    {"remaining", read_yn_field, FIELD(remaining), "yes"},
    {"auto_time", read_u32_field, FIELD(auto_time), "7200"},
    {"decline_time", read_u32_field, FIELD(decline_time), "3600"},
    {"conflict_time", read_u32_field, FIELD(conflict_time), "3600"},
    {"offer_time", read_u32_field, FIELD(offer_time), "60"},
    {"min_lease", read_u32_field, FIELD(min_lease), "60"},
    {"lease_file", read_str_field, FIELD(lease_file), "/var/lib/misc/wdhcpd.leases"},
    {"pidfile", read_str_field, FIELD(pidfile), "/var/run/wdhcpd.pid"},
    {"notify_file", read_str_field, FIELD(notify_file), ""},
    {"siaddr", read_ip_field, FIELD(siaddr), "0.0.0.0"},
    {"sname", read_str_field, FIELD(sname), ""},
    {"boot_file", read_str_field, FIELD(boot_file), ""},
    {"static_lease", read_static_lease_field, FIELD(static_leases), ""},
};
#undef FIELD

// Fields without a default are not reset, so cfg must come in zeroed: the string handler frees
// what a field holds and the lists are appended to.
void set_config_defaults(server_config_t *cfg)
{
    for (const config_keyword &row : config_keywords)
        if (*row.def)
            row.handler(row.def, reinterpret_cast<char *>(cfg) + row.offset);
}

void parse_config_line(char *line, int lineno, const char *path, server_config_t *cfg)
{
    if (char *cut = strchr(line, '\n'))
        *cut = '\0';
    // A '#' cuts the line wherever it stands, even inside a value.
    if (char *cut = strchr(line, '#'))
        *cut = '\0';
    const char *p = line;
    std::string_view keyword = next_word(p, " \t");
    if (keyword.empty() || !*p)
        return;
    char *value = line + (p - line);
    value += strspn(value, " \t=");
    size_t n = strlen(value);
    while (n && isspace(static_cast<unsigned char>(value[n - 1])))
        value[--n] = '\0';
    // The keyword ends where its separator was.
    line[keyword.data() - line + keyword.size()] = '\0';

    for (const config_keyword &row : config_keywords) {
        if (strcasecmp(row.keyword, keyword.data()) != 0)
            continue;
        void *field = reinterpret_cast<char *>(cfg) + row.offset;
        if (!row.handler(value, field)) {
            wdhcp_logging(WDHCP_ERROR, "Failure parsing line %d of %s", lineno, path);
            // A refused value falls back to the default, not to an earlier line's value:
            // "max_leases 50" followed by "max_leases 0" leaves 254.
            if (*row.def)
                row.handler(row.def, field);
        }
    }
}

// Lines are read whole, whatever their length: the tail of a long line is
// never taken for a line of its own.
void read_config_stream(FILE *in, const char *path, server_config_t *cfg)
{
    char *line = nullptr;
    size_t capacity = 0;
    int lineno = 0;
    while (getline(&line, &capacity, in) >= 0)
        parse_config_line(line, ++lineno, path, cfg);
    // getline allocates and grows the buffer, which is reused from line to line and still has to
    // be freed after the last call.
    free(line);
}

// Returns 0 if the file cannot be read, but cfg then already holds the defaults.
int read_config(const char *file, server_config_t *cfg)
{
    set_config_defaults(cfg);
    FILE *in = fopen(file, "re");
    // A directory opens but holds no lines: it is no configuration file either.
    struct stat st;
    if (in && (fstat(fileno(in), &st) != 0 || S_ISDIR(st.st_mode))) {
        fclose(in);
        in = nullptr;
    }
    if (!in) {
        wdhcp_logging(WDHCP_ERROR, "unable to open config file: %s", file);
        return 0;
    }
    read_config_stream(in, file, cfg);
    fclose(in);
    return 1;
}

// Counts both ends, so the default range .100 to .199 gives 100. The result needs 64 bits because
// the full address range holds 2^32. The start must not be above the end, or the subtraction
// wraps.
uint64_t pool_size(uint32_t start, uint32_t end)
{
    return static_cast<uint64_t>(ntohl(end)) - ntohl(start) + 1;
}

void apply_config_sanity(server_config_t *cfg)
{
    cfg->lease = DEFAULT_LEASE_TIME;
    if (configured_option *opt = find_option(cfg->options, DHCP_LEASE_TIME)) {
        // The second byte of data is the value's length and the value follows it, in network
        // order. Any other length leaves the default lease time in place.
        if (opt->data[1] == 4) {
            uint32_t value;
            memcpy(&value, opt->data + 2, 4);
            cfg->lease = ntohl(value);
        }
    }
    // Compared in host order, since network order would not sort addresses numerically on a
    // little-endian machine. The swap must precede pool_size.
    if (ntohl(cfg->end) < ntohl(cfg->start)) {
        uint32_t swap = cfg->start;
        cfg->start = cfg->end;
        cfg->end = swap;
    }
    uint64_t size = pool_size(cfg->start, cfg->end);
    // With the default range and the default of 254 leases, this logs and lowers the limit to 100.
    // The narrowing below loses nothing, because size is less than a 32-bit value here.
    if (cfg->max_leases > size) {
        wdhcp_logging(WDHCP_ERROR, "max_leases value (%lu) not sane, setting to %lu instead",
                      static_cast<unsigned long>(cfg->max_leases), static_cast<unsigned long>(size));
        cfg->max_leases = static_cast<uint32_t>(size);
    }
}

// Takes over mac and ip without copying them. Duplicates are not checked.
int addStaticLease(static_lease_entry **lease_struct, uint8_t *mac, uint32_t *ip)
{
    static_lease_entry *entry = static_cast<static_lease_entry *>(xmalloc(sizeof *entry));
    entry->mac = mac;
    entry->ip = ip;
    entry->next = nullptr;
    // Stepping through the addresses of the links lets an empty list and a filled one be extended
    // by the same assignment.
    while (*lease_struct)
        lease_struct = &(*lease_struct)->next;
    *lease_struct = entry;
    return 1;
}

// Compares six bytes at arg. The first match wins, so for a MAC listed twice the earlier line of
// the file counts. 0 means no entry was found.
uint32_t getIpByMac(const static_lease_entry *lease_struct, const void *arg)
{
    for (; lease_struct; lease_struct = lease_struct->next)
        if (memcmp(lease_struct->mac, arg, 6) == 0)
            return *lease_struct->ip;
    return 0;
}

// ip must be in network order, as the entries are.
int reservedIp(const static_lease_entry *lease_struct, uint32_t ip)
{
    for (; lease_struct; lease_struct = lease_struct->next)
        if (*lease_struct->ip == ip)
            return 1;
    return 0;
}
