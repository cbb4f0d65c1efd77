// The ring's store and copy steps, and syslogd's side of the IPC objects.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/libom.h"
#include "system/log_ring.h"

namespace {

int32_t load(const uint8_t *segment, size_t offset)
{
    int32_t value;
    memcpy(&value, segment + offset, sizeof(value));
    return value;
}

void save(uint8_t *segment, size_t offset, int32_t value)
{
    memcpy(segment + offset, &value, sizeof(value));
}

constexpr size_t at_size = offsetof(log_ring_header, size);
constexpr size_t at_oldest = offsetof(log_ring_header, oldest_pos);
constexpr size_t at_write = offsetof(log_ring_header, write_pos);

// The count sits in the spare bytes behind the data area.
size_t at_moved(int32_t size)
{
    return log_ring_header_size + static_cast<size_t>(size);
}

// Bytes from one position to a later one, going round.
int32_t distance(int32_t from, int32_t to, int32_t size)
{
    return to >= from ? to - from : to + size - from;
}

// First NUL in data[from .. to], or -1.
int32_t find_terminator(const uint8_t *data, int32_t from, int32_t to)
{
    for (int32_t i = from; i <= to; ++i)
        if (!data[i])
            return i;
    return -1;
}

int shm_id = -1;
int sem_id = -1;
uint8_t *shm_base;

// Writer: wait for no writer and no reader, then hold; readers carry SEM_UNDO
// too, so a killed process never leaves the buffer held.
sembuf writer_down[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, SEM_UNDO}};
sembuf writer_up[] = {{0, -1, SEM_UNDO}};

} // namespace

log_ring_header log_ring_read_header(const uint8_t *segment)
{
    return {load(segment, at_size), load(segment, at_oldest), load(segment, at_write)};
}

void log_ring_reset(uint8_t *segment, size_t segment_bytes)
{
    save(segment, at_size, static_cast<int32_t>(segment_bytes - log_ring_overhead));
    save(segment, at_oldest, 0);
    save(segment, at_write, 0);
    save(segment, at_moved(static_cast<int32_t>(segment_bytes - log_ring_overhead)), 0);
}

bool log_ring_valid(const uint8_t *segment, size_t segment_bytes)
{
    log_ring_header h = log_ring_read_header(segment);
    return segment_bytes > log_ring_overhead && h.size == static_cast<int32_t>(segment_bytes - log_ring_overhead) &&
           h.oldest_pos >= 0 && h.oldest_pos < h.size && h.write_pos >= 0 && h.write_pos < h.size;
}

void log_ring_store(uint8_t *segment, const char *text)
{
    uint8_t *data = segment + log_ring_header_size;
    log_ring_header h = log_ring_read_header(segment);
    int32_t size = h.size;
    int32_t tail = h.write_pos;
    int32_t oldest = h.oldest_pos;
    bool empty = oldest == tail;
    // A line leaves at least two bytes of the data area, so that a full
    // buffer never reads as empty.
    size_t length = strnlen(text, static_cast<size_t>(size) - 3);
    int32_t needed = static_cast<int32_t>(length) + 1;
    if (tail + needed < size) {
        if (tail < oldest && tail + needed >= oldest) {
            int32_t k = find_terminator(data, tail + needed, size - 1);
            if (k == size - 1) {
                // data[size - 1] always ends the first piece of a wrapped
                // line: its second piece at data[0] goes too.
                k = find_terminator(data, 0, tail - 1);
                oldest = k < 0 ? tail : k + 1;
            } else if (k < 0) {
                puts("Weird! Can't find the terminator token??? ");
                oldest = 0;
            } else {
                oldest = k + 1;
            }
        }
        memcpy(data + tail, text, length);
        data[tail + length] = 0;
        tail += needed;
    } else {
        int32_t rest = tail + needed - size; // characters of the second piece
        // The old lines that survive lie between the new terminator at
        // data[rest] and the new line's start; the first whole one is the oldest.
        // A survivor starting right behind the new terminator goes too:
        // write_pos may never come to rest on oldest_pos.
        bool overwritten = oldest >= tail || oldest <= rest + 1;
        if (empty) {
            oldest = tail;
        } else if (overwritten) {
            int32_t k = find_terminator(data, rest + 1, tail - 1);
            oldest = k < 0 ? tail : k + 1;
        }
        size_t first = static_cast<size_t>(size - tail - 1);
        memcpy(data + tail, text, first);
        data[size - 1] = 0;
        memcpy(data, text + first, static_cast<size_t>(rest));
        data[rest] = 0;
        tail = rest + 1;
    }
    save(segment, at_oldest, oldest);
    save(segment, at_write, tail);
    uint32_t moved = static_cast<uint32_t>(load(segment, at_moved(size)));
    save(segment, at_moved(size), static_cast<int32_t>(moved + static_cast<uint32_t>(distance(h.write_pos, tail, size))));
}

log_ring_cursor log_ring_start(const uint8_t *segment, bool at_newest)
{
    log_ring_header h = log_ring_read_header(segment);
    uint32_t moved = static_cast<uint32_t>(load(segment, at_moved(h.size)));
    if (at_newest)
        return {h.write_pos, moved};
    return {h.oldest_pos, moved - static_cast<uint32_t>(distance(h.oldest_pos, h.write_pos, h.size))};
}

size_t log_ring_copy(const uint8_t *segment, log_ring_cursor *from, char *out, size_t out_size)
{
    const uint8_t *data = segment + log_ring_header_size;
    log_ring_header h = log_ring_read_header(segment);
    // The cursor's line is still there when the writer has moved on by no
    // more than the stored lines span, and the count agrees with the
    // positions; else (lapped, or a ring started afresh) begin at the oldest.
    uint32_t moved = static_cast<uint32_t>(load(segment, at_moved(h.size)));
    uint32_t behind = moved - from->moved;
    uint32_t stored = static_cast<uint32_t>(distance(h.oldest_pos, h.write_pos, h.size));
    if (from->position < 0 || from->position >= h.size || behind > stored ||
        distance(from->position, h.write_pos, h.size) != static_cast<int32_t>(behind))
        *from = log_ring_start(segment, false);
    size_t used = 0;
    int32_t i = from->position;
    // Each step passes one terminator, so a lap of the data area is the most.
    for (int32_t steps = 0; i != h.write_pos && steps < h.size && i >= 0 && i < h.size; ++steps) {
        size_t length = strnlen(reinterpret_cast<const char *>(data + i), static_cast<size_t>(h.size - i));
        size_t take = length < out_size - 1 - used ? length : out_size - 1 - used;
        memcpy(out + used, data + i, take);
        used += take;
        i += static_cast<int32_t>(length) + 1;
        if (i >= h.size)
            i = 0;
    }
    out[used] = '\0';
    *from = {h.write_pos, moved};
    return used;
}

namespace {

// Whatever holds the key now, an earlier run's left-overs or another
// user's objects, goes: the ring must be this run's own.
void remove_old_objects()
{
    int old_shm = shmget(log_ring_key, 0, 0);
    if (old_shm >= 0 && shmctl(old_shm, IPC_RMID, nullptr) != 0)
        om_perror_msg_and_die("can't remove the shared memory already using the log buffer's key");
    int old_sem = semget(log_ring_key, 0, 0);
    if (old_sem >= 0 && semctl(old_sem, 0, IPC_RMID) != 0)
        om_perror_msg_and_die("can't remove the semaphores already using the log buffer's key");
}

} // namespace

void ipcsyslog_init(size_t segment_bytes)
{
    remove_old_objects();
    // Exclusively: an object that appeared since is not ours to use.
    shm_id = shmget(log_ring_key, segment_bytes, IPC_CREAT | IPC_EXCL | log_ring_segment_mode);
    if (shm_id < 0)
        om_perror_msg_and_die("shmget");
    puts("get share memory success.");
    void *address = shmat(shm_id, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1))
        om_perror_msg_and_die("shmat");
    shm_base = static_cast<uint8_t *>(address);
    printf("atttach share memary succeed. addr:%ld.\n", static_cast<long>(reinterpret_cast<intptr_t>(address)));
    log_ring_reset(shm_base, segment_bytes);
    // A new set starts with both semaphores at 0.
    sem_id = semget(log_ring_key, log_ring_semaphores, IPC_CREAT | IPC_EXCL | log_ring_semaphore_mode);
    if (sem_id < 0)
        om_perror_msg_and_die("semget");
    puts("allocated share memory \r");
    fflush(stdout);
}

bool ipcsyslog_attached()
{
    return shm_base != nullptr;
}

void circ_message(const char *text)
{
    while (semop(sem_id, writer_down, 3) != 0)
        if (errno != EINTR)
            om_perror_msg_and_die("semop[SMwdn]");
    log_ring_store(shm_base, text);
    while (semop(sem_id, writer_up, 1) != 0)
        if (errno != EINTR)
            om_perror_msg_and_die("semop[SMwup]");
}

void ipcsyslog_cleanup()
{
    puts("Exiting Syslogd!");
    if (shm_id >= 0) {
        if (shm_base)
            shmdt(shm_base);
        shmctl(shm_id, IPC_RMID, nullptr);
    }
    if (sem_id >= 0)
        semctl(sem_id, 0, IPC_RMID);
}
