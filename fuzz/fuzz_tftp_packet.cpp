// Fuzzes the tftp client's view of a datagram: the decision for each kind
// of progress and the error text, which must stay within the datagram.
#include <cstdint>
#include <cstring>

#include "net/tftp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > 2 * tftp_packet_size)
        return 0;
    // The first three bytes pick the progress, the rest is the datagram.
    const tftp_progress progress = {(data[0] & 1) != 0, static_cast<uint16_t>(data[1] << 8 | data[2]),
                                    (data[0] & 2) != 0};
    const uint8_t *packet = data + 3;
    const size_t length = size - 3;
    const tftp_answer answer = tftp_classify(progress, packet, length);
    if (answer != tftp_answer::ignore && length < tftp_header_size)
        __builtin_trap();
    if ((answer == tftp_answer::data || answer == tftp_answer::data_again) &&
        (!progress.get || length > tftp_packet_size))
        __builtin_trap();
    if (answer == tftp_answer::ack && progress.get)
        __builtin_trap();
    if (answer == tftp_answer::oversized && (!progress.get || length <= tftp_packet_size))
        __builtin_trap();

    char text[64];
    const char *message = tftp_error_text(packet, length, text, sizeof text);
    if (strlen(message) >= sizeof text || strlen(message) > (length > 4 ? length - 4 : 0) + 32)
        __builtin_trap();

    uint8_t out[tftp_packet_size];
    char name[tftp_packet_size + 8];
    size_t n = length < sizeof name - 1 ? length : sizeof name - 1;
    memcpy(name, packet, n);
    name[n] = '\0';
    if (tftp_build_request(out, tftp_rrq, name) > tftp_packet_size)
        __builtin_trap();
    const size_t error_length = tftp_build_error(out, progress.block, name);
    if (error_length > tftp_packet_size || out[error_length - 1] != '\0')
        __builtin_trap();
    return 0;
}
