// logread: prints the lines in syslogd's ring buffer, once or as it grows.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/libom.h"
#include "system/log_ring.h"

namespace {

// Attaches the shared ring read-only, takes a reader's share of the semaphore lock, copies text
// into private memory, gives the lock back and only then prints, so slow output does not keep the
// lock held. The state is global because an interrupt jumps out of the loop and the cleanup must
// still find what to release. A plain run makes one pass; -f repeats it, sleeping a second while
// there is nothing new.
int shm_id = -1;
int sem_id = -1;
const uint8_t *shm_base;
char *pending; // the lines copied under the lock, printed after it
sigjmp_buf interrupted;

// The two operations succeed together or not at all: wait until semaphore 0 is zero, then add one
// to semaphore 1. SEM_UNDO makes the kernel take that one back if the process ends while holding
// it.
sembuf reader_down[] = {{0, 0, 0}, {1, 1, SEM_UNDO}};
sembuf reader_up[] = {{1, -1, SEM_UNDO}};

void detach()
{
    if (shm_base)
        shmdt(shm_base);
    shm_base = nullptr;
    free(pending);
    pending = nullptr;
}

[[noreturn]] void logread_error_exit(const char *text)
{
    (void)text; // the exit status tells it; the text stays unshown
    detach();
    exit(1);
}

void logread_interrupt(int)
{
    signal(SIGINT, SIG_IGN);
    siglongjmp(interrupted, 1);
}

void semaphore_step(sembuf *ops, size_t count, const char *what)
{
    while (semop(sem_id, ops, count) != 0)
        if (errno != EINTR)
            logread_error_exit(what);
}

} // namespace

int logread_main(int argc, char **argv)
{
    const bool follow = argc == 2 && strcmp(argv[1], "-f") == 0;
    if (!follow && argc != 1)
        om_show_usage();

    // Filled before the handler is installed, since a jump through an unset buffer is undefined.
    // The 1 saves the signal mask, so SIGINT is no longer blocked after the jump.
    if (sigsetjmp(interrupted, 1)) {
        detach();
        fflush(stdout);
        return 0;
    }
    signal(SIGINT, logread_interrupt);

    shm_id = shmget(log_ring_key, 0, 0);
    if (shm_id < 0)
        logread_error_exit("Can't find circular buffer");
    void *address = shmat(shm_id, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void *>(-1))
        logread_error_exit("Can't get access to circular buffer from syslogd");
    shm_base = static_cast<const uint8_t *>(address);
    struct shmid_ds info;
    if (shmctl(shm_id, IPC_STAT, &info) != 0)
        logread_error_exit("Can't get access to circular buffer from syslogd");
    size_t segment_bytes = info.shm_segsz;
    sem_id = semget(log_ring_key, 0, 0);
    if (sem_id < 0)
        logread_error_exit("Can't get access to semaphone(s) for circular buffer from syslogd");

    pending = static_cast<char *>(xmalloc(segment_bytes + 1));
    // -1 means no place chosen yet: under the first lock, -f starts at the write position and a
    // plain run at the oldest text.
    int32_t position = -1;
    for (;;) {
        semaphore_step(reader_down, 2, "semop[SMrdn]");
        if (!log_ring_valid(shm_base, segment_bytes)) {
            semaphore_step(reader_up, 1, "semop[SMrup]");
            logread_error_exit("Can't get access to circular buffer from syslogd");
        }
        log_ring_header h = log_ring_read_header(shm_base);
        if (position < 0)
            position = follow ? h.write_pos : h.oldest_pos;
        bool nothing = h.oldest_pos == h.write_pos || position == h.write_pos;
        size_t copied = nothing ? 0 : log_ring_copy(shm_base, &position, pending, segment_bytes + 1);
        semaphore_step(reader_up, 1, "semop[SMrup]");
        if (nothing && follow) {
            sleep(1);
            continue;
        }
        if (nothing)
            puts("<empty syslog>");
        fwrite(pending, 1, copied, stdout);
        fflush(stdout);
        if (!follow)
            break;
    }
    detach();
    return 0;
}
