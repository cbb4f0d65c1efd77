/*
 * Checks the stat line parser, the user and group name lookup and the /proc scan of lib/procs. The
 * parser is fed lines built by stat_line. The scan runs against processes forked for it: a child
 * that is pid 1 of its own pid namespace starts them, waits until they are ready, and forks a
 * scanner whose exit status counts the failed checks. The outer test then judges that child by its
 * status and stderr text.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "child_io.h"
#include "fixture_etc.h"
#include "lib/messages.h"
#include "lib/procs.h"

namespace {

// A "/proc/N/stat" line as the kernel writes it (52 fields).
std::string stat_line(const std::string &name, char state, int ppid, long nice, long pages)
{
    char text[512];
    snprintf(text, sizeof(text),
             "42 (%s) %c %d 42 42 0 -1 4194560 120 0 0 0 3 1 0 0 20 %ld 1 0 1234 2473984 %ld "
             "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
             name.c_str(), state, ppid, nice, pages);
    return text;
}

// The expected rss is pages times page size in KiB: 100 pages of 4096 bytes give 400, 10 of 16384
// give 160. The state text is the state letter, then W when no page is resident, then N for a
// positive or < for a negative nice value, so 'S' with nice 5 and 0 pages reads SWN. A zombie has
// no pages either but gets no W. Names may contain brackets, so the last closing one ends the
// name, of which 15 characters are kept.
TEST(parse_stat, fields_and_state_text)
{
    struct {
        std::string name;
        char state;
        long nice, pages;
        unsigned page_size;
        const char *command, *state_text;
        uint32_t rss;
    } cases[] = {
        {"init", 'S', 0, 100, 4096, "init", "S  ", 400},
        {"zomb", 'Z', 0, 0, 4096, "zomb", "Z  ", 0},
        {"sleepy", 'S', 5, 0, 4096, "sleepy", "SWN", 0},
        {"busy", 'R', -5, 10, 4096, "busy", "R <", 40},
        {"big pages", 'D', 0, 10, 16384, "big pages", "D  ", 160},
        {"a) b", 'S', 0, 1, 4096, "a) b", "S  ", 4},
        {"x) S 1 2 (y", 'T', 0, 1, 4096, "x) S 1 2 (y", "T  ", 4},
        {"nl\nname)", 'S', 0, 1, 4096, "nl\nname)", "S  ", 4},
        {"sixteen-chars-xx", 'S', 0, 1, 4096, "sixteen-chars-x", "S  ", 4},
        {"kworker/u16:3-events_unbound", 'I', -20, 0, 4096, "kworker/u16:3-e", "IW<", 0},
        {"", 'S', 0, 1, 4096, "", "S  ", 4},
    };
    for (auto &c : cases) {
        std::string line = stat_line(c.name, c.state, 7, c.nice, c.pages);
        process_record record{};
        ASSERT_TRUE(procps_parse_stat(line.data(), &record, c.page_size)) << c.name;
        EXPECT_STREQ(record.command_name, c.command);
        EXPECT_STREQ(record.state_text, c.state_text) << c.name;
        EXPECT_EQ(record.ppid, 7);
        EXPECT_EQ(record.rss_kib, c.rss) << c.name;
    }
}

TEST(parse_stat, malformed_lines_are_refused)
{
    // Cutting this line just before 2473984 makes the last case below, which lacks the page count
    // that follows that field.
    std::string good = stat_line("ok", 'S', 1, 0, 1);
    const std::string cases[] = {
        "",
        "42 (no-close S 1 42",
        "42 no-open) S 1 42 42 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 1 0 1234 2473984 1",
        "42 (tight)S 1 42 42 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 1 0 1234 2473984 1",
        "42 (short) S 1 42 42 0",
        "42 (end)",
        good.substr(0, good.find(" 2473984")),
    };
    for (auto &c : cases) {
        std::string line = c;
        process_record record{};
        EXPECT_FALSE(procps_parse_stat(line.data(), &record, 4096)) << c;
    }
}

// The size argument picks the behaviour. A positive size copies at most size - 1 characters, so 9
// turns averylongname into averylon; an id without a name is written as a number, but null is
// returned. Size 0 leaves the buffer alone and returns the name or null. Size -1 also returns a
// known name, but ends the process for an unknown one.
TEST(user_names, my_getug_by_size)
{
    char buffer[128];
    EXPECT_EQ(my_getug(buffer, "root", 0, 9, 'u'), buffer);
    EXPECT_STREQ(buffer, "root");
    my_getug(buffer, "averylongname", 0, 9, 'u');
    EXPECT_STREQ(buffer, "averylon");
    EXPECT_EQ(my_getug(buffer, nullptr, 54321, 9, 'u'), nullptr);
    EXPECT_STREQ(buffer, "54321");
    // Ids are unsigned, also where long has 32 bits.
    my_getug(buffer, nullptr, 4000000000u, 128, 'u');
    EXPECT_STREQ(buffer, "4000000000");

    strcpy(buffer, "untouched");
    const char *name = "name";
    EXPECT_EQ(my_getug(buffer, name, 1, 0, 'u'), name);
    EXPECT_EQ(my_getug(buffer, nullptr, 1, 0, 'u'), nullptr);
    EXPECT_EQ(my_getug(buffer, name, 1, -1, 'u'), name);
    EXPECT_STREQ(buffer, "untouched");

    // The call is expected to end its process, so it runs in a child; if it came back, the status
    // would be 0.
    auto r = child_io::run([] {
        om_applet_name = "logger";
        my_getug(nullptr, nullptr, 4000000000u, -1, 'g');
        return 0;
    });
    EXPECT_EQ(r.status, om_default_error_retval);
    EXPECT_EQ(r.err, "logger: unknown gid 4000000000\n");

    EXPECT_STREQ(my_getpwuid(buffer, 0, 9), "root");
}

// Failed checks inside the namespace are printed and counted.
#define CHILD_CHECK(cond) \
    do { if (!(cond)) { fprintf(stderr, "line %d: %s\n", __LINE__, #cond); ++failures; } } while (0)

// A made-up process: sets its name (and more) and then waits to be killed.
pid_t start_process(int ready, const char *name, int nice_value = 0, uid_t uid = 0)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (nice_value)
        setpriority(PRIO_PROCESS, 0, nice_value);
    // The group goes first, because after setuid the process may no longer change it. A change of
    // ids normally clears the dumpable flag, which makes root the owner of the /proc entry;
    // setting the flag again gives the entry back to the new uid.
    if (uid && (setgid(uid) || setuid(uid) || prctl(PR_SET_DUMPABLE, 1)))
        _exit(1);
    prctl(PR_SET_NAME, name);
    // Sent after the name and ids are set, so whoever reads the byte knows this process is fit to
    // be scanned.
    if (write(ready, "", 1) != 1)
        _exit(1);
    for (;;)
        pause();
}

// scan_all frees the record's own command_line after copying the text here, so use this string and
// not the pointer inside record.
struct seen_process {
    process_record record;
    std::string command_line;
};

// Everything one scan returns, by pid.
std::map<int, seen_process> scan_all()
{
    std::map<int, seen_process> all;
    while (process_record *record = procps_scan(1)) {
        all[record->pid] = {*record, record->command_line ? record->command_line : "(null)"};
        free(record->command_line);
    }
    return all;
}

// The terminator stays in the list: 0 ends the pids that were found, and a lone -1 means there
// were none. A single match on pid 1 therefore gives {1, 0}.
std::vector<int32_t> pids_named(const char *name)
{
    std::vector<int32_t> list;
    int32_t *pids = find_pid_by_name(name);
    for (int32_t *p = pids;; ++p) {
        list.push_back(*p);
        if (*p <= 0)
            break;
    }
    free(pids);
    return list;
}

// Returns 90 when the mount or /etc set-up fails, 91 for a pipe, 92 when a process did not report
// ready, and 100 when the scanner did not exit normally. Otherwise the result is the scanner's
// count of failures, 0 for success.
int scan_made_up_processes()
{
    int failures = 0;
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr)) {
        perror("mount proc");
        return 90;
    }
    if (!fixture::etc({{"passwd", "root:x:0:0:root:/root:/bin/sh\n"
                                  "averylonguser:x:54322:54322::/:/bin/sh\n"}}))
        return 90;
    prctl(PR_SET_NAME, "init");
    int ready[2], feed[2], exec_done[2];
    if (pipe(ready) || pipe(feed))
        return 91;

    pid_t zombie = fork();
    if (zombie == 0) {
        prctl(PR_SET_NAME, "zomb");
        _exit(0);
    }
    siginfo_t info;
    // WNOWAIT waits for the exit but leaves the child unreaped, so it is sure to be a zombie
    // during the scan.
    waitid(P_PID, zombie, &info, WEXITED | WNOWAIT);

    struct { const char *name; const char *want; int nice; uid_t uid; pid_t pid; } made[] = {
        {"nice five", "nice five", 5, 0, 0},
        {"odd) name", "odd) name", 0, 0, 0},
        {"a) b\nc) (d", "a) b\nc) (d", 0, 0, 0},
        {"nouser", "nouser", 0, 54321, 0},
        {"averyveryverylongname", "averyveryverylo", 0, 0, 0},
        {"longuser", "longuser", 0, 54322, 0},
    };
    for (auto &m : made)
        m.pid = start_process(ready[1], m.name, m.nice, m.uid);
    // Made after the others, so only cat holds it; it closes once cat runs.
    if (pipe2(exec_done, O_CLOEXEC))
        return 91;
    // The parent keeps feed[1] open and writes nothing to it, so cat blocks on its input and stays
    // alive, arguments and all, until it is killed.
    pid_t cat = fork();
    if (cat == 0) {
        dup2(feed[0], STDIN_FILENO);
        close(feed[1]);
        execl("/bin/cat", "cat", "-", static_cast<char *>(nullptr));
        _exit(1);
    }
    close(ready[1]);
    // If the parent kept this write end, the read of exec_done below would never see end of file.
    close(exec_done[1]);
    char byte;
    for (size_t i = 0; i < std::size(made); ++i)
        if (read(ready[0], &byte, 1) != 1)
            return 92;
    while (read(exec_done[0], &byte, 1) > 0) {}

    // The scan runs in a child: pid 1 is the init to look for.
    pid_t scanner = fork();
    if (scanner == 0) {
        prctl(PR_SET_NAME, "scanner");
        auto all = scan_all();
        CHILD_CHECK(all.count(1) && !strcmp(all[1].record.command_name, "init"));
        CHILD_CHECK(all.count(1) && all[1].record.ppid == 0 && !strcmp(all[1].record.user_name, "root"));
        CHILD_CHECK(all.count(zombie) && !strcmp(all[zombie].record.state_text, "Z  "));
        CHILD_CHECK(all.count(zombie) && all[zombie].record.ppid == 1 && all[zombie].command_line == "(null)");
        for (auto &m : made) {
            const process_record &r = all[m.pid].record;
            if (!all.count(m.pid) || strcmp(r.command_name, m.want))
                fprintf(stderr, "process %d (%s) not found as named\n", m.pid, m.want), ++failures;
        }
        const process_record &nice5 = all[made[0].pid].record;
        CHILD_CHECK(!strcmp(nice5.state_text, "S N") && nice5.rss_kib > 0 && nice5.ppid == 1);
        CHILD_CHECK(!strcmp(all[made[3].pid].record.user_name, "54321"));
        CHILD_CHECK(!strcmp(all[made[5].pid].record.user_name, "averylon"));
        CHILD_CHECK(all.count(cat) && all[cat].command_line == "cat - ");

        CHILD_CHECK(pids_named("init") == (std::vector<int32_t>{1, 0}));
        CHILD_CHECK(pids_named("odd) name") == (std::vector<int32_t>{made[1].pid, 0}));
        CHILD_CHECK(pids_named("a) b\nc) (d") == (std::vector<int32_t>{made[2].pid, 0}));
        CHILD_CHECK(pids_named("averyveryverylongname") == (std::vector<int32_t>{made[4].pid, 0}));
        CHILD_CHECK(pids_named("no such name") == (std::vector<int32_t>{-1}));

        // A scan stopped early goes on where it stopped; the next one starts over.
        process_record *first = procps_scan(0);
        int first_pid = first ? first->pid : -1;
        size_t rest = 0;
        while (process_record *r = procps_scan(0)) {
            CHILD_CHECK(r->pid != first_pid);
            ++rest;
        }
        // The scanner itself is in both counts and no process starts or ends in between, so the
        // first record plus the rest must equal the full scan.
        CHILD_CHECK(rest + 1 == all.size());
        CHILD_CHECK(scan_all().count(first_pid));
        fflush(nullptr);
        _exit(failures);
    }
    int status;
    waitpid(scanner, &status, 0);
    for (auto &m : made)
        kill(m.pid, SIGKILL);
    kill(cat, SIGKILL);
    while (wait(nullptr) > 0) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(procps_scan, made_up_processes_in_a_pid_namespace)
{
    SANDBOX_NEEDS_ROOT();
    // The new pid namespace makes the function's process pid 1, as its checks expect; the new
    // mount namespace is for its proc mount.
    auto r = child_io::run(scan_made_up_processes, "", false, CLONE_NEWPID | CLONE_NEWNS);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(procps_scan, no_proc_is_fatal)
{
    SANDBOX_NEEDS_ROOT();
    char dir[] = "/tmp/om-procs-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    auto r = child_io::run([&] {
#if defined(__SANITIZE_ADDRESS__)
        // The leak check at exit needs /proc; run it now instead.
        __lsan_do_leak_check();
#endif
        // The fresh tmpfs is empty, so the new root has no /proc. chroot alone leaves the working
        // directory outside, hence the chdir.
        if (!sandbox::tmpfs_on(dir) || chroot(dir) || chdir("/"))
            return 90;
        om_applet_name = "ps";
        procps_scan(0);
        return 0;
    }, "", false, CLONE_NEWNS);
    rmdir(dir);
    EXPECT_EQ(r.status, om_default_error_retval);
    EXPECT_EQ(r.err, "ps: Can't open /proc\n");
}

} // namespace
