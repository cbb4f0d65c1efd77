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

union semun_arg {
    int value;
    semid_ds *buf;
    unsigned short *array;
};

size_t segment_bytes;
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

// A segment or set that root did not make, or that others may write,
// may hold anything: its lines are not shown.
bool trusted(const ipc_perm &perm)
{
    return perm.uid == 0 && perm.cuid == 0 && (perm.mode & 0022) == 0;
}

// Finds and attaches the ring; the text of what failed, or NULL.
const char *attach_ring()
{
    shm_id = shmget(log_ring_key, 0, 0);
    if (shm_id < 0)
        return "Can't find circular buffer";
    struct shmid_ds info;
    if (shmctl(shm_id, IPC_STAT, &info) != 0 || !trusted(info.shm_perm) || info.shm_segsz <= log_ring_overhead)
        return "Can't get access to circular buffer from syslogd";
    void *address = shmat(shm_id, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void *>(-1))
        return "Can't get access to circular buffer from syslogd";
    shm_base = static_cast<const uint8_t *>(address);
    segment_bytes = info.shm_segsz;
    sem_id = semget(log_ring_key, 0, 0);
    struct semid_ds set;
    semun_arg arg;
    arg.buf = &set;
    if (sem_id < 0 || semctl(sem_id, 0, IPC_STAT, arg) != 0 || !trusted(set.sem_perm) ||
        set.sem_nsems != log_ring_semaphores)
        return "Can't get access to semaphone(s) for circular buffer from syslogd";
    pending = static_cast<char *>(xmalloc(segment_bytes + 1));
    return nullptr;
}

// False when the set is gone: syslogd started again with a new ring.
bool semaphore_step(sembuf *ops, size_t count, const char *what, bool follow)
{
    while (semop(sem_id, ops, count) != 0) {
        if (follow && (errno == EIDRM || errno == EINVAL))
            return false;
        if (errno != EINTR)
            logread_error_exit(what);
    }
    return true;
}

// A follower waits for the new ring of a restarted syslogd.
void reattach()
{
    detach();
    while (attach_ring()) {
        detach();
        sleep(1);
    }
}

} // namespace

int logread_main(int argc, char **argv)
{
    const bool follow = argc == 2 && strcmp(argv[1], "-f") == 0;
    if (!follow && argc != 1)
        om_show_usage();

    if (sigsetjmp(interrupted, 1)) {
        detach();
        fflush(stdout);
        return 0;
    }
    signal(SIGINT, logread_interrupt);

    if (const char *failed = attach_ring())
        logread_error_exit(failed);

    // A follower starts with the lines written after it; in the new ring of
    // a restarted syslogd, with the oldest.
    bool started = false;
    bool from_newest = follow;
    log_ring_cursor cursor{};
    for (;;) {
        if (!semaphore_step(reader_down, 2, "semop[SMrdn]", follow)) {
            reattach();
            // Everything in the new ring is new to this reader.
            started = false;
            from_newest = false;
            continue;
        }
        if (!log_ring_valid(shm_base, segment_bytes)) {
            semaphore_step(reader_up, 1, "semop[SMrup]", false);
            logread_error_exit("Can't get access to circular buffer from syslogd");
        }
        if (!started)
            cursor = log_ring_start(shm_base, from_newest);
        started = true;
        size_t copied = log_ring_copy(shm_base, &cursor, pending, segment_bytes + 1);
        // An empty ring copies nothing too.
        bool nothing = copied == 0;
        semaphore_step(reader_up, 1, "semop[SMrup]", follow);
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
