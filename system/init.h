// What the parts of init share: the action list, the table parser, the
// console, the message writer, the signal work and the shutdown, and the
// signal that other programs send to the running init.
#pragma once
#include <cstddef>
#include <cstdint>

struct inittab_entry {
    int32_t pid;           // running process, 0 when none
    char command[256];
    char terminal[32];
    inittab_entry *next;
    int32_t action_kind;
};

enum : int32_t {
    INIT_SYSINIT = 0x01,
    INIT_RESPAWN = 0x02,
    INIT_ASKFIRST = 0x04,
    INIT_WAIT = 0x08,
    INIT_ONCE = 0x10,
    INIT_CTRLALTDEL = 0x20,
    INIT_SHUTDOWN = 0x40,
    INIT_RESTART = 0x80,
};
constexpr int32_t init_waited_kinds = INIT_SYSINIT | INIT_WAIT | INIT_CTRLALTDEL | INIT_SHUTDOWN | INIT_RESTART;
constexpr int32_t init_kept_kinds = INIT_RESPAWN | INIT_ASKFIRST;
constexpr int32_t init_run_once_kinds = INIT_SYSINIT | INIT_WAIT | INIT_ONCE;
static_assert(init_waited_kinds == 0xE9 && init_kept_kinds == 0x06 && init_run_once_kinds == 0x19);

constexpr int init_dest_syslog = 1;
constexpr int init_dest_console = 2;

extern inittab_entry *init_action_list;
extern char init_console_name[32];
extern int init_continue_flag;

// ---------------------------------------------------------------- table text (no system calls)

// One line of the table, split in place. kind 0 means a bad line.
struct inittab_line {
    int32_t kind;
    const char *process;
    char terminal[32]; // "" for the console
};
// line: one line without its newline; it is cut into fields in place.
bool init_parse_line(char *line, inittab_line *out);
int32_t init_action_kind(const char *keyword);

// Words of one command as init runs them; the texts point into text or
// into the caller's argv0 buffer.
constexpr size_t init_max_words = 130;
struct init_command_argv {
    const char *program;
    char *argv[init_max_words + 1];
    char shell_command[sizeof(inittab_entry::command) + 5]; // "exec " and the command
};
// text is a copy of the command (split in place); argv0 receives "-name" for
// a login form. False when the command has no words.
bool init_build_argv(char *text, char (&argv0)[256], init_command_argv *out);
bool init_needs_shell(const char *command);

// "TERM=..." to put for a console, or NULL to leave TERM alone.
const char *init_console_term(bool serial, const char *term);

// ---------------------------------------------------------------- init.cpp

void init_add_action(int32_t kind, const char *command, const char *terminal);
void init_remove_action(inittab_entry *entry);
void init_parse_inittab();
int init_spawn_action(inittab_entry *entry);
void init_run_actions(int32_t kind);
// Waits for one child, doing the signal work that may run meanwhile.
void init_wait_for(int pid);

// ---------------------------------------------------------------- init_console.cpp

void init_message(int destinations, const char *format, ...) __attribute__((format(printf, 2, 3)));
void init_set_term(int fd);
void init_find_console();
void init_reboot_call(unsigned long command);
[[noreturn]] void init_sleep_forever();
void init_shutdown_processes();

// Signals are recorded by the handlers and worked off here.
void init_install_signals();
void init_startup_done();
// Waits up to timeout_ms (-1: no limit) for signals and does their work,
// except while the list is walked: then reload and ctrl-alt-del wait for a
// later call. Returns init_woke_child and/or init_woke_other.
constexpr int init_woke_child = 1;
constexpr int init_woke_other = 2;
int init_wait_signal(int timeout_ms, bool walking);
// Sleeps timeout_ms; true (early) when a signal other than SIGCHLD came.
bool init_sleep_signals(int timeout_ms);
void init_report_terminal(const char *terminal);

// ---------------------------------------------------------------- reboot.cpp

int kill_init(int signal);
