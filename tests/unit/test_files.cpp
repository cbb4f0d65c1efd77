/*
 * Exercises path, open, mount-table, directory-walk and removal helpers against real files in a
 * scratch directory under /tmp. The base fixture sets the applet name that prefixes messages and
 * owns the scratch directory; the walk and removal fixtures build on it. Work that changes the
 * working directory, user or mounts, or that may end the process, runs in a child, whose exit
 * status and captured output are then compared. The walk tests instead pass two callbacks that
 * record visited entries in a shared log, which has to be reset between walks.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child_io.h"
#include "lib/files.h"
#include "lib/messages.h"

namespace {

// A scratch directory under /tmp, removed with everything in it.
struct scratch {
    std::string dir;
    scratch()
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char name[] = "/tmp/om-files-XXXXXX";
        dir = mkdtemp(name);
        // mkdtemp creates the directory with mode 0700. The wider mode lets a child running as
        // user 65534 reach the files inside.
        chmod(dir.c_str(), 0755);
    }
    // remove_all deletes symbolic links themselves, so links left by a test do not lead the
    // cleanup out of the directory.
    ~scratch() { std::filesystem::remove_all(dir); }
    std::string operator/(const std::string &name) const { return dir + "/" + name; }
};

// The ASSERT macros return from the function they stand in, so a failure here ends this helper but
// not the calling test.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // open subtracts the umask from the mode and leaves the mode of an existing file alone. The
    // chmod gives exactly the requested bits in both cases.
    chmod(path.c_str(), mode);
}

// Uses lstat, so a dangling link still counts as existing and a link is never mistaken for its
// target.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Takes ownership of a malloc'ed string and frees it after copying. A null result becomes the text
// "(null)", so failures can be compared and printed like other results.
std::string take(char *text)
{
    std::string s = text ? text : "(null)";
    free(text);
    return s;
}

class files : public ::testing::Test {
protected:
    void SetUp() override { om_applet_name = "rm"; }
    scratch tmp;
};

TEST_F(files, concat_path_file_joins_with_one_slash)
{
    // A null and an empty directory both give "/x". Slashes at the seam collapse to one, as "a"
    // and "//b" give "a/b", while an empty name keeps the slash already there.
    struct { const char *path, *name, *want; } cases[] = {
        {"/dev/", "null", "/dev/null"}, {"/dev", "/null", "/dev/null"}, {nullptr, "x", "/x"},
        {"", "x", "/x"}, {"a", "//b", "a/b"}, {"a/", "", "a/"},
    };
    for (auto &c : cases)
        EXPECT_EQ(take(concat_path_file(c.path, c.name)), c.want) << (c.path ? c.path : "NULL") << " + " << c.name;
    // Just the exact names "." and ".." are refused with null; "..." is an ordinary name and is
    // joined.
    EXPECT_EQ(concat_subpath_file("/d", "."), nullptr);
    EXPECT_EQ(concat_subpath_file("/d", ".."), nullptr);
    EXPECT_EQ(take(concat_subpath_file("/d", "...")), "/d/...");
}

TEST_F(files, last_path_component_cuts_trailing_slashes)
{
    // The third column is the buffer after the call, because the helper shortens it in place:
    // "/usr/bin/" becomes "/usr/bin" and the result is "bin". A path of slashes alone keeps one.
    struct { const char *path, *want, *left; } cases[] = {
        {"/usr/bin/", "bin", "/usr/bin"}, {"///", "/", "/"}, {"", "", ""},
        {"name", "name", "name"}, {"/", "/", "/"}, {"a//", "a", "a"}, {"/a", "a", "/a"},
    };
    for (auto &c : cases) {
        // The copy gives the helper memory it may write to. Comparing through c_str() stops at the
        // terminator it puts in, although the string's size does not change.
        std::string text = c.path;
        EXPECT_STREQ(om_get_last_path_component(text.data()), c.want) << c.path;
        EXPECT_STREQ(text.c_str(), c.left) << c.path;
    }
}

TEST_F(files, simplify_path_gives_the_absolute_form)
{
    // In "/a/./b//../c/" the dot and the empty parts drop out and ".." cancels "b", which leaves
    // "/a/c". Going above the root stays at the root, and names that merely start with dots, such
    // as "..b", are kept.
    struct { const char *path, *want; } cases[] = {
        {"/a/./b//../c/", "/a/c"}, {"/..", "/"}, {"/", "/"}, {"//x//", "/x"},
        {"/a/b/../../../c", "/c"}, {"/a/..b/.c/...", "/a/..b/.c/..."}, {"/a/b/..", "/a"},
    };
    for (auto &c : cases)
        EXPECT_EQ(take(om_simplify_path(c.path)), c.want) << c.path;

    // Relative paths start from the current directory.
    auto r = child_io::run([&] {
        // The chdir happens in the child, so the working directory of the test process is
        // untouched.
        if (chdir(tmp.dir.c_str()))
            return 2;
        // No "x" exists in the scratch directory, so "x/../y" has to be resolved from the text
        // alone.
        printf("%s|", take(om_simplify_path("x/../y")).c_str());
        printf("%s", take(om_simplify_path(".")).c_str());
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, tmp / "y" + "|" + tmp.dir);
}

TEST_F(files, unknown_current_directory_fails_instead_of_guessing)
{
    auto r = child_io::run([&] {
        std::string gone = tmp / "gone";
        // A process may stay in a directory that has been removed, but the directory no longer has
        // a path, so getcwd fails with ENOENT. Both calls below therefore return null and print
        // one message each.
        if (mkdir(gone.c_str(), 0755) || chdir(gone.c_str()) || rmdir(gone.c_str()))
            return 2;
        printf("%s|", take(xgetcwd(nullptr)).c_str());
        printf("%s", take(om_simplify_path("rel")).c_str());
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "(null)|(null)");
    EXPECT_EQ(r.err, "rm: getcwd(): No such file or directory\n"
                     "rm: getcwd(): No such file or directory\n");
}

TEST_F(files, xgetcwd_grows_for_long_directories)
{
    // 45 levels of 99 characters: well beyond the first 4098-byte block.
    auto r = child_io::run([&] {
        if (chdir(tmp.dir.c_str()))
            return 2;
        std::string part(99, 'd');
        // Going down one level at a time keeps the names short. The full path gains 45 times 100
        // characters, 4500 in all, which is more than a single path argument may hold on Linux.
        for (int i = 0; i < 45; ++i)
            if (mkdir(part.c_str(), 0755) || chdir(part.c_str()))
                return 3;
        std::string got = take(xgetcwd(nullptr));
        std::string want = tmp.dir;
        for (int i = 0; i < 45; ++i)
            want += "/" + part;
        return got == want ? 0 : 4;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(files, xreadlink_reads_targets_of_any_length)
{
    // readlink cuts a long target without an error and adds no terminator, so an exact fit is
    // easily confused with a cut one. The lengths 79, 80 and 81 sit around one such boundary; the
    // targets themselves need not exist.
    for (size_t len : {1, 79, 80, 81, 200}) {
        std::string target(len, 't');
        std::string link = tmp / ("l" + std::to_string(len));
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        EXPECT_EQ(take(xreadlink(link.c_str())), target);
    }
    write_file(tmp / "plain", "");
    std::string plain = tmp / "plain";
    // Starting from a non-null value proves that the null checked below came from the call.
    char *got = reinterpret_cast<char *>(1);
    std::string err = child_io::capture_stderr([&] { got = xreadlink(plain.c_str()); });
    EXPECT_EQ(got, nullptr);
    // EINVAL is how readlink answers for a file that is not a link.
    EXPECT_EQ(err, "rm: " + plain + ": Invalid argument\n");
}

TEST_F(files, open_helpers_report_once)
{
    FILE *f = reinterpret_cast<FILE *>(1);
    std::string err = child_io::capture_stderr([&] { f = om_wfopen("/nonexistent/x", "r"); });
    EXPECT_EQ(f, nullptr);
    // The error is already printed and errno is back at 0, so a later look at errno does not find
    // the same failure again.
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(err, "rm: /nonexistent/x: No such file or directory\n");

    EXPECT_EQ(om_wfopen_input("-"), stdin);
    EXPECT_EQ(om_wfopen_input(""), stdin);
    EXPECT_EQ(om_wfopen_input(om_msg_standard_input), stdin);
    // Closing standard input through this helper succeeds without doing anything; the fcntl below
    // would return -1 if the descriptor had been closed.
    EXPECT_EQ(om_fclose_nonstdin(stdin), 0);
    EXPECT_NE(fcntl(fileno(stdin), F_GETFD), -1);

    write_file(tmp / "in", "text");
    f = om_wfopen_input((tmp / "in").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f, stdin);
    EXPECT_EQ(om_fclose_nonstdin(f), 0);

    // om_xfopen ends the process when the open fails, hence the child. The exit status is then
    // om_default_error_retval and the return below is not reached.
    auto r = child_io::run([] {
        om_xfopen("/nonexistent/y", "r");
        return 0;
    });
    EXPECT_EQ(r.status, om_default_error_retval);
    EXPECT_EQ(r.err, "rm: /nonexistent/y: No such file or directory\n");
}

TEST_F(files, print_file_copies_after_pending_output)
{
    write_file(tmp / "f", "contents\n");
    std::string path = tmp / "f";
    auto r = child_io::run([&] {
        // This text may still sit in the stdio buffer when the file is copied. It must come out
        // first, otherwise "contents" would precede "before".
        printf("before ");
        int a = om_xprint_file_by_name(path.c_str());
        int b = om_xprint_file_by_name("/nonexistent/z");
        printf("%d %d", a, b);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "before contents\n0 -1");
    EXPECT_EQ(r.err, "rm: /nonexistent/z: No such file or directory\n");

    // A full output device ends the program.
    r = child_io::run([&] {
        // Writes to /dev/full fail with ENOSPC. Unlike a missing input file, which gives -1 and
        // lets the program continue, a failed write is fatal.
        int full = open("/dev/full", O_WRONLY);
        if (full < 0)
            return 2;
        dup2(full, STDOUT_FILENO);
        om_xprint_file_by_name(path.c_str());
        return 0;
    });
    EXPECT_EQ(r.status, om_default_error_retval);
    EXPECT_EQ(r.err, "rm: Write Error: No space left on device\n");
}

TEST_F(files, device_open_blocks_unless_asked_not_to)
{
    // A pseudo-terminal stands in for a real device. O_NOCTTY keeps it from becoming the
    // controlling terminal of the test process, and the other end cannot be opened before
    // unlockpt.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const char *name = ptsname(master);
    int fd = device_open(name, O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // F_GETFL shows the flags left on the open descriptor, so this checks the state the caller
    // receives, not just the flags that were passed.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    // The master is still open, which keeps the terminal's name usable for a second open.
    fd = device_open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    close(master);
    EXPECT_LT(device_open((tmp / "missing").c_str(), O_RDONLY), 0);
}

TEST_F(files, find_mount_point_by_names)
{
    std::string table = tmp / "mtab";
    std::string dev = tmp / "dev1", dir = tmp / "mnt";
    write_file(dev, "");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The second line has an existing name only in its device column and the third only in its
    // directory column. A lookup has to try both and pass over names that do not exist.
    write_file(table, "none /nonexistent-a tmpfs rw 0 0\n" + dev + " /nonexistent-b ext4 rw 0 0\n"
                      "other " + dir + " tmpfs rw 0 0\n");
    struct mntent *m = find_mount_point(dir.c_str(), table.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->mnt_fsname, "other");
    // dev1 is a plain file and /nonexistent-b does not exist, so the name in the first column is
    // what connects them.
    m = find_mount_point(dev.c_str(), table.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->mnt_dir, "/nonexistent-b");
    // A name that does not exist and a table that cannot be opened both give null.
    EXPECT_EQ(find_mount_point((tmp / "missing").c_str(), table.c_str()), nullptr);
    EXPECT_EQ(find_mount_point(dir.c_str(), (tmp / "no-table").c_str()), nullptr);
}

// Failed checks inside a sandboxed child are printed and counted.
#define CHILD_CHECK(cond) \
    do { if (!(cond)) { fprintf(stderr, "line %d: %s\n", __LINE__, #cond); ++failures; } } while (0)

TEST_F(files, find_mount_point_by_device_numbers)
{
    SANDBOX_NEEDS_ROOT();
    // CLONE_NEWNS gives the child its own mount namespace, so its tmpfs mounts go away with it.
    auto r = child_io::run([&] {
        // Failures recorded by the test framework in the child would be lost with it. The count
        // becomes the exit status instead, and the printed text reaches the parent through r.err.
        int failures = 0;
        // Device nodes live on a tmpfs of their own too.
        std::string a = tmp / "a", b = tmp / "b", nodes = tmp / "nodes";
        std::string blk = nodes + "/blk", blk2 = nodes + "/blk2";
        // A tmpfs for each directory gives a and b different device numbers, which is what tells
        // their files apart.
        for (auto &dir : {a, b, nodes})
            if (mkdir(dir.c_str(), 0755) || !sandbox::tmpfs_on(dir.c_str()))
                return 2;
        write_file(a + "/file", "");
        write_file(b + "/file", "");
        struct stat st;
        // Taken after the mount, so st_dev is the number of the tmpfs on b and not of the
        // directory below it.
        stat(b.c_str(), &st);
        // Both nodes carry the number of b's file system, so they look like the device that holds
        // it under two names.
        if (mknod(blk.c_str(), S_IFBLK | 0600, st.st_dev) || mknod(blk2.c_str(), S_IFBLK | 0600, st.st_dev))
            return 3;
        std::string table = tmp / "mtab";
        // The order of the lines matters. For b/file the file system's number equals that of blk,
        // whose line comes before fsb, so the blk entry is the answer.
        write_file(table, "none /nonexistent tmpfs rw 0 0\n" + blk + " /mnt/blk ext4 rw 0 0\n"
                          "fsa " + a + " tmpfs rw 0 0\nfsb " + b + " tmpfs rw 0 0\n");
        struct { std::string name; const char *fsname; } cases[] = {
            {a, "fsa"},               // the mount directory itself
            {a + "/file", "fsa"},     // a file on that file system
            {b + "/file", blk.c_str()}, // the device holding it comes first
            {blk, blk.c_str()},       // the device by name
            {blk2, blk.c_str()},      // another node of the same device
        };
        for (auto &c : cases) {
            struct mntent *m = find_mount_point(c.name.c_str(), table.c_str());
            CHILD_CHECK(m && !strcmp(m->mnt_fsname, c.fsname));
        }
        return failures;
    }, "", false, CLONE_NEWNS);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(files, real_root_device_found_in_dev)
{
    SANDBOX_NEEDS_ROOT();
    // /dev is a fresh tmpfs of this test's own mount namespace.
    auto r = child_io::run([&] {
        int failures = 0;
        struct stat root;
        // The root's device number is read first; a block device in /dev with the same number is
        // the one to be found.
        if (stat("/", &root) || !sandbox::tmpfs_on("/dev"))
            return 2;
        // The new /dev is empty, so the name falls back to "/dev/root" and nothing is printed.
        CHILD_CHECK(take(find_real_root_device_name()) == "/dev/root");
        mkdir("/dev/sub", 0755);
        write_file("/dev/null", "");
        // "other" is a block device with a different number and "sub/real" has the right number
        // one level too deep, so neither may match.
        if (mknod("/dev/other", S_IFBLK | 0600, makedev(7, 7)) || mknod("/dev/sub/real", S_IFBLK | 0600, root.st_dev))
            return 3;
        // Only entries directly in /dev count.
        CHILD_CHECK(take(find_real_root_device_name()) == "/dev/root");
        // Links are followed.
        symlink("sub/real", "/dev/disk");
        // The match is made through the link, but the name returned is that of the entry in /dev.
        CHILD_CHECK(take(find_real_root_device_name()) == "/dev/disk");
        // A root without /dev.
        std::string empty = tmp / "empty";
        mkdir(empty.c_str(), 0755);
        // After chroot, absolute paths start in the empty tmpfs, and the chdir moves the working
        // directory inside it too.
        if (!sandbox::tmpfs_on(empty.c_str()) || chroot(empty.c_str()) || chdir("/"))
            return 4;
        CHILD_CHECK(take(find_real_root_device_name()) == "/dev/root");
        return failures;
    }, "", false, CLONE_NEWNS);
    EXPECT_EQ(r.status, 0) << r.err;
    // One message in all: the three earlier lookups had a /dev to read and stay silent.
    EXPECT_EQ(r.err, "rm: could not open '/dev': No such file or directory\n");
}

// The walk's callbacks write what they saw into a log.
struct walk_log {
    // Visited entries in order, each with "D ", "F " or "L " before its path.
    std::vector<std::string> seen;
    std::string skip;       // directory whose action answers 2
    std::string fail;       // entry whose action answers 0
    std::string swap_dir;   // directory replaced by a link when visited
    // An empty string means that a fresh directory takes the place instead of a link.
    std::string swap_to;
};

// Answers 1 for success and 0 for failure. The prefix comes from the stat data the walk passes in,
// so "L " shows that the link itself was examined and not its target.
int log_file(const char *path, struct stat *st, void *data)
{
    auto *log = static_cast<walk_log *>(data);
    log->seen.push_back((S_ISLNK(st->st_mode) ? "L " : "F ") + std::string(path));
    return log->fail == path ? 0 : 1;
}

// Runs after the walk has examined the directory and, in pre-order, before it reads the contents.
// A swap made here falls exactly between the two.
int log_dir(const char *path, struct stat *, void *data)
{
    auto *log = static_cast<walk_log *>(data);
    log->seen.push_back("D " + std::string(path));
    if (log->swap_dir == path) {
        std::string old = log->swap_dir + ".old";
        // The old directory is renamed, not deleted. It keeps its inode in use, so the replacement
        // is sure to be a different file.
        rename(path, old.c_str());
        if (log->swap_to.empty())
            mkdir(path, 0755);
        else
            symlink(log->swap_to.c_str(), path);
    }
    if (log->fail == path)
        return 0;
    return log->skip == path ? 2 : 1;
}

// Gives the index of the entry, or seen.size() when it is absent. Comparing with the size is
// therefore the test for presence or absence.
size_t position(const walk_log &log, const std::string &entry)
{
    return std::find(log.seen.begin(), log.seen.end(), entry) - log.seen.begin();
}

class walk : public files {
protected:
    void SetUp() override
    {
        files::SetUp();
        d = tmp / "d";
        // A walk of this tree meets four entries: d, d/s, d/f and d/s/g. "outside" lies next to d
        // and can be reached from it only through a link.
        mkdir(d.c_str(), 0755);
        mkdir((d + "/s").c_str(), 0755);
        write_file(d + "/f", "");
        write_file(d + "/s/g", "");
        mkdir((tmp / "outside").c_str(), 0755);
        write_file(tmp / "outside/secret", "");
    }
    // The log is appended to, so a test that walks twice has to reset it first. The result is 1
    // when everything succeeded and 0 otherwise.
    int run(int recurse, int follow, int depth_first)
    {
        return recursive_action(d.c_str(), recurse, follow, depth_first, log_file, log_dir, &log);
    }
    std::string d;
    walk_log log;
};

TEST_F(walk, pre_order_and_depth_first)
{
    EXPECT_EQ(run(1, 0, 0), 1);
    ASSERT_EQ(log.seen.size(), 4u);
    EXPECT_EQ(log.seen[0], "D " + d);
    // Entries of one directory come in no fixed order, so only the order of a directory and its
    // own contents is checked.
    EXPECT_LT(position(log, "D " + d + "/s"), position(log, "F " + d + "/s/g"));
    EXPECT_LT(position(log, "F " + d + "/f"), 4u);

    log = {};
    EXPECT_EQ(run(1, 0, 1), 1);
    ASSERT_EQ(log.seen.size(), 4u);
    EXPECT_EQ(log.seen[3], "D " + d);
    EXPECT_GT(position(log, "D " + d + "/s"), position(log, "F " + d + "/s/g"));

    // Without recursion only the directory's own action runs.
    log = {};
    EXPECT_EQ(run(0, 0, 0), 1);
    EXPECT_EQ(log.seen, std::vector<std::string>{"D " + d});
    // Both callbacks may be null; entries without an action count as successes.
    EXPECT_EQ(recursive_action(d.c_str(), 1, 0, 0, nullptr, nullptr, nullptr), 1);
}

TEST_F(walk, answer_two_skips_the_contents)
{
    log.skip = d;
    // The answer 2 is not a failure, so the overall result stays 1.
    EXPECT_EQ(run(1, 0, 0), 1);
    EXPECT_EQ(log.seen, std::vector<std::string>{"D " + d});

    log = {};
    log.skip = d + "/s";
    EXPECT_EQ(run(1, 0, 0), 1);
    EXPECT_EQ(log.seen.size(), 3u);
    EXPECT_EQ(position(log, "F " + d + "/s/g"), log.seen.size());
}

TEST_F(walk, failures_are_counted_and_the_walk_goes_on)
{
    log.fail = d + "/f";
    // The failed file makes the result 0, but the other entries are still visited. The walk prints
    // nothing about it, leaving that to the callback.
    std::string err = child_io::capture_stderr([&] { EXPECT_EQ(run(1, 0, 0), 0); });
    EXPECT_EQ(log.seen.size(), 4u);
    EXPECT_EQ(err, "");

    // A single file: the action's answer comes back as it is.
    log = {};
    log.fail = d + "/f";
    EXPECT_EQ(recursive_action(log.fail.c_str(), 1, 0, 0, log_file, log_dir, &log), 0);

    log = {};
    log.fail = d;
    // The failed directory action is reported with the text for errno, which may change on the
    // way, so only the start of the message is compared. The contents are not visited.
    errno = EPERM;
    err = child_io::capture_stderr([&] { EXPECT_EQ(run(1, 0, 0), 0); });
    EXPECT_EQ(log.seen.size(), 1u);
    EXPECT_EQ(err.rfind("rm: " + d + ": ", 0), 0u) << err;

    log = {};
    std::string missing = tmp / "missing";
    err = child_io::capture_stderr([&] {
        EXPECT_EQ(recursive_action(missing.c_str(), 1, 0, 0, log_file, log_dir, &log), 0);
    });
    EXPECT_EQ(err, "rm: " + missing + ": No such file or directory\n");
}

TEST_F(walk, links_followed_only_when_asked)
{
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (d + "/link").c_str()), 0);
    // An unfollowed link goes to the file action as "L " even though it points to a directory.
    EXPECT_EQ(run(1, 0, 0), 1);
    EXPECT_LT(position(log, "L " + d + "/link"), log.seen.size());
    EXPECT_EQ(position(log, "F " + d + "/link/secret"), log.seen.size());

    log = {};
    EXPECT_EQ(run(1, 1, 0), 1);
    EXPECT_LT(position(log, "F " + d + "/link/secret"), log.seen.size());
}

TEST_F(walk, directory_swapped_after_examination_is_not_entered)
{
    // The first round swaps in a link to another directory, the second a new directory of the same
    // name.
    for (std::string to : {tmp / "outside", std::string()}) {
        std::filesystem::remove_all(d + "/s.old");
        // In the second round this path is the link from the first; remove_all takes away the link
        // and leaves its target.
        std::filesystem::remove_all(d + "/s");
        mkdir((d + "/s").c_str(), 0755);
        log = {};
        log.swap_dir = d + "/s";
        log.swap_to = to;
        // The second replacement is empty, so the result 0 and the message are what show that it
        // was refused.
        std::string err = child_io::capture_stderr([&] { EXPECT_EQ(run(1, 0, 0), 0); });
        EXPECT_EQ(position(log, "F " + d + "/s/secret"), log.seen.size()) << to;
        EXPECT_EQ(err.rfind("rm: " + d + "/s: ", 0), 0u) << err;
    }
}

TEST(ask_confirmation, reads_one_line)
{
    // The expected text has one digit for each call. The first character after leading blanks
    // decides, in either case, and the rest of the line is used up: "yes\n\nY\n" gives 1, then 0
    // for the blank line, then 1. End of input means no.
    struct { const char *input; const char *want; } cases[] = {
        {"y\n", "1"}, {"  Yes\n", "1"}, {"Y", "1"}, {"n\n", "0"}, {"\n", "0"}, {"", "0"},
        {"x y\n", "0"}, {"n\ny\n", "01"}, {"yes\n\nY\n", "101"},
    };
    for (auto &c : cases) {
        auto r = child_io::run([&] {
            for (size_t i = 0; i < strlen(c.want); ++i)
                printf("%d", om_ask_confirmation());
            return 0;
        }, c.input);
        EXPECT_EQ(r.out, c.want) << c.input;
    }
}

class removal : public files {
protected:
    // Runs remove_file in a child with the given answers on standard input.
    child_io::result remove(const std::string &path, int flags, const std::string &answers = "",
                            bool on_tty = false, bool as_nobody = false)
    {
        // The group is given up before the user, because setgid needs the privileges that setuid
        // takes away.
        return child_io::run([&] {
            // Write protection means nothing to root.
            if (as_nobody && geteuid() == 0 && (setgid(65534) || setuid(65534)))
                return 99;
            om_applet_name = "rm";
            // The return value goes to standard output and prompts go to standard error, so the
            // tests can compare them separately.
            printf("%d", remove_file(path.c_str(), flags));
            return 0;
        }, answers, on_tty);
    }
};

TEST_F(removal, missing_files_and_directories_without_recursion)
{
    std::string missing = tmp / "missing";
    auto r = remove(missing, om_remove_force);
    EXPECT_EQ(r.out, "0");
    EXPECT_EQ(r.err, "");
    r = remove(missing, 0);
    EXPECT_EQ(r.out, "-1");
    EXPECT_EQ(r.err, "rm: cannot remove `" + missing + "': No such file or directory\n");

    std::string d = tmp / "d";
    mkdir(d.c_str(), 0755);
    // Force alone does not permit removing a directory; that takes the recursive flag.
    r = remove(d, om_remove_force);
    EXPECT_EQ(r.out, "-1");
    EXPECT_EQ(r.err, "rm: " + d + ": is a directory\n");
    EXPECT_TRUE(exists(d));

    std::string under_file = tmp / "file/x";
    write_file(tmp / "file", "");
    // The parent is a plain file, so the lookup fails with ENOTDIR instead of ENOENT and gives a
    // different message from a missing file.
    r = remove(under_file, 0);
    EXPECT_EQ(r.out, "-1");
    EXPECT_EQ(r.err, "rm: unable to stat `" + under_file + "': Not a directory\n");
}

TEST_F(removal, recursive_removal_leaves_link_targets)
{
    std::string d = tmp / "d";
    mkdir(d.c_str(), 0755);
    mkdir((d + "/s").c_str(), 0755);
    write_file(d + "/f", "");
    write_file(d + "/s/g", "");
    mkdir((tmp / "outside").c_str(), 0755);
    write_file(tmp / "outside/keep", "");
    symlink((tmp / "outside").c_str(), (d + "/link").c_str());
    symlink("dangling", (d + "/s/dead").c_str());
    auto r = remove(d, om_remove_recursive);
    EXPECT_EQ(r.out, "0");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(d));
    EXPECT_TRUE(exists(tmp / "outside/keep"));
}

TEST_F(removal, interactive_answers_on_a_pipe)
{
    std::string d = tmp / "d";
    mkdir(d.c_str(), 0755);
    write_file(d + "/f", "");
    int flags = om_remove_recursive | om_remove_interactive;

    // Declining is not an error: the result is 0 and only one question is asked.
    auto r = remove(d, flags, "n\n");
    EXPECT_EQ(r.out, "0");
    EXPECT_EQ(r.err, "rm: descend into directory `" + d + "'? ");
    EXPECT_TRUE(exists(d + "/f"));

    // Entries go, the directory is kept when the last answer is no.
    r = remove(d, flags, "y\ny\nn\n");
    EXPECT_EQ(r.out, "0");
    EXPECT_EQ(r.err, "rm: descend into directory `" + d + "'? rm: remove `" + d + "/f'? "
                     "rm: remove directory `" + d + "'? ");
    EXPECT_FALSE(exists(d + "/f"));
    EXPECT_TRUE(exists(d));

    write_file(d + "/f", "");
    r = remove(d + "/f", om_remove_interactive, "no\n");
    EXPECT_EQ(r.out, "0");
    EXPECT_TRUE(exists(d + "/f"));
    r = remove(d, flags, "y\ny\ny\n");
    EXPECT_EQ(r.out, "0");
    EXPECT_FALSE(exists(d));
}

TEST_F(removal, write_protection_asks_only_on_a_terminal)
{
    // The directory belongs to the remover, the files in it are read-only.
    chown(tmp.dir.c_str(), 65534, 65534);
    std::string f = tmp / "ro";
    // Unlinking needs write permission on the directory, not on the file, so the read-only file
    // can still go once the question is passed.
    write_file(f, "", 0444);
    symlink("ro", (tmp / "link").c_str());

    auto r = remove(f, 0, "n\n", true, true);
    EXPECT_EQ(r.out, "0");
    EXPECT_EQ(r.err, "rm: remove `" + f + "'? ");
    EXPECT_TRUE(exists(f));

    // A link is not asked about; its target stays.
    r = remove(tmp / "link", 0, "", true, true);
    EXPECT_EQ(r.out, "0");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(tmp / "link"));

    r = remove(f, om_remove_force, "", true, true);
    EXPECT_EQ(r.out, "0");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(f));

    write_file(f, "", 0444);
    // Standard input is a pipe here, so no question is asked, the waiting "n" has no effect and
    // the file is removed.
    r = remove(f, 0, "n\n", false, true);
    EXPECT_EQ(r.out, "0");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(f));

    write_file(f, "", 0444);
    r = remove(f, 0, " y\n", true, true);
    EXPECT_EQ(r.out, "0");
    EXPECT_FALSE(exists(f));

    std::string pd = tmp / "pd";
    mkdir(pd.c_str(), 0755);
    write_file(pd + "/x", "");
    chmod(pd.c_str(), 0555);
    r = remove(pd, om_remove_recursive, "n\n", true, true);
    EXPECT_EQ(r.out, "0");
    EXPECT_EQ(r.err, "rm: descend into directory `" + pd + "'? ");
    EXPECT_TRUE(exists(pd + "/x"));
    // Without write permission the scratch cleanup could not delete the entry inside when the
    // tests run as an ordinary user.
    chmod(pd.c_str(), 0755);
}

TEST_F(removal, directory_swapped_for_a_link_during_the_question)
{
    // The directory is examined, the question is asked, and only then is
    // the directory replaced by a link to one that must survive.
    std::string d = tmp / "d";
    mkdir(d.c_str(), 0755);
    mkdir((tmp / "outside").c_str(), 0755);
    write_file(tmp / "outside/keep", "");
    int in[2], err[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(err), 0);
    // Leaves no buffered output that the child would inherit and could print a second time.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(in[1]);
        close(err[0]);
        // _exit leaves at once, so the child does not go on into the test runner or remove the
        // scratch directory.
        _exit(remove_file(d.c_str(), om_remove_recursive | om_remove_interactive) == -1 ? 3 : 0);
    }
    close(in[0]);
    // The parent's copy of the write end has to be closed, or the last read loop would never see
    // end of file.
    close(err[1]);
    std::string question = "rm: descend into directory `" + d + "'? ", text;
    char buffer[256];
    ssize_t n;
    // A pipe may deliver the question in pieces. Once it is complete the directory has been
    // examined and the child is waiting for an answer, so the swap below comes at the right
    // moment.
    while (text.size() < question.size() && (n = read(err[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, n);
    EXPECT_EQ(text, question);
    rename(d.c_str(), (d + ".old").c_str());
    symlink((tmp / "outside").c_str(), d.c_str());
    // There are more answers than the one expected question needs, so a child that wrongly went on
    // would be told yes and would delete the file checked at the end.
    const char answers[] = "y\ny\ny\ny\n";
    EXPECT_EQ(write(in[1], answers, sizeof(answers) - 1), static_cast<ssize_t>(sizeof(answers) - 1));
    close(in[1]);
    while ((n = read(err[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, n);
    close(err[0]);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(text, question + "rm: unable to open `" + d + "': Not a directory\n");
    EXPECT_TRUE(exists(tmp / "outside/keep"));
}

} // namespace
