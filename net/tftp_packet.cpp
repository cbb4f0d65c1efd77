#include "net/tftp_packet.h"

#include <cstring>

#include "lib/alloc.h"

namespace {

constexpr char octet_mode[] = "octet";
// With the longest name the request takes 2 + 506 + 1 + 6 = 515 bytes of the 516.
constexpr size_t longest_remote_name = 506;
static_assert(2 + longest_remote_name + 1 + sizeof octet_mode < tftp_packet_size);
// Indexed by the error code in the packet, so the order of the rows matters.
constexpr const char *tftp_error_texts[] = {
    "Undefined error",       "File not found",    "Access violation",
    "Disk full or allocation error", "Illegal TFTP operation", "Unknown transfer ID",
    "File already exists",   "No such user",
};

void put16(uint8_t *bytes, uint16_t value)
{
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

} // namespace

uint16_t tftp_get16(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

size_t tftp_build_request(uint8_t packet[tftp_packet_size], uint16_t opcode, const char *remote)
{
    const size_t name_length = strlen(remote);
    // opcode, name, NUL, "octet", NUL; one byte of the packet stays spare
    if (name_length > longest_remote_name)
        return 0;
    put16(packet, opcode);
    memcpy(packet + 2, remote, name_length + 1);
    memcpy(packet + 2 + name_length + 1, octet_mode, sizeof octet_mode);
    // sizeof octet_mode counts its NUL: the name "a" gives 2 + 1 + 1 + 6 = 10.
    return 2 + name_length + 1 + sizeof octet_mode;
}

size_t tftp_build_header(uint8_t packet[tftp_packet_size], uint16_t opcode, uint16_t block)
{
    put16(packet, opcode);
    put16(packet + 2, block);
    return tftp_header_size;
}

size_t tftp_build_error(uint8_t packet[tftp_packet_size], uint16_t code, const char *text)
{
    put16(packet, tftp_error);
    put16(packet + 2, code);
    size_t n = strnlen(text, tftp_block_size - 1);
    memcpy(packet + tftp_header_size, text, n);
    packet[tftp_header_size + n] = '\0';
    return tftp_header_size + n + 1;
}

const char *tftp_error_text(const uint8_t *packet, size_t length, char *out, size_t out_size)
{
    out[0] = '\0';
    if (length < tftp_header_size)
        return out;
    const auto *text = reinterpret_cast<const char *>(packet + tftp_header_size);
    // The sender need not have ended the text with a NUL, so the search stops where the datagram
    // does.
    size_t text_length = strnlen(text, length - tftp_header_size);
    if (text_length) {
        size_t n = text_length < out_size - 1 ? text_length : out_size - 1;
        memcpy(out, text, n);
        out[n] = '\0';
        return out;
    }
    uint16_t code = tftp_get16(packet + 2);
    if (code < sizeof tftp_error_texts / sizeof *tftp_error_texts)
        safe_strncpy(out, tftp_error_texts[code], out_size);
    return out;
}

tftp_answer tftp_classify(const tftp_progress &progress, const uint8_t *packet, size_t length)
{
    if (length < tftp_header_size)
        return tftp_answer::ignore;
    const uint16_t opcode = tftp_get16(packet);
    const uint16_t block = tftp_get16(packet + 2);
    if (opcode == tftp_error)
        return tftp_answer::error;
    if (progress.get && opcode == tftp_data) {
        if (block == progress.block)
            return length <= tftp_packet_size ? tftp_answer::data : tftp_answer::oversized;
        if (progress.any_data && block == static_cast<uint16_t>(progress.block - 1) && length <= tftp_packet_size)
            return tftp_answer::data_again;
    }
    // Only the acknowledgement of the last packet moves a put on: answering a
    // duplicate one would send every later block twice.
    if (!progress.get && opcode == tftp_ack && block == static_cast<uint16_t>(progress.block - 1))
        return tftp_answer::ack;
    return tftp_answer::ignore;
}
