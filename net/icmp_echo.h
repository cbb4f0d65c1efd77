// ICMP echo messages of ping: building a request and reading what the raw
// socket hands back (an IPv4 datagram), free of system calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/time.h>

// Data bytes one request can carry: a 65535-byte datagram less the IPv4
// and ICMP headers.
constexpr int ping_max_data_len = 65507;
constexpr size_t icmp_header_len = 8;
// The send time at the start of the data: 32-bit seconds, 32-bit
// microseconds, host byte order. Requests with less data carry none.
constexpr size_t ping_stamp_len = 8;

// Writes the request (8 + data_len bytes) into buffer and returns its length.
size_t build_echo_request(uint8_t *buffer, uint16_t id, uint16_t seq, const timeval &now, int data_len);

enum class icmp_kind {
    ignore,      // not ours, not whole, or damaged
    echo_reply,  // an answer to one of our requests
    warning,     // another ICMP message about our traffic
};

struct icmp_answer {
    int type;
    uint16_t seq;          // network order on the wire, host order here
    int ttl;               // from the IPv4 header
    int icmp_len;          // ICMP bytes after the IPv4 header
    bool has_stamp;        // the reply carries our send time
    uint32_t sent_sec;
    uint32_t sent_usec;
};

// Classifies one datagram read from the raw socket. Errors (unreachable,
// time exceeded and the like) count as ours when their identifier is ours or
// when the request they quote is.
icmp_kind read_icmp_datagram(const uint8_t *data, size_t length, uint16_t id, int data_len, icmp_answer *answer);

// Round trip in tenths of a millisecond from a send stamp to now; a clock
// that went backwards gives 0.
unsigned long ping_round_trip(const timeval &now, uint32_t sent_sec, uint32_t sent_usec);

const char *icmp_type_name(int type);

// One bit per sequence number modulo 1024: the reply has been seen.
class ping_seq_table {
public:
    static constexpr unsigned size = 1024;
    bool seen(unsigned seq) const { return bits_[(seq % size) / 8] & (1u << (seq % 8)); }
    // Whether seq is one of the last numbers sent that the table still
    // tells apart, transmitted requests having gone out as 0, 1, 2 ...
    static bool sent(uint16_t seq, long transmitted)
    {
        if (transmitted <= 0)
            return false;
        const long behind = uint16_t(uint16_t(transmitted - 1) - seq);
        return behind < transmitted && behind < long(size);
    }
    void set(unsigned seq, bool on)
    {
        uint8_t bit = uint8_t(1u << (seq % 8));
        uint8_t &byte = bits_[(seq % size) / 8];
        byte = on ? uint8_t(byte | bit) : uint8_t(byte & ~bit);
    }

private:
    uint8_t bits_[size / 8] = {};
};
