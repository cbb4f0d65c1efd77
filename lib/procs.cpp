/*
 * Walks the numeric entries of "/proc" one process at a time, turns each into a record, and maps
 * user ids to names. procps_scan keeps its open directory and its result record between calls, so
 * a scan has to run until it returns null before another starts from the top, and a returned
 * record is overwritten by the next hit. read_process takes the owner from the process directory
 * itself and the rest from its "stat" text through procps_parse_stat.
 */
#include "lib/procs.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/messages.h"

// The sign of size picks the behaviour. Positive fills buffer with the name, or with the decimal
// id and a null result when there is no name. Zero passes name through, null included; negative
// treats a missing name as fatal.
char *my_getug(char *buffer, const char *name, unsigned long id, int size, char letter)
{
    if (size > 0) {
        if (name)
            return safe_strncpy(buffer, name, static_cast<size_t>(size));
        // A 64-bit id has at most 20 digits, so the terminator fits too.
        char digits[24];
        snprintf(digits, sizeof(digits), "%lu", id);
        safe_strncpy(buffer, digits, static_cast<size_t>(size));
        return nullptr;
    }
    if (size < 0 && !name)
        om_error_msg_and_die("unknown %cid %lu", letter, id);
    return const_cast<char *>(name);
}

char *my_getpwuid(char *buffer, unsigned long uid, int size)
{
    struct passwd *pw = getpwuid(static_cast<uid_t>(uid));
    return my_getug(buffer, pw ? pw->pw_name : nullptr, uid, size, 'u');
}

bool procps_parse_stat(char *text, process_record *record, unsigned page_size)
{
    // The name may hold anything, ')' and newlines too: it ends at the last ')'.
    char *open = strchr(text, '(');
    char *close = strrchr(text, ')');
    // Text "7 (a) b) S 1" yields the name "a) b". The blank required after ')' keeps close + 2
    // inside the string.
    if (!open || !close || close < open || close[1] != ' ')
        return false;
    *close = '\0';
    safe_strncpy(record->command_name, open + 1, sizeof(record->command_name));
    char state;
    int ppid;
    long nice, pages;
    // Starred fields are skipped and not counted, so success means exactly four conversions.
    if (sscanf(close + 2, "%c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %ld "
                          "%*s %*s %*s %*s %ld", &state, &ppid, &nice, &pages) < 4)
        return false;
    record->ppid = ppid;
    record->state_text[0] = state;
    record->state_text[1] = pages == 0 && state != 'Z' ? 'W' : ' ';
    record->state_text[2] = nice < 0 ? '<' : nice > 0 ? 'N' : ' ';
    record->state_text[3] = '\0';
    // 250 pages of 4096 bytes give 250 * 4 = 1000 KiB.
    record->rss_kib = static_cast<uint32_t>(pages) * (page_size / 1024);
    return true;
}

namespace {

DIR *scan_dir;
process_record scan_record;

// Reads a whole small "/proc" file into buffer, terminated; -1 on failure.
ssize_t read_proc_file(const char *path, char *buffer, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // One byte stays free for the terminator; longer content is cut.
    ssize_t n = om_full_read(fd, buffer, size - 1);
    close(fd);
    if (n >= 0)
        buffer[n] = '\0';
    return n;
}

// The arguments joined by blanks (the last one is followed by one too).
char *command_line_copy(char *text, size_t n)
{
    if (n && text[n - 1] == '\n')
        --n;
    // Arguments arrive separated by zero bytes, so "ls", "-l" becomes "ls -l ".
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20)
            text[i] = ' ';
    text[n] = '\0';
    return n ? strdup(text) : nullptr;
}

bool read_process(int32_t pid, int with_command_line, process_record *record)
{
    char path[32];
    char line[1024];
    struct stat st;
    snprintf(path, sizeof(path), "/proc/%d", static_cast<int>(pid));
    if (stat(path, &st))
        return false;
    my_getpwuid(record->user_name, st.st_uid, sizeof(record->user_name));
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    if (read_proc_file(path, line, sizeof(line)) <= 0
        || !procps_parse_stat(line, record, static_cast<unsigned>(getpagesize())))
        return false;
    if (with_command_line) {
        snprintf(path, sizeof(path), "/proc/%d/cmdline", static_cast<int>(pid));
        ssize_t n = read_proc_file(path, line, sizeof(line));
        if (n < 0)
            return false;
        // Allocated as the last step, so no failure path has a string to free.
        record->command_line = command_line_copy(line, static_cast<size_t>(n));
    }
    return true;
}

} // namespace

process_record *procps_scan(int with_command_line)
{
    if (!scan_dir && !(scan_dir = opendir("/proc")))
        om_error_msg_and_die("Can't open /proc");
    while (struct dirent *entry = readdir(scan_dir)) {
        if (!isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        // Starts zeroed, which leaves command_line null when it was not asked for.
        process_record record{};
        record.pid = static_cast<int32_t>(strtol(entry->d_name, nullptr, 10));
        // A process may exit between readdir and these reads; it is then passed over.
        if (read_process(record.pid, with_command_line, &record)) {
            scan_record = record;
            return &scan_record;
        }
    }
    closedir(scan_dir);
    scan_dir = nullptr;
    return nullptr;
}

int32_t *find_pid_by_name(const char *name)
{
    auto *pids = static_cast<int32_t *>(xmalloc(sizeof(int32_t)));
    size_t count = 0;
    while (process_record *record = procps_scan(0)) {
        // command_name holds 15 characters at most, so a longer name is compared by its first 15.
        if (strncmp(record->command_name, name, 15))
            continue;
        // Room for this pid and for the end marker written after the loop.
        pids = static_cast<int32_t *>(xrealloc(pids, (count + 2) * sizeof(int32_t)));
        pids[count++] = record->pid;
    }
    pids[count] = count ? 0 : -1;
    return pids;
}
