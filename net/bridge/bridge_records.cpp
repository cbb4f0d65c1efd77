// The bridge layer's pure half: time units and the kernel's records.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "net/bridge/bridge.h"

namespace {

// The bridge interface counts time at a fixed 100 ticks a second, whatever
// the kernel's own tick rate.
constexpr uint64_t ticks_per_second = 100;
constexpr uint64_t usec_per_second = 1000000;

// Builds the value from single bytes, so p needs no alignment. Bytes 12 34 give 0x1234 in big
// order and 0x3412 in little order.
uint16_t load16(const uint8_t *p, std::endian order)
{
    return order == std::endian::big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}

uint32_t load32(const uint8_t *p, std::endian order)
{
    if (order == std::endian::big)
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    // Each byte is widened before the shift; left as an int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

void load_id(bridge_identifier *id, const uint8_t *p)
{
    // Identifiers are byte strings, so the byte order doesn't apply to them.
    std::memcpy(id, p, sizeof *id);
}

void load_time(timeval *time, const uint8_t *p, std::endian order)
{
    __jiffies_to_tv(time, load32(p, order));
}

}  // namespace

uint32_t __tv_to_jiffies(const timeval *time)
{
    // Negative parts count as nothing: the kernel's counters are unsigned.
    uint64_t sec = time->tv_sec > 0 ? uint64_t(time->tv_sec) : 0;
    uint64_t usec = time->tv_usec > 0 ? uint64_t(time->tv_usec) : 0;
    uint64_t total = sec * usec_per_second + usec;
    // Rounds down to whole ticks: 2.5 s is 2500000 us and gives 250, and 1.239999 s gives 123. The
    // cast keeps the low 32 bits only, which is why br_parse_seconds refuses longer times.
    return uint32_t(total * ticks_per_second / usec_per_second);
}

void __jiffies_to_tv(timeval *time, uint32_t jiffies)
{
    // Widened to 64 bits before multiplying, since even 4295 ticks times 1000000 would exceed 32
    // bits. 250 ticks become 2500000 us, split below into 2 s and 500000 us.
    uint64_t total = uint64_t(jiffies) * usec_per_second / ticks_per_second;
    time->tv_sec = time_t(total / usec_per_second);
    time->tv_usec = suseconds_t(total % usec_per_second);
}

void br_decode_bridge_info(std::span<const uint8_t, br_bridge_info_size> record, bridge_stp_info *info,
                           std::endian order)
{
    const uint8_t *r = record.data();
    // Offsets are fixed by the kernel's record: two 8-byte identifiers, the cost, six times up to
    // byte 44, four single bytes, and six more times that end at byte 72.
    load_id(&info->designated_root, r + 0);
    load_id(&info->bridge_id, r + 8);
    info->root_path_cost = int(load32(r + 16, order));
    load_time(&info->max_age, r + 20, order);
    load_time(&info->hello_time, r + 24, order);
    load_time(&info->forward_delay, r + 28, order);
    load_time(&info->bridge_max_age, r + 32, order);
    load_time(&info->bridge_hello_time, r + 36, order);
    load_time(&info->bridge_forward_delay, r + 40, order);
    // Only the lowest bit of a flag byte counts; the rest are masked off.
    info->topology_change = r[44] & 1;
    info->topology_change_detected = r[45] & 1;
    info->root_port = r[46];
    info->stp_enabled = r[47] & 1;
    load_time(&info->ageing_time, r + 48, order);
    load_time(&info->gc_interval, r + 52, order);
    load_time(&info->hello_timer, r + 56, order);
    load_time(&info->tcn_timer, r + 60, order);
    load_time(&info->topology_change_timer, r + 64, order);
    load_time(&info->gc_timer, r + 68, order);
}

void br_decode_port_info(std::span<const uint8_t, br_port_info_size> record, port_stp_info *info,
                         std::endian order)
{
    const uint8_t *r = record.data();
    load_id(&info->designated_root, r + 0);
    load_id(&info->designated_bridge, r + 8);
    info->port_id = load16(r + 16, order);
    info->designated_port = load16(r + 18, order);
    info->path_cost = int(load32(r + 20, order));
    info->designated_cost = int(load32(r + 24, order));
    info->state = r[28];
    info->top_change_ack = r[29] & 1;
    info->config_pending = r[30] & 1;
    // Byte 30 is the last flag and byte 31 is skipped, which puts the timers on a 4-byte boundary.
    // The last timer ends at byte 44.
    load_time(&info->message_age_timer, r + 32, order);
    load_time(&info->forward_delay_timer, r + 36, order);
    load_time(&info->hold_timer, r + 40, order);
}

void __copy_fdb(fdb_record *row, std::span<const uint8_t, br_fdb_entry_size> entry, std::endian order)
{
    const uint8_t *e = entry.data();
    // An entry holds the address in bytes 0 to 5, the port in 6, the local flag in 7 and the timer
    // in 8 to 11. The last four bytes aren't read.
    std::memcpy(row->mac_addr, e, sizeof row->mac_addr);
    row->port_no = e[6];
    row->is_local = e[7] & 1;
    load_time(&row->ageing_timer, e + 8, order);
}

int br_fdb_compare(const void *a, const void *b)
{
    // memcmp compares bytes as unsigned, so addresses starting with ff sort last. Equal addresses
    // compare as 0, and qsort leaves their order open.
    return std::memcmp(static_cast<const fdb_record *>(a)->mac_addr,
                       static_cast<const fdb_record *>(b)->mac_addr, 6);
}

const char *br_get_state_name(int state)
{
    static constexpr const char *names[] = {"disabled", "listening", "learning", "forwarding", "blocking"};
    // The cast covers negative states with the same test: -1 becomes a huge unsigned number and
    // gets the invalid text.
    return unsigned(state) < 5 ? names[state] : "<INVALID STATE>";
}

bool br_parse_seconds(const char *text, timeval *time)
{
    char *end;
    double value = std::strtod(text, &end);
    // Below the jiffies counter's limit (0xffffffff ticks) before any cast.
    if (end == text || !std::isfinite(value) || value < 0 || value >= 42949673.0)
        return false;
    timeval t;
    t.tv_sec = time_t(value);
    // The fraction is cut to whole microseconds: for "2.5" the seconds are 2 and the rest is
    // 500000.
    t.tv_usec = suseconds_t((value - double(t.tv_sec)) * 1000000);
    // The test above is only coarse. 42949672.97 passes it but comes to 4294967296 ticks, one more
    // than 32 bits hold, and is refused here. The caller's time is written only after both tests.
    if (uint64_t(t.tv_sec) * ticks_per_second + uint64_t(t.tv_usec) * ticks_per_second / usec_per_second >
        UINT32_MAX)
        return false;
    *time = t;
    return true;
}
