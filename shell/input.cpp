// The shell's input stack: the terminal or script at the bottom, strings,
// word lists, command output and here-document bodies above it.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "shell/shell.h"

namespace msh {

namespace {
// input_stack points at the second element, so input_stack - 1, which stands for an empty stack,
// is still an address inside the array.
io_source input_storage[INPUT_DEPTH + 1];
io_arg input_args[INPUT_DEPTH];
// owner_id tells which source's bytes are in the buffer, -1 if none. The bottom source has
// main_buffer to itself, while buffered sources above it take turns in shared_buffer.
io_buffer main_buffer = {-1, {}, 0, 0};
io_buffer shared_buffer = {-1, {}, 0, 0};
int next_buffer_id;
char edit_buffer[4096];
int edit_pos, edit_len;

int take_buffer_id() {
    int id = next_buffer_id++;
    if (next_buffer_id == -1) next_buffer_id = 0;
    return id;
}

void echo_input_char(int c) {
    if (opt('v')) {
        char b = static_cast<char>(c);
        ssize_t r = write(2, &b, 1);
        (void)r;
    }
}

// With fd at -1 a later read reports the end again instead of using a descriptor number that may
// have been given out anew.
void end_fd(io_arg *arg) {
    close_if_not_std(arg->fd);
    arg->fd = -1;
}

// One byte from an unbuffered descriptor, 0 at its end. NUL bytes carry no
// text in the shell and are dropped.
int read_fd_byte(io_arg *arg) {
    unsigned char b;
    for (;;) {
        if (arg->fd < 0 || safe_read(arg->fd, &b, 1) != 1) {
            end_fd(arg);
            return 0;
        }
        if (b) return b;
    }
}

// A name for a new here-document file under $TMPDIR (else /tmp).
int make_heredoc_file(char *path, size_t size) {
    const char *dir = getenv("TMPDIR");
    if (!dir || *dir != '/') dir = "/tmp";
    // snprintf returns the full length it needed, so a result of size or more means the path was
    // cut and the template for mkostemp is not whole.
    if (static_cast<size_t>(snprintf(path, size, "%s/.msh_XXXXXX", dir)) >= size) return -1;
    return mkostemp(path, O_CLOEXEC);
}

// Writes one character of a body, keeping its literal mark as an escape.
struct body_writer {
    int fd;
    char buf[512];
    int n = 0;
    void put_byte(char b) {
        if (n == static_cast<int>(sizeof buf)) flush();
        buf[n++] = b;
    }
    void put(int c) {
        // A byte equal to QESC is escaped even without the mark, or src_here_file_char would take
        // it as the mark of the byte after it.
        if ((c & QUOTE) || static_cast<char>(c) == QESC) put_byte(QESC);
        put_byte(static_cast<char>(c));
    }
    void flush() {
        if (n) om_full_write(fd, buf, n);
        n = 0;
    }
};
}  // namespace

io_source *const input_stack = input_storage + 1;
io_arg temp_arg = {nullptr, nullptr, 0, -1, 0, nullptr};
const char *current_prompt = "";
int expand_error;
heredoc_record *pending_heredocs, *active_heredocs;

void input_reset() {
    current_env.line_ptr = line_buffer;
    // The top one below the base is the empty state; the first push then lands on input_stack.
    current_env.input_base = input_stack;
    current_env.input_top = input_stack - 1;
    current_env.error_point = nullptr;
    current_env.fd_base = FD_BASE;
    current_env.previous = nullptr;
}

// True for the bottom source and also for an empty stack.
bool at_own_input() { return current_env.input_top <= input_stack; }

bool input_used_up() {
    io_source *s = current_env.input_top;
    return s == input_stack && s->fn == src_line_string_char && s->held_char &&
           (!s->peek_char || s->peek_char == '\n');
}

bool input_finished() {
    io_source *s = current_env.input_top;
    // read_char sets last_char to 0 once a source has reported its end. A character pushed back
    // still counts as input, and a frame with no source left is finished too.
    return s < current_env.input_base || (!s->peek_char && s->last_char == 0);
}

void push_input_source(io_arg *arg, source_fn fn) {
    io_source *top = current_env.input_top + 1;
    if (top >= input_stack + INPUT_DEPTH) {
        shell_error("Shell input nested too deeply");
        expand_error++;
        return;
    }
    current_env.input_top = top;
    top->fn = fn;
    // An argument without a buffer id is copied into the slot for this depth, so the caller can
    // fill temp_arg again at once. One that has an id is used in place and must live as long as
    // the source.
    if (arg->buf_id != -1) {
        top->source_arg = arg;
    } else {
        io_arg *copy = &input_args[top - input_stack];
        *copy = *arg;
        top->source_arg = copy;
        copy->buf = top == input_stack ? &main_buffer : &shared_buffer;
        if (fn == src_file_char && copy->fd >= 0 && !isatty(copy->fd)) {
            // lseek fails on a pipe. A nested source of that kind stays unbuffered, because it
            // could not return to its place after another source had used shared_buffer. The
            // bottom source needs no way back, as nobody else fills main_buffer.
            off_t here = lseek(copy->fd, 0, SEEK_CUR);
            if (top == input_stack || here >= 0) {
                copy->buf_id = take_buffer_id();
                copy->pos = here < 0 ? 0 : here;
            }
        }
    }
    // This value is neither 0 nor a newline: the source counts as not yet ended, and even an empty
    // file gets the closing newline that read_char supplies.
    top->last_char = ~'\n';
    top->peek_char = top->held_char = top->newline_count = 0;
    top->kind = (fn == src_file_char || fn == src_line_char) ? SRC_FILE
                : (fn == src_subst_char || fn == src_subst_blank_char) ? SRC_SUBST
                                                                      : SRC_OTHER;
}

void push_input_fd(int fd) {
    temp_arg.fd = fd;
    temp_arg.buf_id = -1;
    push_input_source(&temp_arg, src_file_char);
}

int src_file_char(io_arg *arg, io_source *) {
    if (arg->buf_id != -1) {
        io_buffer *b = arg->buf;
        for (;;) {
            if (b->owner_id != arg->buf_id || b->next >= b->end) {
                // Another source's data is in the buffer: go back to our own place.
                if (b->owner_id != arg->buf_id && b != &main_buffer && arg->fd >= 0)
                    lseek(arg->fd, arg->pos, SEEK_SET);
                ssize_t n = arg->fd < 0 ? -1 : safe_read(arg->fd, b->data, sizeof b->data);
                if (n <= 0) {
                    // Another source may own the buffer by now, and its claim must stay.
                    if (b->owner_id == arg->buf_id) b->owner_id = -1;
                    end_fd(arg);
                    return 0;
                }
                b->owner_id = arg->buf_id;
                b->next = 0;
                b->end = static_cast<int>(n);
            }
            // Counts NUL bytes too, so pos is the file offset of the next unread byte. After a
            // block of 300 bytes read from offset 0, with 20 of them taken, pos is 20 while the
            // descriptor stands at 300; a refill after a change of owner seeks back to 20.
            arg->pos++;
            unsigned char c = static_cast<unsigned char>(b->data[b->next++]);
            if (c) return c;
        }
    }
    if (interactive && arg->fd == 0 && isatty(0)) {
        while (edit_pos >= edit_len) {
            edit_len = cmdedit_read_input(current_prompt, edit_buffer);
            edit_pos = 0;
        }
        unsigned char c = static_cast<unsigned char>(edit_buffer[edit_pos++]);
        // A 0 would tell read_char that the terminal has ended, so a NUL in the edited line
        // becomes a newline.
        return c ? c : '\n';
    }
    return read_fd_byte(arg);
}

int src_line_char(io_arg *arg, io_source *) {
    int c = read_fd_byte(arg);
    // Closing the descriptor makes the next call return 0, so the source gives one line. While
    // multiline is nonzero a construct is still open and more lines are let through.
    if (c == '\n' && multiline == 0) end_fd(arg);
    return c;
}

int src_here_file_char(io_arg *arg, io_source *) {
    int c = read_fd_byte(arg);
    if (c == QESC) {
        int d = read_fd_byte(arg);
        // An escape with no byte after it is the end of the file, and 0 must not get the mark or
        // it would no longer read as the end.
        return d ? (d | QUOTE) : 0;
    }
    return c;
}

// Captured command output (trailing newlines already dropped): every
// character literal inside double quotes, newlines as blanks outside.
int src_subst_char(io_arg *arg, io_source *src) {
    return src_quoted_string_char(arg, src);
}

int src_subst_blank_char(io_arg *arg, io_source *) {
    unsigned char c = static_cast<unsigned char>(*arg->word);
    if (!c) return 0;
    arg->word++;
    return c == '\n' ? ' ' : c;
}

// One text, then a single end character, then the end of the source.
static int text_then(io_arg *arg, io_source *src, int end) {
    if (src->held_char) return 0;
    unsigned char c = static_cast<unsigned char>(*arg->word);
    if (c) {
        arg->word++;
        return c;
    }
    // Remembers that the end character is out: "ab" with end '\n' gives 'a', 'b', '\n' and then 0.
    src->held_char = 1;
    return end;
}

int src_line_string_char(io_arg *arg, io_source *src) {
    return text_then(arg, src, '\n');
}

// Joins the words with blanks and ends with a newline: {"a", "bc"} gives "a bc\n" and then 0, an
// empty list just the newline. A null word means the next one has not been started; a null
// wordlist means the newline has been given.
int src_word_list_char(io_arg *arg, io_source *) {
    if (!arg->wordlist) return 0;
    if (!*arg->wordlist) {
        arg->wordlist = nullptr;
        return '\n';
    }
    if (!arg->word) arg->word = *arg->wordlist;
    unsigned char c = static_cast<unsigned char>(*arg->word);
    if (c) {
        arg->word++;
        return c;
    }
    arg->wordlist++;
    arg->word = nullptr;
    if (*arg->wordlist) return ' ';
    arg->wordlist = nullptr;
    return '\n';
}

int src_word_char(io_arg *arg, io_source *src) {
    return text_then(arg, src, ' ');
}

int src_string_char(io_arg *arg, io_source *) {
    unsigned char c = static_cast<unsigned char>(*arg->word);
    if (!c) return 0;
    arg->word++;
    return c;
}

int src_quoted_string_char(io_arg *arg, io_source *) {
    unsigned char c = static_cast<unsigned char>(*arg->word);
    if (!c) return 0;
    arg->word++;
    return c | QUOTE;
}

// A word as the parser stored it: QESC before a byte marks it literal.
int src_stored_word_char(io_arg *arg, io_source *) {
    unsigned char c = static_cast<unsigned char>(*arg->word);
    if (!c) return 0;
    arg->word++;
    // A QESC at the very end of the word has no byte to mark and is returned as it is.
    if (c == static_cast<unsigned char>(QESC) && *arg->word)
        return static_cast<unsigned char>(*arg->word++) | QUOTE;
    return c;
}

int src_stored_quoted_char(io_arg *arg, io_source *src) {
    int c = src_stored_word_char(arg, src);
    // The end must stay a bare 0; with QUOTE added it would look like a character.
    return c ? (c | QUOTE) : 0;
}

// Each positional parameter pushed in turn, a blank after all but the last.
static int next_positional(io_arg *arg, source_fn more, source_fn last) {
    if (!arg->wordlist || !*arg->wordlist) return 0;
    char *w = *arg->wordlist++;
    temp_arg.word = w;
    temp_arg.buf_id = -1;
    push_input_source(&temp_arg, *arg->wordlist ? more : last);
    current_env.input_top->kind = SRC_PARAM;
    return -1;
}

int src_positional_char(io_arg *arg, io_source *) {
    return next_positional(arg, src_word_char, src_string_char);
}

// The same, every character and the blanks between the parameters literal.
static int src_quoted_word_char(io_arg *arg, io_source *src) {
    int c = text_then(arg, src, ' ');
    return c ? (c | QUOTE) : 0;
}

int src_quoted_positional_char(io_arg *arg, io_source *) {
    return next_positional(arg, src_quoted_word_char, src_quoted_string_char);
}

int read_char() {
    io_source *s;
    while ((s = current_env.input_top) >= current_env.input_base) {
        // A pushed back character comes before the test of last_char, so it is delivered even when
        // the source has already ended.
        if (s->peek_char) {
            int c = s->peek_char;
            s->peek_char = 0;
            return c;
        }
        if (s->last_char) {
            int c = s->fn(s->source_arg, s);
            if (c == -1) continue;
            if (c) {
                // Under the 'v' option only the bottom source is echoed, not text from strings,
                // parameters or nested files.
                if (s == input_stack) echo_input_char(c);
                s->last_char = c;
                return c;
            }
            // A file whose last line has no newline gets one here. last_char is cleared first, so
            // the next call finds the source ended.
            if (s->kind == SRC_FILE && s->last_char != '\n') {
                s->last_char = 0;
                if (s == input_stack) echo_input_char('\n');
                return '\n';
            }
            s->last_char = 0;
        }
        // Inside an open construct the end of the frame's input is reported
        // to the parser instead of ending the shell.
        if (multiline && (s->kind == SRC_FILE || s == current_env.input_base)) return 0;
        if (s->kind == SRC_FILE) {
            // The source directly above the bottom one is done, so the next line comes from the
            // bottom again and needs the primary prompt.
            if (interactive && s == input_stack + 1) current_prompt = ps1_var->value;
        }
        current_env.input_top = s - 1;
    }
    // Only the outermost frame's end is the end of the shell's input.
    if (current_env.input_top >= input_stack || current_env.previous) return 0;
    leave_shell();
}

void unget_char(int c) {
    // There is room for one character per source, and a second call replaces the first. Pushing
    // back 0 stores nothing; the end is then found again through last_char.
    if (current_env.input_top >= current_env.input_base) current_env.input_top->peek_char = c;
}

int get_char_escaped(int context) {
    for (;;) {
        if (line_full(current_env.line_ptr)) {
            int c;
            while ((c = read_char()) != 0 && c != '\n') {
            }
            current_env.line_ptr = line_buffer;
            shell_error("input line too long");
            expand_error++;
            return c;
        }
        int c = read_char();
        if (context == '\'' || context == '`') return c;
        io_source *s = current_env.input_top;
        if (s >= current_env.input_base && s->kind == SRC_SUBST) return c;
        if (c != '\\') return c;
        c = read_char();
        if (c == 0) return '\\' | QUOTE;
        if (c == '\n' && context != '"') continue;
        return c | QUOTE;
    }
}

// Takes over fd: one that is already high enough is kept, a lower one is duplicated and closed. It
// is closed even when the duplication fails and -1 is returned, so the caller must not use the old
// number again.
int move_fd_high(int fd) {
    if (fd >= current_env.fd_base) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        return fd;
    }
    int high = fcntl(fd, F_DUPFD_CLOEXEC, current_env.fd_base);
    close(fd);
    if (high < 0) shell_error("too many files open in shell");
    return high;
}

int open_script_file(const char *name) {
    int fd = 0;
    if (strcmp(name, "-") != 0) {
        fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            print_to_stderr(name);
            shell_error(": cannot open");
            return 1;
        }
    }
    fd = move_fd_high(fd);
    if (fd < 0) return 1;
    push_input_fd(fd);
    return 0;
}

void close_if_not_std(int fd) {
    if (fd > 2) close(fd);
}

void read_heredoc_body(char **name, const char *tag, int context) {
    char path[PATH_MAX];
    int fd = make_heredoc_file(path, sizeof path);
    if (fd < 0) return;
    *name = save_string(path, current_area);
    jmp_buf jb;
    pending_error_point = &jb;
    // setjmp returns 0 at first and nonzero after a jump to jb. The branch is the way out after an
    // error while the body is read, and it gives up the half-written file.
    if (push_env_frame(setjmp(jb))) {
        unlink(path);
        close(fd);
        return;
    }
    // The end of the current source ends the body; lower sources stay unread.
    current_env.input_base = current_env.input_top;
    body_writer out{fd};
    // One byte more than the longest piece, for the NUL.
    char plain[LINE_SIZE + 1];
    for (;;) {
        if (interactive && at_own_input()) current_prompt = ps2_var->value;
        int n = 0, c;
        bool long_line = false;
        int line_start = out.n;
        while ((c = get_char_escaped(context)) != 0 && c != '\n') {
            if (context == '\'') c &= CHAR_MASK;
            // A line longer than LINE_SIZE goes out in pieces, and long_line keeps its last piece
            // from being taken for the tag.
            if (n == LINE_SIZE) {
                long_line = true;
                line_start = 0;
                out.flush();
                n = 0;
            }
            plain[n++] = static_cast<char>(c);
            out.put(c);
        }
        plain[n] = 0;
        if (c == '\n' && !long_line && strcmp(plain, tag) == 0) {
            out.n = line_start;
            break;
        }
        // Input that ends before the tag is reported, but the text read so far stays in the file.
        if (c == 0) {
            out.flush();
            print_to_stderr("here document `");
            print_to_stderr(tag);
            shell_error("' unclosed");
            break;
        }
        out.put('\n');
    }
    out.flush();
    pop_env_frame();
    close(fd);
}

// Returns a descriptor for reading the body, or -1. Without expand that is the stored file itself;
// otherwise the text is expanded into a second temporary file.
int open_heredoc(const char *file, int expand) {
    if (!file) return -1;
    int in = open(file, O_RDONLY | O_CLOEXEC);
    if (in < 0 || !expand) return in;
    char path[PATH_MAX];
    int fd = make_heredoc_file(path, sizeof path);
    if (fd < 0) {
        close(in);
        return -1;
    }
    jmp_buf jb;
    pending_error_point = &jb;
    if (push_env_frame(setjmp(jb))) {
        unlink(path);
        close(fd);
        return -1;
    }
    temp_arg.fd = in;
    temp_arg.buf_id = -1;
    push_input_source(&temp_arg, src_here_file_char);
    // Makes the stored body the lowest source of this frame, so its end comes back as 0 instead of
    // reading on in the shell's own input.
    current_env.input_base = current_env.input_top;
    body_writer out{fd};
    int c;
    while ((c = read_expanded_char(0, 0)) != 0) out.put_byte(static_cast<char>(c));
    out.flush();
    pop_env_frame();
    close(fd);
    int r = open(path, O_RDONLY | O_CLOEXEC);
    // The name can go once r is open; the data stays until the last descriptor for it is closed.
    unlink(path);
    return r;
}

bool tree_has_heredocs(const tree_node *t) {
    if (!t) return false;
    // redirs may be null and otherwise ends with a null pointer.
    for (redir_record **r = t->redirs; r && *r; r++)
        if (((*r)->flags & IO_HERE) && (*r)->name) return true;
    return tree_has_heredocs(t->left) || tree_has_heredocs(t->right);
}

// In a background child: give every here-document of the subtree a copy of
// its own, so the parent may remove its files whenever their area ends.
void take_over_heredocs(tree_node *t) {
    if (!t) return;
    for (redir_record **r = t->redirs; r && *r; r++) {
        if (!((*r)->flags & IO_HERE) || !(*r)->name) continue;
        char path[PATH_MAX];
        int out = make_heredoc_file(path, sizeof path);
        int in = out < 0 ? -1 : open((*r)->name, O_RDONLY | O_CLOEXEC);
        if (in >= 0) copy_fd_loop(in, out, 0);
        if (in >= 0) close(in);
        if (out < 0) continue;
        close(out);
        (*r)->name = save_string(path, current_area);
        for (heredoc_record *h = active_heredocs; h; h = h->next)
            if (h->redir == *r) h->owner = getpid();
    }
    take_over_heredocs(t->left);
    take_over_heredocs(t->right);
}

void unlink_pending_heredocs() {
    // A forked child inherits this list. The test of owner keeps it from removing files that
    // belong to its parent.
    for (heredoc_record *h = pending_heredocs; h; h = h->next)
        if (h->redir->name && h->owner == getpid()) unlink(h->redir->name);
    pending_heredocs = nullptr;
}

// Drops the records whose area number is a or higher. It reads each record and its file name, so
// it has to run before those cells are freed. link is the address of the pointer that leads to h,
// which lets the first record be taken out like any other.
void unlink_heredocs_of_area(int a) {
    heredoc_record **link = &active_heredocs;
    while (heredoc_record *h = *link) {
        if (cell_area_of(h) >= a) {
            if (h->redir->name && h->owner == getpid()) unlink(h->redir->name);
            *link = h->next;
        } else {
            link = &h->next;
        }
    }
}

}  // namespace msh
