// Fuzzes logread's side of the ring with a segment it did not write: the
// input is the whole segment (header, data, spare count) and a follower's
// cursor. Whatever the bytes say, reading stays inside the segment, copies
// no more than the data area, and a follower's cursor stays in the ring.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "system/log_ring.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The writer's complaint about a terminator it cannot find.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    log_ring_cursor cursor;
    if (size < sizeof cursor + log_ring_overhead + 1 || size > 8192)
        return 0;
    memcpy(&cursor, data, sizeof cursor);
    size_t segment_bytes = size - sizeof cursor;
    auto *segment = new uint8_t[segment_bytes];
    memcpy(segment, data + sizeof cursor, segment_bytes);
    if (log_ring_valid(segment, segment_bytes)) {
        const int32_t ring = log_ring_read_header(segment).size;
        auto *out = new char[segment_bytes + 1];
        log_ring_cursor from = log_ring_start(segment, false);
        if (log_ring_copy(segment, &from, out, segment_bytes + 1) > segment_bytes || strlen(out) > segment_bytes)
            __builtin_trap();
        if (log_ring_copy(segment, &cursor, out, segment_bytes + 1) > segment_bytes)
            __builtin_trap();
        if (cursor.position < 0 || cursor.position >= ring)
            __builtin_trap();
        // The writer, too, stays inside whatever it finds, and leaves a
        // header that still describes the segment.
        // The line stored: up to 63 of the last bytes of the input.
        size_t n = data[size - 1] % 64 < size ? data[size - 1] % 64 : size;
        char line[64];
        memcpy(line, data + size - n, n);
        line[n] = '\0';
        log_ring_store(segment, line);
        if (!log_ring_valid(segment, segment_bytes))
            __builtin_trap();
        delete[] out;
    }
    delete[] segment;
    return 0;
}
