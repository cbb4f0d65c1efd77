// The option table and the option readers and writers of DHCP messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dhcp/common.h"
#include "dhcp_test_util.h"

namespace {

using dhcp_test::logged;

// The exact text expected from the reader for a malformed area, compared with what logged()
// captures. The tests fill packets byte by byte, look options up through get_option_len() and its
// typed relatives, and then go the other way, adding options and checking the bytes. The later
// ones cover the sorted list of configured options and the IP checksum.
const std::string bogus = "warning, bogus packet, option fields too long.\n";

// Writes exactly the bytes given, with no bounds check and no end mark of its own, so a case can
// leave the mark out on purpose.
void put(uint8_t *field, std::initializer_list<int> bytes)
{
    for (int b : bytes)
        *field++ = uint8_t(b);
}

TEST(DhcpOptionTable, RowsFlagsAndRequestedCodes)
{
    int rows = 0;
    std::vector<int> requested;
    // A row with code 0 ends the table.
    for (const dhcp_option_row *row = dhcp_options; row->code; ++row) {
        ++rows;
        if (row->flags & OPTION_REQ)
            requested.push_back(row->code);
    }
    EXPECT_EQ(rows, 33);
    EXPECT_EQ(requested, (std::vector<int>{1, 3, 6, 15, 33, 43, 44, 46, 47, 121, 249}));
    // Index 32 is the last of the 33 rows, so this also pins the table's end.
    EXPECT_STREQ(dhcp_options[32].name, "mscsrouter");
    EXPECT_EQ(dhcp_options[32].code, 249);
    EXPECT_EQ(option_min_length(DHCP_LEASE_TIME), 4u);
    EXPECT_EQ(option_min_length(DHCP_MESSAGE_TYPE), 1u);
    EXPECT_EQ(option_min_length(DHCP_OPTION_OVER), 1u); // not in the table
    EXPECT_EQ(option_min_length(DHCP_MAX_SIZE), 2u);
}

// A case starts from a packet of zeros, which fill() changes. An expected value is the option's
// content without code and length.
struct search_case {
    const char *what;
    std::function<void(dhcp_packet *)> fill;
    int code;
    std::vector<uint8_t> value; // empty: absent
    // An option that is merely absent gives no warning; a malformed area or a value that is too
    // short does.
    bool warns;
};

TEST(DhcpGetOption, SearchTable)
{
    // The options area ends at index 755, which the rows near 750 use to run past it. Overload
    // value 1 adds the file field to the search, 2 adds sname, and 3 takes file first and then
    // sname. A length is checked against the minimum only for the option asked for, so a short
    // lease does not hide the type behind it.
    const search_case cases[] = {
        {"plain match", [](dhcp_packet *p) { put(p->options, {0, 0, 53, 1, 5, 255}); }, 53, {5}, false},
        {"absent before end", [](dhcp_packet *p) { put(p->options, {53, 1, 5, 255}); }, 54, {}, false},
        {"first occurrence wins",
         [](dhcp_packet *p) { put(p->options, {12, 1, 'a', 12, 1, 'b', 255}); }, 12, {'a'}, false},
        {"no end mark, only zeros", [](dhcp_packet *) {}, 53, {}, true},
        {"match runs past the area",
         [](dhcp_packet *p) { p->options[0] = 255; memset(p->options, 0, 750); put(p->options + 750, {6, 8, 1, 2, 3, 4}); },
         6, {}, true},
        {"length byte outside the area",
         [](dhcp_packet *p) { p->options[755] = 6; }, 6, {}, true},
        {"overload 1 searches file",
         [](dhcp_packet *p) { put(p->options, {52, 1, 1, 255}); put(p->file, {6, 4, 1, 2, 3, 4, 255}); },
         6, {1, 2, 3, 4}, false},
        {"overload 1 leaves sname alone",
         [](dhcp_packet *p) { put(p->options, {52, 1, 1, 255}); put(p->file, {255}); put(p->sname, {6, 4, 1, 2, 3, 4, 255}); },
         6, {}, false},
        {"overload 2 searches sname",
         [](dhcp_packet *p) { put(p->options, {52, 1, 2, 255}); put(p->sname, {6, 4, 9, 9, 9, 9, 255}); },
         6, {9, 9, 9, 9}, false},
        {"overload 2 leaves file alone",
         [](dhcp_packet *p) { put(p->options, {52, 1, 2, 255}); put(p->file, {6, 4, 1, 2, 3, 4, 255}); put(p->sname, {255}); },
         6, {}, false},
        {"overload 3: file, then sname",
         [](dhcp_packet *p) { put(p->options, {52, 1, 3, 255}); put(p->file, {0, 255}); put(p->sname, {3, 4, 5, 6, 7, 8, 255}); },
         3, {5, 6, 7, 8}, false},
        {"file without end mark under overload",
         [](dhcp_packet *p) { put(p->options, {52, 1, 1, 255}); memset(p->file, 'x', sizeof p->file); },
         6, {}, true},
        {"truncated overload option", [](dhcp_packet *p) { p->options[754] = 52; p->options[755] = 1; }, 6, {}, true},
        // A value shorter than its kind counts as absent.
        {"type of length 0", [](dhcp_packet *p) { put(p->options, {53, 0, 255}); }, 53, {}, true},
        {"overload of length 0", [](dhcp_packet *p) { put(p->options, {52, 0, 255}); }, 52, {}, true},
        {"lease of 2 bytes", [](dhcp_packet *p) { put(p->options, {51, 2, 1, 2, 255}); }, 51, {}, true},
        {"subnet of 3 bytes", [](dhcp_packet *p) { put(p->options, {1, 3, 1, 2, 3, 255}); }, 1, {}, true},
        {"router of 0 bytes", [](dhcp_packet *p) { put(p->options, {3, 0, 255}); }, 3, {}, true},
        {"requested ip of 3 bytes", [](dhcp_packet *p) { put(p->options, {50, 3, 1, 2, 3, 255}); }, 50, {}, true},
        {"server id of 1 byte", [](dhcp_packet *p) { put(p->options, {54, 1, 1, 255}); }, 54, {}, true},
        {"empty host name", [](dhcp_packet *p) { put(p->options, {12, 0, 255}); }, 12, {}, true},
        {"short option elsewhere does not matter",
         [](dhcp_packet *p) { put(p->options, {51, 2, 1, 2, 53, 1, 3, 255}); }, 53, {3}, false},
        {"router list of two", [](dhcp_packet *p) { put(p->options, {3, 8, 1, 1, 1, 1, 2, 2, 2, 2, 255}); },
         3, {1, 1, 1, 1, 2, 2, 2, 2}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Zero bytes are padding to the reader, so an untouched packet is an area without an end
        // mark.
        dhcp_packet packet {};
        c.fill(&packet);
        const uint8_t *found = nullptr;
        unsigned len = 0;
        std::string out = logged([&] { found = get_option_len(&packet, c.code, &len); });
        if (c.value.empty()) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            // The pointer is to the value, so the byte just before it is the length.
            EXPECT_EQ(found[-1], len);
            EXPECT_EQ(std::vector<uint8_t>(found, found + len), c.value);
            // The variant without a length must find the very same place, not just equal bytes.
            EXPECT_EQ(get_option(&packet, c.code), found);
        }
        // Comparing the whole output also catches a warning that is printed twice.
        EXPECT_EQ(out, c.warns ? bogus : "");
    }
}

TEST(DhcpGetOption, TypedReaders)
{
    dhcp_packet packet {};
    // The lease bytes 00 01 51 80 are 0x15180 = 86400, and 4, 0 is 4 * 256 = 1024. Code 58 has
    // just 3 bytes, for the refusal below.
    put(packet.options, {51, 4, 0, 1, 0x51, 0x80, 57, 2, 4, 0, 54, 4, 192, 168, 1, 1, 53, 1, 2, 58, 3, 1, 2, 3, 255});
    uint32_t lease = 0, server = 0, t1 = 0;
    uint16_t size = 0;
    uint8_t type = 0;
    EXPECT_TRUE(get_option_u32(&packet, 51, &lease));
    EXPECT_EQ(lease, 86400u);
    EXPECT_TRUE(get_option_u16(&packet, 57, &size));
    EXPECT_EQ(size, 1024);
    EXPECT_TRUE(get_option_ip(&packet, 54, &server));
    // The address stays in network order, as inet_addr() gives it, while the numbers above arrive
    // in host order.
    EXPECT_EQ(server, inet_addr("192.168.1.1"));
    EXPECT_TRUE(get_option_u8(&packet, 53, &type));
    EXPECT_EQ(type, 2);
    // T1 is not a table row, so its reader insists on the 4 bytes it reads.
    std::string out = logged([&] { EXPECT_FALSE(get_option_u32(&packet, 58, &t1)); });
    EXPECT_EQ(out, bogus);
    // A refused read leaves the caller's variable as it was.
    EXPECT_EQ(t1, 0u);
}

TEST(DhcpAddOption, StringFitsAndOverflow)
{
    dhcp_packet packet {};
    init_header(&packet, DHCPDISCOVER); // 53,1,1 then the end mark at 3
    EXPECT_EQ(end_option(packet.options), 3);
    // Fill to 300 bytes with one padding-free filler item.
    uint8_t filler[2 + 255] = {12, 255};
    memset(filler + 2, 'h', 255);
    // The return value is the number of bytes added: code, length and 255 of content. The end mark
    // moves from 3 to 260.
    EXPECT_EQ(add_option_string(packet.options, filler), 257);
    uint8_t filler2[2 + 38] = {15, 38};
    EXPECT_EQ(add_option_string(packet.options, filler2), 40);
    // 260 + 40 = 300. ASSERT, because the sums below start from here.
    ASSERT_EQ(end_option(packet.options), 300);

    // 300 + 5 + 3 = 308 is refused, while the option one byte shorter comes to 307 and fits. The 3
    // are the code, the length and the end mark.
    uint8_t five[] = {17, 5, 'a', 'b', 'c', 'd', 'e'};
    std::string out = logged([&] { EXPECT_EQ(add_option_string(packet.options, five), 0); });
    EXPECT_EQ(out, "error, Option 0x11 did not fit into the packet!\n");
    // The refusal must leave the end mark in place, or the next option would have nowhere to go.
    EXPECT_EQ(packet.options[300], 255);

    uint8_t four[] = {17, 4, 'a', 'b', 'c', 'd'};
    EXPECT_EQ(add_option_string(packet.options, four), 6); // 300 + 4 + 3 = 307
    EXPECT_EQ(end_option(packet.options), 306);
    EXPECT_EQ(packet.options[306], 255);
}

TEST(DhcpAddOption, SimpleOptionsInNetworkOrder)
{
    // The option's kind decides how many bytes are written: 2 for code 57, 1 for 53, 4 for 51 and
    // 50, high byte first. Code 99 is refused, so it returns 0 and adds nothing.
    struct { uint8_t code; uint32_t value; std::vector<uint8_t> bytes; } cases[] = {
        {57, 1024, {57, 2, 4, 0}},
        {53, 3, {53, 1, 3}},
        {51, 0x01020304, {51, 4, 1, 2, 3, 4}},
        {50, 0xc0a80164, {50, 4, 0xc0, 0xa8, 0x01, 0x64}},
        {99, 7, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.code));
        // An empty area still needs its end mark, since options are added where the mark stands.
        uint8_t area[DHCP_OPTIONS_BUILT] = {255};
        EXPECT_EQ(add_simple_option(area, c.code, c.value), int(c.bytes.size()));
        std::vector<uint8_t> want = c.bytes;
        // The mark must have moved to just behind the new option.
        want.push_back(255);
        EXPECT_EQ(std::vector<uint8_t>(area, area + want.size()), want);
    }
}

TEST(DhcpInitHeader, OpAndFixedFields)
{
    // Indexed by message type, with slot 0 as filler because types start at 1. Types 2, 5 and 6
    // are the offer, ack and nak that a server sends, so their op is 2, a reply.
    const int ops[] = {0, 1, 2, 1, 1, 2, 2, 1, 1};
    for (uint8_t type = 1; type <= 8; ++type) {
        dhcp_packet packet;
        // Filling with 0xaa first shows any field that init_header() fails to clear.
        memset(&packet, 0xaa, sizeof packet);
        init_header(&packet, type);
        EXPECT_EQ(packet.op, ops[type]) << int(type);
        EXPECT_EQ(packet.htype, 1);
        EXPECT_EQ(packet.hlen, 6);
        EXPECT_EQ(packet.xid, 0u);
        const uint8_t *raw = reinterpret_cast<const uint8_t *>(&packet);
        EXPECT_EQ(raw[236], 99);
        EXPECT_EQ(raw[237], 130);
        EXPECT_EQ(raw[238], 83);
        EXPECT_EQ(raw[239], 99);
        EXPECT_EQ(std::vector<uint8_t>(packet.options, packet.options + 4),
                  (std::vector<uint8_t>{53, 1, type, 255}));
        EXPECT_EQ(packet.options[4], 0);
        EXPECT_EQ(packet.sname[0], 0);
    }
}

// Nodes live for the whole process in the server; tests give them back.
void free_list(configured_option *list)
{
    while (list) {
        configured_option *next = list->next;
        free(list->data);
        free(list);
        list = next;
    }
}

// Returns null for an unknown name, so a caller must use names that the table has.
const dhcp_option_row *row_named(const char *name)
{
    for (const dhcp_option_row *row = dhcp_options; row->code; ++row)
        if (strcmp(row->name, name) == 0)
            return row;
    return nullptr;
}

TEST(DhcpConfiguredOptions, AttachJoinsListsKeepsOrder)
{
    configured_option *list = nullptr;
    uint8_t a[4] = {1, 1, 1, 1}, b[4] = {2, 2, 2, 2}, c[4] = {3, 3, 3, 3};
    // Three addresses for a list option end up in one node.
    attach_option(&list, row_named("dns"), a, 4);
    attach_option(&list, row_named("dns"), b, 4);
    attach_option(&list, row_named("dns"), c, 4);
    uint8_t l1[4] = {0, 0, 0, 60}, l2[4] = {0, 0, 0, 90};
    attach_option(&list, row_named("lease"), l1, 4);
    attach_option(&list, row_named("lease"), l2, 4);
    uint8_t route[5] = {24, 10, 0, 0, 1};
    ASSERT_NE(row_named("mscsrouter"), nullptr);
    attach_option(&list, row_named("mscsrouter"), route, 5);
    // Attached last but has the lowest code, so it must move to the front.
    attach_option(&list, row_named("subnet"), a, 4);

    std::vector<int> codes;
    // data[0] is the code and data[1] the length, the same form as in a packet.
    for (configured_option *n = list; n; n = n->next)
        codes.push_back(n->data[0]);
    EXPECT_EQ(codes, (std::vector<int>{1, 6, 51, 249}));

    configured_option *dns = find_option(list, 6);
    ASSERT_NE(dns, nullptr);
    // 14 bytes are code and length plus three addresses of 4, in the order they were attached.
    EXPECT_EQ(std::vector<uint8_t>(dns->data, dns->data + 14),
              (std::vector<uint8_t>{6, 12, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}));
    configured_option *lease = find_option(list, 51);
    ASSERT_NE(lease, nullptr);
    EXPECT_EQ(lease->data[1], 4);
    // A lease takes one value, so the second attach is dropped and 60 stays rather than 90.
    EXPECT_EQ(lease->data[5], 60);
    EXPECT_NE(find_option(list, 249), nullptr);
    // Code 3 would lie between 1 and 6, and 250 past the last node; a search must give null for
    // both and for an empty list.
    EXPECT_EQ(find_option(list, 3), nullptr);
    EXPECT_EQ(find_option(list, 250), nullptr);
    EXPECT_EQ(find_option(nullptr, 6), nullptr);
    free_list(list);
}

TEST(DhcpConfiguredOptions, ListStopsAt255Bytes)
{
    configured_option *list = nullptr;
    // The length is a single byte, so content ends at 255. 252 + 4 = 256 is dropped whole and
    // leaves 252, while 252 + 3 just fits.
    uint8_t addr[252] = {};
    attach_option(&list, row_named("router"), addr, 252);
    attach_option(&list, row_named("router"), addr, 4); // 256: dropped
    EXPECT_EQ(find_option(list, 3)->data[1], 252);
    attach_option(&list, row_named("router"), addr, 3); // 255 exactly
    EXPECT_EQ(find_option(list, 3)->data[1], 255);
    free_list(list);
}

TEST(DhcpChecksum, KnownHeaderAndOddLength)
{
    // The checksum field at bytes 10 and 11 is zero, as it must be while the sum is formed. The
    // words add up to 0x2479c, fold to 0x479e, and the complement is 0xb861.
    const uint8_t header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    EXPECT_EQ(checksum(header, 20), 0xb861);
    const uint8_t odd[3] = {0x12, 0x34, 0x56};
    // A last odd byte counts as the high half of a word whose low half is zero, so 0x56 adds
    // 0x5600.
    EXPECT_EQ(checksum(odd, 3), uint16_t(~(0x1234 + 0x5600)));
    const uint8_t carry[4] = {0xff, 0xff, 0x00, 0x02};
    EXPECT_EQ(checksum(carry, 4), uint16_t(~0x0002)); // 0x1_0001 folds to 0x0002
    // No data sums to 0, whose complement is 0xffff.
    EXPECT_EQ(checksum(odd, 0), 0xffff);
}

} // namespace
