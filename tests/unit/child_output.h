// Runs a piece of a test in a forked child with its standard output and error
// captured, so exact message bytes, exit statuses and failing streams can be
// checked without touching the test runner's own descriptors.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace child_output {

// Where the child's standard output goes.
enum class out_to { pipe, merged, dev_full, closed };

struct result {
    int status; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// The child returns body's value unless body exits by itself.
inline result run(const std::function<int()> &body, out_to out = out_to::pipe)
{
    int opipe[2], epipe[2];
    if (pipe(opipe) != 0 || pipe(epipe) != 0)
        return {-1, "", "pipe failed"};
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return {-1, "", "fork failed"};
    if (pid == 0) {
        dup2(epipe[1], 2);
        switch (out) {
        case out_to::pipe: dup2(opipe[1], 1); break;
        case out_to::merged: dup2(epipe[1], 1); break;
        case out_to::dev_full: {
            int fd = open("/dev/full", O_WRONLY);
            dup2(fd, 1);
            close(fd);
            break;
        }
        case out_to::closed: close(1); break;
        }
        close(opipe[0]);
        close(opipe[1]);
        close(epipe[0]);
        close(epipe[1]);
        int rc = body();
        fflush(nullptr);
        _exit(rc);
    }
    close(opipe[1]);
    close(epipe[1]);
    result r{0, "", ""};
    struct pollfd fds[2] = {{opipe[0], POLLIN, 0}, {epipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {}
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

} // namespace child_output
