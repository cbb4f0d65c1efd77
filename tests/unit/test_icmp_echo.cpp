// ping's echo requests and the classification of what the raw socket reads.
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "dhcp/common.h"
#include "net/icmp_echo.h"

namespace {

// The identifier sits in bytes 4 and 5 in host order: the tests copy it in and out with memcpy and
// no byte swap. The sequence number in bytes 6 and 7 goes high byte first.
constexpr uint16_t our_id = 0x1234;

timeval tv(long sec, long usec)
{
    timeval t{};
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

// An IPv4 datagram (20-byte header, or longer with options) around an ICMP message.
std::vector<uint8_t> datagram(const std::vector<uint8_t> &icmp, int ttl = 64, size_t header = 20)
{
    std::vector<uint8_t> d(header, 0);
    // The low nibble counts 32-bit words, and the division binds before the bitwise or: 20 / 4
    // gives 0x45, 24 / 4 gives 0x46. header must therefore be a multiple of 4. Total length and
    // header checksum stay 0, so a reader has to go by the size it is passed.
    d[0] = uint8_t(0x40 | header / 4);
    d[8] = uint8_t(ttl);
    d[9] = 1;
    d.insert(d.end(), icmp.begin(), icmp.end());
    return d;
}

void fix_checksum(std::vector<uint8_t> &icmp)
{
    // The field must be zero while the sum is taken, because it is among the summed bytes. Storing
    // the result high byte first makes a later checksum() over the whole message come out as 0.
    icmp[2] = icmp[3] = 0;
    uint16_t sum = checksum(icmp.data(), int(icmp.size()));
    icmp[2] = uint8_t(sum >> 8);
    icmp[3] = uint8_t(sum);
}

std::vector<uint8_t> request(uint16_t seq, int data_len, const timeval &sent)
{
    std::vector<uint8_t> r(8 + size_t(data_len));
    EXPECT_EQ(build_echo_request(r.data(), our_id, seq, sent, data_len), r.size());
    return r;
}

std::vector<uint8_t> reply_to(std::vector<uint8_t> r)
{
    // Type 8 becomes 0, which makes the request a reply but changes a summed byte, so the checksum
    // has to be redone. r is a copy; the caller's request stays as it was.
    r[0] = 0;
    fix_checksum(r);
    return r;
}

TEST(IcmpEcho, RequestLayout)
{
    std::vector<uint8_t> r = request(0x0102, 56, tv(0x11223344, 999999));
    EXPECT_EQ(r[0], 8);
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(checksum(r.data(), int(r.size())), 0);
    uint16_t id;
    std::memcpy(&id, &r[4], 2);
    EXPECT_EQ(id, our_id);
    EXPECT_EQ(r[6], 0x01);
    EXPECT_EQ(r[7], 0x02);
    uint32_t stamp[2];
    std::memcpy(stamp, &r[8], 8);  // two 32-bit words in host order
    EXPECT_EQ(stamp[0], 0x11223344u);
    EXPECT_EQ(stamp[1], 999999u);
    // Sizes below the stamp carry only filler; 0 is the bare header.
    EXPECT_EQ(request(1, 7, tv(5, 5)).size(), 15u);
    EXPECT_EQ(request(1, 0, tv(5, 5)).size(), 8u);
    // 8 + 101 = 109 bytes, an odd count, so the last byte has no partner in the 16-bit sum.
    std::vector<uint8_t> odd = request(3, 101, tv(1, 2));
    EXPECT_EQ(checksum(odd.data(), int(odd.size())), 0);
}

TEST(IcmpEcho, ReplyIsReadWithItsStampTtlAndLength)
{
    auto d = datagram(reply_to(request(7, 56, tv(100, 250000))), 61);
    icmp_answer a{};
    ASSERT_EQ(read_icmp_datagram(d.data(), d.size(), our_id, 56, &a), icmp_kind::echo_reply);
    EXPECT_EQ(a.seq, 7);
    EXPECT_EQ(a.ttl, 61);
    EXPECT_EQ(a.icmp_len, 64);
    EXPECT_TRUE(a.has_stamp);
    EXPECT_EQ(a.sent_sec, 100u);
    EXPECT_EQ(a.sent_usec, 250000u);
    // IP options move the ICMP message.
    auto longer = datagram(reply_to(request(8, 56, tv(1, 0))), 64, 24);
    ASSERT_EQ(read_icmp_datagram(longer.data(), longer.size(), our_id, 56, &a), icmp_kind::echo_reply);
    EXPECT_EQ(a.seq, 8);
    // Without a stamp the reply counts but has no time.
    auto bare = datagram(reply_to(request(9, 4, tv(1, 0))));
    // a still holds has_stamp == true from the reply before, so the next check also shows that the
    // reader clears it. Four data bytes cannot hold the 8-byte stamp.
    ASSERT_EQ(read_icmp_datagram(bare.data(), bare.size(), our_id, 4, &a), icmp_kind::echo_reply);
    EXPECT_FALSE(a.has_stamp);
}

TEST(IcmpEcho, WhatIsNotAWholeUndamagedReplyOfOursIsIgnored)
{
    auto good = reply_to(request(1, 56, tv(1, 0)));
    auto foreign = good;
    foreign[4] ^= 0xff;
    // With the sum redone, the identifier is the one thing wrong here. corrupted below keeps its
    // old sum instead; its changed byte 20 lies in the filler, behind 8 header and 8 stamp bytes.
    fix_checksum(foreign);
    auto corrupted = good;
    corrupted[20] ^= 0x01;
    auto own_request = request(1, 56, tv(1, 0));
    std::vector<uint8_t> truncated(good.begin(), good.begin() + 12);
    fix_checksum(truncated);
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int data_len;
    };
    // 0x4f claims 15 * 4 = 60 header bytes in a shorter buffer; 0x44 claims 4 * 4 = 16, below the
    // minimum of 20. The empty vector may hand over a null pointer with size 0, so the size has to
    // be looked at before the bytes.
    const Case cases[] = {
        {"foreign id", datagram(foreign), 56},
        {"bad checksum", datagram(corrupted), 56},
        {"our own request", datagram(own_request), 56},
        {"shorter than the request", datagram(truncated), 56},
        // Long enough for the reply size check, too short for the stamp.
        {"no room for the stamp", datagram(truncated), 0 + 8},
        {"header length past the end", std::vector<uint8_t>{0x4f, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0},
        {"header length below 20", std::vector<uint8_t>{0x44, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 0},
         0},
        {"nothing", {}, 0},
    };
    for (const Case &c : cases) {
        icmp_answer a{};
        EXPECT_EQ(read_icmp_datagram(c.bytes.data(), c.bytes.size(), our_id, c.data_len, &a), icmp_kind::ignore)
            << c.name;
    }
}

TEST(IcmpEcho, ErrorsAboutOurRequestsAreWarnings)
{
    // Carrying our identifier itself.
    std::vector<uint8_t> direct(16, 0);
    direct[0] = 42;
    std::memcpy(&direct[4], &our_id, 2);
    fix_checksum(direct);
    // Quoting our request whole, as a Linux router's unreachable does.
    auto quoted_request = datagram(request(5, 56, tv(1, 0)));
    // Bytes 4 to 7 of the error itself stay 0, so the identifier can be found just in the quoted
    // request, at byte 8 + 20 + 4 = 32 of this message.
    std::vector<uint8_t> unreachable(8, 0);
    unreachable[0] = 3;
    unreachable[1] = 1;
    unreachable.insert(unreachable.end(), quoted_request.begin(), quoted_request.end());
    fix_checksum(unreachable);
    auto d1 = datagram(direct);
    auto d2 = datagram(unreachable);
    icmp_answer a{};
    EXPECT_EQ(read_icmp_datagram(d1.data(), d1.size(), our_id, 0, &a), icmp_kind::warning);
    EXPECT_EQ(a.type, 42);
    EXPECT_EQ(read_icmp_datagram(d2.data(), d2.size(), our_id, 56, &a), icmp_kind::warning);
    EXPECT_EQ(a.type, 3);
    // Someone else's request quoted: not ours.
    EXPECT_EQ(read_icmp_datagram(d2.data(), d2.size(), uint16_t(our_id + 1), 56, &a), icmp_kind::ignore);
    EXPECT_STREQ(icmp_type_name(3), "Destination Unreachable");
    EXPECT_STREQ(icmp_type_name(5), "Redirect (change route)");
    EXPECT_STREQ(icmp_type_name(18), "Address Mask Reply");
    EXPECT_STREQ(icmp_type_name(42), "unknown ICMP type");
}

TEST(IcmpEcho, RoundTripInTenthsOfMilliseconds)
{
    // 10.5 s less 10.25 s is 250000 microseconds, or 2500 units of 100. In the wrapped case below
    // the low 32 bits of the seconds are 1, and 1 - 0xffffffff is 2 modulo 2^32: two seconds,
    // 20000 units.
    EXPECT_EQ(ping_round_trip(tv(10, 500000), 10, 250000), 2500u);
    EXPECT_EQ(ping_round_trip(tv(11, 100), 10, 999900), 2u);  // microseconds borrowed
    EXPECT_EQ(ping_round_trip(tv(10, 0), 11, 0), 0u);          // clock went back
    // 32-bit seconds wrapped between send and reply.
    EXPECT_EQ(ping_round_trip(tv(long(0x100000001LL), 0), 0xffffffffu, 0), 20000u);
}

TEST(IcmpEcho, SequenceNumbersShareBitsModulo1024)
{
    ping_seq_table t;
    t.set(0, true);
    EXPECT_TRUE(t.seen(1024));
    EXPECT_FALSE(t.seen(1));
    t.set(1024, false);
    EXPECT_FALSE(t.seen(0));
    t.set(65535, true);
    EXPECT_TRUE(t.seen(1023));
}

TEST(IcmpEcho, OnlyNumbersSentAndStillTrackedCountAsSent)
{
    // Numbers start at 0, so after n sends the newest is n - 1, and the last 1024 are tracked.
    // After 1025 those are 1 to 1024, and 0 has dropped out. After 65537 they are 64513 to 65536,
    // the last of which is 0 in 16 bits.
    struct {
        uint16_t seq;
        long transmitted;
        bool sent;
    } const cases[] = {
        {0, 0, false},      {0, 1, true},          {1, 1, false},       {1, 2, true},
        {2, 2, false},      {65535, 2, false},     {999, 1000, true},   {0, 1024, true},
        {0, 1025, false},   {1, 1025, true},       {65535, 65536, true}, {65535, 65537, true},
        {0, 65537, true},   {1, 65537, false},     {64513, 65537, true}, {64512, 65537, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ping_seq_table::sent(c.seq, c.transmitted), c.sent) << c.seq << " of " << c.transmitted;
}

}  // namespace
