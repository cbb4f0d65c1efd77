// ls: the non-directory operands first, then the contents of each directory
// operand, in columns, one per line, or in the long format.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/applets.h"
#include "lib/libom.h"

namespace {

struct ls_entry {
    char *name;
    char *full_path;
    struct stat status;
    ls_entry *next;
    ls_entry *kept; // every record of the run, so none is ever lost
};

ls_entry *ls_kept_entries;

// ls_format_flags: fields, display set, style, sort key, time shown, follow.
enum : uint32_t {
    field_inode = 1u << 0,
    field_blocks = 1u << 1,
    field_mode = 1u << 2,
    field_links = 1u << 3,
    field_ids = 1u << 4,
    field_numeric = 1u << 5,
    field_size = 1u << 6,
    field_date = 1u << 7,
    field_full_time = 1u << 8,
    field_name = 1u << 9,
    field_target = 1u << 10,
    field_mask = (1u << 11) - 1,

    disp_hidden = 1u << 11,
    disp_dots = 1u << 12,
    disp_dir_self = 1u << 13,
    disp_headers = 1u << 14,
    disp_across = 1u << 15,
    disp_mask = disp_hidden | disp_dots | disp_dir_self | disp_headers | disp_across,

    style_auto = 0,
    style_columns = 1u << 16,
    style_long = 2u << 16,
    style_single = 3u << 16,
    style_mask = 3u << 16,

    sort_name = 0,
    sort_size = 1u << 18,
    sort_atime = 2u << 18,
    sort_ctime = 3u << 18,
    sort_mtime = 4u << 18,
    sort_version = 5u << 18,
    sort_extension = 6u << 18,
    sort_mask = 7u << 18,
    sort_reverse = 1u << 21,

    time_mtime = 0,
    time_ctime = 1u << 22,
    time_atime = 2u << 22,
    time_mask = 3u << 22,

    follow_links = 1u << 24,
};

constexpr uint32_t long_fields =
    field_mode | field_links | field_ids | field_size | field_date | field_name | field_target;

// What each option letter sets, in the order of the option string, which is
// also the order they are applied in.
constexpr uint32_t option_settings[] = {
    style_columns | field_name,  // C
    disp_hidden | disp_dots,     // a
    disp_dir_self,               // d
    field_inode,                 // i
    style_long | long_fields,    // l
    style_single | field_name,   // 1
    0,                           // g
    field_numeric,               // n
    field_blocks,                // s
    disp_across,                 // x
    disp_hidden,                 // A
    0,                           // k
    sort_ctime | time_ctime,     // c
    field_full_time,             // e
    sort_mtime,                  // t
    sort_atime | time_atime,     // u
    sort_size,                   // S
    sort_extension,              // X
    sort_reverse,                // r
    sort_version,                // v
    follow_links,                // L
};
constexpr const char ls_options[] = "Cadil1gnsxAkcetuSXrvLT:w:";
static_assert(sizeof(option_settings) / sizeof(option_settings[0]) == 21);

uint32_t ls_format_flags = field_name;
uint16_t ls_column_gap = 2;
int ls_terminal_width;
int ls_exit_status;
time_t ls_now;

uint32_t style() { return ls_format_flags & style_mask; }

ls_entry *new_entry(char *full_path, char *name)
{
    ls_entry *e = static_cast<ls_entry *>(xcalloc(1, sizeof(ls_entry)));
    e->name = name;
    e->full_path = full_path;
    e->kept = ls_kept_entries;
    ls_kept_entries = e;
    return e;
}

ls_entry *ls_stat_entry(char *full_path, char *name)
{
    struct stat st;
    int failed = (ls_format_flags & follow_links) ? stat(full_path, &st) : lstat(full_path, &st);
    if (failed) {
        om_perror_msg("%s", full_path);
        ls_exit_status = 1;
        return nullptr;
    }
    ls_entry *e = new_entry(full_path, name);
    e->status = st;
    return e;
}

ls_entry **ls_alloc_entry_array(int n)
{
    return n < 1 ? nullptr : static_cast<ls_entry **>(xcalloc(static_cast<size_t>(n), sizeof(ls_entry *)));
}

int ls_count_dirs(ls_entry **entries, int count)
{
    int dirs = 0;
    for (int i = 0; entries && i < count; ++i)
        dirs += S_ISDIR(entries[i]->status.st_mode);
    return dirs;
}

ls_entry **ls_split_entries(ls_entry **entries, int count, bool want_dirs, int *found)
{
    *found = 0;
    if (!entries || count <= 0)
        return nullptr;
    int dirs = ls_count_dirs(entries, count);
    int n = want_dirs ? dirs : count - dirs;
    ls_entry **out = ls_alloc_entry_array(n);
    if (!out)
        return nullptr;
    for (int i = 0; i < count; ++i)
        if (S_ISDIR(entries[i]->status.st_mode) == want_dirs)
            out[(*found)++] = entries[i];
    return out;
}

template <typename T> int three_way(T a, T b) { return (a > b) - (a < b); }

time_t time_of(const struct stat &st, uint32_t which)
{
    switch (which) {
    case sort_atime: return st.st_atime;
    case sort_ctime: return st.st_ctime;
    }
    return st.st_mtime;
}

// Larger and newer first, then names in byte order.
int compare_entries(const ls_entry *a, const ls_entry *b)
{
    uint32_t key = ls_format_flags & sort_mask;
    int result = 0;
    if (key == sort_size)
        result = three_way(b->status.st_size, a->status.st_size);
    else if (key == sort_atime || key == sort_ctime || key == sort_mtime)
        result = three_way(time_of(b->status, key), time_of(a->status, key));
    if (result == 0)
        result = strcmp(a->name, b->name);
    return (ls_format_flags & sort_reverse) ? -result : result;
}

void ls_sort_entries(ls_entry **entries, int count)
{
    if (!entries || count < 2)
        return;
    for (int gap = count / 2; gap > 0; gap /= 2)
        for (int i = gap; i < count; ++i)
            for (int j = i - gap; j >= 0 && compare_entries(entries[j], entries[j + gap]) > 0; j -= gap) {
                ls_entry *t = entries[j];
                entries[j] = entries[j + gap];
                entries[j + gap] = t;
            }
}

time_t shown_time(const struct stat &st)
{
    switch (ls_format_flags & time_mask) {
    case time_ctime: return st.st_ctime;
    case time_atime: return st.st_atime;
    }
    return st.st_mtime;
}

// The date fields, formatted from the broken-down time rather than from
// fixed offsets in a ctime text, so any year prints sanely.
int print_date(const struct stat &st)
{
    time_t t = shown_time(st);
    struct tm tm;
    char text[64];
    if (!localtime_r(&t, &tm))
        return printf("%24.24s ", "?");
    if (ls_format_flags & field_full_time) {
        strftime(text, sizeof(text), "%a %b %e %H:%M:%S %Y", &tm);
        return printf("%24.24s ", text);
    }
    int n = 0;
    strftime(text, sizeof(text), "%b %e", &tm);
    n += printf("%6.6s ", text);
    int64_t age = static_cast<int64_t>(ls_now) - static_cast<int64_t>(t);
    if (age >= -899 && age <= 15767999) {
        strftime(text, sizeof(text), "%H:%M", &tm);
        n += printf("%5.5s ", text);
    } else {
        strftime(text, sizeof(text), "%Y", &tm);
        n += printf(" %4.4s ", text);
    }
    return n;
}

// Prints one entry's fields; returns the characters printed.
int print_entry(const ls_entry *e)
{
    const struct stat &st = e->status;
    uint32_t f = ls_format_flags;
    int n = 0;
    if (f & field_inode)
        n += printf("%7llu ", static_cast<unsigned long long>(st.st_ino));
    if (f & field_blocks)
        n += printf("%4lld ", static_cast<long long>(st.st_blocks / 2));
    if (f & field_mode)
        n += printf("%-10s ", om_mode_string(st.st_mode));
    if (f & field_links)
        n += printf("%4lu ", static_cast<unsigned long>(st.st_nlink));
    if (f & (field_ids | field_numeric))
        n += printf("%-8u %-8u", static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
    if (f & field_size) {
        if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))
            n += printf("%4u, %3u ", major(st.st_rdev), minor(st.st_rdev));
        else
            n += printf("%9lld ", static_cast<long long>(st.st_size));
    }
    if (f & (field_date | field_full_time))
        n += print_date(st);
    if (f & field_name) {
        fputs_unlocked(e->name, stdout);
        n += static_cast<int>(strlen(e->name));
    }
    if ((f & field_target) && S_ISLNK(st.st_mode)) {
        fflush(stdout);
        if (char *target = xreadlink(e->full_path)) {
            n += printf(" -> %s", target);
            free(target);
        }
    }
    return n;
}

void ls_show_entries(ls_entry **entries, int count)
{
    if (!entries || count < 1)
        return;
    int columns = 1, rows = count;
    if (style() == style_columns) {
        size_t longest = 0;
        for (int i = 0; i < count; ++i) {
            size_t len = strlen(entries[i]->name);
            if (len > longest)
                longest = len;
        }
        int64_t width = static_cast<int64_t>(longest) + ls_column_gap;
        if (ls_format_flags & field_inode)
            width += 8;
        if (ls_format_flags & field_blocks)
            width += 5;
        int64_t fit = width > 0 ? ls_terminal_width / width : 0;
        if (fit >= 2) {
            columns = static_cast<int>(fit < count ? fit : count);
            rows = count / columns + (columns * (count / columns) < count);
        }
        for (int r = 0; r < rows; ++r) {
            int64_t pos = 0, start = 0;
            for (int c = 0; c < columns; ++c) {
                int64_t index = (ls_format_flags & disp_across) ? int64_t{r} * columns + c
                                                                : int64_t{c} * rows + r;
                if (index >= count)
                    continue;
                if (c > 0) {
                    start += width;
                    // An entry wider than its column still gets one blank.
                    int64_t pad = pos <= start ? start - pos : 1;
                    for (; pad > 0; --pad, ++pos)
                        putchar(' ');
                }
                pos += print_entry(entries[index]);
            }
            putchar('\n');
        }
        return;
    }
    for (int i = 0; i < count; ++i) {
        print_entry(entries[i]);
        putchar_unlocked('\n');
    }
}

ls_entry **chain_to_array(ls_entry *chain, int count)
{
    ls_entry **array = ls_alloc_entry_array(count);
    for (int i = count - 1; chain; chain = chain->next)
        array[i--] = chain;
    return array;
}

bool printed_anything;

void list_directory(ls_entry *dir_entry)
{
    const char *path = dir_entry->full_path;
    if (ls_format_flags & disp_headers) {
        if (printed_anything)
            putchar('\n');
        printf("%s:\n", path);
    }
    printed_anything = true;
    DIR *dir = opendir(path);
    if (!dir) {
        fflush(stdout);
        om_perror_msg("%s", path);
        ls_exit_status = 1;
        return;
    }
    // Names sorted by name need no status: the directory's own type field
    // is enough, and saves a system call per entry. A directory that cannot
    // be searched still has each entry's failure reported.
    bool names_only = (ls_format_flags & (field_mask | sort_mask | follow_links)) == field_name
        && access(path, X_OK) == 0;
    ls_entry *chain = nullptr;
    int count = 0;
    while (struct dirent *d = readdir(dir)) {
        const char *n = d->d_name;
        if (n[0] == '.') {
            bool dots = n[1] == '\0' || (n[1] == '.' && n[2] == '\0');
            if (!(ls_format_flags & disp_hidden))
                continue;
            if (dots && !(ls_format_flags & disp_dots))
                continue;
        }
        char *full = concat_path_file(path, n);
        char *slash = strrchr(full, '/');
        char *name = slash ? slash + 1 : full;
        ls_entry *e;
        if (names_only && d->d_type != DT_UNKNOWN) {
            e = new_entry(full, name);
            e->status.st_mode = DTTOIF(d->d_type);
        } else {
            fflush(stdout);
            e = ls_stat_entry(full, name);
        }
        if (!e) {
            free(full);
            continue;
        }
        e->next = chain;
        chain = e;
        ++count;
    }
    closedir(dir);
    if (count) {
        ls_entry **array = chain_to_array(chain, count);
        ls_sort_entries(array, count);
        ls_show_entries(array, count);
        free(array);
    }
}

void apply_options(uint32_t given)
{
    for (unsigned i = 0; i < sizeof(option_settings) / sizeof(option_settings[0]); ++i) {
        if (!(given & (1u << i)))
            continue;
        uint32_t s = option_settings[i];
        if (s & style_mask)
            ls_format_flags &= ~style_mask;
        if (s & sort_mask)
            ls_format_flags &= ~sort_mask;
        if (s & disp_across)
            ls_format_flags &= ~disp_mask;
        if (s & time_mask)
            ls_format_flags &= ~time_mask;
        ls_format_flags |= s;
    }
    if ((ls_format_flags & time_mask) == time_ctime)
        ls_format_flags = (ls_format_flags & ~sort_mask) | sort_ctime;
    if ((ls_format_flags & time_mask) == time_atime)
        ls_format_flags = (ls_format_flags & ~sort_mask) | sort_atime;
    if (style() != style_long)
        ls_format_flags &= ~(field_ids | field_numeric | field_full_time);
    if (style() == style_auto)
        ls_format_flags |= isatty(STDOUT_FILENO) ? style_columns : style_single;
}

} // namespace

int ls_main(int argc, char **argv)
{
    ls_format_flags = field_name;
    int height;
    get_terminal_width_height(STDOUT_FILENO, &ls_terminal_width, &height);
    --ls_terminal_width;
    char *gap_text = nullptr, *width_text = nullptr;
    uint32_t given = om_getopt_ulflags(argc, argv, ls_options, &gap_text, &width_text);
    if (given & (1u << 21))
        ls_column_gap = static_cast<uint16_t>(atoi(gap_text));
    if (given & (1u << 22))
        ls_terminal_width = atoi(width_text);
    apply_options(given);
    ls_now = time(nullptr);

    static char dot[] = ".";
    static char *only_dot[] = {dot, nullptr};
    char **operands = optind < argc ? argv + optind : only_dot;
    if (argc - optind >= 2)
        ls_format_flags |= disp_headers;

    ls_entry *chain = nullptr;
    int count = 0;
    for (; *operands; ++operands) {
        char *copy = om_xstrdup(*operands);
        ls_entry *e = ls_stat_entry(copy, copy);
        if (!e) {
            free(copy);
            continue;
        }
        e->next = chain;
        chain = e;
        ++count;
    }
    ls_entry **all = chain_to_array(chain, count);
    if (ls_format_flags & disp_dir_self) {
        ls_sort_entries(all, count);
        ls_show_entries(all, count);
        free(all);
        fflush(stdout);
        return ls_exit_status;
    }
    int files_found = 0, dirs_found = 0;
    ls_entry **files = ls_split_entries(all, count, false, &files_found);
    if (files) {
        ls_sort_entries(files, files_found);
        ls_show_entries(files, files_found);
        printed_anything = true;
    }
    ls_entry **dirs = ls_split_entries(all, count, true, &dirs_found);
    ls_sort_entries(dirs, dirs_found);
    for (int i = 0; i < dirs_found; ++i)
        list_directory(dirs[i]);
    free(all);
    free(files);
    free(dirs);
    fflush(stdout);
    return ls_exit_status;
}
