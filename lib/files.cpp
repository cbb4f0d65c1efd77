/*
 * Builds and simplifies paths, opens and prints files, looks up mounts, and walks or removes
 * directory trees. Path helpers that build a new string return heap memory for the caller to free,
 * while the mount lookup returns one static record that the next match overwrites. The walk and
 * the removal both recurse with an open directory plus an entry name for system calls, and carry
 * the full path only for messages and callbacks. Both open a directory through the same check that
 * it is still the one examined, and both go on with the remaining entries after one has failed.
 */
#include "lib/files.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/messages.h"

char *concat_path_file(const char *path, const char *name)
{
    if (!path)
        path = "";
    while (*name == '/')
        ++name;
    char *result;
    // Exactly one slash joins the parts when path ends in at most one: "/usr/" and "/bin" give
    // "/usr/bin". An empty or null path gives "/name", not a relative name.
    om_xasprintf(&result, "%s%s%s", path, last_char_is(path, '/') ? "" : "/", name);
    return result;
}

char *concat_subpath_file(const char *path, const char *name)
{
    // Null for the two dot entries lets the directory loops skip them; following them would
    // recurse into the same directory or climb to its parent.
    if (!strcmp(name, ".") || !strcmp(name, ".."))
        return nullptr;
    return concat_path_file(path, name);
}

char *om_get_last_path_component(char *path)
{
    // Trailing slashes are cut off in the caller's string, so path must be writable. "/usr/lib//"
    // becomes "/usr/lib" and yields "lib"; the path + 1 bound keeps the single slash of "/", which
    // is returned whole. The result points into path and must not be freed.
    char *end = path + strlen(path);
    while (end > path + 1 && end[-1] == '/')
        --end;
    *end = '\0';
    char *slash = strrchr(path, '/');
    return slash && slash[1] ? slash + 1 : path;
}

char *om_simplify_path(const char *path)
{
    char *result;
    if (*path == '/') {
        result = om_xstrdup(path);
    } else {
        // Without the current directory there is no absolute form: joining
        // to nothing would name a different file.
        char *cwd = xgetcwd(nullptr);
        if (!cwd)
            return nullptr;
        result = concat_path_file(cwd, path);
        free(cwd);
    }
    // Rewrite in place; the output never overtakes the input.
    char *out = result + 1;
    // Each pass takes one component. "/a/./b/../c" grows to "/a", ignores the dot, grows to
    // "/a/b", shrinks back to "/a" and ends as "/a/c". Only the text is looked at, so symbolic
    // links are not resolved.
    const char *in = result;
    while (*in) {
        while (*in == '/')
            ++in;
        const char *part = in;
        while (*in && *in != '/')
            ++in;
        size_t n = static_cast<size_t>(in - part);
        if (n == 0 || (n == 1 && part[0] == '.'))
            continue;
        if (n == 2 && part[0] == '.' && part[1] == '.') {
            // Back up over the last component and then over its slash. At the root out is already
            // result + 1, so ".." has no effect there.
            while (out > result + 1 && out[-1] != '/')
                --out;
            if (out > result + 1)
                --out;
            continue;
        }
        if (out > result + 1)
            *out++ = '/';
        memmove(out, part, n);
        out += n;
    }
    *out = '\0';
    return result;
}

char *xgetcwd(char *buffer)
{
    size_t size = 4098;
    if (!buffer)
        buffer = static_cast<char *>(xmalloc(size));
    while (!getcwd(buffer, size)) {
        // ERANGE only means that the buffer is too small, so it is retried larger. On any other
        // error the buffer is freed, even one passed in by the caller.
        if (errno != ERANGE) {
            int saved = errno;
            free(buffer);
            errno = saved;
            om_perror_msg("getcwd()");
            return nullptr;
        }
        size += 32;
        // The block may move, so a caller that passed a buffer must go on with the returned
        // pointer.
        buffer = static_cast<char *>(xrealloc(buffer, size));
    }
    return buffer;
}

char *xreadlink(const char *path)
{
    char *buffer = nullptr;
    size_t size = 0;
    ssize_t n;
    do {
        // readlink neither terminates its result nor reports truncation. A count equal to the size
        // may be a cut-off target, so an 80-byte target is read again with 160 bytes; stopping
        // only below the size also leaves room for the terminator.
        size += 80;
        buffer = static_cast<char *>(xrealloc(buffer, size));
        n = readlink(path, buffer, size);
        if (n < 0) {
            om_perror_msg("%s", path);
            free(buffer);
            return nullptr;
        }
    } while (static_cast<size_t>(n) >= size);
    buffer[n] = '\0';
    return buffer;
}

FILE *om_wfopen(const char *path, const char *mode)
{
    FILE *stream = fopen(path, mode);
    if (!stream) {
        om_perror_msg("%s", path);
        // Reported here; the caller must not report it again.
        errno = 0;
    }
    return stream;
}

FILE *om_wfopen_input(const char *name)
{
    // The first test compares pointers, not text: only the shared message string itself selects
    // stdin. Since stdin may come back, close the result with om_fclose_nonstdin.
    if (name == om_msg_standard_input || !*name || !strcmp(name, "-"))
        return stdin;
    return om_wfopen(name, "r");
}

FILE *om_xfopen(const char *path, const char *mode)
{
    FILE *stream = fopen(path, mode);
    if (!stream)
        om_perror_msg_and_die("%s", path);
    return stream;
}

int om_fclose_nonstdin(FILE *stream)
{
    return stream == stdin ? 0 : fclose(stream);
}

int om_xprint_and_close_file(FILE *stream)
{
    // The copy writes straight to the descriptor, so text still buffered in stdout must go out
    // first or it would appear after the file. The input side bypasses stream's buffer too, so
    // nothing should have been read through stream before.
    om_xfflush_stdout();
    if (om_copyfd_eof(fileno(stream), STDOUT_FILENO) == -1)
        exit(om_default_error_retval);
    return fclose(stream);
}

int om_xprint_file_by_name(const char *path)
{
    FILE *stream = om_wfopen(path, "r");
    if (!stream)
        return -1;
    om_xprint_and_close_file(stream);
    return 0;
}

int device_open(const char *device, int mode)
{
    int fd = -1;
    for (int tries = 0; tries < 5 && fd < 0; ++tries)
        fd = open(device, mode | O_NONBLOCK, 0600);
    // The extra flag was needed just for the open; setting mode again makes later reads and writes
    // block as the caller asked.
    if (fd >= 0 && !(mode & O_NONBLOCK))
        fcntl(fd, F_SETFL, mode);
    return fd;
}

namespace {

// A block device stands for its contents, anything else for its file system.
dev_t device_number(const struct stat &st)
{
    return S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
}

} // namespace

namespace {

bool mount_entry_matches(const char *name, dev_t dev, const struct mntent *entry)
{
    // Names are compared before anything is stat'ed. After that a source matches by the device it
    // represents, and a directory by the device it lies on.
    struct stat st;
    return !strcmp(name, entry->mnt_dir) || !strcmp(name, entry->mnt_fsname)
        || (!stat(entry->mnt_fsname, &st) && st.st_rdev == dev)
        || (!stat(entry->mnt_dir, &st) && st.st_dev == dev);
}

// One kept record, its texts copied out of getmntent's buffer.
struct mntent *keep_mount_entry(const struct mntent *entry)
{
    // getmntent reuses its storage on the next call, so a match has to be copied to survive the
    // rest of the scan. The static record starts out zeroed, which makes the first round of free
    // calls harmless; callers must not free it.
    static struct mntent kept;
    free(kept.mnt_fsname);
    free(kept.mnt_dir);
    free(kept.mnt_type);
    free(kept.mnt_opts);
    kept.mnt_fsname = om_xstrdup(entry->mnt_fsname);
    kept.mnt_dir = om_xstrdup(entry->mnt_dir);
    kept.mnt_type = om_xstrdup(entry->mnt_type);
    kept.mnt_opts = om_xstrdup(entry->mnt_opts);
    kept.mnt_freq = entry->mnt_freq;
    kept.mnt_passno = entry->mnt_passno;
    return &kept;
}

} // namespace

// The first matching entry, or a later one mounted on the same directory:
// of stacked mounts the top-most (the last in the table) is the one seen.
struct mntent *find_mount_point(const char *name, const char *table)
{
    struct stat st;
    if (stat(name, &st))
        return nullptr;
    dev_t dev = device_number(st);
    FILE *stream = setmntent(table, "r");
    if (!stream)
        return nullptr;
    struct mntent *found = nullptr;
    while (struct mntent *entry = getmntent(stream)) {
        // After a first match only entries on the same directory are considered, and they must
        // match too. If two devices are mounted on /mnt in turn, looking up "/mnt" ends with the
        // second.
        if (found && strcmp(found->mnt_dir, entry->mnt_dir))
            continue;
        if (mount_entry_matches(name, dev, entry))
            found = keep_mount_entry(entry);
    }
    endmntent(stream);
    return found;
}

namespace {

// The first block device directly in /dev that holds the root file system.
char *root_device_in_dev()
{
    struct stat st;
    if (stat("/", &st)) {
        om_perror_msg("could not stat '/'");
        return nullptr;
    }
    dev_t root = st.st_dev;
    DIR *dir = opendir("/dev");
    if (!dir) {
        om_perror_msg("could not open '/dev'");
        return nullptr;
    }
    char *found = nullptr;
    while (struct dirent *entry = readdir(dir)) {
        found = concat_path_file("/dev", entry->d_name);
        // A device node carries its own number in st_rdev, which is compared with the st_dev of
        // "/". On a match the loop stops with found still allocated for the caller.
        if (!stat(found, &st) && S_ISBLK(st.st_mode) && st.st_rdev == root)
            break;
        free(found);
        found = nullptr;
    }
    closedir(dir);
    return found;
}

} // namespace

char *find_real_root_device_name()
{
    char *found = root_device_in_dev();
    // The fallback is copied to the heap so that the caller can free the result in both cases.
    return found ? found : om_xstrdup("/dev/root");
}

namespace {

// Opens the directory name (relative to at) only if it is still the one that
// was examined, so a directory swapped for a link or another directory in the
// meantime is never entered.
DIR *open_examined_dir(int at, const char *name, const struct stat &examined, bool follow_links)
{
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return nullptr;
    struct stat now;
    // Device and inode together identify a directory, so a mismatch means the name now leads
    // elsewhere. It is reported as ENOENT, as though the examined directory had gone.
    if (fstat(fd, &now) || now.st_dev != examined.st_dev || now.st_ino != examined.st_ino) {
        close(fd);
        errno = ENOENT;
        return nullptr;
    }
    // On success the stream owns fd and closedir closes it; only on failure must it be closed
    // here.
    DIR *dir = fdopendir(fd);
    if (!dir) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return dir;
}

struct walk_args {
    int follow_links;
    int depth_first;
    file_action_fn file_action;
    file_action_fn dir_action;
    void *user_data;
};

// Returns 1 for success and 0 if anything below failed. The name is looked up relative to at, so
// renaming a parent during the walk cannot redirect it; path serves only messages and callbacks.
int walk(int at, const char *name, const char *path, int recurse, const walk_args &args)
{
    struct stat st;
    if (fstatat(at, name, &st, args.follow_links ? 0 : AT_SYMLINK_NOFOLLOW)) {
        om_perror_msg("%s", path);
        return 0;
    }
    if (!S_ISDIR(st.st_mode))
        return args.file_action ? args.file_action(path, &st, args.user_data) : 1;
    // Without recursion the directory action is called once whatever depth_first says, and its
    // result is returned unchanged.
    if (!recurse)
        return args.dir_action ? args.dir_action(path, &st, args.user_data) : 1;
    if (args.dir_action && !args.depth_first) {
        int result = args.dir_action(path, &st, args.user_data);
        if (result == 0) {
            om_perror_msg("%s", path);
            return 0;
        }
        if (result == 2)
            return 1;
    }
    DIR *dir = open_examined_dir(at, name, st, args.follow_links);
    if (!dir) {
        om_perror_msg("%s", path);
        return 0;
    }
    int status = 1;
    while (struct dirent *entry = readdir(dir)) {
        char *sub = concat_subpath_file(path, entry->d_name);
        if (!sub)
            continue;
        // The directory stays open while its children are visited, because they are looked up
        // through its descriptor. Each level of nesting therefore holds one descriptor.
        if (!walk(dirfd(dir), entry->d_name, sub, 1, args))
            status = 0;
        free(sub);
    }
    closedir(dir);
    // This runs even if some of the contents failed. It gets the status taken before the contents
    // were visited, so times or link counts may be out of date.
    if (args.dir_action && args.depth_first && !args.dir_action(path, &st, args.user_data)) {
        om_perror_msg("%s", path);
        return 0;
    }
    return status;
}

bool ask(const char *question, const char *path)
{
    // question is used as a format and must take exactly two strings, the applet name and then the
    // path.
    fprintf(stderr, question, om_applet_name, path);
    return om_ask_confirmation();
}

// Write protection is worth a question only when someone can answer it.
bool protected_from_us(int at, const char *name, int flags)
{
    return !(flags & om_remove_force) && faccessat(at, name, W_OK, 0) != 0 && isatty(STDIN_FILENO);
}

// Returns 0 when the entry is gone or the user declined, and -1 after a failure that has been
// reported.
int remove_at(int at, const char *name, const char *path, int flags)
{
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW)) {
        if (errno != ENOENT) {
            om_perror_msg("unable to stat `%s'", path);
            return -1;
        }
        if (flags & om_remove_force)
            return 0;
        om_perror_msg("cannot remove `%s'", path);
        return -1;
    }
    bool interactive = flags & om_remove_interactive;
    if (!S_ISDIR(st.st_mode)) {
        // Links skip the write check because it would follow them and judge the target, while only
        // the link itself is removed.
        if ((interactive || (!S_ISLNK(st.st_mode) && protected_from_us(at, name, flags)))
            && !ask("%s: remove `%s'? ", path))
            return 0;
        if (unlinkat(at, name, 0)) {
            om_perror_msg("unable to remove `%s'", path);
            return -1;
        }
        return 0;
    }
    if (!(flags & om_remove_recursive)) {
        om_error_msg("%s: is a directory", path);
        return -1;
    }
    if ((interactive || protected_from_us(at, name, flags))
        && !ask("%s: descend into directory `%s'? ", path))
        return 0;
    DIR *dir = open_examined_dir(at, name, st, false);
    if (!dir) {
        om_perror_msg("unable to open `%s'", path);
        return -1;
    }
    int status = 0;
    while (struct dirent *entry = readdir(dir)) {
        char *sub = concat_subpath_file(path, entry->d_name);
        if (!sub)
            continue;
        // A failure is remembered but the other entries are still tried, so as much of the tree as
        // possible goes.
        if (remove_at(dirfd(dir), entry->d_name, sub, flags) < 0)
            status = -1;
        free(sub);
    }
    if (closedir(dir)) {
        om_perror_msg("unable to close `%s'", path);
        return -1;
    }
    if (interactive && !ask("%s: remove directory `%s'? ", path))
        return status;
    if (unlinkat(at, name, AT_REMOVEDIR)) {
        om_perror_msg("unable to remove `%s'", path);
        return -1;
    }
    return status;
}

} // namespace

int recursive_action(const char *path, int recurse, int follow_links, int depth_first,
                     file_action_fn file_action, file_action_fn dir_action, void *user_data)
{
    walk_args args{follow_links, depth_first, file_action, dir_action, user_data};
    return walk(AT_FDCWD, path, path, recurse, args);
}

int remove_file(const char *path, int flags)
{
    return remove_at(AT_FDCWD, path, path, flags);
}

int om_ask_confirmation()
{
    int c, first = EOF;
    // The whole line is consumed so that its rest cannot answer the next question. Only the first
    // non-blank character counts: "  Yes" is a yes, while an empty line or end of file is a no.
    while ((c = getchar()) != EOF && c != '\n')
        if (first == EOF && !isspace(c))
            first = c;
    return first == 'y' || first == 'Y';
}
