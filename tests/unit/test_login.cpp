/*
 * Runs the login helpers in child processes and checks what they print, return and leave behind.
 * Password prompts run on a pseudo terminal: start_on_pty forks the child, type_when_quiet answers
 * its prompt, and finish reaps it, gathers the rest and closes the descriptors, so it has to come
 * last. Tests that need accounts, an issue file or a host name of their own work in private
 * namespaces with a fixture /etc, which takes root. Set-up failures in a child come back as exit
 * statuses from 100 up, apart from the 0 and 1 of a real answer.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <termios.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include "child_io.h"
#include "fixture_etc.h"
#include "lib/login.h"
#include "lib/messages.h"

namespace {

// Known vectors: openssl passwd -6 -salt ombrixsalt Sesame-6, mkpasswd -m
// sha-512 -R 1200 -S ombrixrounds Sesame-R, openssl passwd -1 -salt ombrix1
// Sesame-1, openssl passwd -5 -salt ombrix5 Sesame-5, mkpasswd -m bcrypt -R 5
// -S ombrixsaltombrixsalt.. Sesame-2b, mkpasswd -m descrypt -S om Sesame-D,
// and libxcrypt's yescrypt of "yes Crypt!" with the salt ombrixsaltombrix.
const char sha512_hash[] =
    "$6$ombrixsalt$odQ2zIPfsooHO40GtEys6W6cBnnIKKWICH8A8tFkqFqMzWKZdD9t4ecPQCqchIcYiMeyujn2IrKlpWbDSwGku0";
const char sha512_rounds_hash[] = "$6$rounds=1200$ombrixrounds$GrjBp0MI2ICztevxGcavnFOb2Aav6DW79jnZuZQAfmmxUiS"
                                  "R1ZKdPzi0O396davWmlbVCVoi9DoIyVl36iYje1";
const char md5_hash[] = "$1$ombrix1$PHwdlniT1kXLE3756wljV1";
const char sha256_hash[] = "$5$ombrix5$N.qoaH0A8u71BC4yldxDrGtS241l9lEWGsUVfFTY9F3";
const char bcrypt_hash[] = "$2b$05$ombrixsaltombrixsalt..wQOSv1JL0WXcC.lIMptd0Pd7tY7FKaG";
const char des_hash[] = "omSGgPq0wKiRw";
const char yescrypt_hash[] = "$y$j9T$ombrixsaltombrix$k9CiV33hZgBZ.KpHbWFKA0S6KdScuXP/0bFs0LBihX1";

// The password field picks the path to test: x leads to the shadow file, an empty one needs no
// password, inline carries its hash right here, and pwstar has a * although its shadow record is
// valid. ghost has x but no shadow record. The home of bob is not created by the tests, and alice
// is in staff as well as in her own group.
const std::vector<fixture::file> login_files = {
    {"passwd", std::string("root:x:0:0:root:/etc/homes/root:/bin/sh\n"
                           "nopass::1001:1001::/:/bin/sh\n"
                           "emptyshadow:x:1002:1002::/:/bin/sh\n"
                           "sha:x:1003:1003::/:/bin/sh\n"
                           "yes:x:1004:1004::/:/bin/sh\n"
                           "bang:x:1005:1005::/:/bin/sh\n"
                           "star:x:1006:1006::/:/bin/sh\n"
                           "pwstar:*:1007:1007::/:/bin/sh\n"
                           "ghost:x:1008:1008::/:/bin/sh\n"
                           "rounds:x:1011:1011::/:/bin/sh\n"
                           "md5:x:1012:1012::/:/bin/sh\n"
                           "sha256:x:1013:1013::/:/bin/sh\n"
                           "bcrypt:x:1014:1014::/:/bin/sh\n"
                           "des:x:1015:1015::/:/bin/sh\n"
                           "inline:") +
                   sha512_hash +
                   ":1009:1009::/:/bin/sh\n"
                   "alice:x:1000:1000:Alice:/etc/homes/alice:/bin/sh\n"
                   "bob:x:1010:1010:Bob:/etc/homes/missing:/bin/sh\n"},
    {"shadow", std::string("root:") + sha512_hash + ":19000:0:99999:7:::\n" +
                   "emptyshadow::19000:0:99999:7:::\n" + "sha:" + sha512_hash + ":19000::::::\n" +
                   "yes:" + yescrypt_hash + ":19000::::::\n" + "bang:!" + sha512_hash + ":19000::::::\n" +
                   "star:*:19000::::::\n" + "pwstar:" + sha512_hash + ":19000::::::\n" + "rounds:" +
                   sha512_rounds_hash + ":19000::::::\n" + "md5:" + md5_hash + ":19000::::::\n" +
                   "sha256:" + sha256_hash + ":19000::::::\n" + "bcrypt:" + bcrypt_hash + ":19000::::::\n" +
                   "des:" + des_hash + ":19000::::::\n"},
    {"group", "root:x:0:\nalice:x:1000:\nstaff:x:2000:alice,bob\n"},
};

// --- A child on a pseudo terminal, driven like a person at the keyboard.

struct pty_child {
    // Stays -1 when a step before the fork fails, which is why the tests assert that it is above 0
    // before they go on.
    pid_t pid = -1;
    int master = -1;
    int slave = -1;  // kept open here to read the terminal settings
    int report = -1; // read end of a pipe the child may write results to
    // Collects everything read from the master so far; it is not cleared between prompts, so each
    // prompt text in a test has to differ from the earlier ones.
    std::string output;
    termios before{}, quiet{}, after{}; // at the start, while typing, at the end
};

// body gets the write end of the report pipe; its result is the exit status.
pty_child start_on_pty(const std::function<int(int report)> &body)
{
    pty_child child;
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    child.master = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave can be opened only after it has been granted and unlocked.
    if (child.master < 0 || grantpt(child.master) != 0 || unlockpt(child.master) != 0)
        return child;
    child.slave = open(ptsname(child.master), O_RDWR | O_NOCTTY);
    int fds[2];
    if (child.slave < 0 || tcgetattr(child.slave, &child.before) != 0 || pipe(fds) != 0)
        return child;
    // Output still buffered at the fork would exist in both processes and be written twice.
    fflush(nullptr);
    child.pid = fork();
    if (child.pid == 0) {
        dup2(child.slave, 0);
        dup2(child.slave, 1);
        dup2(child.slave, 2);
        close(fds[0]);
        int rc = body(fds[1]);
        // _exit skips the flushing of stdio and the exit handlers inherited from the test program,
        // so the child's own output has to be flushed by hand.
        fflush(nullptr);
        _exit(rc);
    }
    // While the parent held this write end, drain() would wait for an end of file that could not
    // come.
    close(fds[1]);
    child.report = fds[0];
    return child;
}

// Reads terminal output until it holds want, or (want empty) until nothing
// more comes; bounded to about 10 seconds.
bool read_until(pty_child &child, const std::string &want)
{
    for (int i = 0; i < 1000 && (want.empty() || child.output.find(want) == std::string::npos); ++i) {
        // The parent's own open slave keeps the master from hanging up when the child ends, so the
        // end of output shows as 10 ms of silence and not as a read error.
        pollfd p{child.master, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char buffer[512];
            ssize_t n = read(child.master, buffer, sizeof buffer);
            if (n > 0)
                child.output.append(buffer, n);
        } else if (want.empty()) {
            break;
        }
    }
    // An empty want is found at position 0, so collecting the rest counts as success.
    return child.output.find(want) != std::string::npos;
}

bool echo_is_on(const pty_child &child)
{
    termios t;
    return tcgetattr(child.slave, &t) == 0 && (t.c_lflag & ECHO);
}

// The prompt is written before echo goes off: type only once it is off.
bool type_when_quiet(pty_child &child, const std::string &prompt, const std::string &text)
{
    if (!read_until(child, prompt))
        return false;
    // Up to 1000 waits of 10 ms, about 10 seconds, for the child to switch echo off. The settings
    // are then saved in quiet before the typed line can end the prompt.
    for (int i = 0; i < 1000 && echo_is_on(child); ++i)
        usleep(10000);
    tcgetattr(child.slave, &child.quiet);
    return !echo_is_on(child) && write(child.master, text.data(), text.size()) == (ssize_t)text.size();
}

std::string drain(int fd)
{
    std::string text;
    char buffer[1024];
    ssize_t n;
    // Ends at end of file, which needs the write ends of the pipe closed in parent and child.
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, n);
    return text;
}

// Waits (bounded) for the child, collects the rest of its output, its report
// and the terminal settings it left.
int finish(pty_child &child, std::string *report = nullptr)
{
    int status = -1;
    // 2000 waits of 10 ms give the child about 20 seconds. After the last one it is killed, and
    // the blocking waitpid leaves no zombie.
    for (int i = 0; i < 2000; ++i) {
        if (waitpid(child.pid, &status, WNOHANG) == child.pid)
            break;
        usleep(10000);
        if (i == 1999) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
        }
    }
    read_until(child, "");
    std::string text = drain(child.report);
    if (report)
        *report = text;
    // Must be read before the slave is closed below.
    tcgetattr(child.slave, &child.after);
    close(child.report);
    close(child.master);
    close(child.slave);
    // A signal is mapped above the usual exit codes: a child killed here after the time limit
    // gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool same_modes(const termios &a, const termios &b)
{
    // Compares the input, output and local modes; control modes, speeds and control characters are
    // left out.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag;
}

// The child exits 0 having reported report and written output, and leaves
// the terminal's modes as it found them.
void expect_clean_end(pty_child &child, const std::string &report, const std::string &output)
{
    std::string got;
    // finish() also fills child.output and child.after, so the checks on them have to follow it.
    // Afterwards the descriptors are closed and the child cannot be used again.
    EXPECT_EQ(finish(child, &got), 0);
    EXPECT_EQ(got, report);
    EXPECT_EQ(child.output, output);
    EXPECT_TRUE(same_modes(child.before, child.after));
}

void report_text(int fd, const std::string &text)
{
    // Meant for the child: a short write ends the process with 120, which no test expects.
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size())
        _exit(120);
}

// Mounts a /dev of its own holding a log socket that collects syslog().
int log_socket()
{
    // The new mount hides the real /dev, so callers have to be in a mount namespace of their own.
    if (!sandbox::tmpfs_on("/dev"))
        return -1;
    // Non-blocking, so that logged() stops when the queue is empty instead of waiting for another
    // message.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return -1;
    return fd;
}

std::string logged(int fd)
{
    std::string text;
    char buffer[1024];
    ssize_t n;
    // A datagram socket gives one message per recv, so the line end appended here separates the
    // messages.
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        text.append(buffer, n).append("\n");
    return text;
}

std::string date_text(const char *format, time_t when)
{
    char text[128];
    // gmtime matches the TZ=UTC0 that the issue test sets in its child.
    strftime(text, sizeof text, format, gmtime(&when));
    return text;
}

std::string host_name_of_64()
{
    std::string name;
    for (int i = 0; i < 64; ++i)
        name += static_cast<char>('a' + i % 26);
    return name;
}

// A child that has no /proc to read cannot be checked for leaks.
int leak_check_off;

} // namespace

// Seen by the shared sanitizer runtime: not hidden like the rest.
extern "C" [[gnu::visibility("default")]] int __lsan_is_turned_off() { return leak_check_off; }

// --- Password prompt

TEST(AskPass, TypedAnswerWithoutLineEndAndEchoBackAfter)
{
    pty_child child = start_on_pty([](int report) {
        // The answer is sent through the report pipe, because writing it to the terminal would
        // look like echo.
        char *answer = om_askpass(0, "Secret? ");
        report_text(report, answer ? answer : "(null)");
        return 0;
    });
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(type_when_quiet(child, "Secret? ", "open sesame\n")) << child.output;
    expect_clean_end(child, "open sesame", "Secret? \r\n"); // nothing echoed, one line end after
    // These settings were taken while the prompt waited, before the answer was typed.
    EXPECT_FALSE(child.quiet.c_lflag & (ECHO | ECHOE | ECHOK | ECHONL | TOSTOP));
    EXPECT_FALSE(child.quiet.c_iflag & (IXON | IXOFF | IXANY));
    EXPECT_TRUE(child.after.c_lflag & ECHO);
}

TEST(AskPass, OverlongInputIsDiscardedAndBufferClearedPerPrompt)
{
    pty_child child = start_on_pty([](int report) {
        char *first = om_askpass(0, "First? ");
        // Both prompts answer in the same buffer, so length and first letter are copied out before
        // the second call overwrites them.
        std::string line = first ? std::to_string(strlen(first)) + " " + first[0] : "(null)";
        char *second = om_askpass(0, "Second? ");
        line += std::string("|") + (second ? second : "(null)");
        bool tail_clear = true;
        // From the terminator to byte 255 the buffer must be zero. "tail" covers 4 bytes; without
        // clearing, letters of the first answer would still stand behind it.
        for (size_t i = second ? strlen(second) : 0; second && i < 256; ++i)
            tail_clear = tail_clear && second[i] == '\0';
        line += tail_clear ? "|clear" : "|dirty";
        report_text(report, line);
        return 0;
    });
    ASSERT_GT(child.pid, 0);
    // Of the 300 letters 255 fit beside the terminator. The other 45 must be dropped with their
    // line, or the second prompt would take them as its answer.
    ASSERT_TRUE(type_when_quiet(child, "First? ", std::string(300, 'a') + "\n"));
    ASSERT_TRUE(type_when_quiet(child, "Second? ", "tail\n"));
    expect_clean_end(child, "255 a|tail|clear", "First? \r\nSecond? \r\n");
}

TEST(AskPass, TimeoutRestoresTerminalAndGivesNull)
{
    pty_child child = start_on_pty([](int report) {
        // Nothing is typed, so the one-second limit ends the prompt. The child then looks at the
        // terminal and at SIGALRM itself, to see both put back by the time the call returns.
        char *answer = om_askpass(1, "Password: ");
        struct sigaction now;
        sigaction(SIGALRM, nullptr, &now);
        termios t;
        tcgetattr(0, &t);
        report_text(report, std::string(answer ? "answer" : "null") + (t.c_lflag & ECHO ? " echo" : " quiet") +
                                (now.sa_handler == SIG_DFL ? " default" : " handler"));
        return 0;
    });
    ASSERT_GT(child.pid, 0);
    expect_clean_end(child, "null echo default", "Password: \r\n");
}

TEST(AskPass, WorksWithoutATerminal)
{
    struct Case {
        const char *input;
        const char *answer;
    };
    // A carriage return or a line feed ends the answer, and so does the end of input after some
    // text. An empty line is an empty answer, while end of input with nothing read gives null;
    // callers have to tell the two apart.
    const Case cases[] = {
        {"abc\rdef\n", "abc"},
        {"left\nright\n", "left"},
        {"\n", ""},
        {"no line end", "no line end"},
        {"", "(null)"}, // end of input
    };
    for (const Case &c : cases) {
        child_io::result r = child_io::run(
            [] {
                char *answer = om_askpass(0, "Prompt: ");
                // The answer goes to stderr, so stdout holds the prompt and its line end alone.
                // Without a terminal that end stays a plain \n.
                fprintf(stderr, "%s", answer ? answer : "(null)");
                return 0;
            },
            c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.answer) << c.input;
        EXPECT_EQ(r.out, "Prompt: \n");
    }
}

// --- Password check against the fixture databases

TEST(CorrectPassword, AccountsAndAnswers)
{
    SANDBOX_NEEDS_ROOT();
    struct Case {
        const char *user;
        const char *typed; // nullptr: no prompt expected
        // Doubles as the expected exit status, since the child returns the result of
        // correct_password.
        int accepted;
        bool logs;  // "no valid shadow password" in the system log
        bool hashed; // a hash to check (not locked, not empty)
    };
    // Every hash kind goes through libcrypt.
    const Case cases[] = {
        {"nopass", nullptr, 1, false, false},
        {"emptyshadow", nullptr, 1, false, false},
        {"sha", "Sesame-6", 1, false, true},
        {"sha", "sesame-6", 0, false, true},
        {"sha", "", 0, false, true},
        {"rounds", "Sesame-R", 1, false, true},
        {"rounds", "Sesame-6", 0, false, true},
        {"yes", "yes Crypt!", 1, false, true},
        {"yes", "yes crypt!", 0, false, true},
        {"md5", "Sesame-1", 1, false, true},
        {"md5", "Sesame-5", 0, false, true},
        {"sha256", "Sesame-5", 1, false, true},
        {"sha256", "Sesame-6", 0, false, true},
        {"bcrypt", "Sesame-2b", 1, false, true},
        {"bcrypt", "Sesame-2", 0, false, true},
        {"des", "Sesame-D", 1, false, true},
        {"des", "Sesame-X", 0, false, true},
        {"inline", "Sesame-6", 1, false, true}, // hash in the passwd file itself
        {"bang", "Sesame-6", 0, false, false},  // locked: '!' before a valid hash
        {"star", "Sesame-6", 0, false, false},  // locked: '*' in the shadow file
        {"pwstar", "Sesame-6", 0, true, false}, // '*' in the passwd file
        {"ghost", "Sesame-6", 0, true, false},  // no shadow record
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " typing " + (c.typed ? c.typed : "nothing"));
        // Without libcrypt a hash is refused unasked.
        bool refused_unchecked = c.hashed && !OMBRIX_WITH_CRYPT;
        // Locked accounts and those without a shadow record still prompt, with or without
        // libcrypt, because they have no hash to check. Accounts with an empty password do not.
        bool prompts = c.typed && !refused_unchecked;
        pty_child child = start_on_pty([&](int report) {
            return sandbox::run(CLONE_NEWNS, [&] {
                // The fixture has to be in place before getpwnam, which would otherwise read the
                // real accounts.
                if (!fixture::etc(login_files))
                    return 100;
                const passwd *pw = getpwnam(c.user);
                // The socket must exist before correct_password runs, or its syslog message would
                // have nowhere to go.
                int log = log_socket();
                if (!pw || log < 0)
                    return 101;
                int result = correct_password(pw);
                report_text(report, logged(log));
                return result;
            });
        });
        ASSERT_GT(child.pid, 0);
        if (prompts) {
            ASSERT_TRUE(type_when_quiet(child, "Password: ", std::string(c.typed) + "\n")) << child.output;
        }
        std::string log;
        int status = finish(child, &log);
        if (refused_unchecked) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(child.output, "ombrix: cannot check passwords: built without password hashing\r\n");
        } else {
            EXPECT_EQ(status, c.accepted);
            // A locked account, a missing shadow record and a wrong password look alike to the
            // person typing: the same prompt, the same line end and status 0. The difference shows
            // in the log alone.
            EXPECT_EQ(child.output, prompts ? "Password: \r\n" : "");
        }
        EXPECT_EQ(log.find("no valid shadow password") != std::string::npos, c.logs) << log;
        EXPECT_TRUE(same_modes(child.before, child.after));
    }
}

TEST(CorrectPassword, ClearsTheWholeAnswerBuffer)
{
    SANDBOX_NEEDS_ROOT();
    // Bytes behind the line end (typed ahead, or a second line from a pipe)
    // must go as well as the answer itself.
    for (const char *input : {"Sesame-6\nleftover-secret", "wrong\nleftover-secret"}) {
        child_io::result r = child_io::run(
            [&] {
                if (!fixture::etc(login_files))
                    return 100;
                int fds[2];
                // One harmless line in a pipe stands in for stdin during the call that finds the
                // buffer, so that call takes nothing from the real input.
                if (pipe(fds) != 0 || write(fds[1], "x\n", 2) != 2)
                    return 101;
                // With the write end closed, the prompt sees an end of input behind "x" instead of
                // waiting.
                close(fds[1]);
                int saved = dup(0);
                dup2(fds[0], 0);
                // Relies on om_askpass giving the same buffer on each call: the pointer is kept
                // and looked at after correct_password has used the buffer.
                char *buffer = om_askpass(0, ""); // where the answers live
                dup2(saved, 0);
                int accepted = correct_password(getpwnam("sha"));
                // Looks at the 256 bytes one by one, since a check up to the first zero would miss
                // leftovers behind the answer.
                for (int i = 0; i < 256; ++i)
                    if (buffer[i])
                        return 102;
                return accepted;
            },
            input, false, CLONE_NEWNS);
        // Status 1 or 0 is the verdict on the password; a byte left in the buffer would show as
        // 102.
        EXPECT_EQ(r.status, strncmp(input, "Sesame-6\n", 9) == 0 ? 1 : 0) << input << r.err;
    }
}

// --- Identity, environment and shell

TEST(ChangeIdentity, SetsGroupsGroupAndUser)
{
    SANDBOX_NEEDS_ROOT();
    child_io::result r = child_io::run(
        [] {
            if (!fixture::etc(login_files))
                return 100;
            change_identity(getpwnam("alice"));
            uid_t ru, eu, su;
            gid_t rg, eg, sg, groups[8];
            // The saved ids count too: a saved user id left at 0 would let the process become root
            // again.
            getresuid(&ru, &eu, &su);
            getresgid(&rg, &eg, &sg);
            int n = getgroups(8, groups);
            printf("%u %u %u %u %u %u", ru, eu, su, rg, eg, sg);
            for (int i = 0; i < n; ++i)
                printf(" %u", groups[i]);
            return 0;
        },
        "", false, CLONE_NEWNS);
    EXPECT_EQ(r.status, 0) << r.err;
    // Three user ids and three group ids of 1000, then the supplementary list: 1000, her primary
    // group, and 2000 from the staff line.
    EXPECT_EQ(r.out, "1000 1000 1000 1000 1000 1000 1000 2000");
}

TEST(ChangeIdentity, FailureIsFatalWithTheStep)
{
    SANDBOX_NEEDS_ROOT();
    child_io::result r = child_io::run(
        [] {
            // The fixture needs root, so it comes first. Giving up root in the real, effective and
            // saved ids also drops the right to set groups, which makes the first step of the
            // change fail.
            if (!fixture::etc(login_files) || setresuid(65534, 65534, 65534) != 0)
                return 100;
            const passwd *pw = getpwnam("alice");
            // This variant returns the text of the failed step and lets the caller go on, while
            // change_identity prints it with the system error and exits.
            if (strcmp(change_identity_e2str(pw), "cannot set groups") != 0)
                return 101;
            change_identity(pw);
            return 0;
        },
        "", false, CLONE_NEWNS);
    EXPECT_EQ(r.status, om_default_error_retval);
    EXPECT_EQ(r.err, "ombrix: cannot set groups: Operation not permitted\n");
}

namespace {

// The shell shows exactly what it was started with: its argument vector, its
// environment (sorted) and its working directory.
const char dump_commands[] =
    "tr '\\0' '\\n' < /proc/$$/cmdline; echo --; tr '\\0' '\\n' < /proc/$$/environ | sort; echo --; pwd";

struct shell_case {
    const char *name;
    const char *user;
    int loginshell;
    int changeenv;
    // Null for login shells, which run the dump from /etc/profile instead.
    const char *command;
    std::vector<const char *> extra;
    // Null means that the expected text is put together in the loop, from the command, the extra
    // arguments and the old environment.
    const char *expected_out;
    const char *expected_err;
};

} // namespace

TEST(SetupEnvironmentAndRunShell, LoginAndOtherShells)
{
    SANDBOX_NEEDS_ROOT();
    const std::string dump = dump_commands;
    const shell_case cases[] = {
        {"login shell of root keeps only TERM", "root", 1, 1, nullptr, {},
         "-sh\n--\nHOME=/etc/homes/root\nLOGNAME=root\nPATH=/usr/sbin:/bin:/usr/bin:/sbin\nSHELL=/bin/sh\n"
         "TERM=vt220\nUSER=root\n--\n/etc/homes/root\n",
         ""},
        {"login shell of a user", "alice", 1, 0, nullptr, {},
         "-sh\n--\nHOME=/etc/homes/alice\nLOGNAME=alice\nPATH=/bin:/usr/bin\nSHELL=/bin/sh\nTERM=vt220\n"
         "USER=alice\n--\n/etc/homes/alice\n",
         ""},
        {"login shell without a home", "bob", 1, 1, nullptr, {},
         "-sh\n--\nHOME=/etc/homes/missing\nLOGNAME=bob\nPATH=/bin:/usr/bin\nSHELL=/bin/sh\nTERM=vt220\n"
         "USER=bob\n--\n/\n",
         "warning: cannot change to home directory\n"},
        {"root's environment with a command", "root", 0, 1, dump_commands, {"one", "two"},
         nullptr, ""},
        {"a user's environment with a command", "alice", 0, 1, dump_commands, {},
         nullptr, ""},
        {"environment unchanged", "alice", 0, 0, dump_commands, {"x"},
         nullptr, ""},
    };
    // Sorted by name, because the dump is piped through sort.
    const char *old_env = "FOO=bar\nHOME=/elsewhere\nLOGNAME=oldlog\nPATH=/usr/bin:/bin\nTERM=vt220\nUSER=olduser\n";
    for (const shell_case &c : cases) {
        SCOPED_TRACE(c.name);
        child_io::result r = child_io::run(
            [&] {
                // The homes belong to root with mode 0700. That is enough even for alice, because
                // these cases do not change identity and the child stays root. Starting in /etc
                // shows whether the shell was moved: a login shell ends in the home or /, another
                // one stays.
                if (!fixture::etc(login_files) || mkdir("/etc/homes", 0755) != 0 ||
                    mkdir("/etc/homes/root", 0700) != 0 || mkdir("/etc/homes/alice", 0700) != 0 ||
                    !fixture::write_file("/etc/profile", dump + "; exit 0\n") || chdir("/etc") != 0)
                    return 100;
                // Starts from an empty environment, so that nothing of the test runner's can turn
                // up in the dump.
                clearenv();
                setenv("FOO", "bar", 1);
                setenv("HOME", "/elsewhere", 1);
                setenv("LOGNAME", "oldlog", 1);
                setenv("PATH", "/usr/bin:/bin", 1);
                setenv("TERM", "vt220", 1);
                setenv("USER", "olduser", 1);
                const passwd *pw = getpwnam(c.user);
                if (!pw)
                    return 101;
                setup_environment("/bin/sh", c.loginshell, c.changeenv, pw);
                std::vector<const char *> extra = c.extra;
                // The argument list must end in a null pointer. With no extra arguments the vector
                // would hold that null alone, and a null list is passed instead.
                extra.push_back(nullptr);
                run_shell("/bin/sh", c.loginshell, c.command, c.extra.empty() ? nullptr : extra.data());
            },
            "", false, CLONE_NEWNS);
        std::string expected;
        if (c.expected_out) {
            expected = c.expected_out;
        } else {
            // A shell that is not a login shell gets its plain name, without the leading dash,
            // then -c, the command and the extra arguments.
            expected = std::string("sh\n-c\n") + c.command + "\n";
            for (const char *arg : c.extra)
                expected += std::string(arg) + "\n";
            expected += "--\n";
            std::string env = old_env;
            if (c.changeenv) {
                // HOME and SHELL are set for both users, but USER and LOGNAME change only for a
                // user other than root. PATH, TERM and FOO are kept, unlike in a login shell.
                env = std::string("FOO=bar\nHOME=/etc/homes/") + c.user + "\n" +
                      (strcmp(c.user, "root") ? "LOGNAME=alice\n" : "LOGNAME=oldlog\n") +
                      "PATH=/usr/bin:/bin\nSHELL=/bin/sh\nTERM=vt220\n" +
                      (strcmp(c.user, "root") ? "USER=alice\n" : "USER=olduser\n");
            }
            expected += env + "--\n/etc\n";
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, c.expected_err);
    }
}

TEST(SetupEnvironmentAndRunShell, LoginShellWithoutTermGetsNone)
{
    SANDBOX_NEEDS_ROOT();
    child_io::result r = child_io::run(
        [] {
            if (!fixture::etc(login_files))
                return 100;
            // TERM is left out of the old environment, so a login shell must not be given an empty
            // or invented one. The list is printed unsorted and thus also fixes the order in which
            // the variables are set.
            clearenv();
            setenv("FOO", "bar", 1);
            setup_environment("/bin/sh", 1, 1, getpwnam("bob"));
            for (char **e = environ; *e; ++e)
                printf("%s\n", *e);
            return 0;
        },
        "", false, CLONE_NEWNS);
    EXPECT_EQ(r.out, "HOME=/etc/homes/missing\nSHELL=/bin/sh\nUSER=bob\nLOGNAME=bob\nPATH=/bin:/usr/bin\n");
}

TEST(SetupEnvironmentAndRunShell, Failures)
{
    SANDBOX_NEEDS_ROOT();
    // A shell that cannot be started.
    child_io::result r = child_io::run([] {
        run_shell("/nonexistent/sh", 1, nullptr, nullptr);
        // Reached only if run_shell came back, and then status 0 would fail the check below.
        return 0;
    });
    EXPECT_EQ(r.status, om_default_error_retval);
    EXPECT_EQ(r.err, "ombrix: cannot run /nonexistent/sh: No such file or directory\n");

    // Neither the home nor "/" can be entered: a root directory the user
    // may not search.
    r = child_io::run(
        [] {
            // The chroot below leaves the child without /proc, so the leak check has to be off
            // before it exits.
            leak_check_off = 1;
            if (!sandbox::tmpfs_on("/mnt") || mkdir("/mnt/jail", 0) != 0 || chroot("/mnt/jail") != 0 ||
                chdir("/") != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                return 100;
            // Filled in by hand, because the account files cannot be reached from inside the jail.
            // Members not named here are zero.
            passwd pw{};
            pw.pw_name = const_cast<char *>("nobody");
            pw.pw_dir = const_cast<char *>("/home/nobody");
            pw.pw_uid = 65534;
            setup_environment("/bin/sh", 1, 1, &pw);
            return 0;
        },
        "", false, CLONE_NEWNS);
    EXPECT_EQ(r.status, om_default_error_retval);
    EXPECT_EQ(r.err, "ombrix: cannot cd to home directory or /\n");
}

// --- Issue text and login prompt

TEST(LoginIssue, EveryEscape)
{
    SANDBOX_NEEDS_ROOT();
    const std::string host = "gateway-7";
    const char issue[] = "Welcome \\s \\n \\r \\v \\m\n%h|\\D|%o|\\l|\\x|%%|\\\\|\\\nend \\d %t\\";
    time_t before = time(nullptr);
    child_io::result r = child_io::run(
        [&] {
            // Done in the child's own UTS namespace, so the machine's real names stay as they are.
            if (sethostname(host.data(), host.size()) != 0 || setdomainname("lan.example", 11) != 0 ||
                !fixture::etc({{"issue", issue}}))
                return 100;
            utsname uts;
            uname(&uts);
            fprintf(stderr, "%s %s %s %s %s", uts.sysname, uts.nodename, uts.release, uts.version, uts.machine);
            setenv("TZ", "UTC0", 1);
            print_login_issue("/etc/issue", "ttyS0");
            return 0;
        },
        "", false, CLONE_NEWNS | CLONE_NEWUTS);
    time_t after = time(nullptr);
    ASSERT_EQ(r.status, 0);
    utsname uts;
    // The parent's own host name has not changed, so the expected text takes host for that part
    // and uname for the others.
    uname(&uts);
    std::string head = std::string("\r\nWelcome ") + uts.sysname + " " + host + " " + uts.release + " " +
                       uts.version + " " + uts.machine + "\n\r" + host +
                       "|lan.example|lan.example|ttyS0|x|%|\\|\nend ";
    bool matched = false;
    // The clock may tick between taking before and the child's printing, so each second from
    // before to after is tried. Date and time come from the same t, which also covers a run across
    // midnight.
    for (time_t t = before; t <= after && !matched; ++t)
        matched = r.out == head + date_text("%A, %d %B %Y", t) + " " + date_text("%H:%M:%S", t);
    EXPECT_TRUE(matched) << r.out;
    EXPECT_EQ(r.err, std::string(uts.sysname) + " " + host + " " + uts.release + " " + uts.version + " " +
                         uts.machine);
}

TEST(LoginIssue, MissingFileWritesOnlyTheLineEnd)
{
    child_io::result r = child_io::run([] {
        // A missing file is no error: the call returns and the leading line end is still written.
        print_login_issue("/nonexistent/issue", "tty1");
        return 0;
    });
    EXPECT_EQ(r.out, "\r\n");
}

TEST(LoginIssue, LongestHostName)
{
    SANDBOX_NEEDS_ROOT();
    const std::string host = host_name_of_64();
    // Makes sure that the name really has the longest length allowed, 64 on Linux. With its
    // terminator it needs 65 bytes, so a buffer of 64 would lose the last letter.
    ASSERT_EQ(host.size(), static_cast<size_t>(HOST_NAME_MAX));
    child_io::result r = child_io::run(
        [&] {
            if (sethostname(host.data(), host.size()) != 0 || !fixture::etc({{"issue", "[\\h]\n"}}))
                return 100;
            print_login_issue("/etc/issue", "tty1");
            print_login_prompt();
            return 0;
        },
        "", false, CLONE_NEWNS | CLONE_NEWUTS);
    EXPECT_EQ(r.status, 0);
    // The name must come out whole twice, once through \h in the issue text and once in the
    // prompt, which follows the \n\r of the issue line directly.
    EXPECT_EQ(r.out, "\r\n[" + host + "]\n\r" + host + " login: ");
}
