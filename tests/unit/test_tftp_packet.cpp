/*
 * Checks the TFTP packet code without a network: building requests and headers, turning an error
 * packet into text, and deciding what an arriving packet means for a transfer. Expected packets
 * are written out byte by byte, so field order and byte order are tested as well as values. The
 * classifier is given a progress record and a datagram, and its answer depends on direction,
 * awaited block and whether data has come before.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/tftp_packet.h"

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<uint8_t> v;
    for (int b : list)
        v.push_back(static_cast<uint8_t>(b));
    return v;
}

TEST(TftpPacket, RequestsAndHeaders)
{
    uint8_t p[tftp_packet_size];
    size_t n = tftp_build_request(p, tftp_rrq, "a/b");
    // The opcode takes 2 bytes, "a/b" with its NUL 4, and "octet" with its NUL 6.
    ASSERT_EQ(n, 2u + 4 + 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p), n), std::string("\0\1a/b\0octet\0", 12));
    n = tftp_build_request(p, tftp_wrq, "x");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p), 2), std::string("\0\2", 2));

    // The longest name that fits one packet, and one more.
    std::string name(506, 'n');
    // This makes 515 bytes. With one more character the builder returns 0 instead of shortening
    // the name.
    EXPECT_EQ(tftp_build_request(p, tftp_rrq, name.c_str()), 2u + 506 + 1 + 6);
    name += 'n';
    EXPECT_EQ(tftp_build_request(p, tftp_rrq, name.c_str()), 0u);

    // The two bytes of the block number differ, so a swapped byte order would show.
    ASSERT_EQ(tftp_build_header(p, tftp_ack, 0xFF01), 4u);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), bytes({0, 4, 0xFF, 0x01}));
}

TEST(TftpPacket, ErrorTexts)
{
    // Text in the packet wins and ends at its NUL. An empty or absent text falls back on the
    // code's standard wording, and code 9 has none, so the result is empty.
    struct error_case {
        std::vector<uint8_t> packet;
        const char *text;
    } cases[] = {
        {bytes({0, 5, 0, 1, 0}), "File not found"},
        {bytes({0, 5, 0, 1}), "File not found"},
        {bytes({0, 5, 0, 7, 0}), "No such user"},
        {bytes({0, 5, 0, 9, 0}), ""},
        {bytes({0, 5, 0, 2, 'n', 'o', 0, 'x'}), "no"},
        {bytes({0, 5, 0, 0, 'c', 'u', 't'}), "cut"}, // no NUL: bounded by the datagram
    };
    for (const auto &c : cases) {
        char out[tftp_packet_size];
        EXPECT_STREQ(tftp_error_text(c.packet.data(), c.packet.size(), out, sizeof out), c.text);
    }
}

TEST(TftpPacket, AnswersThatMoveTheTransferOn)
{
    // The members are the direction (true for get), the block number in hand, and whether data has
    // already arrived. The last one tells a repeat from a block 0 that comes before the first.
    const tftp_progress get_first = {true, 1, false};
    const tftp_progress get_later = {true, 7, true};
    // Block numbers wrap at 16 bits, so the block before 0 is 0xFFFF and its arrival is a repeat.
    const tftp_progress get_wrapped = {true, 0, true};
    const tftp_progress put_after_request = {false, 1, false};
    // A put waits for the acknowledgement one below its number: 7 waits for 6, and 1 waits for 0,
    // the answer to the request itself.
    const tftp_progress put_later = {false, 7, false};
    struct answer_case {
        const tftp_progress &progress;
        std::vector<uint8_t> packet;
        tftp_answer answer;
    } cases[] = {
        {get_first, bytes({0, 3, 0, 1, 'x'}), tftp_answer::data},
        {get_first, bytes({0, 3, 0, 0}), tftp_answer::ignore},     // no block before the first
        {get_first, bytes({0, 3, 0}), tftp_answer::ignore},        // too short to be a packet
        {get_first, bytes({0, 5, 0, 1}), tftp_answer::error},
        {get_later, bytes({0, 3, 0, 7}), tftp_answer::data},
        {get_later, bytes({0, 3, 0, 6}), tftp_answer::data_again}, // our acknowledgement was lost
        {get_later, bytes({0, 3, 0, 8}), tftp_answer::ignore},
        {get_later, bytes({0, 4, 0, 6}), tftp_answer::ignore},
        {get_wrapped, bytes({0, 3, 0xFF, 0xFF}), tftp_answer::data_again},
        {get_wrapped, bytes({0, 3, 0, 0}), tftp_answer::data},
        {put_after_request, bytes({0, 4, 0, 0}), tftp_answer::ack},
        {put_later, bytes({0, 4, 0, 6}), tftp_answer::ack},
        {put_later, bytes({0, 4, 0, 5}), tftp_answer::ignore},     // a duplicate: no resend
        {put_later, bytes({0, 3, 0, 6}), tftp_answer::ignore},
        {put_later, bytes({0, 9, 0, 6}), tftp_answer::ignore},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tftp_classify(c.progress, c.packet.data(), c.packet.size()), c.answer)
            << int(c.packet[1]) << " " << int(c.packet.size() > 3 ? c.packet[3] : -1);
}

} // namespace
