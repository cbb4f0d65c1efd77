// The option table and the readers and writers of options in a message.
#include <arpa/inet.h>

#include <cstring>

#include "dhcp/common.h"
#include "lib/alloc.h"

// Finds, reads and writes the type-length-value options of a DHCP message, and keeps a list of
// configured ones sorted by code. option_lengths is indexed by the type bits of a table row; it
// gives readers the least valid length and add_simple_option the exact one. All the typed getters
// end in get_option_len, which returns a pointer into the packet, so the packet must outlive it.
// For a received message seal_received_options has to run first, because the readers walk the
// whole options array and not just the bytes that arrived. Writers append at the end mark and put
// a new one behind it.
constexpr uint32_t option_lengths[10] = {0, 4, 8, 1, 1, 1, 2, 2, 4, 4};

// The last row, with code 0, ends the search in option_row_by_code, so new rows go above it and
// DHCP_OPTION_ROWS must grow with them.
constexpr dhcp_option_row dhcp_options[34] = {
    {"subnet", OPTION_IP | OPTION_REQ, 0x01},
    {"timezone", OPTION_S32, 0x02},
    {"router", OPTION_IP | OPTION_LIST | OPTION_REQ, 0x03},
    {"timesvr", OPTION_IP | OPTION_LIST, 0x04},
    {"namesvr", OPTION_IP | OPTION_LIST, 0x05},
    {"dns", OPTION_IP | OPTION_LIST | OPTION_REQ, 0x06},
    {"logsvr", OPTION_IP | OPTION_LIST, 0x07},
    {"cookiesvr", OPTION_IP | OPTION_LIST, 0x08},
    {"lprsvr", OPTION_IP | OPTION_LIST, 0x09},
    {"hostname", OPTION_STRING, 0x0c},
    {"bootsize", OPTION_U16, 0x0d},
    {"domain", OPTION_STRING | OPTION_REQ, 0x0f},
    {"swapsvr", OPTION_IP, 0x10},
    {"rootpath", OPTION_STRING, 0x11},
    {"ipttl", OPTION_U8, 0x17},
    {"mtu", OPTION_U16, 0x1a},
    {"broadcast", OPTION_IP, 0x1c},
    {"srouter", OPTION_U8 | OPTION_LIST | OPTION_REQ, 0x21},
    {"ntpsrv", OPTION_IP | OPTION_LIST, 0x2a},
    {"vsinfo", OPTION_U8 | OPTION_LIST | OPTION_REQ, 0x2b},
    {"wins", OPTION_IP | OPTION_LIST | OPTION_REQ, 0x2c},
    {"nbnt", OPTION_U8 | OPTION_REQ, 0x2e},
    {"nbs", OPTION_U8 | OPTION_LIST | OPTION_REQ, 0x2f},
    {"requestip", OPTION_IP, 0x32},
    {"lease", OPTION_U32, 0x33},
    {"dhcptype", OPTION_U8, 0x35},
    {"serverid", OPTION_IP, 0x36},
    {"message", OPTION_STRING, 0x38},
    {"maxsize", OPTION_U16, 0x39},
    {"tftp", OPTION_STRING, 0x42},
    {"bootfile", OPTION_STRING, 0x43},
    {"csrouter", OPTION_U8 | OPTION_LIST | OPTION_REQ, 0x79},
    {"mscsrouter", OPTION_U8 | OPTION_LIST | OPTION_REQ, 0xf9},
    {"", 0x00, 0x00},
};

namespace {

// Runs at compile time. It rejects a row with code 0 before the end, a name longer than 10
// characters, and a type of 0 or above OPTION_S32, the value that later indexes option_lengths.
constexpr bool table_ends_and_fits()
{
    for (int i = 0; i < DHCP_OPTION_ROWS; ++i) {
        if (dhcp_options[i].code == 0 || dhcp_options[i].name[10] != '\0')
            return false;
        if ((dhcp_options[i].flags & TYPE_MASK) == 0 || (dhcp_options[i].flags & TYPE_MASK) > OPTION_S32)
            return false;
    }
    return dhcp_options[DHCP_OPTION_ROWS].code == 0;
}
static_assert(table_ends_and_fits());

const char bogus_packet[] = "bogus packet, option fields too long.";

} // namespace

const dhcp_option_row *option_row_by_code(uint8_t code)
{
    for (const dhcp_option_row *row = dhcp_options; row->code; ++row)
        if (row->code == code)
            return row;
    return nullptr;
}

unsigned option_min_length(uint8_t code)
{
    const dhcp_option_row *row = option_row_by_code(code);
    // A code missing from the table still needs one value byte.
    return row ? option_lengths[row->flags & TYPE_MASK] : 1;
}

// Returns the first match, searching options and then, if the overload option says so, file and
// sname. *len is set only on success. A field that ends without an end mark, a cut option or a
// value that is too short is logged and gives nullptr; an option that is simply absent gives
// nullptr silently.
const uint8_t *get_option_len(const dhcp_packet *packet, int code, unsigned *len)
{
    enum { in_options, in_file, in_sname } field = in_options;
    const uint8_t *area = packet->options;
    size_t size = sizeof packet->options;
    unsigned overload = 0;
    size_t i = 0;

    for (;;) {
        if (i >= size)
            break;
        uint8_t c = area[i];
        if (c == DHCP_PADDING) {
            ++i;
            continue;
        }
        if (c == DHCP_END) {
            // Overload 1: `file` holds options; 2: `sname`; 3: both, `file` first.
            if (field == in_options && (overload & 1)) {
                field = in_file;
                area = packet->file;
                size = sizeof packet->file;
            } else if (field != in_sname && (overload & 2)) {
                field = in_sname;
                area = packet->sname;
                size = sizeof packet->sname;
            } else {
                return nullptr;
            }
            i = 0;
            continue;
        }
        // The length byte and the last value byte must both lie in the field.
        if (i + 1 >= size || i + 1 + area[i + 1] >= size)
            break;
        unsigned length = area[i + 1];
        if (c == code) {
            if (length < option_min_length(c))
                break;
            if (len)
                *len = length;
            return area + i + 2;
        }
        // Only noted here; the switch to another field happens at the end mark. A zero length has
        // no value byte to read, so it counts as no overload.
        if (c == DHCP_OPTION_OVER)
            overload = length ? area[i + 2] : 0;
        // Steps over code, length and value: an option at 10 with length 4 has its value at 12 to
        // 15, and the next one starts at 16.
        i += length + 2;
    }
    wdhcp_logging(WDHCP_WARNING, "%s", bogus_packet);
    return nullptr;
}

const uint8_t *get_option(const dhcp_packet *packet, int code)
{
    return get_option_len(packet, code, nullptr);
}

namespace {

// A value of at least `need` bytes, or nullptr (a shorter one is malformed).
const uint8_t *get_option_sized(const dhcp_packet *packet, int code, unsigned need)
{
    unsigned len;
    const uint8_t *p = get_option_len(packet, code, &len);
    if (p && len < need) {
        wdhcp_logging(WDHCP_WARNING, "%s", bogus_packet);
        return nullptr;
    }
    return p;
}

} // namespace

// As in the other typed getters, *value is left alone when false is returned, so a caller may set
// a default beforehand.
bool get_option_u8(const dhcp_packet *packet, int code, uint8_t *value)
{
    const uint8_t *p = get_option_sized(packet, code, 1);
    if (p)
        *value = p[0];
    return p;
}

bool get_option_u16(const dhcp_packet *packet, int code, uint16_t *value)
{
    const uint8_t *p = get_option_sized(packet, code, 2);
    // Options are sent high byte first, and building the number by shifts works on any CPU: 0x05
    // 0xdc gives 1500.
    if (p)
        *value = uint16_t(p[0] << 8 | p[1]);
    return p;
}

bool get_option_u32(const dhcp_packet *packet, int code, uint32_t *value)
{
    const uint8_t *p = get_option_sized(packet, code, 4);
    if (p)
        *value = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    return p;
}

bool get_option_ip(const dhcp_packet *packet, int code, uint32_t *address)
{
    const uint8_t *p = get_option_sized(packet, code, 4);
    // Copied byte for byte, so the address stays in network order, unlike the number from
    // get_option_u32. memcpy is needed because options have no alignment.
    if (p)
        memcpy(address, p, 4);
    return p;
}

// Makes the option area end where the received data ends; count is the length of the whole
// message. Without this, bytes behind a short message could be read as options.
void seal_received_options(dhcp_packet *packet, size_t count)
{
    constexpr size_t header = offsetof(dhcp_packet, options);
    size_t size = count > header ? count - header : 0;
    if (size > sizeof packet->options)
        size = sizeof packet->options;
    uint8_t *area = packet->options;
    size_t i = 0;
    while (i < size) {
        if (area[i] == DHCP_PADDING) {
            ++i;
            continue;
        }
        if (area[i] == DHCP_END)
            return;
        if (i + 1 >= size || i + 2 + area[i + 1] > size) {
            wdhcp_logging(WDHCP_WARNING, "%s", bogus_packet);
            // Overwrites the code of the cut option, so those before it stay readable. With size
            // 20, an option at 15 of length 4 would need 21 bytes and is dropped.
            area[i] = DHCP_END;
            return;
        }
        i += 2 + area[i + 1];
    }
    // A full area has no room for a mark and needs none, as get_option_len stops at the array's
    // end. An empty one gets its mark at index 0.
    if (size < sizeof packet->options)
        area[size] = DHCP_END;
}

// Index of the end mark, or DHCP_OPTIONS_BUILT when there is none, a value that makes
// add_option_string refuse the item.
int end_option(const uint8_t *optionptr)
{
    size_t i = 0;
    while (i < DHCP_OPTIONS_BUILT && optionptr[i] != DHCP_END)
        i += optionptr[i] == DHCP_PADDING ? 1 : optionptr[i + 1] + 2u;
    return int(i < DHCP_OPTIONS_BUILT ? i : DHCP_OPTIONS_BUILT);
}

// string is a complete item: code, length, value. The old end mark is overwritten: with it at 10,
// a 4-byte value fills 10 to 15 and the new mark goes to 16. Returns the bytes added, or 0 with
// the area unchanged.
int add_option_string(uint8_t *optionptr, const uint8_t *string)
{
    int end = end_option(optionptr);
    int length = string[1];
    // The item and the new end mark must end before the area's last byte.
    if (end + length + 3 >= int(DHCP_OPTIONS_BUILT)) {
        wdhcp_logging(WDHCP_ERROR, "Option 0x%02x did not fit into the packet!", string[0]);
        return 0;
    }
    memcpy(optionptr + end, string, length + 2);
    optionptr[end + length + 2] = DHCP_END;
    return length + 2;
}

int add_simple_option(uint8_t *optionptr, uint8_t code, uint32_t data)
{
    const dhcp_option_row *row = option_row_by_code(code);
    if (!row)
        return 0;
    // The length comes from the table and not from data, so a larger number loses its high bytes.
    // Lengths other than 1, 2 and 4 add nothing and return 0.
    uint32_t length = option_lengths[row->flags & TYPE_MASK];
    uint8_t item[6] = {code, uint8_t(length)};
    switch (length) {
    case 1:
        item[2] = uint8_t(data);
        break;
    case 2:
        item[2] = uint8_t(data >> 8);
        item[3] = uint8_t(data);
        break;
    case 4:
        // data is an ordinary number sent high byte first: 0x0a000001 goes out as 10.0.0.1.
        item[2] = uint8_t(data >> 24);
        item[3] = uint8_t(data >> 16);
        item[4] = uint8_t(data >> 8);
        item[5] = uint8_t(data);
        break;
    default:
        return 0;
    }
    return add_option_string(optionptr, item);
}

configured_option *find_option(configured_option *opt_list, uint8_t code)
{
    // Relies on the ascending order that attach_option keeps, and so can stop at the first code
    // that is not smaller.
    while (opt_list && opt_list->data[0] < code)
        opt_list = opt_list->next;
    return opt_list && opt_list->data[0] == code ? opt_list : nullptr;
}

void attach_option(configured_option **opt_list, const dhcp_option_row *option,
                   const uint8_t *buffer, int length)
{
    if (length < 0 || length > 255)
        return; // cannot be told in one length byte
    configured_option *existing = find_option(*opt_list, option->code);
    if (existing) {
        int old = existing->data[1];
        // A second value is joined only to a list option, and only while the total fits the length
        // byte; otherwise the first value stays and the new one is dropped.
        if (!(option->flags & OPTION_LIST) || old + length > 255)
            return;
        // The block may move, so the pointer is stored back. A second 4-byte dns entry makes 4 + 4
        // + 2 = 10 bytes, with the new address at offset 6.
        existing->data = static_cast<uint8_t *>(xrealloc(existing->data, old + length + 2));
        memcpy(existing->data + 2 + old, buffer, length);
        existing->data[1] = uint8_t(old + length);
        return;
    }
    auto *node = static_cast<configured_option *>(xmalloc(sizeof(configured_option)));
    node->data = static_cast<uint8_t *>(xmalloc(length + 2));
    node->data[0] = option->code;
    node->data[1] = uint8_t(length);
    memcpy(node->data + 2, buffer, length);

    // link points at the pointer to change, be it the list head or a next field, so an empty list
    // and a new first node need no special case.
    configured_option **link = opt_list;
    while (*link && (*link)->data[0] < option->code)
        link = &(*link)->next;
    node->next = *link;
    *link = node;
}

// The Internet checksum: the inverted ones' complement sum of 16-bit words. Words are read high
// byte first, so the result is a number in host order. Bytes 45 00 00 1c sum to 0x451c and give
// 0xbae3.
uint16_t checksum(const void *addr, int count)
{
    const uint8_t *p = static_cast<const uint8_t *>(addr);
    uint32_t sum = 0;
    for (; count > 1; count -= 2, p += 2)
        sum += uint32_t(p[0] << 8 | p[1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (count > 0)
        sum += uint32_t(p[0] << 8);
    // Adds the carries back in, repeating because a fold can carry again: 0x1ffff becomes 0x10000
    // and then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}
