// The line editor's display, editing and history operations and its key table.
// Everything acts on the editing state and writes to cmdedit_out, so the same
// code runs on a terminal and in the unit tests.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "lib/alloc.h"
#include "shell/lineedit/cmdedit_internal.h"

char *cmdedit_command;
int cmdedit_len;
int cmdedit_cursor;
const char *cmdedit_prompt = "";
int cmdedit_prompt_len;
int cmdedit_x;
int cmdedit_y;
int cmdedit_width = 80;
struct termios cmdedit_saved_termios;
struct termios cmdedit_raw_termios;
int cmdedit_flags;
uid_t cmdedit_euid;
uid_t cmdedit_uid;
gid_t cmdedit_gid;
FILE *cmdedit_out; // set by cmdedit_read_input: no start-up code writes it

char *cmdedit_history[cmdedit_history_max + 1];
int cmdedit_history_count;
int cmdedit_history_pos;

namespace {

constexpr int ctrl(char c) { return c & 0x1F; }
constexpr int key_del = 0x7F;
constexpr int key_csi = 0x9B;

// Set while the previous key was Tab, so that a second Tab lists the matches.
int last_was_tab;

void out_text(const char *text) { fputs(text, cmdedit_out); }

void cursor_to_start() { cmdedit_backward(cmdedit_cursor); }

// The line from the slot being shown, cursor at its end.
void history_show()
{
    const char *text = cmdedit_history[cmdedit_history_pos];
    if (!text)
        text = "";
    size_t n = strnlen(text, cmdedit_max_len);
    memcpy(cmdedit_command, text, n);
    cmdedit_command[n] = '\0';
    cmdedit_len = static_cast<int>(n);
    cmdedit_redraw(cmdedit_y, 0);
}

// The line as it stands goes into the slot being left, unless it is empty
// and the slot already has text.
void history_save_current()
{
    char *&slot = cmdedit_history[cmdedit_history_pos];
    if (cmdedit_len == 0 && slot)
        return;
    // The slot owns its copy, so a history entry changed while browsing keeps the change when the
    // user returns to it.
    free(slot);
    slot = om_xstrdup(cmdedit_command);
}

void history_up()
{
    if (cmdedit_history_pos > 0) {
        cmdedit_history_prev();
        history_show();
    } else {
        cmdedit_bell();
    }
}

void history_down()
{
    if (cmdedit_history_next())
        history_show();
}

void kill_to_start()
{
    if (cmdedit_cursor == 0)
        return;
    int cut = cmdedit_cursor;
    memmove(cmdedit_command, cmdedit_command + cut, static_cast<size_t>(cmdedit_len - cut + 1));
    cmdedit_len -= cut;
    cmdedit_redraw(cmdedit_y, cmdedit_len);
}

void delete_word_back()
{
    auto space_before = [] { return isspace(static_cast<unsigned char>(cmdedit_command[cmdedit_cursor - 1])); };
    while (cmdedit_cursor > 0 && space_before())
        cmdedit_backspace();
    while (cmdedit_cursor > 0 && !space_before())
        cmdedit_backspace();
}

void interrupt_line()
{
    // Has to run before the length is cleared, because it prints the rest of the line to get below
    // it.
    cmdedit_goto_new_line();
    cmdedit_len = 0;
    cmdedit_command[0] = '\0';
    last_was_tab = 0;
    cmdedit_put_prompt();
}

// The keys of ESC x, ESC '[' x and ESC 'O' x.
int plain_sequence_key(unsigned char final)
{
    switch (final) {
    case 'A': return cmdedit_key_up;
    case 'B': return cmdedit_key_down;
    case 'C': return cmdedit_key_right;
    case 'D': return cmdedit_key_left;
    case 'H': return cmdedit_key_home;
    case 'F': return cmdedit_key_end;
    default: return cmdedit_key_unknown;
    }
}

int sequence_key(const cmdedit_decoder &d, unsigned char final)
{
    if (d.odd)
        return cmdedit_key_unknown;
    if (d.params == 0)
        return plain_sequence_key(final);
    if (d.params != 1 || final != '~')
        return cmdedit_key_unknown;
    switch (d.first_param) {
    case '1': return cmdedit_key_home;
    case '3': return cmdedit_key_delete;
    case '4': return cmdedit_key_end;
    default: return cmdedit_key_unknown;
    }
}

} // namespace

void cmdedit_bell() { putc('\a', cmdedit_out); }

// next is what already stands at the start of the following row, so that a wrap does not wipe it.
// 0 will do when the caller prints on or nothing stands there.
void cmdedit_out_char(int next)
{
    // At the end of the line this prints a blank and still advances, one past cmdedit_len;
    // cmdedit_delete uses that to wipe the last column and then steps back.
    int c = cmdedit_cursor < cmdedit_len ? static_cast<unsigned char>(cmdedit_command[cmdedit_cursor]) : ' ';
    putc(c, cmdedit_out);
    ++cmdedit_cursor;
    if (++cmdedit_x >= cmdedit_width) {
        // The terminal holds the cursor in the last column until something is
        // printed: one character and a backspace really move it to the next row.
        ++cmdedit_y;
        cmdedit_x = 0;
        putc(next ? next : ' ', cmdedit_out);
        putc('\b', cmdedit_out);
    }
}

void cmdedit_put_till_end()
{
    while (cmdedit_cursor < cmdedit_len)
        cmdedit_out_char(0);
}

void cmdedit_goto_new_line()
{
    cmdedit_put_till_end();
    // In column 0 the wrap in cmdedit_out_char has already reached a fresh row, and a newline
    // would leave an empty one.
    if (cmdedit_x != 0)
        putc('\n', cmdedit_out);
}

void cmdedit_backward(int n)
{
    if (n > cmdedit_cursor)
        n = cmdedit_cursor;
    if (n <= 0)
        return;
    cmdedit_cursor -= n;
    if (n <= cmdedit_x) {
        if (n < 4) {
            for (int i = 0; i < n; ++i)
                putc('\b', cmdedit_out);
        } else {
            fprintf(cmdedit_out, "\033[%dD", n);
        }
        cmdedit_x -= n;
        return;
    }
    if (cmdedit_x != 0) {
        putc('\r', cmdedit_out);
        n -= cmdedit_x;
        cmdedit_x = 0;
    }
    // From column 0, n characters back lie ceil(n / width) rows up; a
    // distance of whole rows lands in column 0 of a row, not past the end of
    // the row above.
    int rows = (n + cmdedit_width - 1) / cmdedit_width;
    fprintf(cmdedit_out, "\033[%dA", rows);
    cmdedit_y -= rows;
    // At width 80, going back 10 from column 5 leaves n at 5, so rows is 1 and the new column 75.
    cmdedit_x = cmdedit_width * rows - n;
    if (cmdedit_x > 0)
        fprintf(cmdedit_out, "\033[%dC", cmdedit_x);
}

void cmdedit_put_prompt()
{
    out_text(cmdedit_prompt);
    cmdedit_cursor = 0;
    // A prompt as wide as the terminal or wider already fills rows of its own.
    cmdedit_x = cmdedit_prompt_len % cmdedit_width;
    cmdedit_y = cmdedit_prompt_len / cmdedit_width;
}

// Repaints prompt and line. y is the number of rows from the terminal's cursor up to the prompt's
// first row, back the distance of the final cursor from the end of the line.
void cmdedit_redraw(int y, int back)
{
    if (y > 0)
        fprintf(cmdedit_out, "\033[%dA", y);
    putc('\r', cmdedit_out);
    cmdedit_put_prompt();
    cmdedit_put_till_end();
    // Wipes what a longer line left after the new end, so it must come before the cursor moves
    // back.
    out_text("\033[J");
    cmdedit_backward(back);
}

void cmdedit_delete()
{
    if (cmdedit_cursor >= cmdedit_len)
        return;
    int at = cmdedit_cursor;
    // "abcd" with the cursor at 1 moves "cd" and the NUL, prints "cd" and a blank, and goes back
    // from 4 to 1.
    memmove(cmdedit_command + at, cmdedit_command + at + 1, static_cast<size_t>(cmdedit_len - at));
    --cmdedit_len;
    cmdedit_put_till_end();
    cmdedit_out_char(0);  // a blank over the old last column
    cmdedit_backward(cmdedit_cursor - at);
}

void cmdedit_backspace()
{
    if (cmdedit_cursor > 0) {
        cmdedit_backward(1);
        cmdedit_delete();
    }
}

void cmdedit_forward()
{
    // Moving right reprints the character under the cursor. The one after it is passed on for a
    // wrap; at the last character that is the NUL, which shows as a blank.
    if (cmdedit_cursor < cmdedit_len)
        cmdedit_out_char(static_cast<unsigned char>(cmdedit_command[cmdedit_cursor + 1]));
}

void cmdedit_insert(int c)
{
    if (cmdedit_len >= cmdedit_max_len)
        return;
    ++cmdedit_len;
    if (cmdedit_cursor == cmdedit_len - 1) {
        cmdedit_command[cmdedit_cursor] = static_cast<char>(c);
        cmdedit_command[cmdedit_len] = '\0';
        cmdedit_out_char(0);
        return;
    }
    int at = cmdedit_cursor;
    // The length already counts the new character, so the NUL moves too: 'c' put into "abd" at 2
    // moves two bytes, prints "cd" and goes back one, to 3.
    memmove(cmdedit_command + at + 1, cmdedit_command + at, static_cast<size_t>(cmdedit_len - at));
    cmdedit_command[at] = static_cast<char>(c);
    cmdedit_put_till_end();
    cmdedit_backward(cmdedit_cursor - at - 1);
}

// The caller must have checked that cmdedit_history_pos is above 0. Saving comes first, while the
// position still names the slot being left.
void cmdedit_history_prev()
{
    history_save_current();
    --cmdedit_history_pos;
}

int cmdedit_history_next()
{
    if (cmdedit_history_pos >= cmdedit_history_count) {
        cmdedit_bell();
        return 0;
    }
    history_save_current();
    return ++cmdedit_history_pos;
}

void cmdedit_history_add(const char *line)
{
    // The copy of the edited line that browsing left behind goes in any case,
    // so the next line starts browsing from the newest entry.
    free(cmdedit_history[cmdedit_history_count]);
    cmdedit_history[cmdedit_history_count] = nullptr;
    if (*line) {
        if (cmdedit_history_count == cmdedit_history_max) {
            free(cmdedit_history[0]);
            // The nine newer lines move down one, and the stale pointer left in slot 9 is
            // overwritten by the copy stored below.
            memmove(cmdedit_history, cmdedit_history + 1, sizeof cmdedit_history[0] * (cmdedit_history_max - 1));
            --cmdedit_history_count;
        }
        cmdedit_history[cmdedit_history_count++] = om_xstrdup(line);
        cmdedit_history[cmdedit_history_count] = nullptr;
    }
    cmdedit_history_pos = cmdedit_history_count;
}

int cmdedit_decode(cmdedit_decoder *d, unsigned char byte)
{
    constexpr unsigned char esc = 0x1B;
    if (d->stage == 0) {
        if (byte != esc)
            return byte;
        d->stage = 1;
        return cmdedit_key_pending;
    }
    // A new escape abandons the sequence begun; Tab completes as after an
    // escape alone; any other control byte ends the sequence and is a key of
    // its own, so that nothing typed after a stray escape is swallowed.
    if (byte == esc) {
        *d = {};
        d->stage = 1;
        return cmdedit_key_pending;
    }
    if (byte == '\t') {
        *d = {};
        return cmdedit_key_tab;
    }
    if (byte < 0x20 || byte >= 0x7F) {
        *d = {};
        return byte;
    }
    if (d->stage == 1) {
        if (byte == '[' || byte == 'O') {
            d->stage = 2;
            return cmdedit_key_pending;
        }
        *d = {};
        return plain_sequence_key(byte);
    }
    if (d->stage == 3) {
        *d = {};
        return cmdedit_key_unknown;
    }
    if (byte == '[' && d->params == 0 && !d->odd) {
        d->stage = 3;  // ESC '[' '[' and one letter: a function key of the Linux console
        return cmdedit_key_pending;
    }
    if (byte < 0x40) {
        if (byte >= 0x30) {
            if (d->params == 0)
                d->first_param = byte;
            if (d->params < 2)
                ++d->params;  // one, or more than one: all the keys need to know
        } else {
            d->odd = true;
        }
        return cmdedit_key_pending;
    }
    int key = sequence_key(*d, byte);
    *d = {};
    return key;
}

void cmdedit_begin(const char *prompt, char *command)
{
    cmdedit_command = command;
    cmdedit_command[0] = '\0';
    cmdedit_len = 0;
    cmdedit_cursor = 0;
    cmdedit_y = 0;
    last_was_tab = 0;
    cmdedit_prompt = prompt ? prompt : "";
    cmdedit_prompt_len = static_cast<int>(strlen(cmdedit_prompt));
    // The prompt arithmetic divides by the width, so a 0 must not get through.
    if (cmdedit_width < 2)
        cmdedit_width = 80;
    cmdedit_put_prompt();
}

cmdedit_outcome cmdedit_key(int key)
{
    bool tab = false;
    cmdedit_outcome outcome = cmdedit_go_on;
    switch (key) {
    case ctrl('A'):
    case cmdedit_key_home:
        cursor_to_start();
        break;
    case ctrl('B'):
    case cmdedit_key_left:
        cmdedit_backward(1);
        break;
    case ctrl('C'):
        interrupt_line();
        break;
    case ctrl('D'):
        if (cmdedit_len == 0)
            return cmdedit_end_input;
        cmdedit_delete();
        break;
    case ctrl('E'):
    case cmdedit_key_end:
        cmdedit_put_till_end();
        break;
    case ctrl('F'):
    case cmdedit_key_right:
        cmdedit_forward();
        break;
    case ctrl('H'):
    case key_del:
        cmdedit_backspace();
        break;
    case '\t':
    case cmdedit_key_tab:
        tab = true;
        cmdedit_tab_complete(&last_was_tab);
        break;
    case '\n':
    case '\r':
        outcome = cmdedit_accept;
        break;
    case ctrl('K'):
        cmdedit_len = cmdedit_cursor;
        cmdedit_command[cmdedit_len] = '\0';
        out_text("\033[J");
        break;
    case ctrl('L'):
        // From the top left corner there are no rows to climb, hence the 0, and the clearing
        // inside the redraw empties the screen below the line.
        out_text("\033[H");
        cmdedit_redraw(0, cmdedit_len - cmdedit_cursor);
        break;
    case ctrl('N'):
    case cmdedit_key_down:
        history_down();
        break;
    case ctrl('P'):
    case cmdedit_key_up:
        history_up();
        break;
    case ctrl('U'):
        kill_to_start();
        break;
    case ctrl('W'):
        delete_word_back();
        break;
    case cmdedit_key_delete:
        cmdedit_delete();
        break;
    case cmdedit_key_unknown:
        cmdedit_bell();
        break;
    default:
        // Other control characters and codes from 0x100 up have no text to insert and are ignored.
        if (key >= 0x20 && key <= 0xFF && key != key_del && key != key_csi)
            cmdedit_insert(key);
        break;
    }
    // After Tab the flag stays as cmdedit_tab_complete set it; another key in between makes the
    // next Tab complete afresh.
    if (!tab)
        last_was_tab = 0;
    return outcome;
}

int cmdedit_finish_line()
{
    // The history copy is taken before the newline goes in. At most 4094 characters plus newline
    // and NUL fill the 4096 bytes of the buffer.
    cmdedit_history_add(cmdedit_command);
    cmdedit_command[cmdedit_len++] = '\n';
    cmdedit_command[cmdedit_len] = '\0';
    return cmdedit_len;
}

void cmdedit_resize_redraw()
{
    // The cursor's row at the new width: with a prompt of 2, the cursor at 98 and the width going
    // from 120 to 80, it is 100 / 80 = 1 where cmdedit_y still says 0.
    int row = (cmdedit_cursor + cmdedit_prompt_len) / cmdedit_width;
    cmdedit_redraw(row > cmdedit_y ? row : cmdedit_y, cmdedit_len - cmdedit_cursor);
}
