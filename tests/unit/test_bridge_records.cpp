// Bridge layer conversions: time units, the kernel's records in both byte
// orders, the state names, the database order and time arguments.
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include "net/bridge/bridge.h"

namespace {

// Builds the times that the conversion tests pass by pointer, either as input or as a marker to be
// overwritten. The time tests cover seconds to jiffies, back again, and parsing from text. The
// record tests then lay out kernel bytes by hand, decode them and compare field by field, relying
// on the same conversion of 100 jiffies to the second.
timeval tv(long sec, long usec)
{
    timeval t{};
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

TEST(BridgeTime, SecondsToJiffiesTruncates)
{
    struct Case {
        long sec, usec;
        uint32_t jiffies;
    };
    // A jiffy is 10000 microseconds: 2.5 s gives 2 * 100 + 500000 / 10000 = 250. Remainders are
    // dropped, so 1.999999 s is 199 and 9999 microseconds is 0. Negative time gives 0, and the
    // last row is the largest 32-bit count.
    constexpr Case cases[] = {
        {2, 500000, 250}, {0, 15000, 1}, {1, 999999, 199}, {0, 9999, 0}, {15, 0, 1500},
        {0, 500000, 50},  {-3, 0, 0},    {42949672, 950000, 4294967295u},
    };
    for (const Case &c : cases) {
        timeval t = tv(c.sec, c.usec);
        EXPECT_EQ(__tv_to_jiffies(&t), c.jiffies) << c.sec << "." << c.usec;
    }
}

TEST(BridgeTime, JiffiesToSecondsSplitsMicroseconds)
{
    struct Case {
        uint32_t jiffies;
        long sec, usec;
    };
    // The inverse split: 250 / 100 is 2 s, and the remaining 50 * 10000 is 500000 microseconds.
    // The last row shows that the full unsigned range survives.
    constexpr Case cases[] = {{250, 2, 500000}, {0, 0, 0}, {1, 0, 10000}, {4294967295u, 42949672, 950000}};
    for (const Case &c : cases) {
        // Starting from -1 exposes a field that the conversion fails to write.
        timeval t = tv(-1, -1);
        __jiffies_to_tv(&t, c.jiffies);
        EXPECT_EQ(t.tv_sec, c.sec) << c.jiffies;
        EXPECT_EQ(t.tv_usec, c.usec) << c.jiffies;
    }
}

TEST(BridgeTime, SecondsArgumentsRefuseWhatIsNotATime)
{
    struct Case {
        const char *text;
        bool ok;
        long sec, usec;
    };
    // The upper limit is what fits in 32 bits of jiffies: 42949672.95 s is 4294967295, and one
    // hundredth more would need 4294967296. "nan" and "inf" parse as numbers but are no times, so
    // they need refusing separately from "abc".
    constexpr Case cases[] = {
        {"2.5", true, 2, 500000}, {"15", true, 15, 0},   {"0", true, 0, 0},      {"0.5", true, 0, 500000},
        {"1e1", true, 10, 0},     {"-1", false, 0, 0},   {"-0.5", false, 0, 0},  {"nan", false, 0, 0},
        {"inf", false, 0, 0},     {"", false, 0, 0},     {"abc", false, 0, 0},   {"1e300", false, 0, 0},
        {"42949672.95", true, 42949672, 950000},          {"42949672.96", false, 0, 0},
    };
    for (const Case &c : cases) {
        // A refused text must leave the caller's seconds alone, which the 7 makes visible.
        timeval t = tv(7, 7);
        EXPECT_EQ(br_parse_seconds(c.text, &t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t.tv_sec, c.sec) << c.text;
            // A decimal such as 42949672.95 has no exact double, so the microseconds may be off by
            // one.
            EXPECT_NEAR(double(t.tv_usec), double(c.usec), 1.0) << c.text;
        } else {
            EXPECT_EQ(t.tv_sec, 7) << c.text;
        }
    }
}

// Shifts take the bytes from the top down, so the result does not depend on the host's order.
// 0x01020304 is stored as 1, 2, 3, 4 for big and as 4, 3, 2, 1 for little.
void put32(uint8_t *p, uint32_t v, std::endian order)
{
    for (int i = 0; i < 4; i++)
        p[order == std::endian::big ? i : 3 - i] = uint8_t(v >> (24 - 8 * i));
}

// The same for two bytes: 0x8003 becomes 80 03 for big and 03 80 for little.
void put16(uint8_t *p, uint16_t v, std::endian order)
{
    p[order == std::endian::big ? 0 : 1] = uint8_t(v >> 8);
    p[order == std::endian::big ? 1 : 0] = uint8_t(v);
}

// Each TEST_P below runs once per byte order. Integers go through put16() and put32(); addresses,
// identifiers and flags are single bytes and stay the same in both.
class BridgeRecords : public ::testing::TestWithParam<std::endian> {};

TEST_P(BridgeRecords, BridgeInfoFieldsComeFromTheirOffsets)
{
    std::endian order = GetParam();
    std::array<uint8_t, br_bridge_info_size> r{};
    // A bridge identifier is two priority bytes and a MAC address, kept as raw bytes. Root and
    // self differ, so swapping the two would show.
    const uint8_t root[8] = {0x80, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint8_t self[8] = {0x10, 0x00, 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    std::memcpy(&r[0], root, 8);
    std::memcpy(&r[8], self, 8);
    put32(&r[16], 0x01020304, order);
    // Each time field a different count of jiffies: 100 + offset.
    for (size_t off : {20, 24, 28, 32, 36, 40, 48, 52, 56, 60, 64, 68})
        put32(&r[off], uint32_t(100 + off), order);
    r[44] = 0xfe;  // only the low bit counts
    // The low bit of 3 is set, so this flag reads as true, while 0xfe before it reads as false.
    r[45] = 0x03;
    r[46] = 0xc8;  // root port, unsigned
    r[47] = 0x01;
    bridge_stp_info info{};
    br_decode_bridge_info(r, &info, order);
    EXPECT_EQ(0, std::memcmp(&info.designated_root, root, 8));
    EXPECT_EQ(0, std::memcmp(&info.bridge_id, self, 8));
    EXPECT_EQ(info.root_path_cost, 0x01020304);
    // Pairs each field with the offset it must come from. As every offset holds its own value, a
    // field read from a neighbour's place fails.
    const std::pair<const timeval *, size_t> times[] = {
        {&info.max_age, 20},        {&info.hello_time, 24},         {&info.forward_delay, 28},
        {&info.bridge_max_age, 32}, {&info.bridge_hello_time, 36}, {&info.bridge_forward_delay, 40},
        {&info.ageing_time, 48},    {&info.gc_interval, 52},        {&info.hello_timer, 56},
        {&info.tcn_timer, 60},      {&info.topology_change_timer, 64}, {&info.gc_timer, 68},
    };
    for (auto [t, off] : times) {
        // Offset 20 holds 120 jiffies, so 1 s and 20 * 10000 = 200000 microseconds are expected.
        uint32_t j = uint32_t(100 + off);
        EXPECT_EQ(t->tv_sec, long(j / 100)) << off;
        EXPECT_EQ(t->tv_usec, long(j % 100 * 10000)) << off;
    }
    EXPECT_FALSE(info.topology_change);
    EXPECT_TRUE(info.topology_change_detected);
    // 0xc8 is 200; read as a signed char it would be -56.
    EXPECT_EQ(info.root_port, 200);
    EXPECT_TRUE(info.stp_enabled);
}

TEST_P(BridgeRecords, PortInfoFieldsComeFromTheirOffsets)
{
    std::endian order = GetParam();
    std::array<uint8_t, br_port_info_size> r{};
    for (int i = 0; i < 16; i++)
        r[size_t(i)] = uint8_t(i + 1);
    // Both numbers exceed 32767, so a signed 16-bit reading would turn negative, and they differ
    // so that a swap is noticed.
    put16(&r[16], 0x8003, order);
    put16(&r[18], 0x8001, order);
    put32(&r[20], 100, order);
    put32(&r[24], 0x00fedcba, order);
    r[28] = 3;
    r[29] = 1;
    r[30] = 2;  // low bit clear
    r[31] = 0xff;
    // 250, 1500 and 1 jiffies are 2.5 s, 15 s and 10000 microseconds.
    put32(&r[32], 250, order);
    put32(&r[36], 1500, order);
    put32(&r[40], 1, order);
    std::memset(&r[44], 0xff, 4);  // the kernel's trailing word, not a field
    port_stp_info info{};
    br_decode_port_info(r, &info, order);
    EXPECT_EQ(0, std::memcmp(&info.designated_root, &r[0], 8));
    EXPECT_EQ(0, std::memcmp(&info.designated_bridge, &r[8], 8));
    EXPECT_EQ(info.port_id, 0x8003);
    EXPECT_EQ(info.designated_port, 0x8001);
    EXPECT_EQ(info.path_cost, 100);
    EXPECT_EQ(info.designated_cost, 0x00fedcba);
    EXPECT_EQ(info.state, 3);
    EXPECT_TRUE(info.top_change_ack);
    EXPECT_FALSE(info.config_pending);
    EXPECT_EQ(info.message_age_timer.tv_sec, 2);
    EXPECT_EQ(info.message_age_timer.tv_usec, 500000);
    EXPECT_EQ(info.forward_delay_timer.tv_sec, 15);
    EXPECT_EQ(info.hold_timer.tv_usec, 10000);
}

TEST_P(BridgeRecords, FdbEntry)
{
    std::endian order = GetParam();
    std::array<uint8_t, br_fdb_entry_size> e{};
    const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    std::memcpy(&e[0], mac, 6);
    // Port 254 lies above 127, which catches a signed reading.
    e[6] = 0xfe;
    // 0x81 has its low bit set, so the entry counts as local.
    e[7] = 0x81;
    // 30025 jiffies are 300 s and 25 * 10000 = 250000 microseconds.
    put32(&e[8], 30025, order);
    // Ones in the trailing bytes would spoil the age if the decoder read too far.
    std::memset(&e[12], 0xff, 4);
    fdb_record row{};
    __copy_fdb(&row, e, order);
    EXPECT_EQ(0, std::memcmp(row.mac_addr, mac, 6));
    EXPECT_EQ(row.port_no, 254);
    EXPECT_TRUE(row.is_local);
    EXPECT_EQ(row.ageing_timer.tv_sec, 300);
    EXPECT_EQ(row.ageing_timer.tv_usec, 250000);
}

// The lambda names the two runs "big" and "little" in the test output.
INSTANTIATE_TEST_SUITE_P(ByteOrders, BridgeRecords, ::testing::Values(std::endian::little, std::endian::big),
                         [](const auto &info) { return info.param == std::endian::big ? "big" : "little"; });

TEST(BridgeNames, PortStates)
{
    // States 0 to 4 have names. 5 is the first number past them and -1 the one before, the two
    // edges where a table lookup would leave its bounds.
    EXPECT_STREQ(br_get_state_name(0), "disabled");
    EXPECT_STREQ(br_get_state_name(3), "forwarding");
    EXPECT_STREQ(br_get_state_name(4), "blocking");
    EXPECT_STREQ(br_get_state_name(5), "<INVALID STATE>");
    EXPECT_STREQ(br_get_state_name(7), "<INVALID STATE>");
    EXPECT_STREQ(br_get_state_name(-1), "<INVALID STATE>");
}

TEST(BridgeNames, FdbOrderIsBytewiseOnTheAddress)
{
    fdb_record rows[3]{};
    // Sorted as unsigned bytes, 00:01 comes before 00:ff, and ff comes last. With signed bytes
    // 0xff would be -1 and sort first.
    const uint8_t macs[3][6] = {{0xff, 0, 0, 0, 0, 1}, {0x00, 0xff, 0, 0, 0, 0}, {0x00, 0x01, 0, 0, 0, 0x80}};
    for (int i = 0; i < 3; i++) {
        std::memcpy(rows[i].mac_addr, macs[i], 6);
        // The port number remembers the original row, so the order after sorting can be read from
        // it.
        rows[i].port_no = i;
    }
    std::qsort(rows, 3, sizeof rows[0], br_fdb_compare);
    EXPECT_EQ(rows[0].port_no, 2);
    EXPECT_EQ(rows[1].port_no, 1);
    EXPECT_EQ(rows[2].port_no, 0);
}

TEST(BridgeNames, LongNamesAreRefusedBeforeTheKernel)
{
    // No socket is open: a name that reached the kernel would fail with EBADF.
    EXPECT_EQ(br_add_bridge("sixteen-chars-xx"), ENAMETOOLONG);
    // An interface name has room for 16 bytes with its terminating zero, so even the 16 characters
    // above are one too many. The error number is the return value itself, not errno.
    EXPECT_EQ(br_del_bridge("a-name-far-too-long-for-it"), ENAMETOOLONG);
    EXPECT_EQ(br_find_bridge("br0"), nullptr);
}

}  // namespace
