// Fuzzes what syslogd makes of one datagram on its socket: the messages and
// their priorities, the lines cut from them with the controls shown escaped,
// each line's label and whether it carries its own time stamp.
#include <cstdint>
#include <cstring>

#include "system/syslog_text.h"

namespace {

void check_line(int priority, const char *line, void *)
{
    if (priority < 0 || priority > 0x3FF)
        __builtin_trap();
    size_t length = strlen(line);
    if (length > syslog_line_max)
        __builtin_trap();
    // No control character, 7- or 8-bit, reaches the file or the ring raw.
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || (c >= 0x80 && c < 0xA0))
            __builtin_trap();
    }
    char label[20];
    syslog_make_label(priority, label);
    if (strnlen(label, sizeof label) >= sizeof label)
        __builtin_trap();
    if (syslog_has_stamp(line) && length < 16)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // syslogd reads at most 1024 bytes of a datagram.
    if (size > 1024)
        return 0;
    // A heap copy of exactly the datagram lets ASan see any overrun.
    char *copy = new char[size ? size : 1];
    memcpy(copy, data, size);
    syslog_split_datagram(copy, size, check_line, nullptr);
    delete[] copy;
    return 0;
}
