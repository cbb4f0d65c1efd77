#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "system/log_ring.h"

namespace {

// What a reader prints from the oldest line on.
std::string read_all(const std::vector<uint8_t> &segment)
{
    log_ring_cursor from = log_ring_start(segment.data(), false);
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

// The plain model: the lines laid end to end on a straight line of bytes,
// a line that meets the end of the data area taking one byte more (its
// first piece's terminator). The ring keeps exactly the lines that lie wholly
// within the last size - 1 bytes: never all size, so that it never reads
// as empty.
struct ring_model {
    struct line {
        std::string text;
        uint64_t start, end;
    };
    int32_t size;
    uint64_t at;
    std::vector<line> lines;

    ring_model(int32_t data_size, int32_t start) : size(data_size), at(static_cast<uint64_t>(start)) {}

    void store(std::string text)
    {
        if (text.size() > static_cast<size_t>(size) - 3)
            text.resize(static_cast<size_t>(size) - 3);
        uint64_t needed = text.size() + 1;
        uint64_t tail = at % static_cast<uint64_t>(size);
        uint64_t footprint = tail + needed < static_cast<uint64_t>(size) ? needed : needed + 1;
        lines.push_back({text, at, at + footprint});
        at += footprint;
    }
    // Lines from index first on that are still kept, as a reader shows them.
    std::string shown(size_t first = 0) const
    {
        size_t i = lines.size();
        while (i > first && kept(i - 1))
            --i;
        std::string out;
        for (; i < lines.size(); ++i)
            out += lines[i].text;
        return out;
    }
    bool kept(size_t i) const { return i < lines.size() && at - lines[i].start <= static_cast<uint64_t>(size) - 1; }
};

// A ring of data_size bytes, empty with both positions at start.
std::vector<uint8_t> ring_at(int32_t data_size, int32_t start)
{
    std::vector<uint8_t> segment(static_cast<size_t>(data_size) + log_ring_overhead, 0xEE);
    log_ring_reset(segment.data(), segment.size());
    memcpy(segment.data() + offsetof(log_ring_header, oldest_pos), &start, 4);
    memcpy(segment.data() + offsetof(log_ring_header, write_pos), &start, 4);
    return segment;
}

std::string text_of(size_t number, size_t length)
{
    return std::string(length, static_cast<char>('a' + number % 26));
}

// Every small ring, every start position and every sequence of three line
// lengths: what a reader shows is exactly the model's kept lines.
TEST(log_ring, every_short_sequence_matches_the_model)
{
    for (int32_t size = 4; size <= 16; ++size) {
        for (int32_t start = 0; start < size; ++start) {
            const int32_t top = size + 1;
            for (int32_t code = 0; code < top * top * top; ++code) {
                std::vector<uint8_t> segment = ring_at(size, start);
                ring_model model(size, start);
                int32_t rest = code;
                for (size_t n = 0; n < 3; ++n) {
                    size_t length = static_cast<size_t>(rest % top) + 1;
                    rest /= top;
                    std::string text = text_of(n, length);
                    log_ring_store(segment.data(), text.c_str());
                    model.store(text);
                    ASSERT_TRUE(log_ring_valid(segment.data(), segment.size()));
                    ASSERT_EQ(read_all(segment), model.shown())
                        << "size " << size << " start " << start << " code " << code << " store " << n;
                }
            }
        }
    }
}

// Long random sequences, with a follower polling now and then: it gets the
// lines written since its last poll, or, when it was lapped, the ring from
// its oldest whole line; never a piece of a line.
TEST(log_ring, long_random_sequences_and_a_follower_match_the_model)
{
    std::mt19937 random(29);
    for (int32_t size = 5; size <= 70; size += 5) {
        for (int32_t start : {0, size / 2, size - 1}) {
            std::vector<uint8_t> segment = ring_at(size, start);
            ring_model model(size, start);
            log_ring_cursor follower = log_ring_start(segment.data(), true);
            size_t next_unseen = 0;
            std::string out(segment.size(), '\0');
            for (size_t n = 0; n < 20000; ++n) {
                size_t length = 1 + random() % static_cast<size_t>(random() % 4 ? size / 3 + 1 : size + 2);
                std::string text = text_of(n, length);
                log_ring_store(segment.data(), text.c_str());
                model.store(text);
                ASSERT_EQ(read_all(segment), model.shown()) << "size " << size << " store " << n;
                if (random() % (random() % 2 ? 2 : 40))
                    continue;
                size_t got = log_ring_copy(segment.data(), &follower, out.data(), out.size());
                std::string expect = model.shown(model.kept(next_unseen) ? next_unseen : 0);
                ASSERT_EQ(std::string(out.data(), got), expect) << "size " << size << " poll after " << n;
                next_unseen = model.lines.size();
            }
        }
    }
}

// A ring started afresh under a follower (the writer restarted on the same
// segment) is read from its oldest line, not from the old position.
TEST(log_ring, follower_of_a_reset_ring_starts_at_its_oldest_line)
{
    std::vector<uint8_t> segment = ring_at(64, 0);
    for (int i = 0; i < 5; ++i)
        log_ring_store(segment.data(), "old line\n");
    log_ring_cursor follower = log_ring_start(segment.data(), true);
    log_ring_reset(segment.data(), segment.size());
    log_ring_store(segment.data(), "new\n");
    std::string out(segment.size(), '\0');
    size_t got = log_ring_copy(segment.data(), &follower, out.data(), out.size());
    EXPECT_EQ(std::string(out.data(), got), "new\n");
}

} // namespace
