// The line editor's state and operations, shared by the key loop, the Tab
// completion and their unit tests. Everything here acts on the globals below
// and writes to cmdedit_out; only cmdedit_term.cpp touches the terminal.
#pragma once
#include <cstdio>
#include <sys/types.h>
#include <termios.h>

// The longest line while editing: the newline and the NUL added on return
// still fit into the caller's 4096 bytes.
constexpr int cmdedit_max_len = 4094;
constexpr int cmdedit_buffer_size = 4096;
constexpr int cmdedit_history_max = 10;

// Editing state, valid during one read.
extern char *cmdedit_command;
extern int cmdedit_len;
extern int cmdedit_cursor;
extern const char *cmdedit_prompt;
extern int cmdedit_prompt_len;
extern int cmdedit_x;
extern int cmdedit_y;
extern int cmdedit_width;
extern struct termios cmdedit_saved_termios;
extern struct termios cmdedit_raw_termios;
extern int cmdedit_flags;
extern uid_t cmdedit_euid;
extern uid_t cmdedit_uid;
extern gid_t cmdedit_gid;
// Where the editor's output goes: standard output (from the first
// cmdedit_read_input on), or a memory stream in tests.
extern FILE *cmdedit_out;

constexpr int cmdedit_flag_ids = 1;
constexpr int cmdedit_flag_winch = 2;
constexpr int cmdedit_flag_raw = 4;

// History, kept for the process's life: up to ten lines, oldest first, and one
// more slot for the line being edited while the user browses.
extern char *cmdedit_history[cmdedit_history_max + 1];
extern int cmdedit_history_count;
extern int cmdedit_history_pos;

// Matches of the last completion, kept so that a second Tab can list them.
extern char **cmdedit_matches;
extern int cmdedit_match_count;

// Display operations.
void cmdedit_out_char(int next);
void cmdedit_put_till_end();
void cmdedit_goto_new_line();
void cmdedit_backward(int n);
void cmdedit_put_prompt();
void cmdedit_redraw(int y, int back);
void cmdedit_bell();

// Editing operations.
void cmdedit_delete();
void cmdedit_backspace();
void cmdedit_forward();
void cmdedit_insert(int c);

// History operations.
void cmdedit_history_prev();
int cmdedit_history_next();
void cmdedit_history_add(const char *line);

// Keys after escape-sequence decoding: plain bytes are themselves, the
// sequences' meanings come above the byte range.
enum cmdedit_key_code : int {
    cmdedit_key_pending = -1,
    cmdedit_key_up = 0x100,
    cmdedit_key_down,
    cmdedit_key_right,
    cmdedit_key_left,
    cmdedit_key_home,
    cmdedit_key_end,
    cmdedit_key_delete,
    cmdedit_key_tab,
    cmdedit_key_unknown,
};

// Escape-sequence decoder: fed one byte at a time, it returns the key once
// the sequence is complete and cmdedit_key_pending before. A sequence is read
// whole, as terminals send it (ESC '[' or ESC 'O', parameter bytes 0x30-0x3F,
// intermediate bytes 0x20-0x2F, one final byte 0x40-0x7E), so that one the
// editor does not know leaves nothing behind in the line.
struct cmdedit_decoder {
    int stage = 0;          // 0 no sequence, 1 after ESC, 2 inside '[' or 'O', 3 after ESC '[' '['
    int params = 0;         // parameter bytes so far, counted up to 2
    int first_param = 0;    // the first of them
    bool odd = false;       // an intermediate byte came
};
int cmdedit_decode(cmdedit_decoder *decoder, unsigned char byte);
// True while a sequence has begun and not ended.
inline bool cmdedit_decode_pending(const cmdedit_decoder &decoder) { return decoder.stage != 0; }

// What the key loop does after a key.
enum cmdedit_outcome : int { cmdedit_go_on, cmdedit_accept, cmdedit_end_input };

// Starts the editing state of one read on the caller's buffer.
void cmdedit_begin(const char *prompt, char *command);
// Acts on one decoded key.
cmdedit_outcome cmdedit_key(int key);
// Enter: the line to the history, a newline and a NUL appended; the length.
int cmdedit_finish_line();
// The line again at the width now in cmdedit_width (after a resize).
void cmdedit_resize_redraw();

// Tab completion. With NULL only the matches are released.
void cmdedit_tab_complete(int *last_was_tab);
char *cmdedit_quote_special(const char *s);
int cmdedit_compare_matches(const void *a, const void *b);

enum cmdedit_completion_mode : int { cmdedit_complete_commands, cmdedit_complete_dirs, cmdedit_complete_files };
// Finds the word before cursor in line: its unquoted text into word
// (cmdedit_buffer_size bytes), how many typed characters it spans into *span;
// returns the completion mode.
int cmdedit_completion_word(const char *line, int cursor, char *word, int *span);
// Collects the matches of word into cmdedit_matches (sorted, without duplicates).
void cmdedit_collect_matches(const char *word, int mode);
