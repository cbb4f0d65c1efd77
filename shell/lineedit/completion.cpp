// Tab completion: the word before the cursor is found by undoing the shell's
// quoting and cutting away what lies before the current command and word;
// then commands along PATH, directories after cd, or file names are matched.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "lib/alloc.h"
#include "lib/files.h"
#include "shell/lineedit/cmdedit_internal.h"

// Turns a Tab into an edit of the line or a listing of candidates. The first Tab copies the text
// before the cursor into a word_scan, cuts it down pass by pass to one word and a mode, and
// gathers quoted names from the directories searched into cmdedit_matches. A single match, or the
// beginning shared by several, then replaces the typed word. The match array, its count and its
// capacity outlive that call, since a second Tab prints them without searching again; the next
// search, or a call with NULL, frees them.
char **cmdedit_matches;
int cmdedit_match_count;

namespace {

// Must go back to 0 whenever cmdedit_matches is freed, or add_match would store through a null
// array.
int match_capacity;  // slots allocated in cmdedit_matches

// Added to a character that the shell's quoting makes literal.
constexpr int quote_mark = 256;

constexpr char special_chars[] = " `\"#$%^&*()=+{}[]:;'|\\<>";

// The text before the cursor as characters with their quote marks, and where
// each character stood in the line; both end with a sentinel (0 and -1).
struct word_scan {
    // Wider than a byte, because quote_mark sits above the byte range: a quoted blank is 32 + 256
    // = 288 and so compares unequal to ' '.
    int chars[cmdedit_buffer_size + 1];
    int pos[cmdedit_buffer_size + 1];
    // Characters held, without the sentinel at index n.
    int n;

    // Cuts out the characters from from up to but not including to. The + 1 moves the sentinel
    // along, so chars[n] stays 0 and the passes may look one character past the last.
    void remove(int from, int to)
    {
        memmove(chars + from, chars + to, sizeof chars[0] * static_cast<size_t>(n - to + 1));
        memmove(pos + from, pos + to, sizeof pos[0] * static_cast<size_t>(n - to + 1));
        n -= to - from;
    }
};

// Has to run before the other passes: a character marked here no longer looks like a quote,
// separator or blank to them. The loop steps past the character just marked, so of two backslashes
// the second stays as a literal one.
void unquote_backslashes(word_scan &w)
{
    for (int i = 0; i < w.n; ++i)
        if (w.chars[i] == '\\') {
            // A backslash last of all has nothing to quote and is dropped.
            w.remove(i, i + 1);
            if (i < w.n)
                w.chars[i] |= quote_mark;
        }
}

// The quote characters themselves stay unmarked, which lets cmdedit_completion_word recognise and
// skip one at the start of the word. A quote still open at the cursor marks everything up to
// there.
void mark_quoted_parts(word_scan &w)
{
    int open = 0;
    for (int i = 0; i < w.n; ++i) {
        int c = w.chars[i];
        if (!open) {
            if (c == '\'' || c == '"')
                open = c;
        } else if (c == open) {
            open = 0;
        } else if (c != '$') {
            w.chars[i] |= quote_mark;
        }
    }
}

void drop_earlier_commands(word_scan &w)
{
    for (int i = 0; i < w.n; ++i) {
        int c = w.chars[i];
        if (c != ';' && c != '&' && c != '|')
            continue;
        int before = i > 0 ? w.chars[i - 1] : 0;
        // Covers >&, <& and >|. These characters stay in the text, which is why ends_word also
        // stops at | and &.
        if ((c == '&' && (before == '>' || before == '<')) || (c == '|' && before == '>'))
            continue;  // a redirection, not a separator
        int end = w.chars[i + 1] == c ? i + 2 : i + 1;
        // With "make && cd sr" the first & is at 5, end is 7, and " cd sr" remains. The rest now
        // starts at index 0, so the scan starts over.
        w.remove(0, end);
        i = -1;
    }
}

void drop_back_quoted(word_scan &w)
{
    for (int i = 0; i < w.n; ++i) {
        if (w.chars[i] != '`')
            continue;
        int close = i + 1;
        while (close < w.n && w.chars[close] != '`')
            ++close;
        // A closed pair disappears from the text with its contents. An unclosed one means the
        // cursor is inside the substitution, so only what follows the back quote counts as the
        // command.
        if (close < w.n) {
            w.remove(i, close + 1);
            --i;
        } else {
            w.remove(0, i + 1);
            return;
        }
    }
}

// Every opening bracket cuts away what precedes it, and the second loop then cuts through the
// closing ones. "(cd a) ls" becomes "cd a) ls" and then " ls", so ls is completed as a command.
void drop_groups(word_scan &w)
{
    int parens = 0, braces = 0;
    for (int i = 0; i < w.n; ++i)
        if (w.chars[i] == '(' || w.chars[i] == '{') {
            ++(w.chars[i] == '(' ? parens : braces);
            w.remove(0, i + 1);
            i = -1;
        }
    while (parens > 0 || braces > 0) {
        int i = 0;
        while (i < w.n && !((parens > 0 && w.chars[i] == ')') || (braces > 0 && w.chars[i] == '}')))
            ++i;
        if (i == w.n)
            break;
        --(w.chars[i] == ')' ? parens : braces);
        w.remove(0, i + 1);
    }
}

// Expects leading blanks to be gone, as it looks for the command at index 0. No blank or
// redirection means the command itself is being typed. "cd sr" gives directories, while a further
// blank or a redirection, as in "cd a b", gives files.
int find_mode(const word_scan &w)
{
    int mode = cmdedit_complete_commands;
    for (int i = 0; i < w.n; ++i) {
        int c = w.chars[i];
        if (c != ' ' && c != '<' && c != '>')
            continue;
        if (mode == cmdedit_complete_commands && c == ' ' && w.chars[0] == 'c' && w.chars[1] == 'd') {
            mode = cmdedit_complete_dirs;
        } else {
            return cmdedit_complete_files;
        }
    }
    return mode;
}

int plain(int c) { return c & 0xFF; }

bool ends_word(int c) { return c == ' ' || c == '<' || c == '>' || c == '|' || c == '&'; }

// Takes ownership of match, a heap string that is freed as a duplicate or when the matches are
// released.
void add_match(char *match)
{
    if (cmdedit_match_count == match_capacity) {
        // Doubling keeps a directory of many thousand names to a few copies.
        match_capacity = match_capacity ? match_capacity * 2 : 16;
        cmdedit_matches = static_cast<char **>(
            xrealloc(cmdedit_matches, sizeof *cmdedit_matches * static_cast<size_t>(match_capacity)));
    }
    cmdedit_matches[cmdedit_match_count++] = match;
}

// Relies on the ids that cmdedit_read_input stores at its first read on a terminal. An effective
// uid of 0 still needs at least one execute bit on the file.
bool executable_for_user(const struct stat &st)
{
    if (cmdedit_euid == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
        return true;
    if (cmdedit_uid == st.st_uid && (st.st_mode & S_IXUSR))
        return true;
    if (cmdedit_gid == st.st_gid && (st.st_mode & S_IXGRP))
        return true;
    return (st.st_mode & S_IXOTH) != 0;
}

// The quoted form of text, then a '/' unless it ends in one already (dir),
// or else a blank when asked for.
char *quoted_match(const char *text, bool dir, bool blank)
{
    char *quoted = cmdedit_quote_special(text);  // room for one more character
    size_t n = strlen(quoted);
    if (dir ? n == 0 || quoted[n - 1] != '/' : blank) {
        quoted[n] = dir ? '/' : ' ';
        quoted[n + 1] = '\0';
    }
    return quoted;
}

// What completion needs to know of an entry, from the directory entry where
// it tells and from stat otherwise.
struct entry_kind {
    bool dir;
    bool runnable;
};

// Stat is needed where the entry's type does not tell (a symbolic link, an
// unknown type), where commands need their execute bits, and until one stat
// in this directory has worked: the entry's type does not show whether the
// directory may be searched, and without that no entry could be examined.
bool examine(DIR *d, const struct dirent *entry, int mode, bool *searchable, entry_kind *kind)
{
    unsigned char type = entry->d_type;
    bool known = type != DT_UNKNOWN && type != DT_LNK;
    if (known && *searchable && (type == DT_DIR || mode != cmdedit_complete_commands)) {
        kind->dir = type == DT_DIR;
        kind->runnable = false;
        return true;
    }
    if (known && type != DT_DIR && mode == cmdedit_complete_dirs)
        return false;  // skipped in any case
    struct stat st;
    // Follows symbolic links, so a link to a directory is completed like a directory and a
    // dangling link is not offered.
    if (fstatat(dirfd(d), entry->d_name, &st, 0) != 0)
        return false;
    *searchable = true;
    kind->dir = S_ISDIR(st.st_mode);
    kind->runnable = !kind->dir && executable_for_user(st);
    return true;
}

// Adds every fitting entry of dir. With dir_from_word the match carries the directory as well,
// because it will replace the whole typed word; names found along PATH or in the current directory
// go in bare. A directory that can't be opened adds nothing.
void search_dir(const char *dir, bool dir_from_word, const char *prefix, int mode)
{
    DIR *d = opendir(dir);
    if (!d)
        return;
    size_t prefix_len = strlen(prefix);
    size_t dir_len = strlen(dir);
    size_t joint = dir_len > 0 && dir[dir_len - 1] == '/' ? 0 : 1;
    bool searchable = false;
    while (struct dirent *entry = readdir(d)) {
        const char *name = entry->d_name;
        if (strncmp(name, prefix, prefix_len) != 0)
            continue;
        // Names starting with a dot are offered only once the user has typed the dot.
        if (prefix_len == 0 && name[0] == '.') {
            if (strcmp(dir, "/") == 0 && strcmp(name, ".") == 0)
                name = "";  // offers "/" itself
            else
                continue;
        }
        // The entry must be reachable by its full name, which no path may exceed.
        if (dir_len + joint + strlen(name) >= PATH_MAX)
            continue;
        entry_kind kind;
        if (!examine(d, entry, mode, &searchable, &kind))
            continue;
        if (!kind.dir && mode == cmdedit_complete_dirs)
            continue;
        char *path = dir_from_word ? concat_path_file(dir, name) : nullptr;
        const char *text = path ? path : name;
        // The blank marks a finished word. Directories get a slash instead, so that typing can go
        // on below them, and a command match without execute permission gets neither.
        bool blank = mode == cmdedit_complete_files || kind.runnable;
        add_match(quoted_match(text, kind.dir, blank));
        free(path);
    }
    closedir(d);
}

void search_path(const char *prefix)
{
    const char *path = getenv("PATH");
    if (!path || !*path || strcmp(path, ":") == 0) {
        search_dir(".", false, prefix, cmdedit_complete_commands);
        return;
    }
    char dir[cmdedit_buffer_size];
    for (const char *p = path; *p;) {
        const char *colon = strchr(p, ':');
        size_t n = colon ? static_cast<size_t>(colon - p) : strlen(p);
        // An element longer than any path is no directory to search.
        if (n < sizeof dir) {
            memcpy(dir, p, n);
            dir[n] = '\0';
            search_dir(dir, false, prefix, cmdedit_complete_commands);
        }
        if (!colon)
            break;
        p = colon + 1;
    }
}

void insert_completion(const char *text, size_t text_len, int span)
{
    int start = cmdedit_cursor - span;
    long new_len = static_cast<long>(cmdedit_len) - span + static_cast<long>(text_len);
    // Tested before anything is changed, so a completion that would not fit leaves the line as it
    // was.
    if (new_len > cmdedit_max_len)
        return;
    cmdedit_backward(span);
    // Shifts the text after the word, with its NUL, before the new text goes in. For "ls sr x"
    // with the cursor at 5, span 2 and "src/", start is 3, three bytes move from 5 to 7, and the
    // length becomes 9.
    memmove(cmdedit_command + start + text_len, cmdedit_command + start + span,
            static_cast<size_t>(cmdedit_len - start - span + 1));
    memcpy(cmdedit_command + start, text, text_len);
    cmdedit_len = static_cast<int>(new_len);
    // The second argument is the number of characters behind the inserted text, 2 in that example,
    // so the cursor ends up right after the completion.
    cmdedit_redraw(cmdedit_y, cmdedit_len - start - static_cast<int>(text_len));
}

void complete_word(int *last_was_tab)
{
    *last_was_tab = 1;
    char word[cmdedit_buffer_size];
    int span = 0;
    int mode = cmdedit_completion_word(cmdedit_command, cmdedit_cursor, word, &span);
    cmdedit_collect_matches(word, mode);
    if (cmdedit_match_count == 0) {
        cmdedit_bell();
        return;
    }
    const char *text = cmdedit_matches[0];
    size_t text_len = strlen(text);
    if (cmdedit_match_count > 1) {
        cmdedit_bell();
        // The matches are sorted, so what the first and the last have in common is common to all
        // between them: "src/" and "srv/" give "sr".
        const char *last = cmdedit_matches[cmdedit_match_count - 1];
        text_len = 0;
        while (text[text_len] && text[text_len] == last[text_len])
            ++text_len;
        // A lone opening quote has span 1 but an empty word; going on with no common text would
        // delete that quote.
        if (text_len == 0)
            return;
    } else {
        *last_was_tab = 0;
    }
    // The flag stays 1 after several matches or none, making the next Tab list them, and is 0
    // after a single match, so that the next Tab completes afresh.
    insert_completion(text, text_len, span);
}

void list_matches()
{
    if (cmdedit_match_count == 0)
        return;
    // Noted before the move to a new line, because the redraw after the list has to bring the
    // cursor back to this place.
    int cursor = cmdedit_cursor;
    cmdedit_goto_new_line();
    int longest = 0;
    for (int i = 0; i < cmdedit_match_count; ++i) {
        int n = static_cast<int>(strlen(cmdedit_matches[i]));
        if (n > longest)
            longest = n;
    }
    int column = longest + 2;
    int columns = cmdedit_width / column;
    // Names run down the columns. Five matches with a longest of 8 on a width of 30 give column
    // 10, 3 columns and 2 rows: indexes 0, 2, 4 and then 1, 3. Names too wide for two columns get
    // a row each, which also avoids dividing by zero.
    int rows = columns < 2 ? cmdedit_match_count : (cmdedit_match_count + columns - 1) / columns;
    for (int r = 0; r < rows; ++r)
        for (int i = r; i < cmdedit_match_count; i += rows) {
            // The last name of a row is not padded, so a row that fills the width does not wrap.
            if (i + rows < cmdedit_match_count) {
                fprintf(cmdedit_out, "%-*s", column, cmdedit_matches[i]);
            } else {
                fputs(cmdedit_matches[i], cmdedit_out);
                putc('\n', cmdedit_out);
            }
        }
    cmdedit_redraw(0, cmdedit_len - cursor);
}

} // namespace

// Returns a new string the caller must free. Should every character need a backslash, 2n bytes are
// used; the other two are for the NUL and the one character quoted_match may append.
char *cmdedit_quote_special(const char *s)
{
    size_t n = strlen(s);
    char *quoted = static_cast<char *>(xmalloc(n * 2 + 2));
    char *out = quoted;
    for (; *s; ++s) {
        if (strchr(special_chars, *s))
            *out++ = '\\';
        *out++ = *s;
    }
    *out = '\0';
    return quoted;
}

int cmdedit_compare_matches(const void *a, const void *b)
{
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

int cmdedit_completion_word(const char *line, int cursor, char *word, int *span)
{
    word_scan w;
    if (cursor > cmdedit_buffer_size)
        cursor = cmdedit_buffer_size;
    w.n = 0;
    for (int i = 0; i < cursor && line[i]; ++i) {
        // Through unsigned char, as a negative value from a byte above 127 would already have the
        // quote_mark bit set.
        w.chars[w.n] = static_cast<unsigned char>(line[i]);
        w.pos[w.n++] = i;
    }
    w.chars[w.n] = 0;
    w.pos[w.n] = -1;

    unquote_backslashes(w);
    mark_quoted_parts(w);
    drop_earlier_commands(w);
    drop_back_quoted(w);
    drop_groups(w);
    int blanks = 0;
    while (blanks < w.n && w.chars[blanks] == ' ')
        ++blanks;
    w.remove(0, blanks);
    int mode = find_mode(w);

    int last = -1;
    for (int i = 0; i < w.n; ++i)
        if (ends_word(w.chars[i]))
            last = i;
    w.remove(0, last + 1);
    *span = w.n > 0 ? cursor - w.pos[0] : 0;
    // span is already fixed, so characters skipped here are still replaced by the completion. In
    // `ls "my d` the word is "my d" and the span is 5, quote included; a leading "//usr" is looked
    // up as "/usr".
    int from = 0;
    for (;;) {
        int c = w.chars[from];
        if (from < w.n && (c == '\'' || c == '"'))
            ++from;
        else if (from + 1 < w.n && plain(c) == '/' && (plain(w.chars[from + 1]) == '/' || plain(w.chars[from + 1]) == '~'))
            ++from;
        else
            break;
    }
    int n = 0;
    for (int i = from; i < w.n && n < cmdedit_buffer_size - 1; ++i)
        word[n++] = static_cast<char>(plain(w.chars[i]));
    word[n] = '\0';
    return mode;
}

void cmdedit_collect_matches(const char *word, int mode)
{
    cmdedit_tab_complete(nullptr);
    const char *slash = strrchr(word, '/');
    // A word with a slash is looked up in that directory alone, even as a command: "src/ma"
    // searches "src/" for "ma". The slash stays in dir, so "/x" searches the root.
    if (slash) {
        char dir[cmdedit_buffer_size];
        size_t n = static_cast<size_t>(slash - word) + 1;
        memcpy(dir, word, n);
        dir[n] = '\0';
        search_dir(dir, true, slash + 1, mode);
    } else if (mode == cmdedit_complete_commands) {
        search_path(word);
    } else {
        search_dir(".", false, word, mode);
    }
    for (int i = 0; i < cmdedit_match_count; ++i) {
        char *m = cmdedit_matches[i];
        if (strcmp(m, "./") == 0 || strcmp(m, "../") == 0)
            m[strlen(m) - 1] = '\0';
    }
    // Both the removal of duplicates below, which compares neighbours only, and the common
    // beginning in complete_word depend on this order. The same command in two PATH directories
    // arrives here twice.
    if (cmdedit_match_count > 1)
        qsort(cmdedit_matches, static_cast<size_t>(cmdedit_match_count), sizeof *cmdedit_matches,
              cmdedit_compare_matches);
    int kept = 0;
    for (int i = 0; i < cmdedit_match_count; ++i) {
        if (kept > 0 && strcmp(cmdedit_matches[kept - 1], cmdedit_matches[i]) == 0)
            free(cmdedit_matches[i]);
        else
            cmdedit_matches[kept++] = cmdedit_matches[i];
    }
    cmdedit_match_count = kept;
}

void cmdedit_tab_complete(int *last_was_tab)
{
    if (!last_was_tab) {
        for (int i = 0; i < cmdedit_match_count; ++i)
            free(cmdedit_matches[i]);
        free(cmdedit_matches);
        cmdedit_matches = nullptr;
        cmdedit_match_count = 0;
        match_capacity = 0;
        return;
    }
    // The listing uses the matches as collected by the previous Tab, so the caller has to clear
    // the flag when another key comes between.
    if (*last_was_tab)
        list_matches();
    else
        complete_word(last_was_tab);
}
