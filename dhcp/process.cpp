// The daemon scaffolding of the DHCP programs: clock, foreground log, pid
// file, detaching, the signal pipe and the suite's random numbers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "dhcp/common.h"

const char *const wdhcp_version = "0.9.9-pre";
int in_background = 0;
int signal_pipe[2] = {-1, -1};
const char *saved_pidfile = nullptr;

namespace {

constexpr const char *level_words[] = {
    "EMERGENCY!", "ALERT!", "critical!", "warning", "error", "info", "debug",
};

} // namespace

long uptime()
{
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return 0;
    return info.uptime;
}

int64_t monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char *wdhcp_dotted(uint32_t address)
{
    in_addr in{address};
    return inet_ntoa(in);
}

void wdhcp_logging(int level, const char *format, ...)
{
    if (in_background)
        return;
    int saved = errno; // "%m" names the caller's error, not one of ours
    const char *word = level >= 0 && level < int(sizeof level_words / sizeof *level_words)
                           ? level_words[level] : "debug";
    fputs(word, stdout);
    fputs(", ", stdout);
    va_list args;
    va_start(args, format);
    errno = saved;
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    errno = saved;
}

void start_log_and_pid(const char *client_server, const char *pidfile)
{
    // Descriptors 0-2 must exist so that no socket ever takes their numbers.
    int fd = open("/dev/null", O_RDWR);
    while (fd >= 0 && fd < 3)
        fd = dup(fd);
    if (fd >= 3)
        close(fd);

    pidfile_write_release(pidfile_acquire(pidfile));
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    wdhcp_logging(WDHCP_INFO, "%s (v%s) started", client_server, wdhcp_version);
}

void background(const char *pidfile)
{
    int pid_fd = pidfile_acquire(pidfile);
    if (daemon(1, 1) == -1) {
        perror("fork");
        exit(1);
    }
    ++in_background;
    // Record locks stay with the parent that took them: lock again here.
    if (pid_fd >= 0)
        lockf(pid_fd, F_LOCK, 0);
    pidfile_write_release(pid_fd);
}

int pidfile_acquire(const char *pidfile)
{
    if (!pidfile)
        return -1;
    int pid_fd = open(pidfile, O_CREAT | O_WRONLY, 0644);
    if (pid_fd < 0) {
        wdhcp_logging(WDHCP_ERROR, "Unable to open pidfile %s: %m\n", pidfile);
        return -1;
    }
    lockf(pid_fd, F_LOCK, 0);
    if (!saved_pidfile) {
        atexit(pidfile_delete);
        saved_pidfile = pidfile;
    }
    return pid_fd;
}

void pidfile_write_release(int pid_fd)
{
    if (pid_fd < 0)
        return;
    // Emptied only now, under the lock, so that a shorter pid leaves no tail.
    char text[24];
    int n = snprintf(text, sizeof text, "%d\n", int(getpid()));
    if (ftruncate(pid_fd, 0) != 0 || pwrite(pid_fd, text, size_t(n), 0) != n)
        wdhcp_logging(WDHCP_ERROR, "Unable to write pidfile: %m");
    close(pid_fd);
}

void pidfile_delete()
{
    if (saved_pidfile)
        unlink(saved_pidfile);
}

void signal_pipe_handler(int sig)
{
    int saved = errno;
    send(signal_pipe[1], &sig, sizeof sig, MSG_DONTWAIT);
    errno = saved;
}

namespace {

void mask_pipe_signals(int how)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    sigaddset(&set, SIGTERM);
    sigprocmask(how, &set, nullptr);
}

} // namespace

void wdhcp_sp_hold() { mask_pipe_signals(SIG_BLOCK); }

void wdhcp_sp_release() { mask_pipe_signals(SIG_UNBLOCK); }

void wdhcp_sp_setup()
{
    // Without the pair every signal would be lost and the loop would watch
    // whatever descriptor the array happened to hold.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) {
        wdhcp_logging(WDHCP_ERROR, "Could not set up signal pipe: %s", strerror(errno));
        exit(1);
    }
    struct sigaction action {};
    action.sa_handler = signal_pipe_handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    sigaction(SIGUSR2, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    wdhcp_sp_release();
}

int wdhcp_sp_fd_set(fd_set *rfds, int extra_fd)
{
    FD_ZERO(rfds);
    FD_SET(signal_pipe[0], rfds);
    if (extra_fd >= 0)
        FD_SET(extra_fd, rfds);
    return extra_fd > signal_pipe[0] ? extra_fd : signal_pipe[0];
}

int wdhcp_sp_read(fd_set *rfds)
{
    if (!FD_ISSET(signal_pipe[0], rfds))
        return 0;
    int value;
    if (read(signal_pipe[0], &value, sizeof value) != ssize_t(sizeof value))
        return -1;
    return value;
}

void wdhcp_sp_ipc_inform(int command)
{
    if (send(signal_pipe[1], &command, sizeof command, MSG_DONTWAIT) < 0)
        perror("wdhcp_sp_ipc_inform send");
}

void dump_hex(const uint8_t *buffer, int length)
{
    printf("\n\r\n\rbuf = %08X, len=%d", unsigned(reinterpret_cast<uintptr_t>(buffer)), length);
    for (int i = 0; i < length; ++i) {
        if (i % 16 == 0)
            printf("\n\r%02X ", buffer[i]);
        else if (i % 8 == 0)
            printf("- %02X ", buffer[i]);
        else
            printf("%02X ", buffer[i]);
    }
}

uint32_t wdhcp_random()
{
    // xorshift64*, seeded once: ids must not repeat across restarts in the
    // same second of uptime, as a clock-seeded generator would.
    static uint64_t state;
    if (!state) {
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (read(fd, &state, sizeof state) != ssize_t(sizeof state))
                state = 0;
            close(fd);
        }
        if (!state)
            state = uint64_t(time(nullptr)) << 32 ^ uint64_t(getpid()) << 16 ^ uint64_t(uptime());
        if (!state)
            state = 0x9e3779b97f4a7c15ull;
    }
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return uint32_t((state * 0x2545f4914f6cdd1dull) >> 32);
}
