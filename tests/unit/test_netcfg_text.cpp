#include <gtest/gtest.h>

#include <net/route.h>

#include <cstring>
#include <string>

#include "net/netcfg_text.h"

namespace {

// rest is the text at the pointer get_name returns, which is where the counters would start.
struct name_case {
    const char *line;
    const char *name;
    const char *rest;
};

TEST(ProcDevLine, SplitsNameAndRest)
{
    // A line without a usable name gives an empty name, and rest is then the line less its first
    // character, or still empty for an empty line. The alias row is refused because 13 characters
    // and ":12" make 16, one more than fits.
    const name_case cases[] = {
        {"  eth0: 1 2 3", "eth0", " 1 2 3"},
        {"eth0:12 3", "eth0", "12 3"},            // a number glued to the colon is the first column
        {" eth0:1: 5 6", "eth0:1", " 5 6"},       // alias line
        {" eth0:x 5", "eth0", "x 5"},             // no digit run: not an alias
        {" eth0:1 5", "eth0", "1 5"},             // digits not ended by ':'
        {"abcdefghijklmno: 7", "abcdefghijklmno", " 7"},  // 15 characters: fits
        {"abcdefghijklmnop: 7", "", "bcdefghijklmnop: 7"}, // 16: refused, never cut
        {" abcdefghijklm:12: 7", "", "abcdefghijklm:12: 7"}, // the alias extension is bounded too
        {"  noColonHere 1 2", "", " noColonHere 1 2"},
        {"   : 1 2", "", " 1 2"},                 // empty name before the colon
        {"", "", ""},
        {"\n", "", ""},
    };
    for (const auto &c : cases) {
        char name[om_ifname_size];
        // The fill has no terminator, so get_name must write one itself, also when it refuses the
        // name.
        memset(name, 'Z', sizeof name);
        const char *rest = get_name(name, c.line);
        EXPECT_STREQ(name, c.name) << c.line;
        EXPECT_STREQ(rest, c.rest) << c.line;
    }
}

// "compressed" in the heading means 2, byte columns without it mean 1, and neither means 0.
TEST(ProcDevLine, HeaderVersions)
{
    EXPECT_EQ(proc_dev_version(" face |bytes    packets errs drop fifo frame compressed multicast|bytes"), 2);
    EXPECT_EQ(proc_dev_version(" face |bytes    packets errs drop fifo frame|bytes    packets"), 1);
    EXPECT_EQ(proc_dev_version(" face |packets errs drop fifo frame|packets errs drop fifo colls carrier"), 0);
}

TEST(ProcDevLine, CountersFollowTheVersionColumns)
{
    const uint64_t big = 5ull << 40; // beyond 32 bits on every target
    std::string v2;
    // Each column holds its own number on top of big, so two swapped columns cannot go unnoticed.
    for (int i = 1; i <= 16; ++i)
        v2 += " " + std::to_string(big + i);
    // One structure serves all the calls, so each parse must also clear the fields its line does
    // not supply.
    interface_counters s;
    parse_proc_dev_counters(v2.c_str(), 2, &s);
    EXPECT_EQ(s.rx_bytes, big + 1);
    EXPECT_EQ(s.rx_packets, big + 2);
    EXPECT_EQ(s.rx_errors, big + 3);
    EXPECT_EQ(s.rx_dropped, big + 4);
    EXPECT_EQ(s.rx_fifo_errors, big + 5);
    EXPECT_EQ(s.rx_frame_errors, big + 6);
    EXPECT_EQ(s.rx_compressed, big + 7);
    EXPECT_EQ(s.rx_multicast, big + 8);
    EXPECT_EQ(s.tx_bytes, big + 9);
    EXPECT_EQ(s.tx_packets, big + 10);
    EXPECT_EQ(s.tx_errors, big + 11);
    EXPECT_EQ(s.tx_dropped, big + 12);
    EXPECT_EQ(s.tx_fifo_errors, big + 13);
    EXPECT_EQ(s.collisions, big + 14);
    EXPECT_EQ(s.tx_carrier_errors, big + 15);
    EXPECT_EQ(s.tx_compressed, big + 16);

    // Version 1 has six receive columns, so the seventh is tx_bytes and the thirteenth the carrier
    // errors. The extra 99 is ignored and does not end up in tx_compressed.
    parse_proc_dev_counters(" 1 2 3 4 5 6 7 8 9 10 11 12 13 99", 1, &s);
    EXPECT_EQ(s.rx_bytes, 1u);
    EXPECT_EQ(s.rx_frame_errors, 6u);
    EXPECT_EQ(s.tx_bytes, 7u);
    EXPECT_EQ(s.tx_packets, 8u);
    EXPECT_EQ(s.tx_carrier_errors, 13u);
    EXPECT_EQ(s.rx_compressed, 0u);
    EXPECT_EQ(s.tx_compressed, 0u);

    // Version 0 has no byte columns: five receive columns, then six transmit ones. Both byte
    // fields go back to 0.
    parse_proc_dev_counters(" 1 2 3 4 5 6 7 8 9 10 11", 0, &s);
    EXPECT_EQ(s.rx_bytes, 0u);
    EXPECT_EQ(s.tx_bytes, 0u);
    EXPECT_EQ(s.rx_packets, 1u);
    EXPECT_EQ(s.tx_packets, 6u);
    EXPECT_EQ(s.tx_carrier_errors, 11u);

    // A short or broken line leaves the rest 0; huge numbers saturate.
    parse_proc_dev_counters(" 7 8x 9", 2, &s);
    EXPECT_EQ(s.rx_bytes, 7u);
    // A column must be a number as a whole, so "8x" is not read as 8.
    EXPECT_EQ(s.rx_packets, 0u);
    parse_proc_dev_counters(" 99999999999999999999999", 2, &s);
    EXPECT_EQ(s.rx_bytes, UINT64_MAX);
}

TEST(InterfaceNames, NaturalOrder)
{
    struct order_case {
        const char *existing, *name;
        bool greater;
    } cases[] = {
        {"eth10", "eth2", true}, {"eth2", "eth10", false}, {"eth0", "br0", true},
        {"lo", "eth10", true},   {"eth1", "eth01", true}, {"eth01", "eth1", false}, // equal numbers: bytes
        {"eth0:1", "eth0", true}, {"eth0", "eth0:1", false}, {"a99999999999999999999999", "a1", true},
        {"veth1", "veth0", true}, {"wlan0", "wlan0", false}, {"eth001", "eth01", false},
        {"eth01", "eth001", true}, {"eth01a", "eth1b", false}, {"eth1b", "eth01a", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(interface_name_greater(c.existing, c.name), c.greater) << c.existing << " vs " << c.name;
    EXPECT_TRUE(interface_name_fits("abcdefghijklmno"));
    EXPECT_FALSE(interface_name_fits("abcdefghijklmnop"));
}

// The unit steps by 1024 and stops at TiB, so 3.5 * 1024 gives 3584.0 TiB. The decimal is cut, not
// rounded: UINT64_MAX is one byte short of 16777216 TiB and prints as 16777215.9.
TEST(ScaledBytes, BinaryUnits)
{
    struct scale_case {
        uint64_t value;
        const char *text;
    } cases[] = {
        {0, "X bytes:0 (0.0 B)|"},
        {100, "X bytes:100 (100.0 B)|"},
        {1536, "X bytes:1536 (1.5 KiB)|"},
        {5ull << 40, "X bytes:5497558138880 (5.0 TiB)|"},
        {(3ull << 50) + (1ull << 49), "X bytes:3940649673949184 (3584.0 TiB)|"}, // stays in Ti
        {UINT64_MAX, "X bytes:18446744073709551615 (16777215.9 TiB)|"},
    };
    for (const auto &c : cases) {
        char out[96];
        format_scaled_bytes(out, sizeof out, c.value, "|");
        EXPECT_STREQ(out, c.text);
    }
}

TEST(EtherAddress, ColonsOptionalSixBytesExactly)
{
    const uint8_t want[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (const char *good : {"00:11:22:33:44:55", "001122334455", "00:1122:3344:55"}) {
        uint8_t got[6] = {};
        ASSERT_EQ(parse_ether_address(good, got), 0) << good;
        EXPECT_EQ(memcmp(got, want, 6), 0) << good;
    }
    uint8_t got[6];
    // A colon may end a byte after a single digit, so "a" is 0x0a, and upper case is accepted.
    ASSERT_EQ(parse_ether_address("0:1:2:3:a:B", got), 0);
    EXPECT_EQ(got[4], 0x0a);
    EXPECT_EQ(got[5], 0x0b);
    // In the row ending in 555 the third digit would begin a seventh byte.
    for (const char *bad : {"00:11:22:33:44", "00:11:22:33:44:55:66", "0g:11:22:33:44:55", "", "::11:22:33:44:55",
                            "00:11:22:33:44:555", "0 11:22:33:44:55"})
        EXPECT_EQ(parse_ether_address(bad, got), -1) << bad;
}

TEST(RouteLine, FieldsAndFlags)
{
    route_line r;
    // Destination, gateway, flags and mask are hexadecimal, the other numbers decimal. An address
    // is the number as printed: on a little-endian machine 0101A8C0 is stored as C0 A8 01 01,
    // which is 192.168.1.1.
    ASSERT_EQ(parse_route_line("eth0\t0000000A\t0101A8C0\t0003\t1\t2\t4294967295\t000000FF\t1460\t65535\t30\n", &r),
              0);
    EXPECT_STREQ(r.iface, "eth0");
    EXPECT_EQ(r.destination, 0x0000000Au);
    EXPECT_EQ(r.gateway, 0x0101A8C0u);
    EXPECT_EQ(r.flags, 3u);
    EXPECT_EQ(r.refcnt, 1);
    EXPECT_EQ(r.use, 2);
    EXPECT_EQ(r.metric, 4294967295u); // read unsigned, never negative
    EXPECT_EQ(r.mask, 0xFFu);
    EXPECT_EQ(r.mss, 1460);
    EXPECT_EQ(r.window, 65535);
    EXPECT_EQ(r.irtt, 30);
    ASSERT_EQ(parse_route_line("eth0 0 0 1 0 0 -1 0 0 0 0", &r), 0); // written signed by some
    EXPECT_EQ(r.metric, 4294967295u);
    // Ten fields are too few, 4294967296 is one more than 32 bits hold, and 123456789 has nine
    // hexadecimal digits. Only the metric may be negative, so -1 as refcnt is refused.
    for (const char *bad : {"", "eth0 0 0 1 0 0 0 0 0 0", "eth0 0 0 1 0 0 4294967296 0 0 0 0", "eth0 0 0 1 0 0 0 0 0 0 x", "eth0 123456789 0 1 0 0 0 0 0 0 0",
                            "eth0 0 0 1 -1 0 0 0 0 0 0"})
        EXPECT_EQ(parse_route_line(bad, &r), -1) << bad;
    // An overlong interface name fails the whole line.
    std::string long_name(64, 'n');
    EXPECT_EQ(parse_route_line((long_name + " 0 0 1 0 0 0 0 0 0 0").c_str(), &r), -1);

    // The letters come in a fixed order, whatever order the flags are combined in. A reject route
    // shows "!" in place of "U".
    struct flag_case {
        uint32_t flags;
        const char *text;
    } flags[] = {
        {RTF_UP, "U"},
        {RTF_UP | RTF_GATEWAY, "UG"},
        {RTF_UP | RTF_HOST | RTF_GATEWAY | RTF_REINSTATE | RTF_DYNAMIC | RTF_MODIFIED, "UGHRDM"},
        {RTF_UP | RTF_REJECT | RTF_HOST, "!H"},
    };
    for (const auto &f : flags) {
        // format_route_flags is given no size, so the buffer must hold the longest result;
        // "UGHRDM" and its terminator take seven bytes.
        char out[8];
        format_route_flags(out, f.flags);
        EXPECT_STREQ(out, f.text);
    }
}

} // namespace
