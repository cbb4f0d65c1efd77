#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/log_ring.h"

namespace {

// What a reader prints from the oldest line on.
std::string read_all(const std::vector<uint8_t> &segment)
{
    int32_t from = log_ring_read_header(segment.data()).oldest_pos;
    std::string out(segment.size(), '\0');
    size_t got = log_ring_copy(segment.data(), &from, out.data(), out.size());
    out.resize(got);
    return out;
}

std::string line_of(int number, size_t length)
{
    std::string text = std::to_string(number) + ":";
    text.resize(length > text.size() + 1 ? length - 1 : text.size(), 'a' + number % 26);
    return text + "\n";
}

// Every stored line comes back whole, oldest first, ending with the newest,
// whatever the lengths and wherever the wrap falls.
TEST(log_ring, wraps_keep_whole_lines_in_order)
{
    for (size_t data_size : {64u, 97u, 200u}) {
        std::vector<uint8_t> segment(data_size + log_ring_overhead, 0xEE);
        log_ring_reset(segment.data(), segment.size());
        ASSERT_TRUE(log_ring_valid(segment.data(), segment.size()));
        EXPECT_EQ(read_all(segment), "");
        std::vector<std::string> sent;
        int number = 0;
        for (int round = 0; round < 6; ++round) {
            for (size_t length = 1; length + 2 < data_size; length += 1 + round) {
                sent.push_back(line_of(number++, length));
                log_ring_store(segment.data(), sent.back().c_str());
                ASSERT_TRUE(log_ring_valid(segment.data(), segment.size()));
                std::string all = read_all(segment);
                ASSERT_FALSE(all.empty()) << "buffer reads empty after line " << number;
                // all must be the concatenation of the last k lines sent.
                std::string expect;
                size_t k = sent.size();
                while (k > 0 && expect.size() < all.size())
                    expect = sent[--k] + expect;
                ASSERT_EQ(all, expect) << "size " << data_size << " line " << number;
            }
        }
    }
}

TEST(log_ring, line_ending_on_last_byte_and_long_lines)
{
    std::vector<uint8_t> segment(32 + log_ring_overhead, 0);
    log_ring_reset(segment.data(), segment.size());
    // 10 + 1 + 20 + 1 = 32: the second line ends exactly at the last byte;
    // its empty second piece at data[0] takes the first line's place.
    log_ring_store(segment.data(), "012345678\n");
    log_ring_store(segment.data(), "0123456789012345678\n");
    EXPECT_EQ(read_all(segment), "0123456789012345678\n");
    // Longer than the data area: cut, never overrunning it or reading empty.
    log_ring_store(segment.data(), std::string(100, 'x').c_str());
    EXPECT_TRUE(log_ring_valid(segment.data(), segment.size()));
    EXPECT_EQ(read_all(segment), std::string(29, 'x'));
    log_ring_store(segment.data(), std::string(100, 'y').c_str());
    EXPECT_EQ(read_all(segment), std::string(29, 'y'));
}

TEST(log_ring, header_checks)
{
    std::vector<uint8_t> segment(64, 0);
    log_ring_reset(segment.data(), segment.size());
    EXPECT_TRUE(log_ring_valid(segment.data(), 64));
    EXPECT_FALSE(log_ring_valid(segment.data(), 80));
    int32_t bad = 48;
    memcpy(segment.data() + 8, &bad, 4);
    EXPECT_FALSE(log_ring_valid(segment.data(), 64));
}

} // namespace
