// Fuzzes the kernel log reader of klogd: the input is cut into reads of the
// sizes its first bytes give, fed in turn; every line must be whole text
// without its newline, at a priority in range.
#include <cstdint>
#include <cstring>

#include "system/syslog_text.h"

namespace {

klog_lines state;

void check_line(int priority, const char *line, void *)
{
    if (priority < 0 || priority > 0x3FF)
        __builtin_trap();
    if (strnlen(line, sizeof state.line) >= sizeof state.line || strchr(line, '\n'))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 16384)
        return 0;
    state.length = 0;
    size_t step = 1 + data[0] * 37u;
    for (size_t at = 1; at < size; at += step) {
        size_t n = size - at < step ? size - at : step;
        char *read = new char[n]; // as much as one read gave, no more
        memcpy(read, data + at, n);
        klog_feed(&state, read, n, check_line, nullptr);
        delete[] read;
    }
    return 0;
}
