// The command shell's shared records and the crossings between its files.
// Every file of the shell includes this one; nothing outside the shell does,
// except the test driver that prints parse trees.
#pragma once
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "shell/lineedit/cmdedit.h"

namespace msh {

// ---- characters -----------------------------------------------------------
// A character travels as an int: 0 ends input, 1..255 are bytes, QUOTE marks
// a literal character, and -1 from a source means "another source was pushed".
// Stored words keep the mark as the escape byte QESC before the literal byte,
// so every byte value (UTF-8 included) survives.
constexpr int QUOTE = 0x100;
constexpr char QESC = '\x01';
// Masking removes the QUOTE mark: a literal asterisk travels as 0x12a and masks to 0x2a.
constexpr int CHAR_MASK = 0xff;

// ---- arena (arena.cpp) ----------------------------------------------------
struct shell_cell {
    uint32_t next;  // offset of the following cell from the arena's start
    // Lifetime group of the cell: reset_command_area frees area 1 before every command line, while
    // area 0 is left alone.
    int32_t area;
};
// Four bytes of offset and four of area. Storing an offset instead of a pointer keeps the size the
// same on 32-bit and 64-bit systems.
static_assert(sizeof(shell_cell) == 8, "one unit per cell header");

constexpr unsigned ARENA_SIZE = 90000;
constexpr int CELL_FREE = 32767;

extern char *arena_base;
extern char *arena_break;
extern char *arena_end;
extern shell_cell *cell_bottom, *cell_top, *cell_cursor;
// Start-up sets this to 0 while importing the environment and to 1 for command lines.
extern int current_area;

void arena_setup(void *block, size_t size);
// Gives null when no room is left; the parser's alloc_tree_cell turns that into a failed command.
void *getcell(unsigned nbytes);
void free_cell(void *p);
void free_area_cells(int a);
// Lets a cell outlive its command line, as set_positional does by moving its vector to area 0.
void set_cell_area(void *p, int a);
int cell_area_of(const void *p);
void merge_free_cells();
void *alloc_string_space(unsigned n);
char *save_string(const char *s, int a);

// A growing list of words. The one-element array at the end is the start of a longer run in the
// same allocation, so sizeof doesn't give the size of a block.
struct word_block {
    int16_t capacity;
    int16_t count;
    char *words[1];
};
word_block *new_word_block(int n);
// Callers store the result back in their list pointer, since the block returned need not be the
// one passed in. A null list starts a new one, and a null word serves as the terminator.
word_block *add_word(char *word, word_block *b);
char **word_block_to_array(word_block *b);

struct io_source;
struct env_frame {
    char *line_ptr;
    io_source *input_base;
    io_source *input_top;
    jmp_buf *error_point;
    int fd_base;
    env_frame *previous;
};
extern env_frame current_env;
// Where a failing command jumps to; run_one_command points it at its own jmp_buf for each line.
extern jmp_buf *failure_point;
extern jmp_buf *pending_error_point;
extern int exit_status;
extern int interactive;
// One counter per lowercase letter, so -n is held at index 13.
extern char option_flags[26];
extern int exec_mode;
extern bool in_child;  // a forked copy: it never cleans up for its parent

// The letter must lie between a and z, as it is used directly as an index.
inline bool opt(char letter) { return option_flags[letter - 'a'] != 0; }

int push_env_frame(int f);
void pop_env_frame();
void pop_all_env_frames();
// Code after a call relies on this never returning: alloc_tree_cell would otherwise hand out null.
[[noreturn]] void shell_fail();
void shell_warn(const char *msg);
void shell_error(const char *msg);
[[noreturn]] void leave_shell();
void close_shell_fds();

int char_in_set(int c, const char *set);
int string_has_any(const char *s, const char *set);
char *number_to_text(int n);
void print_to_stderr(const char *s);
void print_number_to_stderr(int n);

// ---- variables (vars.cpp) -------------------------------------------------
constexpr uint8_t VAR_READONLY = 1, VAR_EXPORT = 2, VAR_OWN_TEXT = 4;
struct var_record {
    char *value;
    char *name;
    var_record *next;
    // A mask of the VAR_ bits; clear one bit at a time, as empty_prompt does, to keep the others.
    uint8_t status;
};
extern var_record *var_list;
extern char unset_marker[];
extern char **pos_params;
extern char **pos_vector;        // the cell that holds pos_params (shift moves into it)
extern int positional_loops;     // for loops walking pos_params: the vector stays
extern int pos_count;
extern var_record *home_var, *path_var, *ifs_var, *ps1_var, *ps2_var;
extern var_record *status_var;  // the parameter ?, once the shell has started

var_record *lookup_var(const char *name);
void set_var_value(var_record *v, const char *val, char *text);
void set_var(var_record *v, const char *val);
int apply_assignment(char *word, int copy);
var_record *assign_word(char *word, int copy);  // the record assigned, or NULL
int is_assignment(const char *word);
const char *find_equals(const char *s);
void var_mark_export(var_record *v);
void var_mark_readonly(var_record *v);
char **make_environment(int all, word_block *b);
int set_exit_status(int s);
void set_dash_var();
inline bool is_unset(const var_record *v) { return v->value == unset_marker; }
inline bool name_start(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool name_char(int c) { return name_start(c) || (c >= '0' && c <= '9'); }

// ---- input (input.cpp) ----------------------------------------------------
constexpr uint8_t SRC_OTHER = 0, SRC_PARAM = 1, SRC_SUBST = 2, SRC_FILE = 3;
constexpr int INPUT_DEPTH = 8;
constexpr int FD_BASE = 10;

struct io_buffer {
    int owner_id;
    char data[512];
    int next, end;
};
// Which fields matter depends on the source function: start-up sets word for a command string and
// fd for standard input.
struct io_arg {
    const char *word;
    char **wordlist;
    int fd;
    int buf_id;
    off_t pos;
    io_buffer *buf;
};
using source_fn = int (*)(io_arg *, io_source *);
// One level of input: a function that delivers characters, the argument it works on, and the state
// kept between reads.
struct io_source {
    source_fn fn;
    io_arg *source_arg;
    int peek_char;
    int last_char;
    int newline_count;
    int held_char;
    uint8_t kind;
};
extern io_source *const input_stack;  // one entry below it means "empty"
// Shared scratch argument. Callers set only the fields their source needs, so the rest may hold
// values from an earlier use.
extern io_arg temp_arg;
extern const char *current_prompt;
extern int expand_error;

void input_reset();
void push_input_source(io_arg *arg, source_fn fn);
void push_input_fd(int fd);
int read_char();
void unget_char(int c);
int get_char_escaped(int context);
int move_fd_high(int fd);
int open_script_file(const char *name);
void close_if_not_std(int fd);
bool at_own_input();
bool input_finished();
// The shell's input, a string, has handed out all of its text and its newline.
bool input_used_up();

int src_file_char(io_arg *, io_source *);
int src_line_char(io_arg *, io_source *);
int src_here_file_char(io_arg *, io_source *);
int src_subst_char(io_arg *, io_source *);
int src_subst_blank_char(io_arg *, io_source *);
int src_line_string_char(io_arg *, io_source *);
int src_word_list_char(io_arg *, io_source *);
int src_word_char(io_arg *, io_source *);
int src_string_char(io_arg *, io_source *);
int src_quoted_string_char(io_arg *, io_source *);
int src_stored_word_char(io_arg *, io_source *);
int src_stored_quoted_char(io_arg *, io_source *);
int src_positional_char(io_arg *, io_source *);
int src_quoted_positional_char(io_arg *, io_source *);

struct redir_record;
struct tree_node;
struct heredoc_record {
    // The end word with its quote marks already removed by parse_redirection.
    char *tag;
    // Holds 0 or IO_EXPAND, which is 16, so test it for nonzero and not for 1.
    int expand;
    redir_record *redir;
    heredoc_record *next;
    pid_t owner;  // only the process that wrote the body removes it
};
extern heredoc_record *pending_heredocs, *active_heredocs;
void read_heredoc_body(char **name, const char *tag, int context);
int open_heredoc(const char *file, int expand);
void unlink_pending_heredocs();
void unlink_heredocs_of_area(int a);
bool tree_has_heredocs(const tree_node *t);
void take_over_heredocs(tree_node *t);

// ---- lexer and parser (lexer.cpp, parser.cpp) -----------------------------
enum : int {
    // Numbering starts at 1, which leaves 0 for the untyped node that parse_then_part builds.
    TCOM = 1, TPAREN, TPIPE, TLIST, TOR, TAND, TFOR, TDO, TCASE, TIF,
    TWHILE, TUNTIL, TELIF, TPAT, TBRACE, TASYNC, TDOT
};
enum : int {
    // Named tokens start above the byte range, so operators such as ; and | can stand for
    // themselves as tokens.
    TK_WORD = 256, TK_AND, TK_OR, TK_DSEMI, TK_IF, TK_THEN, TK_ELSE, TK_ELIF, TK_FI,
    TK_CASE, TK_ESAC, TK_FOR, TK_WHILE, TK_UNTIL, TK_DO, TK_DONE, TK_IN, TK_DOT
};
// Separate bits that combine in redir_record's 16-bit flags: IO_HERE with IO_EXPAND is 18.
constexpr int IO_READ = 1, IO_HERE = 2, IO_WRITE = 4, IO_APPEND = 8, IO_EXPAND = 16,
              IO_DUP = 32, IO_CLOSE = 64;

struct tree_node {
    int type;
    // Null-terminated: arguments for TCOM, alternatives for TPAT, the list for TFOR, and the file
    // for TDOT.
    char **words;
    // Null-terminated, or null when there are none. After parsing, only TCOM and TPAREN nodes have
    // any.
    struct redir_record **redirs;
    tree_node *left, *right;
    // The loop variable of a TFOR node or the word being matched by a TCASE node.
    char *text;
};
struct redir_record {
    // Is -1 when the command line named no descriptor, so the default has to follow from flags.
    int16_t fd;
    uint16_t flags;
    char *name;
};

constexpr int LINE_SIZE = 2100;  // characters; a literal one is stored in two bytes
// Room is left after the limit for what is stored without a check of its own:
// the NUL after a word and the two bytes of a literal character.
constexpr int LINE_LIMIT = LINE_SIZE - 16;
extern char line_buffer[2 * LINE_SIZE];
extern char *const line_end;  // the limit for text without literal characters
// The token put back for the next read, or 0 when there is none.
extern int peek_token;
extern int at_command_start;
// Holds a pointer for a word but IO_ bits for < and >, hence the integer type wide enough for
// both. Reading another token may replace it.
extern intptr_t token_value;
extern int io_unit;
// A depth, not a flag: compound commands and the operators |, && and || raise it while more input
// must follow.
extern int multiline;
extern int syntax_errors;
extern tree_node *command_tree;
extern word_block *word_list, *redir_list;

bool line_full(const char *p);  // the characters below p have reached the limit
bool store_char(int c);  // stores c (with its mark) at line_ptr while room remains
int lex_token(int cont);
int lookup_reserved_word(const char *s);
[[noreturn]] void syntax_error_msg(const char *msg);
[[noreturn]] void syntax_error();
int parse_input();
tree_node *parse_command_list();

// ---- patterns and file names (glob.cpp) -----------------------------------
void generate_file_names(char *w, word_block **out);
int pattern_match(const char *s, const char *p);
bool has_pattern_char(const char *w);

// ---- expansion (expand.cpp) -----------------------------------------------
constexpr int EXP_SUBST = 1, EXP_SPLIT = 2, EXP_GLOB = 4, EXP_KEYWORDS = 8, EXP_TRIM = 16,
              EXP_ALL = 31;
char **expand_words(char **words, int flags);
int expand_word(char *word, word_block **out, int flags);
char *expand_to_string(char *word, int flags);
bool needs_expansion(const char *word, int flags);  // false: the word stands as it is
int read_expanded_char(int context, int quoted);
char *strip_quote_bits(char *s);

// ---- execution (exec.cpp, command.cpp) ------------------------------------
constexpr int FEXEC = 1;
struct break_frame {
    jmp_buf jb;
    break_frame *outer;
};
constexpr int NSIG_SHELL = 129;
// Innermost loop's frame, linked outward; cleared before each command line so no frame from an
// earlier one is reused.
extern break_frame *break_frames;
extern int break_requested;
extern char *trap_commands[NSIG_SHELL];
extern unsigned char trapped_signals[NSIG_SHELL];
// Holds a single signal number, with 0 for none; run_one_command runs the trap after the command
// has finished.
extern volatile int pending_trap;
extern volatile int interrupted;
extern int heed_interrupt;
extern int in_parse;

int execute_tree(tree_node *t, int *pin, int *pout, int act);
tree_node *make_list(tree_node *a, tree_node *b);
int run_string(io_arg *arg, source_fn fn);
void run_trap(int sig);
void check_interrupt();
tree_node **find_case_branch(tree_node *branches, const char *word);
void push_break_frame(break_frame *f);
void trap_signal_catcher(int sig);
void interrupt_handler(int sig);
void set_signal(int sig, void (*handler)(int));
pid_t fork_child();
int fork_and_exec(tree_node *t, int *pin, int *pout, int act, char **words);
const char *exec_in_path(const char *name, char **argv, char **env);
int wait_for_child(int pid, int can_interrupt);
void report_signal_death(pid_t p, pid_t awaited, int status);
int open_pipe_pair(int pv[2]);
void close_pipe_pair(int *pv);

// ---- built-ins (builtins.cpp) ---------------------------------------------
using builtin_fn = int (*)(tree_node *);
builtin_fn find_builtin(const char *name);
int parse_number_arg(const char *s);

// ---- start-up (msh.cpp) ---------------------------------------------------
void run_one_command();
// Set in the child of a command substitution: its last command, when simple,
// runs in place of the child.
extern bool last_command_in_place;
void reset_command_area();

}  // namespace msh
