// Allocation that ends the program, terminated copies, the string list,
// EINTR-proof and whole-buffer descriptor I/O, the copy loop and the
// terminal size.
#define _FILE_OFFSET_BITS 64 // the copy test reads a file larger than 4 GiB
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pty.h>
#include <signal.h>
#include <stddef.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "child_output.h"
#include "lib/alloc.h"
#include "lib/messages.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
// Let the sanitizer's allocator fail the way the C library's does, so the
// exhaustion paths are tested on this build too.
// Seen by the shared sanitizer runtime: not hidden like the rest.
extern "C" [[gnu::visibility("default")]] const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

using child_output::out_to;

namespace {

// Larger than any allocation the C library will try, on 32 and 64 bits.
volatile size_t huge = static_cast<size_t>(PTRDIFF_MAX) + 1;
// Results land here so that the compiler cannot drop the allocations.
void *volatile sink;
// A lone surrogate is not a valid character, so "%ls" cannot convert it and formatting fails with
// EILSEQ. The om_xasprintf failure case relies on that.
const wchar_t bad_wide[] = {static_cast<wchar_t>(0xD800), 0};

// The sanitizer's allocator notes each refused allocation on stderr.
std::string without_sanitizer_notes(const std::string &text)
{
    // Copies the text line by line and drops lines that start with "==", so "==7==note\nalloc:
    // x\n" becomes "alloc: x\n". A last line without a newline is handled too: its end is the end
    // of the text.
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(pos, 2, "==") != 0)
            out.append(text, pos, end - pos);
        pos = end;
    }
    return out;
}

// One call that must not return: act runs in a forked child, and err_text is the exact standard
// error expected once sanitizer notes are removed.
struct death_case {
    const char *what;
    std::function<void()> act;
    const char *err_text;
};

} // namespace

TEST(allocation, exhaustion_ends_the_program)
{
    // The two overflow cases would look harmless without a check: huge * 4 wraps to 0, and
    // SIZE_MAX + 1 wraps to 0, so an unchecked version would ask for a tiny block and succeed.
    const death_case cases[] = {
        {"xmalloc", [] { xmalloc(huge); }, "alloc: memory exhausted\n"},
        {"xrealloc of NULL", [] { xrealloc(nullptr, huge); }, "alloc: memory exhausted\n"},
        {"xrealloc of a block", [] { xrealloc(xmalloc(16), huge); }, "alloc: memory exhausted\n"},
        {"xcalloc, product overflows", [] { xcalloc(huge, 4); }, "alloc: memory exhausted\n"},
        {"xcalloc", [] { xcalloc(1, huge); }, "alloc: memory exhausted\n"},
        {"om_xstrndup, n + 1 wraps", [] { om_xstrndup("abc", SIZE_MAX); }, "alloc: memory exhausted\n"},
        {"operator new", [] { sink = ::operator new(huge); }, "alloc: memory exhausted\n"},
        {"operator new[]", [] { sink = new char[huge]; }, "alloc: memory exhausted\n"},
        {"om_xstrndup of NULL", [] { om_xstrndup(nullptr, 3); }, "alloc: om_xstrndup bug\n"},
        {"om_xasprintf failure",
         [] {
             char *s;
             om_xasprintf(&s, "%ls", bad_wide);
         },
         "alloc: om_xasprintf: Invalid or incomplete multibyte or wide character\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The calls end the process, so they run in a child. If act returns, the child exits with
        // 0 and the status check below fails.
        auto r = child_output::run([&] {
#ifdef __SANITIZE_ADDRESS__
            __lsan_disable(); // what a dying process holds is no leak
#endif
            // The messages start with this name, hence the "alloc: " in the table. Setting it in
            // the child leaves the test runner's value alone.
            om_applet_name = "alloc";
            c.act();
            return 0;
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(without_sanitizer_notes(r.err), c.err_text);
    }
}

TEST(allocation, ordinary_results)
{
    void *p = xmalloc(0); // size 0 is never fatal, whatever the library returns
    free(p);
    // A null result for size 0 must be passed on here, not taken for exhaustion.
    EXPECT_EQ(xrealloc(xmalloc(8), 0), nullptr);
    free(xcalloc(0, 10));
    auto *z = static_cast<unsigned char *>(xcalloc(16, 4));
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(z[i], 0);
    free(z);
    EXPECT_EQ(om_xstrdup(nullptr), nullptr);
    // Takes ownership of the block: copies the text out, then frees it, so the checks below do not
    // leak.
    auto text_of = [](char *block) {
        std::string t = block;
        free(block);
        return t;
    };
    EXPECT_EQ(text_of(om_xstrdup("abc")), "abc");
    EXPECT_EQ(text_of(om_xstrndup("abcdef", 3)), "abc");
    EXPECT_EQ(text_of(om_xstrndup("ab", 5)), "ab");
    char *s = nullptr;
    // The result is the length without the terminator: "5-x" has 3 characters.
    EXPECT_EQ(om_xasprintf(&s, "%d-%s", 5, "x"), 3);
    EXPECT_EQ(text_of(s), "5-x");
    auto *n = new int(7);
    EXPECT_EQ(*n, 7);
    delete n;
}

TEST(strings, safe_strncpy)
{
    // The whole buffer is compared to show where writing stops. For "ab" with size 5, two
    // characters and three zeros fill bytes 0 to 4, and bytes 5 to 7 keep their 'Z'. The expected
    // strings are built with an explicit length because they contain zero bytes.
    const struct {
        const char *src;
        size_t size;
        std::string expected; // the whole 8-byte buffer, pre-filled with 'Z'
    } cases[] = {
        {"abcdef", 4, std::string("abc\0ZZZZ", 8)},
        {"abcdef", 1, std::string("\0ZZZZZZZ", 8)},
        {"ab", 5, std::string("ab\0\0\0ZZZ", 8)},
        {"abc", 4, std::string("abc\0ZZZZ", 8)},
        {"abcdef", 0, std::string("ZZZZZZZZ", 8)}, // size 0 writes nothing
    };
    for (const auto &c : cases) {
        char buf[8];
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(safe_strncpy(buf, c.src, c.size), buf);
        EXPECT_EQ(std::string(buf, sizeof(buf)), c.expected) << c.src << " size " << c.size;
    }
}

TEST(strings, small_helpers)
{
    // The result points at the matching last character, not past it: index 3 in "usr/". A
    // different last character, an empty string and a null pointer all give null.
    const char *slash = "usr/";
    EXPECT_EQ(last_char_is(slash, '/'), slash + 3);
    const char *root = "/";
    EXPECT_EQ(last_char_is(root, '/'), root);
    EXPECT_EQ(last_char_is("usr", '/'), nullptr);
    EXPECT_EQ(last_char_is("", '/'), nullptr);
    EXPECT_EQ(last_char_is(nullptr, '/'), nullptr);

    // Seven whitespace characters come before the 'x', so the result is offset 7. An all-blank
    // string yields its terminator, not null.
    const char *spaced = " \t\n\v\f\r x ";
    EXPECT_EQ(om_skip_whitespace(spaced), spaced + 7);
    const char *blank = "   ";
    EXPECT_EQ(om_skip_whitespace(blank), blank + 3);
    EXPECT_EQ(om_strlen("four"), 4u);

    // New nodes go to the front, so "second" comes before "first". The nodes hold the caller's
    // pointers, not copies, which is why the arrays are compared by address and just the two nodes
    // are freed.
    char first[] = "first", second[] = "second";
    llist_node *list = llist_add_to(nullptr, first);
    list = llist_add_to(list, second);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->data, second);
    ASSERT_NE(list->link, nullptr);
    EXPECT_EQ(list->link->data, first);
    EXPECT_EQ(list->link->link, nullptr);
    free(list->link);
    free(list);
}

namespace {

// Atomic because the handler runs on the interrupted thread while the helper thread polls the
// value.
std::atomic<int> signals_seen;
void count_signal(int) { ++signals_seen; }

char thread_state(pid_t tid)
{
    char path[64], buf[256] = {};
    snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return '?';
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    // The state letter follows the command name, which is in parentheses and may itself contain
    // ')'. Searching from the right finds the real end: in "12 (a) b) S 1" the last ')' plus 2 is
    // 'S'. The zeroed buffer and the read of one byte less keep the text terminated.
    const char *close_paren = n > 0 ? strrchr(buf, ')') : nullptr;
    return close_paren ? close_paren[2] : '?';
}

// Runs blocked_call on this thread; a helper thread waits until it sleeps,
// interrupts it with a signal that does not restart system calls, then lets
// the call complete through unblock.
template <class Call>
ssize_t interrupted(Call blocked_call, const std::function<void()> &unblock)
{
    struct sigaction sa {}, old {};
    sa.sa_handler = count_signal; // no SA_RESTART: the call fails with EINTR
    sigaction(SIGUSR1, &sa, &old);
    signals_seen = 0;
    pthread_t self = pthread_self();
    // The path under /proc needs the kernel's thread id, which pthread_self does not give.
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    // The order matters. The signal must arrive while the call sleeps, and unblock must wait until
    // the handler has run and the retried call sleeps again; otherwise the call could finish
    // without a retry. Each wait gives up after 20000 polls of 500 microseconds, about 10 seconds,
    // so a call that does not retry cannot stall the helper forever.
    std::thread helper([&] {
        for (int i = 0; i < 20000 && thread_state(tid) != 'S'; ++i)
            usleep(500);
        pthread_kill(self, SIGUSR1);
        for (int i = 0; i < 20000 && !signals_seen; ++i)
            usleep(500);
        for (int i = 0; i < 20000 && thread_state(tid) != 'S'; ++i)
            usleep(500);
        unblock();
    });
    ssize_t n = blocked_call();
    // The helper uses this function's locals by reference, so it must finish before they go away
    // and before the old handler returns.
    helper.join();
    sigaction(SIGUSR1, &old, nullptr);
    return n;
}

} // namespace

TEST(descriptor_io, safe_read_and_write_retry_after_a_signal)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    char buf[8] = {};
    // The pipe is empty, so the read sleeps until the helper writes "hello". The count of signals
    // checked afterwards shows that the call really was interrupted.
    ssize_t n = interrupted([&] { return safe_read(p[0], buf, sizeof(buf)); },
                            [&] { ASSERT_EQ(write(p[1], "hello", 5), 5); });
    EXPECT_EQ(n, 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_GE(signals_seen, 1);

    // Fill the pipe so that the next write sleeps until the reader drains it.
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    static char block[65536];
    size_t filled = 0;
    // In non-blocking mode the loop ends when the full pipe refuses a write. Blocking mode is then
    // restored, or the write under test would fail at once instead of sleeping.
    for (ssize_t w; (w = write(p[1], block, sizeof(block))) > 0;)
        filled += static_cast<size_t>(w);
    fcntl(p[1], F_SETFL, 0);
    n = interrupted([&] { return safe_write(p[1], "tail", 4); },
                    [&] {
                        size_t got = 0;
                        // Stops by count, not at end of file: the write end is still open, so one
                        // more read on an empty pipe could block forever.
                        while (got < filled) {
                            ssize_t r = read(p[0], block, sizeof(block));
                            if (r <= 0)
                                break;
                            got += static_cast<size_t>(r);
                        }
                    });
    EXPECT_EQ(n, 4);
    EXPECT_GE(signals_seen, 1);
    close(p[0]);
    close(p[1]);
}

TEST(descriptor_io, full_read_and_write)
{
    // A packet socket pair hands out one piece per read.
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp), 0);
    for (const char *piece : {"abc", "def", "ghij"})
        ASSERT_EQ(write(sp[1], piece, strlen(piece)), static_cast<ssize_t>(strlen(piece)));
    close(sp[1]);
    char buf[100] = {};
    // A single read returns at most one packet, so reaching 3 + 3 + 4 = 10 bytes takes several
    // reads. The closed peer then ends the input, and the second call returns 0.
    EXPECT_EQ(om_full_read(sp[0], buf, sizeof(buf)), 10);
    EXPECT_STREQ(buf, "abcdefghij");
    EXPECT_EQ(om_full_read(sp[0], buf, sizeof(buf)), 0);
    close(sp[0]);

    EXPECT_LT(om_full_read(-1, buf, 4), 0);
    EXPECT_LT(om_full_write(-1, "x", 1), 0);

    // A large write through a pipe that a child drains slowly in pieces.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Far more than a pipe holds by default (64 KiB), so the write cannot complete until the child
    // has drained part of it.
    std::string big(300000, 'q');
    pid_t pid = fork();
    if (pid == 0) {
        // With its own copy of the write end open, the child would never see end of file.
        close(p[1]);
        size_t total = 0;
        char chunk[1000];
        for (ssize_t r; (r = read(p[0], chunk, sizeof(chunk))) > 0;)
            total += static_cast<size_t>(r);
        _exit(total == 300000 ? 0 : 1);
    }
    close(p[0]);
    EXPECT_EQ(om_full_write(p[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
    close(p[1]);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(descriptor_io, full_write_treats_a_zero_write_as_failure)
{
#ifdef __mips__
    GTEST_SKIP() << "qemu-user refuses a guest's seccomp filter (EINVAL)";
#else
    // In a child, a seccomp filter makes every write to descriptor 42 return 0.
    auto r = child_output::run([] {
        int fd = open("/dev/null", O_WRONLY);
        if (dup2(fd, 42) != 42)
            return 2;
        // Trace of the filter: a system call other than write skips three instructions to ALLOW.
        // For write, the first argument is loaded; 42 falls through to the ERRNO rule, another
        // value skips one instruction to ALLOW. ERRNO with value 0 makes the call return 0 without
        // running it.
        struct sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 42, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(std::size(code)), code};
        // An unprivileged process may install a filter only after giving up new privileges, so
        // this call comes first.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            return 3;
        // /dev/null would normally accept the byte and return 1, so a 0 proves that the filter is
        // active.
        if (write(42, "x", 1) != 0)
            return 4; // the filter is not in force
        // Cleared so that the EIO checked below must come from om_full_write. The distinct return
        // values tell which step failed.
        errno = 0;
        if (om_full_write(42, "abc", 3) != -1)
            return 5;
        return errno == EIO ? 0 : 6;
    });
    EXPECT_EQ(r.status, 0) << r.err;
#endif
}

namespace {

// Returns the path of a new file, or an empty string on failure. The caller unlinks the file.
std::string temp_file(const std::string &content)
{
    char path[] = "/tmp/om-copy-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        return "";
    close(fd);
    return path;
}

// Reads until end of file or an error. For a pipe, the write ends must be closed first or this
// blocks.
std::string read_all(int fd)
{
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// A pty pair whose terminal side passes bytes through unchanged.
bool raw_pty(int *master, int *slave)
{
    if (openpty(master, slave, nullptr, nullptr, nullptr))
        return false;
    struct termios t;
    tcgetattr(*slave, &t);
    cfmakeraw(&t);
    tcsetattr(*slave, TCSANOW, &t);
    return true;
}

// The result is what copy returns, where -100 means that a case's own setup or check failed, as
// opposed to -1 from the copy itself.
struct copy_case {
    const char *what;
    std::function<int64_t()> copy; // runs in a child with om_applet_name "copy"
    int64_t result;
    const char *err_text;
};

} // namespace

TEST(copy_loop, results_and_messages)
{
    const std::string data(10000, 'd');
    const std::string src = temp_file(data), empty = temp_file("");
    ASSERT_FALSE(src.empty());
    ASSERT_FALSE(empty.empty());
    // Opens the file anew for each use, so a copy starts at offset 0.
    auto open_src = [&] { return open(src.c_str(), O_RDONLY); };
    // A size-limited copy reads exactly what it counts.
    auto copy_prefix = [&](int64_t size) {
        int fd = open_src();
        int64_t n = copy_fd_size(fd, -1, static_cast<uint64_t>(size));
        // The file offset shows how much was consumed: reading past the limit turns a correct
        // count into -100.
        return lseek(fd, 0, SEEK_CUR) == size ? n : -100;
    };

    // Read failures return -1 with nothing on standard error, while write failures also print a
    // message. A destination of -1 counts the bytes without writing them.
    const copy_case cases[] = {
        {"empty file", [&] { return om_copyfd_eof(open(empty.c_str(), O_RDONLY), -1); }, 0, ""},
        {"negative source", [] { return om_copyfd_eof(-1, 1); }, -1, ""},
        {"negative destination counts", [&] { return om_copyfd_eof(open_src(), -1); }, 10000, ""},
        {"file to file",
         [&] {
             char out[] = "/tmp/om-copy-out-XXXXXX";
             int dst = mkstemp(out);
             int64_t n = om_copyfd_eof(open_src(), dst);
             // The copy leaves the offset at the end, so it goes back to 0 before the contents are
             // compared.
             lseek(dst, 0, SEEK_SET);
             bool same = read_all(dst) == data;
             unlink(out);
             return same ? n : -100;
         },
         10000, ""},
        {"pipe to pipe",
         [&] {
             int in[2], out[2];
             // 5000 bytes fit in a pipe of default size, so both this write and the copy can
             // finish before anything reads the other end.
             if (pipe(in) || pipe(out) || write(in[1], data.data(), 5000) != 5000)
                 return int64_t{-100};
             // The copy sees end of file only once this write end is closed; out[1] is closed
             // below for the same reason, before read_all.
             close(in[1]);
             int64_t n = om_copyfd_eof(in[0], out[1]);
             close(out[1]);
             return read_all(out[0]) == data.substr(0, 5000) ? n : -100;
         },
         5000, ""},
        {"file to a pty",
         [&] {
             int master, slave;
             if (!raw_pty(&master, &slave))
                 return int64_t{-100};
             int64_t n = om_copyfd_eof(open_src(), slave);
             std::string got;
             char buf[4096];
             // The terminal hands the data out in pieces. The loop stops by count because the
             // slave is still open and a further read would wait.
             while (got.size() < data.size()) {
                 ssize_t r = read(master, buf, sizeof(buf));
                 if (r <= 0)
                     break;
                 got.append(buf, static_cast<size_t>(r));
             }
             return got == data ? n : -100;
         },
         10000, ""},
        // The pty's other side hangs up after 3000 bytes: a read failure (EIO).
        {"pty source that fails after data",
         [&] {
             int master, slave;
             if (!raw_pty(&master, &slave))
                 return int64_t{-100};
             if (write(slave, data.data(), 3000) != 3000)
                 return int64_t{-100};
             close(slave);
             return om_copyfd_eof(master, -1);
         },
         -1, ""},
        {"source that fails at once", [] { return om_copyfd_eof(open("/", O_RDONLY), -1); }, -1, ""},
        {"full destination",
         [&] { return om_copyfd_eof(open_src(), open("/dev/full", O_WRONLY)); },
         -1, "copy: Write Error: No space left on device\n"},
        // The destination takes 8192 bytes, then refuses: the copy failed.
        {"destination failing after 8192 bytes",
         [&] {
             char out[] = "/tmp/om-copy-out-XXXXXX";
             int dst = mkstemp(out);
             // Ignored so that a write beyond the limit fails with EFBIG instead of killing the
             // child. The limit applies to this child alone.
             signal(SIGXFSZ, SIG_IGN);
             struct rlimit lim = {8192, 8192};
             setrlimit(RLIMIT_FSIZE, &lim);
             int64_t n = om_copyfd_eof(open_src(), dst);
             struct stat st;
             fstat(dst, &st);
             unlink(out);
             // The size check shows that the first 8192 of the 10000 bytes did arrive before the
             // failure.
             return st.st_size == 8192 ? n : -100;
         },
         -1, "copy: Write Error: File too large\n"},
        {"size-limited copy", [&] { return copy_prefix(5000); }, 5000, ""},
        {"size 0 reads nothing", [&] { return copy_prefix(0); }, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = child_output::run([&] {
            om_applet_name = "copy";
            // The result goes through standard output because an exit status cannot carry values
            // such as 10000 or -1.
            printf("%lld", static_cast<long long>(c.copy()));
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::to_string(c.result));
        EXPECT_EQ(r.err, c.err_text);
    }
    unlink(src.c_str());
    unlink(empty.c_str());
}

TEST(copy_loop, counts_past_4_gib)
{
    // A sparse file: the holes read as zeros without using disk space.
    constexpr uint64_t size = (uint64_t{1} << 32) + 123;
    char path[] = "/tmp/om-copy-big-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file alive, and it vanishes on close even if an assertion ends
    // the test early.
    unlink(path);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    // A count cut to 32 bits would give 123 here, and 23 for the size-limited copy below.
    EXPECT_EQ(om_copyfd_eof(fd, -1), static_cast<int64_t>(size));
    // The first copy ended at end of file, so the second needs the offset back at 0.
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(copy_fd_size(fd, -1, size - 100), static_cast<int64_t>(size - 100));
    close(fd);
}

TEST(terminal, width_and_height)
{
    // Width and height fall back separately: 0 and 1 are replaced by 80 columns or 24 rows, while
    // 2 is kept. So 132x1 gives 132 and 24.
    const struct {
        unsigned short cols, rows;
        int width, height;
    } cases[] = {
        {100, 30, 100, 30}, {0, 0, 80, 24}, {1, 1, 80, 24}, {2, 2, 2, 2}, {132, 1, 132, 24}, {1, 50, 80, 50},
    };
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    for (const auto &c : cases) {
        // The structure takes rows before columns, the reverse of the table.
        struct winsize ws = {c.rows, c.cols, 0, 0};
        ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &ws), 0);
        int w = -1, h = -1;
        get_terminal_width_height(slave, &w, &h);
        EXPECT_EQ(w, c.width) << c.cols << "x" << c.rows;
        EXPECT_EQ(h, c.height) << c.cols << "x" << c.rows;
        // Either output pointer may be null; this call checks that both can be.
        get_terminal_width_height(slave, nullptr, nullptr);
    }
    close(master);
    close(slave);

    // A pipe has no window size, so the defaults of 80 and 24 must come back.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int w = -1, h = -1;
    get_terminal_width_height(p[0], &w, &h);
    EXPECT_EQ(w, 80);
    EXPECT_EQ(h, 24);
    get_terminal_width_height(-1, &w, nullptr);
    EXPECT_EQ(w, 80);
    close(p[0]);
    close(p[1]);
}
