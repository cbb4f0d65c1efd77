// TFTP packets (octet mode, 512-byte blocks) and the client's decision on
// each datagram, free of system calls so that tests and fuzzers reach them.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t tftp_block_size = 512;
constexpr size_t tftp_header_size = 4;
constexpr size_t tftp_packet_size = tftp_header_size + tftp_block_size;
static_assert(tftp_packet_size == 516);

enum : uint16_t {
    tftp_rrq = 1,
    tftp_wrq = 2,
    tftp_data = 3,
    tftp_ack = 4,
    tftp_error = 5,
};

// The request for the remote name: its length, or 0 when the name does not
// fit one packet.
size_t tftp_build_request(uint8_t packet[tftp_packet_size], uint16_t opcode, const char *remote);
// An acknowledgement, or the header of a data packet: 4 bytes.
size_t tftp_build_header(uint8_t packet[tftp_packet_size], uint16_t opcode, uint16_t block);

uint16_t tftp_get16(const uint8_t *bytes);

// An error packet with the code and text; its length.
size_t tftp_build_error(uint8_t packet[tftp_packet_size], uint16_t code, const char *text);

// The text of an error packet of length bytes: its own text (bounded by the
// datagram) when not empty, else the standard text of its code, else "".
const char *tftp_error_text(const uint8_t *packet, size_t length, char *out, size_t out_size);

// Where a transfer stands when a datagram from the server arrives.
struct tftp_progress {
    bool get;             // receiving a file (else sending one)
    uint16_t block;       // get: the data block expected next; put: one past the block last sent
    bool any_data;        // get: a data block has been taken already
};

enum class tftp_answer {
    ignore,        // too short, a duplicate acknowledgement, a block out of place, an unknown opcode
    error,         // the server gave up: report its text
    data,          // the expected data block: write it, acknowledge it
    oversized,     // the expected data block with more than a block of data: the transfer fails
    data_again,    // the previous data block again: acknowledge it again, write nothing
    ack,           // the acknowledgement of what was sent last
};
// length is the datagram's whole length, which may exceed the bytes kept.
tftp_answer tftp_classify(const tftp_progress &progress, const uint8_t *packet, size_t length);
