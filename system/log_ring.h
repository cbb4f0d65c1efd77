// The log ring buffer in SysV shared memory: a 12-byte header (size,
// oldest_pos, write_pos as 32-bit integers in the machine's own byte order,
// big-endian on the device) and the data area of NUL-terminated lines.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr int log_ring_key = 0x414E4547;
constexpr size_t log_ring_header_size = 12;
// The segment is the header, the data area and 4 spare bytes. The writer
// keeps there how far write_pos has moved since the reset (modulo 2^32), so
// that a follower can tell when it was lapped; other readers ignore them.
constexpr size_t log_ring_overhead = 16;
constexpr size_t log_ring_default_bytes = 16 * 1024;
constexpr size_t log_ring_max_kib = 64 * 1024;
// Only root may write the segment or touch the semaphores.
constexpr mode_t log_ring_segment_mode = 0644;
constexpr mode_t log_ring_semaphore_mode = 0600;
constexpr int log_ring_semaphores = 2;

struct log_ring_header {
    int32_t size;
    int32_t oldest_pos;
    int32_t write_pos;
};
static_assert(sizeof(log_ring_header) == log_ring_header_size);
static_assert(offsetof(log_ring_header, oldest_pos) == 4 && offsetof(log_ring_header, write_pos) == 8);

// A reader's place: a position and the writer's count at that position.
struct log_ring_cursor {
    int32_t position;
    uint32_t moved;
};

// The pure side, over an attached segment of segment_bytes.
void log_ring_reset(uint8_t *segment, size_t segment_bytes);
// False when the header does not describe a segment of that size.
bool log_ring_valid(const uint8_t *segment, size_t segment_bytes);
// Stores one line (with its terminator); the oldest lines give way whole,
// and a stored line never leaves the ring reading as empty.
void log_ring_store(uint8_t *segment, const char *text);
// The oldest line (or, for a follower, the write position) of a valid ring.
log_ring_cursor log_ring_start(const uint8_t *segment, bool at_newest);
// Copies the whole lines from the cursor up to write_pos into out (at most
// out_size - 1 bytes, NUL-terminated) and moves the cursor on. A cursor the
// writer has lapped, or one that does not fit this ring, starts again at the
// oldest line. Returns the bytes copied.
size_t log_ring_copy(const uint8_t *segment, log_ring_cursor *from, char *out, size_t out_size);
log_ring_header log_ring_read_header(const uint8_t *segment);

// The writer of syslogd.
void ipcsyslog_init(size_t segment_bytes);
void circ_message(const char *text);
void ipcsyslog_cleanup();
bool ipcsyslog_attached();
