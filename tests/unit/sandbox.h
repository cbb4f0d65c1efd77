// Runs a piece of a test in a child process inside namespaces of its own, so
// that mounts, host names, pids and network changes never reach this machine.
#pragma once
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace sandbox {

inline bool is_root() { return geteuid() == 0; }

// Returns the child's exit status, 128 + signal when it was killed, or -1
// when the namespaces could not be made. The child's mounts are private.
inline int run(int clone_flags, const std::function<int()> &body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (clone_flags && unshare(clone_flags) != 0) {
            perror("unshare");
            _exit(126);
        }
        if ((clone_flags & CLONE_NEWNS) && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            perror("mount private");
            _exit(126);
        }
        if (clone_flags & CLONE_NEWPID) {
            // The first child becomes pid 1 of the new namespace.
            pid_t inner = fork();
            if (inner < 0)
                _exit(126);
            if (inner == 0) {
                fflush(nullptr);
                _exit(body());
            }
            int st;
            while (waitpid(inner, &st, 0) < 0) {}
            _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
        }
        int rc = body();
        fflush(nullptr);
        _exit(rc);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Mounts a fresh tmpfs on dir inside the current (already private) namespace.
inline bool tmpfs_on(const char *dir)
{
    return mount("tmpfs", dir, "tmpfs", 0, "mode=755") == 0;
}

// Brings up the loopback interface of a new network namespace.
inline bool loopback_up()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

} // namespace sandbox

// Skips the current test unless it runs as root.
#define SANDBOX_NEEDS_ROOT() \
    do { if (!sandbox::is_root()) GTEST_SKIP() << "needs root for namespaces"; } while (0)
