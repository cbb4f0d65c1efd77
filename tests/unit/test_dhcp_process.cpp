// Clock, foreground log, pid file, signal pipe, random numbers and the
// event-log stand-in of the DHCP programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "dhcp/common.h"
#include "dhcp_test_util.h"

namespace {

using dhcp_test::logged;

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Owns a fresh directory and removes it with its contents when the test's scope ends, also after a
// failed ASSERT.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/dhcp-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~temp_dir() { std::system(("rm -rf " + path).c_str()); }
};

// Runs body in a child process that ends through exit() (so exit hooks run)
// and returns its exit status.
int in_child(const std::function<int()> &body, bool exit_hooks = true)
{
    // Output still buffered at the fork would be copied into the child and printed a second time
    // by its exit().
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int status = body();
        if (exit_hooks)
            exit(status);
        // Skips the hooks inherited from the parent, for children that must leave the parent's pid
        // file alone.
        _exit(status);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal yields 128 plus the signal number, so a crash can't pass for
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(DhcpProcess, UptimeCountsFromBoot)
{
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    long now = uptime();
    EXPECT_GE(now, ts.tv_sec);
    // The clock is read before the call, so uptime can't be lower; the two seconds allow for a
    // slow run.
    EXPECT_LE(now, ts.tv_sec + 2);
}

TEST(DhcpProcess, LoggingWordsAndBackground)
{
    struct { int level; const char *word; } words[] = {
        {0, "EMERGENCY!"}, {1, "ALERT!"}, {2, "critical!"}, {3, "warning"},
        {4, "error"}, {5, "info"}, {6, "debug"},
    };
    for (const auto &w : words)
        EXPECT_EQ(logged([&] { wdhcp_logging(w.level, "n=%d", 7); }), std::string(w.word) + ", n=7\n");

    std::string out = logged([] {
        // errno is set inside the captured call, right before %m turns it into text, so that
        // nothing in between can change it.
        errno = ENOENT;
        wdhcp_logging(WDHCP_ERROR, "FATAL: couldn't listen on socket, %m");
    });
    EXPECT_EQ(out, "error, FATAL: couldn't listen on socket, No such file or directory\n");

    in_background = 1;
    out = logged([] { wdhcp_logging(WDHCP_ERROR, "FATAL: couldn't listen on socket, %m"); });
    // Reset before the check, since the flag is global and would silence the logging of later
    // tests.
    in_background = 0;
    EXPECT_EQ(out, "");
}

TEST(DhcpPidFile, RewriteLeavesNoTailAndDeleteAtExit)
{
    temp_dir dir;
    std::string path = dir.path + "/w.pid";
    {
        // Longer than a pid, so a rewrite without truncation would leave digits behind: 4321 would
        // be followed by 567890. The temporary stream closes at the end of the statement, before
        // the child opens the file.
        std::ofstream(path) << "1234567890\n";
    }
    // Runs in a child because deletion is tied to process exit. Each failed check has its own
    // status, which tells them apart in the parent.
    int status = in_child([&] {
        int fd = pidfile_acquire(path.c_str());
        if (fd < 0)
            return 2;
        pidfile_write_release(fd);
        if (slurp(path) != std::to_string(getpid()) + "\n")
            return 3;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0644)
            return 5;
        if (saved_pidfile == nullptr || path != saved_pidfile)
            return 4;
        return 0; // pidfile_delete runs on exit()
    });
    EXPECT_EQ(status, 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "pid file left behind";
}

TEST(DhcpPidFile, NullPathAndUnopenable)
{
    EXPECT_EQ(pidfile_acquire(nullptr), -1);
    // Callers may pass on the -1 of a failed acquire without checking it first.
    pidfile_write_release(-1);
    std::string out = logged([] { EXPECT_EQ(pidfile_acquire("/nonexistent-dir/x.pid"), -1); });
    // Two newlines, one from the message itself and one added by the logger.
    EXPECT_EQ(out, "error, Unable to open pidfile /nonexistent-dir/x.pid: No such file or directory\n\n");
}

TEST(DhcpPidFile, LockHeldUntilWritten)
{
    temp_dir dir;
    std::string path = dir.path + "/l.pid";
    int fd = pidfile_acquire(path.c_str());
    ASSERT_GE(fd, 0);
    int status = in_child([&] {
        // Record locks belong to a process, so the holder would find the file free when testing
        // its own lock. It would also lose the lock by closing a second descriptor of the same
        // file, hence the child.
        int other = open(path.c_str(), O_WRONLY);
        return lockf(other, F_TEST, 0) == -1 && (errno == EACCES || errno == EAGAIN) ? 0 : 1;
    }, false);
    EXPECT_EQ(status, 0) << "lock not held";
    pidfile_write_release(fd);
    status = in_child([&] {
        int other = open(path.c_str(), O_WRONLY);
        return lockf(other, F_TEST, 0) == 0 ? 0 : 1;
    }, false);
    EXPECT_EQ(status, 0) << "lock not released";
    saved_pidfile = nullptr; // this process's exit must not remove it twice
}

TEST(DhcpStartup, ClosedStandardDescriptorsEndOnDevNull)
{
    temp_dir dir;
    std::string path = dir.path + "/s.pid";
    int status = in_child([&] {
        // Duplicates and closes again just to learn the number that the next descriptor above 2
        // would get. A duplicate left open by start_log_and_pid would occupy it.
        int spare = fcntl(0, F_DUPFD, 3); // the lowest free number above 2
        close(spare);
        close(0);
        close(1);
        close(2);
        start_log_and_pid("wdhcpc", path.c_str());
        for (int fd = 0; fd < 3; ++fd) {
            struct stat st, null;
            // Comparing device numbers identifies /dev/null whatever path it was opened by.
            if (fstat(fd, &st) != 0 || stat("/dev/null", &null) != 0 || st.st_rdev != null.st_rdev ||
                !S_ISCHR(st.st_mode))
                return 10 + fd;
        }
        if (fcntl(spare, F_GETFD) != -1)
            return 20; // the extra duplicate is closed again
        wdhcp_sp_setup();
        // A pipe made while 0 to 2 were closed would land there and mix with standard input or
        // output.
        if (signal_pipe[0] < 3 || signal_pipe[1] < 3)
            return 21;
        return slurp(path) == std::to_string(getpid()) + "\n" ? 0 : 22;
    });
    EXPECT_EQ(status, 0);
}

TEST(DhcpStartup, StartedMessage)
{
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    int status = in_child([&] {
        dup2(pipefd[1], 1);
        start_log_and_pid("wdhcpd", nullptr);
        return 0;
    });
    // Without this the read below would wait forever if the child had printed nothing, as this
    // process would still hold a write end.
    close(pipefd[1]);
    char buf[200] = {};
    ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
    close(pipefd[0]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "info, wdhcpd (v0.9.9-pre) started\n");
}

TEST(DhcpSignalPipe, SignalsAndCommandsReachTheLoop)
{
    int status = in_child([] {
        wdhcp_sp_setup();
        fd_set rfds;
        int other[2];
        if (pipe(other) != 0)
            return 1;
        // Only the other descriptor ready: nothing is read.
        if (write(other[1], "x", 1) != 1)
            return 1;
        // Builds the set from the signal pipe and the given descriptor and returns the higher
        // number, to which select needs one added.
        int max = wdhcp_sp_fd_set(&rfds, other[0]);
        if (max != std::max(other[0], signal_pipe[0]))
            return 2;
        timeval tv {1, 0};
        if (select(max + 1, &rfds, nullptr, nullptr, &tv) != 1 || wdhcp_sp_read(&rfds) != 0)
            return 3;

        // A signal a process sends itself is handled before kill returns, so the pipe holds
        // SIGTERM, SIGUSR1 and then the command 3, in that order.
        kill(getpid(), SIGTERM);
        kill(getpid(), SIGUSR1);
        wdhcp_sp_ipc_inform(3);
        int got[3];
        for (int &value : got) {
            // The set and the timeout are renewed in each round because select overwrites them.
            // One read takes one value, leaving the others for the next rounds.
            max = wdhcp_sp_fd_set(&rfds, -1);
            if (max != signal_pipe[0])
                return 4;
            tv = {1, 0};
            if (select(max + 1, &rfds, nullptr, nullptr, &tv) != 1)
                return 5;
            value = wdhcp_sp_read(&rfds);
        }
        if (got[0] != SIGTERM || got[1] != SIGUSR1 || got[2] != 3)
            return 6;

        // A handler can interrupt code between a failed call and its look at errno, so it has to
        // restore the value.
        errno = 1234;
        signal_pipe_handler(SIGUSR2);
        if (errno != 1234)
            return 7;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(DhcpSignalPipe, SigtermDuringSelect)
{
    int status = in_child([] {
        wdhcp_sp_setup();
        pid_t parent = getpid();
        if (fork() == 0) {
            // The delay lets the parent enter select first, so that the signal arrives while it is
            // waiting.
            usleep(100000);
            kill(parent, SIGTERM);
            _exit(0);
        }
        for (int pass = 0; pass < 3; ++pass) {
            fd_set rfds;
            int max = wdhcp_sp_fd_set(&rfds, -1);
            timeval tv {5, 0};
            int ready = select(max + 1, &rfds, nullptr, nullptr, &tv);
            // The first pass normally ends here: the handler has filled the pipe but select was
            // interrupted. The next pass finds the pipe readable.
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready != 1)
                return 2;
            return wdhcp_sp_read(&rfds) == SIGTERM ? 0 : 3;
        }
        return 4;
    });
    EXPECT_EQ(status, 0);
}

TEST(DhcpRandom, ProcessesStartingTogetherDiffer)
{
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    for (int i = 0; i < 2; ++i)
        in_child([&] {
            // Both children start with a copy of the same memory, so generator state carried over
            // the fork would give them equal numbers.
            uint32_t v = wdhcp_random();
            return write(pipes[1], &v, sizeof v) == sizeof v ? 0 : 1;
        });
    close(pipes[1]);
    uint32_t a = 0, b = 0;
    ASSERT_EQ(read(pipes[0], &a, sizeof a), ssize_t(sizeof a));
    ASSERT_EQ(read(pipes[0], &b, sizeof b), ssize_t(sizeof b));
    close(pipes[0]);
    EXPECT_NE(a, b);
    EXPECT_NE(wdhcp_random(), wdhcp_random());
}

TEST(DhcpMsglog, LinesInTheNamedFileOnly)
{
    temp_dir dir;
    std::string path = dir.path + "/events";
    // Without the variable msglogd must write nothing, even though the path is ready for use.
    unsetenv("OMBRIX_MSGLOG_FILE");
    msglogd(5, 2, "DHCPC:ignored");
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    setenv("OMBRIX_MSGLOG_FILE", path.c_str(), 1);
    // Logging must not disturb an error code that the caller still wants to examine.
    errno = EPERM;
    msglogd(5, 2, "DHCPC:bound %x", 0x0100000au);
    EXPECT_EQ(errno, EPERM);
    msglogd(3, 2, "DHCPS:two\nlines");
    unsetenv("OMBRIX_MSGLOG_FILE");
    std::string text = slurp(path);
    // The whole file has to match: one line per call, appended in order, with the newline inside
    // the second text turned into a space so that it can't start a false entry.
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]+ 5 2 DHCPC:bound 100000a\n[0-9]+ 3 2 DHCPS:two lines\n")))
        << text;
}

} // namespace
