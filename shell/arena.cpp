// The shell's own memory: one fixed block cut into tagged cells, released a
// whole lifetime (area) at a time; environment frames and the error paths.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "shell/shell.h"

namespace msh {

// arena_base <= arena_break <= arena_end holds: cells lie below the break, and getcell moves it up
// when no free cell is large enough.
char *arena_base;
char *arena_break;
char *arena_end;
// The cells form a ring in address order. cell_top is a bare header at the break that links back
// to cell_bottom, and cell_cursor is where the next search starts, so it must point at a header
// still in the ring.
shell_cell *cell_bottom, *cell_top, *cell_cursor;
int current_area;

env_frame current_env;
jmp_buf *failure_point;
jmp_buf *pending_error_point;
int exit_status;
int interactive;
char option_flags[26];
int exec_mode;
bool in_child;

namespace {

constexpr unsigned UNIT = 8;

// Links are offsets from arena_base, which keeps them at 32 bits. The pointer steps p + 1 and p +
// u below count in units, so they rely on a header filling exactly one UNIT.
shell_cell *cell_at(uint32_t off) { return reinterpret_cast<shell_cell *>(arena_base + off); }
uint32_t offset_of(const shell_cell *c) {
    return static_cast<uint32_t>(reinterpret_cast<const char *>(c) - arena_base);
}
shell_cell *next_of(const shell_cell *c) { return cell_at(c->next); }
// A cell tagged deeper than the current area is reusable even before it is swept. Lowering
// current_area therefore gives up the deeper cells at once, and nothing still needed may carry
// such a tag.
bool counts_free(const shell_cell *c) { return c->area > current_area; }
size_t units_to_next(const shell_cell *c) {
    return (reinterpret_cast<char *>(next_of(c)) - reinterpret_cast<const char *>(c)) / UNIT;
}

// The header of the cell whose memory starts at p, or NULL for a pointer
// that no cell of the arena hands out.
shell_cell *header_of(const void *p) {
    // Range and alignment are what is tested, so a pointer into the arena has to be the exact
    // start of a cell's memory. Pointers from elsewhere, such as string constants, give null, and
    // the functions built on this ignore them.
    const char *q = static_cast<const char *>(p);
    if (!p || !arena_base || q < reinterpret_cast<char *>(cell_bottom) + UNIT || q >= arena_break ||
        (q - arena_base) % UNIT)
        return nullptr;
    return reinterpret_cast<shell_cell *>(const_cast<char *>(q)) - 1;
}

// Ending an area walks only the part of the circle its levels used. For each
// level L (areas from AREA_LEVELS-1 up share the last level), the invariant:
// area_low[L] is NULL and no cell carries a tag of level L, or area_low[L] is
// the header of a cell of the circle and every cell tagged at level L lies
// between area_low[L] and area_high[L] (area_high is compared, never followed).
// Merging keeps it by moving a swallowed low mark to the cell that swallowed
// it; no level above deepest_level has a record.
constexpr int AREA_LEVELS = 64;
shell_cell *area_low[AREA_LEVELS];
shell_cell *area_high[AREA_LEVELS];
int deepest_level;

// Areas 63 and deeper share the last slot. The sweep still compares each cell's own tag, so a
// shared range does not free shallower cells.
int area_level(int a) { return a < AREA_LEVELS ? a : AREA_LEVELS - 1; }

void record_cell(shell_cell *p, int a) {
    if (a < 1 || a >= CELL_FREE) return;
    int level = area_level(a);
    if (!area_low[level] || p < area_low[level]) area_low[level] = p;
    if (!area_high[level] || p > area_high[level]) area_high[level] = p;
    if (level > deepest_level) deepest_level = level;
}

// p takes in its successor q, whose header stops being one.
void swallow_next(shell_cell *p) {
    shell_cell *q = next_of(p);
    p->next = q->next;
    for (int i = 1; i <= deepest_level; i++)
        if (area_low[i] == q) area_low[i] = p;
}

[[noreturn]] void arena_abort(const char *why) {
    puts(why);
    abort();
}

}  // namespace

void arena_setup(void *block, size_t size) {
    arena_base = static_cast<char *>(block);
    arena_break = arena_base;
    arena_end = arena_base + size;
    // Cells hold pointers: keep every unit aligned to its own size.
    while (reinterpret_cast<uintptr_t>(arena_break) % UNIT) arena_break++;
    cell_bottom = reinterpret_cast<shell_cell *>(arena_break);
    // The ring starts as one header linked to itself, bottom and top at once. Its area 0 keeps it
    // from counting as free, so the first getcell has to grow the arena.
    cell_bottom->next = offset_of(cell_bottom);
    cell_bottom->area = 0;
    arena_break += UNIT;
    cell_top = cell_cursor = cell_bottom;
    for (int i = 0; i < AREA_LEVELS; i++) area_low[i] = area_high[i] = nullptr;
    deepest_level = 0;
}

void *getcell(unsigned nbytes) {
    if (nbytes == 0) arena_abort("getcell(0)");
    size_t u = (static_cast<size_t>(nbytes) + UNIT - 1) / UNIT + 1;
    shell_cell *p = cell_cursor;
    do {
        if (counts_free(p)) {
            shell_cell *q;
            while ((q = next_of(p)) != cell_cursor && counts_free(q)) swallow_next(p);
            if (next_of(p) > p && units_to_next(p) >= u) goto found;
        }
        p = next_of(p);
    } while (p != cell_cursor);
    {
        size_t g = u > 256 ? u : 256;
        if (g * UNIT >= static_cast<size_t>(arena_end - arena_break)) return nullptr;
        shell_cell *old_top = cell_top;
        if (reinterpret_cast<char *>(old_top) + UNIT != arena_break) arena_abort("not contig");
        arena_break += g * UNIT;
        shell_cell *top = reinterpret_cast<shell_cell *>(arena_break) - 1;
        top->area = 0;
        top->next = offset_of(cell_bottom);
        old_top->area = CELL_FREE;
        old_top->next = offset_of(top);
        cell_top = top;
        p = old_top;
    }
found:
    shell_cell *succ = next_of(p);
    shell_cell *rest = p + u;
    if (rest < succ) {
        rest->area = CELL_FREE;
        rest->next = p->next;
        p->next = offset_of(rest);
    } else if (rest != succ) {
        arena_abort("OOM");
    }
    cell_cursor = rest;
    p->area = current_area;
    if (current_area > 0) record_cell(p, current_area);
    return p + 1;
}

void free_cell(void *p) {
    shell_cell *h = header_of(p);
    if (!h) return;
    // Pulling the cursor back lets the next search find the freed cell early. Merging with its
    // neighbours is left to getcell and merge_free_cells.
    if (h < cell_cursor) cell_cursor = h;
    h->area = CELL_FREE;
}

void free_area_cells(int a) {
    if (a < 1) {
        for (int i = 0; i < AREA_LEVELS; i++) area_low[i] = area_high[i] = nullptr;
        deepest_level = 0;
        for (shell_cell *p = cell_bottom; p != cell_top; p = next_of(p))
            if (p->area >= a) p->area = CELL_FREE;
        return;
    }
    int from = area_level(a);
    if (from > deepest_level) return;
    shell_cell *start = nullptr, *end = nullptr;
    for (int i = from; i <= deepest_level; i++) {
        if (area_low[i] && (!start || area_low[i] < start)) start = area_low[i];
        if (area_high[i] && (!end || area_high[i] > end)) end = area_high[i];
    }
    // The shared last level keeps its record while cells below a stay in it.
    int kept = a > from ? from : from - 1;
    for (int i = kept + 1; i <= deepest_level; i++) area_low[i] = area_high[i] = nullptr;
    deepest_level = kept;
    if (!start) return;
    for (shell_cell *p = start; p != cell_top && p <= end; p = next_of(p))
        if (p->area >= a) p->area = CELL_FREE;
}

void set_cell_area(void *p, int a) {
    // A cell keeping its tag is already recorded under it.
    if (shell_cell *h = header_of(p); h && h->area != a) {
        h->area = a;
        record_cell(h, a);
    }
}

int cell_area_of(const void *p) {
    shell_cell *h = header_of(p);
    return h ? h->area : 0;
}

void merge_free_cells() {
    shell_cell *last = nullptr;
    for (shell_cell *p = cell_bottom; p != cell_top; p = next_of(p)) {
        if (!counts_free(p)) continue;
        shell_cell *q;
        while ((q = next_of(p)) != cell_top && counts_free(q)) swallow_next(p);
        last = p;
    }
    if (last) cell_cursor = last;
}

// Does not return null, so callers use the result unchecked. They must be ready to be left by a
// longjmp instead.
void *alloc_string_space(unsigned n) {
    void *p = getcell(n);
    if (!p) {
        shell_error("out of string space");
        // Nothing may write through a missing cell: abandon the command.
        shell_fail();
    }
    return p;
}

char *save_string(const char *s, int a) {
    static char empty[1];
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(getcell(static_cast<unsigned>(n)));
    if (!p) {
        // Out of memory yields a shared empty string outside the arena, which free_cell and
        // set_cell_area ignore. It is cleared again each time in case an earlier caller wrote to
        // it.
        empty[0] = 0;
        return empty;
    }
    set_cell_area(p, a);
    memcpy(p, s, n);
    return p;
}

word_block *new_word_block(int n) {
    auto *b = static_cast<word_block *>(
        alloc_string_space(static_cast<unsigned>(offsetof(word_block, words) + n * sizeof(char *))));
    b->capacity = static_cast<int16_t>(n);
    b->count = 0;
    return b;
}

// Appends and returns the block, which may have moved: the caller must go on with the result, as
// the old block is freed when it grows.
word_block *add_word(char *word, word_block *b) {
    if (!b) b = new_word_block(16);
    if (b->count >= b->capacity) {
        // Capacity doubles from 16 and is kept in an int16_t; doubling 16384 would give 32768, one
        // more than that holds.
        if (b->count >= 16384) {
            shell_error("too many words");
            shell_fail();
        }
        word_block *nb = new_word_block(2 * b->count);
        memcpy(nb->words, b->words, b->count * sizeof(char *));
        nb->count = b->count;
        free_cell(b);
        b = nb;
    }
    b->words[b->count++] = word;
    return b;
}

// Consumes the block. Exactly count pointers are copied, so a list that needs a closing null must
// have had it added as a word.
char **word_block_to_array(word_block *b) {
    if (!b) return nullptr;
    if (b->count == 0) {
        free_cell(b);
        return nullptr;
    }
    auto **v = static_cast<char **>(alloc_string_space(static_cast<unsigned>(b->count * sizeof(char *))));
    memcpy(v, b->words, b->count * sizeof(char *));
    free_cell(b);
    return v;
}

void pop_env_frame() {
    env_frame *saved = current_env.previous;
    if (!saved) return;
    current_env = *saved;
    free_cell(saved);
}

void pop_all_env_frames() {
    while (current_env.previous) pop_env_frame();
}

// With 0 it saves the current frame and returns 0; with anything else it drops the frame and
// returns 1. This suits the two returns of setjmp, whose second value comes from the longjmp in
// shell_error.
int push_env_frame(int f) {
    if (f) {
        pop_env_frame();
        return 1;
    }
    auto *saved = static_cast<env_frame *>(getcell(sizeof(env_frame)));
    if (!saved) {
        // Unwinding first makes shell_error use the outermost frame's error point.
        pop_all_env_frames();
        shell_error("out of string space");
        shell_fail();
    }
    *saved = current_env;
    // Set after the copy was taken, so the saved frame keeps its own link and error point for
    // pop_env_frame to bring back.
    current_env.previous = saved;
    current_env.error_point = pending_error_point;
    return 0;
}

void shell_fail() { longjmp(*failure_point, 1); }

void shell_warn(const char *msg) {
    if (msg && *msg) {
        print_to_stderr(msg);
        exit_status = -1;
    }
    print_to_stderr("\n");
    if (opt('e')) leave_shell();
}

// May or may not return. It returns under option n, or in an interactive shell with no error
// point, after the input is reset to the bottom of the stack; callers therefore still need a
// return path of their own.
void shell_error(const char *msg) {
    shell_warn(msg);
    if (opt('n')) return;
    if (!interactive) leave_shell();
    if (current_env.error_point) longjmp(*current_env.error_point, 1);
    close_shell_fds();
    current_env.input_base = current_env.input_top = &input_stack[0];
}

void leave_shell() {
    // During the exec built-in, leaving means jumping back to its setjmp, so that it can restore
    // its state first.
    if (exec_mode) shell_fail();
    unlink_pending_heredocs();
    unlink_heredocs_of_area(1);
    // The exit trap's own commands do not change the status the shell leaves with.
    int status = exit_status;
    run_trap(0);
    // _exit does not flush stdio, so a built-in that prints through stdout has to flush it itself.
    _exit(status);
}

void close_shell_fds() {
    for (int fd = FD_BASE; fd < FD_BASE + 10; fd++) close(fd);
}

int char_in_set(int c, const char *set) {
    for (; *set; set++)
        if (static_cast<signed char>(*set) == c) return 1;
    return 0;
}

int string_has_any(const char *s, const char *set) {
    for (; *s; s++)
        if (char_in_set(static_cast<signed char>(*s), set)) return 1;
    return 0;
}

char *number_to_text(int n) {
    static char text[20];
    char *p = text + sizeof text - 1;
    *p = 0;
    unsigned u = static_cast<unsigned>(n);
    do *--p = static_cast<char>('0' + u % 10);
    while (u /= 10);
    // The digits were laid down from the end of the buffer and move to its front with their NUL:
    // 42 moves 3 bytes. The result lives in a static buffer that the next call overwrites.
    memmove(text, p, static_cast<size_t>(text + sizeof text - p));
    return text;
}

void print_to_stderr(const char *s) {
    if (s && *s) {
        ssize_t r = write(2, s, strlen(s));
        (void)r;
    }
}

void print_number_to_stderr(int n) { print_to_stderr(number_to_text(n)); }

}  // namespace msh
