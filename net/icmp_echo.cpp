// ICMP echo requests and replies of ping.
#include "net/icmp_echo.h"

#include <cstring>

#include "dhcp/common.h"

namespace {

// These two are the values of the type byte that tell our own traffic apart; other types are
// handled as warnings by read_icmp_datagram.
constexpr int icmp_echo_reply = 0;
constexpr int icmp_echo_request = 8;
constexpr size_t ip_min_header = 20;

uint16_t load16be(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

// An error message quotes the offending datagram: its IPv4 header and at
// least the first 8 bytes of our echo request.
bool quotes_our_request(const uint8_t *icmp, size_t length, uint16_t id)
{
    // The error's own 8-byte header, a quoted IPv4 header of at least 20 bytes and 8 bytes of the
    // quoted request make 36, which keeps the reads of the inner header inside the message.
    if (length < icmp_header_len + ip_min_header + icmp_header_len)
        return false;
    const uint8_t *inner = icmp + icmp_header_len;
    size_t inner_header = size_t(inner[0] & 0x0f) * 4;
    // A quoted header with options is longer than 20 bytes, so the length is checked again with
    // the size just read. A first byte of 0x46 gives version 4 and 6 * 4 = 24 header bytes, and
    // the message must then hold 8 + 24 + 8 = 40.
    if ((inner[0] >> 4) != 4 || inner_header < ip_min_header || inner[9] != 1 ||
        length < icmp_header_len + inner_header + icmp_header_len)
        return false;
    const uint8_t *request = inner + inner_header;
    uint16_t request_id;
    std::memcpy(&request_id, request + 4, 2);
    return request[0] == icmp_echo_request && request_id == id;
}

}  // namespace

size_t build_echo_request(uint8_t *buffer, uint16_t id, uint16_t seq, const timeval &now, int data_len)
{
    size_t length = icmp_header_len + size_t(data_len);
    buffer[0] = icmp_echo_request;
    buffer[1] = 0;
    // The sum covers the checksum field too, so the field must be zero while it is taken.
    buffer[2] = buffer[3] = 0;
    // The identifier goes out as it lies in memory, so it comes back equal.
    std::memcpy(buffer + 4, &id, 2);
    buffer[6] = uint8_t(seq >> 8);
    buffer[7] = uint8_t(seq);
    size_t filler = icmp_header_len;
    if (size_t(data_len) >= ping_stamp_len) {
        uint32_t stamp[2] = {uint32_t(now.tv_sec), uint32_t(now.tv_usec)};
        std::memcpy(buffer + icmp_header_len, stamp, sizeof stamp);
        filler += ping_stamp_len;
    }
    // Each filler byte is the low byte of its offset from the ICMP header: after a stamp the first
    // one is 16, and offset 256 gives 0 again.
    for (size_t i = filler; i < length; i++)
        buffer[i] = uint8_t(i);
    uint16_t sum = checksum(buffer, int(length));
    buffer[2] = uint8_t(sum >> 8);
    buffer[3] = uint8_t(sum);
    return length;
}

icmp_kind read_icmp_datagram(const uint8_t *data, size_t length, uint16_t id, int data_len, icmp_answer *answer)
{
    if (length < ip_min_header || length < icmp_header_len + size_t(data_len))
        return icmp_kind::ignore;
    size_t header = size_t(data[0] & 0x0f) * 4;
    if (header < ip_min_header || header + icmp_header_len > length)
        return icmp_kind::ignore;
    const uint8_t *icmp = data + header;
    size_t icmp_len = length - header;
    // Summing an intact message with its checksum in place gives 0.
    if (checksum(icmp, int(icmp_len)) != 0)
        return icmp_kind::ignore;
    uint16_t message_id;
    std::memcpy(&message_id, icmp + 4, 2);
    // The answer is filled before the message is known to be ours, so the caller should use it
    // only when the result is not ignore.
    answer->type = icmp[0];
    answer->seq = load16be(icmp + 6);
    answer->ttl = data[8];
    answer->icmp_len = int(icmp_len);
    answer->has_stamp = false;
    answer->sent_sec = answer->sent_usec = 0;
    // A ping to the local host also sees its own outgoing request. It carries our identifier and
    // would otherwise count as a warning below.
    if (answer->type == icmp_echo_request)
        return icmp_kind::ignore;
    if (answer->type != icmp_echo_reply)
        return message_id == id || quotes_our_request(icmp, icmp_len, id) ? icmp_kind::warning
                                                                          : icmp_kind::ignore;
    if (message_id != id)
        return icmp_kind::ignore;
    if (size_t(data_len) >= ping_stamp_len) {
        // A reply too short for the stamp we sent is not read at all.
        if (icmp_len < icmp_header_len + ping_stamp_len)
            return icmp_kind::ignore;
        uint32_t stamp[2];
        std::memcpy(stamp, icmp + icmp_header_len, sizeof stamp);
        answer->has_stamp = true;
        answer->sent_sec = stamp[0];
        answer->sent_usec = stamp[1];
    }
    return icmp_kind::echo_reply;
}

unsigned long ping_round_trip(const timeval &now, uint32_t sent_sec, uint32_t sent_usec)
{
    // Seconds travel as 32 bits: the difference is taken in 32 bits too.
    int64_t sec = int32_t(uint32_t(now.tv_sec) - sent_sec);
    int64_t usec = int64_t(now.tv_usec) - int64_t(sent_usec);
    // Borrow one second. Sent at 9 s 999900 us and received at 10 s 200 us, the difference is 1 s
    // and -999700 us, which becomes 0 s and 300 us and returns 3.
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    if (sec < 0)
        return 0;
    return (unsigned long)(sec * 10000 + usec / 100);
}

const char *icmp_type_name(int type)
{
    switch (type) {
    case 0: return "Echo Reply";
    case 3: return "Destination Unreachable";
    case 4: return "Source Quench";
    case 5: return "Redirect (change route)";
    case 8: return "Echo Request";
    case 11: return "Time Exceeded";
    case 12: return "Parameter Problem";
    case 13: return "Timestamp Request";
    case 14: return "Timestamp Reply";
    case 15: return "Information Request";
    case 16: return "Information Reply";
    case 17: return "Address Mask Request";
    case 18: return "Address Mask Reply";
    default: return "unknown ICMP type";
    }
}
