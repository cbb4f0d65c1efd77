#include "net/netcfg_text.h"

#include <net/route.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "lib/messages.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A digit run as a number, saturating instead of overflowing.
uint64_t digit_run(const char *p)
{
    uint64_t value = 0;
    for (; is_digit(*p); ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        // Checked before multiplying, since the product itself could wrap. At 1844674407370955161
        // a next digit 5 still fits and gives UINT64_MAX; a 6 lowers the limit to
        // 1844674407370955160 and saturates.
        if (value > (UINT64_MAX - digit) / 10)
            return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// The next white-space-separated unsigned decimal number; false when the
// text has none there. Values beyond 64 bits saturate.
bool next_decimal(const char **cursor, uint64_t *value)
{
    const char *p = *cursor;
    while (is_space(*p))
        ++p;
    if (!is_digit(*p))
        return false;
    *value = digit_run(p);
    while (is_digit(*p))
        ++p;
    // A number must end at white space or the end of the text, so "12:" is refused. *value is
    // already written by then; callers may use it only on true.
    if (*p && !is_space(*p))
        return false;
    *cursor = p;
    return true;
}

bool next_hex32(const char **cursor, uint32_t *value)
{
    const char *p = *cursor;
    while (is_space(*p))
        ++p;
    uint32_t v = 0;
    int digits = 0;
    for (int d; (d = hex_value(*p)) >= 0; ++p, ++digits) {
        // A ninth digit is refused even after leading zeros, as one more shift would push the top
        // digit out of 32 bits.
        if (digits == 8)
            return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    if (digits == 0 || (*p && !is_space(*p)))
        return false;
    *value = v;
    *cursor = p;
    return true;
}

// Clamps at 2147483647, so one huge count does not make the whole route line fail.
bool next_int(const char **cursor, int *value)
{
    uint64_t v;
    if (!next_decimal(cursor, &v))
        return false;
    *value = v > INT32_MAX ? INT32_MAX : static_cast<int>(v);
    return true;
}

// The metric is an unsigned 32-bit number that some writers of the table
// print signed: -1 reads 4294967295.
bool next_metric(const char **cursor, uint32_t *value)
{
    const char *p = *cursor;
    while (is_space(*p))
        ++p;
    bool negative = *p == '-';
    if (negative)
        ++p;
    uint64_t v;
    // Works on the local p, so a refused number leaves the caller's cursor in front of the sign.
    if (!next_decimal(&p, &v) || v > UINT32_MAX)
        return false;
    *value = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
    *cursor = p;
    return true;
}

using counter = uint64_t interface_counters::*;
using ic = interface_counters;

// Entry i receives the i-th number after the name, so the order here is the order of the printed
// columns. The assertion below catches a lost entry, but not two swapped ones.
constexpr counter columns_v2[] = {
    &ic::rx_bytes, &ic::rx_packets, &ic::rx_errors, &ic::rx_dropped, &ic::rx_fifo_errors,
    &ic::rx_frame_errors, &ic::rx_compressed, &ic::rx_multicast, &ic::tx_bytes, &ic::tx_packets,
    &ic::tx_errors, &ic::tx_dropped, &ic::tx_fifo_errors, &ic::collisions, &ic::tx_carrier_errors,
    &ic::tx_compressed,
};
constexpr counter columns_v1[] = {
    &ic::rx_bytes, &ic::rx_packets, &ic::rx_errors, &ic::rx_dropped, &ic::rx_fifo_errors,
    &ic::rx_frame_errors, &ic::tx_bytes, &ic::tx_packets, &ic::tx_errors, &ic::tx_dropped,
    &ic::tx_fifo_errors, &ic::collisions, &ic::tx_carrier_errors,
};
constexpr counter columns_v0[] = {
    &ic::rx_packets, &ic::rx_errors, &ic::rx_dropped, &ic::rx_fifo_errors, &ic::rx_frame_errors,
    &ic::tx_packets, &ic::tx_errors, &ic::tx_dropped, &ic::tx_fifo_errors, &ic::collisions,
    &ic::tx_carrier_errors,
};
static_assert(std::size(columns_v2) == 16 && std::size(columns_v1) == 13 && std::size(columns_v0) == 11);

} // namespace

bool interface_name_fits(const char *name) { return strnlen(name, om_ifname_size) < om_ifname_size; }

void report_ifname_too_long(const char *name) { om_error_msg("interface name too long: %s", name); }

int proc_dev_version(const char *header_line)
{
    // Tested first because the header with "compressed" columns has "bytes" as well.
    if (strstr(header_line, "compressed"))
        return 2;
    if (strstr(header_line, "bytes"))
        return 1;
    return 0;
}

const char *get_name(char name[om_ifname_size], const char *line)
{
    name[0] = '\0';
    const char *no_name = *line ? line + 1 : line;
    const char *start = line;
    while (is_space(*start))
        ++start;
    const char *end = start;
    while (*end && *end != ':' && !is_space(*end))
        ++end;
    if (*end != ':')
        return no_name;
    // An alias line: "eth0:1: ..." names eth0:1.
    const char *digits = end + 1;
    const char *after = digits;
    while (is_digit(*after))
        ++after;
    // Digits belong to the name only if a second colon closes them. In "eth0:1234 5" a counter
    // touches the colon, so the name stays eth0 and the rest starts at 1234.
    if (after != digits && *after == ':')
        end = after;
    size_t length = static_cast<size_t>(end - start);
    if (length >= om_ifname_size)
        return no_name;
    memcpy(name, start, length);
    name[length] = '\0';
    return end + 1;
}

void parse_proc_dev_counters(const char *rest, int version, interface_counters *stats)
{
    *stats = {};
    const counter *columns = columns_v0;
    size_t count = std::size(columns_v0);
    if (version == 2) {
        columns = columns_v2;
        count = std::size(columns_v2);
    } else if (version == 1) {
        columns = columns_v1;
        count = std::size(columns_v1);
    }
    for (size_t i = 0; i < count; ++i) {
        uint64_t value;
        // Later columns cannot be placed once one is unreadable, so they keep the zeros set above.
        if (!next_decimal(&rest, &value))
            break;
        stats->*columns[i] = value;
    }
}

bool interface_name_greater(const char *existing, const char *name)
{
    const char *a = existing, *b = name;
    const char *run_a = a, *run_b = b;
    while (*a == *b) {
        if (!*a)
            return false;
        if (!is_digit(*a) && is_digit(a[1]) && is_digit(b[1])) {
            run_a = a + 1;
            run_b = b + 1;
        }
        ++a;
        ++b;
    }
    // Equal numbers written differently (eth1, eth01) fall back to the
    // bytes, so that two names are never both not greater than the other.
    if (is_digit(*a) && is_digit(*b)) {
        const uint64_t number_a = digit_run(run_a), number_b = digit_run(run_b);
        if (number_a != number_b)
            return number_a > number_b;
    }
    return static_cast<signed char>(*a) > static_cast<signed char>(*b);
}

int format_scaled_bytes(char *out, size_t size, uint64_t value, const char *end_text)
{
    static constexpr const char *units[] = {"", "Ki", "Mi", "Gi", "Ti"};
    uint64_t scaled = value;
    unsigned tenth = 0;
    size_t unit = 0;
    for (int step = 0; step < 4 && scaled >= 1024; ++step) {
        // Only the last division's remainder supplies the tenth, cut off and not rounded: 1536
        // gives 1 and 512 * 10 / 1024 = 5, shown as 1.5 KiB.
        tenth = static_cast<unsigned>((scaled % 1024) * 10 / 1024);
        scaled /= 1024;
        ++unit;
    }
    return snprintf(out, size, "X bytes:%" PRIu64 " (%" PRIu64 ".%u %sB)%s", value, scaled, tenth, units[unit],
                    end_text);
}

int parse_ether_address(const char *text, uint8_t out[6])
{
    const char *p = text;
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && *p == ':')
            ++p;
        int high = hex_value(*p);
        if (high < 0)
            return -1;
        ++p;
        int low = hex_value(*p);
        // A single digit counts as a whole byte only before a colon or the end, so "1:2:3:4:5:6"
        // is accepted while "1g" is not.
        if (low >= 0) {
            out[i] = static_cast<uint8_t>(high << 4 | low);
            ++p;
        } else if (*p == ':' || *p == '\0') {
            out[i] = static_cast<uint8_t>(high);
        } else {
            return -1;
        }
    }
    return *p == '\0' ? 0 : -1;
}

int parse_route_line(const char *line, route_line *route)
{
    const char *p = line;
    while (is_space(*p))
        ++p;
    const char *name = p;
    while (*p && !is_space(*p))
        ++p;
    size_t length = static_cast<size_t>(p - name);
    if (length == 0 || length >= sizeof route->iface)
        return -1;
    memcpy(route->iface, name, length);
    route->iface[length] = '\0';
    // The calls follow the column order of the table, in which the mask comes after the metric; &&
    // stops at the first bad field.
    bool ok = next_hex32(&p, &route->destination) && next_hex32(&p, &route->gateway) &&
              next_hex32(&p, &route->flags) && next_int(&p, &route->refcnt) && next_int(&p, &route->use) &&
              next_metric(&p, &route->metric) && next_hex32(&p, &route->mask) && next_int(&p, &route->mss) &&
              next_int(&p, &route->window) && next_int(&p, &route->irtt);
    return ok ? 0 : -1;
}

void format_route_flags(char out[8], uint32_t flags)
{
    static constexpr struct {
        uint32_t bit;
        char letter;
    } letters[] = {
        {RTF_GATEWAY, 'G'}, {RTF_HOST, 'H'}, {RTF_REINSTATE, 'R'}, {RTF_DYNAMIC, 'D'}, {RTF_MODIFIED, 'M'},
    };
    size_t n = 0;
    // With all five letters set this makes six characters and the terminator, which fits the eight
    // bytes.
    out[n++] = (flags & RTF_REJECT) ? '!' : 'U';
    for (const auto &l : letters)
        if (flags & l.bit)
            out[n++] = l.letter;
    out[n] = '\0';
}
