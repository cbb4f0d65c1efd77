// The log ring buffer in SysV shared memory: a 12-byte header (size,
// oldest_pos, write_pos as 32-bit integers in the machine's own byte order,
// big-endian on the device) and the data area of NUL-terminated lines.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int log_ring_key = 0x414E4547;
constexpr size_t log_ring_header_size = 12;
// The segment is the header, the data area and 4 unused bytes.
constexpr size_t log_ring_overhead = 16;
constexpr size_t log_ring_default_bytes = 16 * 1024;
constexpr size_t log_ring_max_kib = 64 * 1024;

struct log_ring_header {
    int32_t size;
    int32_t oldest_pos;
    int32_t write_pos;
};
static_assert(sizeof(log_ring_header) == log_ring_header_size);
static_assert(offsetof(log_ring_header, oldest_pos) == 4 && offsetof(log_ring_header, write_pos) == 8);

// The pure side, over an attached segment of segment_bytes.
void log_ring_reset(uint8_t *segment, size_t segment_bytes);
// False when the header does not describe a segment of that size.
bool log_ring_valid(const uint8_t *segment, size_t segment_bytes);
// Stores one line (with its terminator); the oldest lines give way whole.
void log_ring_store(uint8_t *segment, const char *text);
// Copies the lines from position *from up to write_pos into out (at most
// out_size - 1 bytes, NUL-terminated) and moves *from on. Returns the bytes copied.
size_t log_ring_copy(const uint8_t *segment, int32_t *from, char *out, size_t out_size);
log_ring_header log_ring_read_header(const uint8_t *segment);

// The writer of syslogd.
void ipcsyslog_init(size_t segment_bytes);
void circ_message(const char *text);
void ipcsyslog_cleanup();
bool ipcsyslog_attached();
