// init: the first process. It reads its table (or the built-in one), runs
// the start-up actions in order and then keeps the console sessions alive.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/libom.h"
#include "system/init.h"

// Drives the system from one linked list of actions, each with a kind, a command, a terminal and
// the pid of its running process. The list is filled from the table or the defaults, then the
// kinds run in a fixed order, with list order deciding within a kind. Start-up entries are removed
// once they have run, while respawn and ask-first entries stay and are started whenever their pid
// is 0. reap_children clears that pid when a process ends, which is what makes the next pass of
// main_loop start it again.
inittab_entry *init_action_list;

namespace {

constexpr const char *init_environment[] = {
    "HOME=/",
    "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
    "SHELL=/bin/sh",
    "USER=root",
};

constexpr const char inittab_path[] = "/etc/inittab";
constexpr const char ask_first_prompt[] = "\nPlease press Enter to activate this console. ";
static_assert(sizeof(ask_first_prompt) - 1 == 46);

// Signals a started process gets back with their default action.
constexpr int reset_signals[] = {SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCONT, SIGTSTP};

void add_default_actions()
{
    init_add_action(INIT_CTRLALTDEL, "/sbin/reboot", "");
    // Entries of one kind keep the order of these calls, so the unmount comes before swapoff in
    // the list.
    init_add_action(INIT_SHUTDOWN, "/bin/umount -a -r", "");
    init_add_action(INIT_SHUTDOWN, "/sbin/swapoff -a", "");
    init_add_action(INIT_RESTART, "/sbin/init", "");
    init_add_action(INIT_ASKFIRST, om_default_login_shell, "");
    init_add_action(INIT_ASKFIRST, om_default_login_shell, "/dev/tty2");
    init_add_action(INIT_ASKFIRST, om_default_login_shell, "/dev/tty3");
    init_add_action(INIT_ASKFIRST, om_default_login_shell, "/dev/tty4");
    init_add_action(INIT_SYSINIT, "/etc/init.d/rcS", "");
}

// One line of at most 255 characters. Returns its length, or -1 at the end
// of the file; *too_long when more text followed before the newline (that
// rest is read and thrown away).
int read_table_line(FILE *file, char (&line)[256], bool *too_long)
{
    int length = 0;
    int c;
    *too_long = false;
    while ((c = getc(file)) != EOF && c != '\n') {
        // A line of exactly 255 characters still fits, because its newline is read next and ends
        // the loop. A 256th character marks it as too long.
        if (length == static_cast<int>(sizeof(line)) - 1) {
            *too_long = true;
            while ((c = getc(file)) != EOF && c != '\n') {}
            break;
        }
        line[length++] = static_cast<char>(c);
    }
    line[length] = '\0';
    // A last line without a newline is still returned, and an empty line gives 0, so only -1 means
    // the end.
    return (c == EOF && length == 0 && !*too_long) ? -1 : length;
}

// Waits for exactly this child (never for any other).
void wait_child(pid_t pid)
{
    int status;
    // An interrupted wait is repeated; ECHILD ends the loop because the child is then already
    // gone.
    while (waitpid(pid, &status, 0) != pid && errno != ECHILD) {}
}

// The waited kinds: a second process holds the session while the command
// runs and hands the terminal back afterwards.
void hold_session_while_running()
{
    pid_t pid = fork();
    if (pid < 0) {
        init_message(init_dest_syslog | init_dest_console, "Can't fork!");
        _exit(1);
    }
    // The new child goes back to the caller to run the command; the holding process stays below
    // and does not return.
    if (pid == 0)
        return;
    // Keys such as Ctrl-C should reach the command without ending the process that holds its
    // session.
    signal(SIGINT, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    wait_child(pid);
    if (tcgetpgrp(0) == getpid()) {
        pid = fork();
        if (pid < 0) {
            init_message(init_dest_syslog | init_dest_console, "Can't fork!");
            _exit(1);
        }
        if (pid == 0) {
            // A session leader cannot call setsid again, so a fresh child opens a new session,
            // takes the terminal over and frees it by exiting.
            setsid();
            ioctl(0, TIOCSCTTY, 1);
            _exit(0);
        }
        wait_child(pid);
    }
    _exit(0);
}

[[noreturn]] void run_entry_in_child(const inittab_entry *entry, const sigset_t &old_mask)
{
    // With 0 to 2 closed, the terminal normally opens as descriptor 0 and the two dup calls supply
    // 1 and 2.
    close(0);
    close(1);
    close(2);
    // Handlers are reset while signals are still blocked. Restoring the mask first could run one
    // of init's own handlers in the child.
    for (int sig : reset_signals)
        signal(sig, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    setsid();
    if (device_open(entry->terminal, O_RDWR) < 0) {
        init_report_terminal(entry->terminal);
        _exit(1);
    }
    init_set_term(0);
    dup(0);
    dup(0);
    if (entry->action_kind & init_waited_kinds)
        hold_session_while_running();

    char text[sizeof(entry->command)];
    // The argument builder works on a copy, so entry->command stays whole for the error message.
    memcpy(text, entry->command, sizeof(text));
    char argv0[256];
    init_command_argv command;
    if (!init_build_argv(text, argv0, &command)) {
        errno = ENOENT;
        init_message(init_dest_syslog | init_dest_console, "Bummer, could not run '%s': %m", entry->command);
        _exit(255);
    }
    if (entry->action_kind == INIT_ASKFIRST) {
        om_full_write(1, ask_first_prompt, sizeof(ask_first_prompt) - 1);
        char c;
        // End of input or a read error also ends the wait, and the command is then started without
        // an Enter.
        while (safe_read(0, &c, 1) == 1 && c != '\n') {}
    }
    init_message(init_dest_syslog, "Starting pid %d, console %s: '%s'", getpid(), entry->terminal,
                 command.program);
    execv(command.program, command.argv);
    init_message(init_dest_syslog | init_dest_console, "Bummer, could not run '%s': %m", command.program);
    _exit(255);
}

// Marks the entries of every ended child as not running. Returns how many
// ended, or -1 when there are no children at all.
int reap_children()
{
    int status;
    pid_t pid;
    int count = 0;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        ++count;
        for (inittab_entry *entry = init_action_list; entry; entry = entry->next) {
            if (entry->pid == pid) {
                entry->pid = 0;
                init_message(init_dest_syslog, "Process '%s' (pid %d) exited.  Scheduling it for restart.",
                             entry->command, pid);
            }
        }
    }
    return (pid < 0 && errno == ECHILD && count == 0) ? -1 : count;
}

// Overwrites the argument texts so that the process list shows "init".
void rename_process(int argc, char **argv)
{
    size_t room = strlen(argv[0]);
    // Stays within the old text: "/sbin/init" has 10 characters, so 4 are written and 6 cleared,
    // while a two-letter name becomes "in".
    size_t kept = room < 4 ? room : 4;
    memcpy(argv[0], "init", kept);
    memset(argv[0] + kept, 0, room - kept);
    for (int i = 1; i < argc; ++i)
        memset(argv[i], 0, strlen(argv[i]));
}

void main_loop [[noreturn]] ()
{
    for (;;) {
        init_run_actions(INIT_RESPAWN);
        init_run_actions(INIT_ASKFIRST);
        // A signal whose work may have changed the table starts the next
        // pass at once; ended children wait for the end of the second.
        if (init_sleep_signals(1000))
            continue;
        // Sleeps while children exist but none has ended. Both an ended child and a result of -1,
        // no children at all, lead to another pass.
        while (reap_children() == 0) {
            if (init_wait_signal(-1, false) & init_woke_other)
                break;
        }
    }
}

} // namespace

void init_add_action(int32_t kind, const char *command, const char *terminal)
{
    if (!*terminal)
        terminal = init_console_name;
    // An entry whose terminal cannot be read and written is dropped without a message, so the
    // defaults for tty2 to tty4 apply only where those devices exist.
    if (access(terminal, R_OK | W_OK) != 0)
        return;
    if (strcmp(terminal, "/dev/null") == 0 && kind == INIT_ASKFIRST)
        return;
    // Zeroed memory gives the entry pid 0, meaning not running, and a null next that ends the
    // list.
    auto *entry = static_cast<inittab_entry *>(calloc(1, sizeof(inittab_entry)));
    if (!entry) {
        init_message(init_dest_syslog | init_dest_console, "Memory allocation failure");
        init_sleep_forever();
    }
    inittab_entry **tail = &init_action_list;
    for (; *tail; tail = &(*tail)->next) {
        // The same command on the same terminal is not added twice: the old entry takes the new
        // kind and keeps its place and its pid.
        if (strcmp((*tail)->command, command) == 0 && strcmp((*tail)->terminal, terminal) == 0) {
            (*tail)->action_kind = kind;
            free(entry);
            return;
        }
    }
    safe_strncpy(entry->command, command, sizeof(entry->command));
    safe_strncpy(entry->terminal, terminal, sizeof(entry->terminal));
    entry->action_kind = kind;
    *tail = entry;
}

void init_remove_action(inittab_entry *entry)
{
    // Walks the links instead of the entries, so the head needs no special case. An entry that is
    // not in the list is ignored.
    for (inittab_entry **link = &init_action_list; *link; link = &(*link)->next) {
        if (*link == entry) {
            *link = entry->next;
            free(entry);
            return;
        }
    }
}

void init_parse_inittab()
{
    FILE *file = fopen(inittab_path, "r");
    if (!file) {
        // The defaults apply only when the table cannot be opened; an empty table adds nothing.
        add_default_actions();
        return;
    }
    char line[256];
    bool too_long;
    while (read_table_line(file, line, &too_long) >= 0) {
        const char *text = line;
        while (*text == ' ' || *text == '\t')
            ++text;
        // A line that was cut off is not skipped even if it starts with '#', but reported as bad
        // below.
        if (!too_long && (*text == '#' || *text == '\0'))
            continue;
        char fields[sizeof(line)];
        strcpy(fields, text);
        inittab_line parsed;
        if (too_long || !init_parse_line(fields, &parsed)) {
            init_message(init_dest_syslog | init_dest_console, "Bad inittab entry: %s", line);
            continue;
        }
        init_add_action(parsed.kind, parsed.process, parsed.terminal);
    }
    fclose(file);
}

int init_spawn_action(inittab_entry *entry)
{
    sigset_t all, old_mask;
    sigfillset(&all);
    // Blocked across the fork so that the child cannot take a signal before it has reset init's
    // handlers.
    sigprocmask(SIG_BLOCK, &all, &old_mask);
    pid_t pid = fork();
    if (pid == 0)
        run_entry_in_child(entry, old_mask);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return pid;
}

void init_run_actions(int32_t kind)
{
    for (inittab_entry *entry = init_action_list, *next; entry; entry = next) {
        // Saved early because the entry may be freed before the loop moves on.
        next = entry->next;
        if (entry->action_kind != kind)
            continue;
        if (kind & init_waited_kinds) {
            int pid = init_spawn_action(entry);
            if (pid > 0)
                init_wait_for(pid);
            // The wait may have run a handler that changed the list.
            next = entry->next;
            // Removed even when the fork failed, so a waited action gets one attempt, as does a
            // once action below.
            init_remove_action(entry);
        } else if (kind == INIT_ONCE) {
            init_spawn_action(entry);
            init_remove_action(entry);
        } else if (entry->pid == 0) {
            int pid = init_spawn_action(entry);
            // A failed fork is tried again on the next pass.
            entry->pid = pid > 0 ? pid : 0;
        }
    }
}

void init_wait_for(int pid)
{
    for (;;) {
        int status;
        // Polls for this child and waits for signals in between, so init keeps handling them
        // during a long start-up command. ECHILD means the child was already collected.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD))
            return;
        if (done < 0 && errno != EINTR)
            return;
        init_wait_signal(-1, true);
    }
}

int init_main(int argc, char **argv)
{
    // Comes before the pid test, since this request is made from an ordinary process.
    if (argc > 1 && strcmp(argv[1], "-q") == 0)
        return kill_init(SIGHUP);
    if (getpid() != 1 && !strstr(om_applet_name, "linuxrc"))
        om_show_usage();

    init_install_signals();
    // From here Ctrl-Alt-Del sends SIGINT to init instead of rebooting at once, so the handlers
    // are installed first.
    init_reboot_call(RB_DISABLE_CAD);
    init_find_console();

    close(0);
    close(1);
    close(2);
    // Opened just to set up the terminal and closed again; O_NOCTTY keeps init from gaining the
    // console as its controlling terminal.
    int fd = device_open(init_console_name, O_RDWR | O_NOCTTY);
    if (fd == 0) {
        init_set_term(0);
        close(0);
    } else if (fd > 0) {
        close(fd);
    }
    chdir("/");
    setsid();
    // putenv keeps the pointer instead of copying, which works because these literals last as long
    // as the program.
    for (const char *text : init_environment)
        putenv(const_cast<char *>(text));

    init_message(init_dest_syslog | init_dest_console, "init started:  %s", om_msg_full_version);

    // Single-user mode leaves the table unread, so just one shell on the console is kept running.
    if (argc > 1 && (strcmp(argv[1], "single") == 0 || strcmp(argv[1], "-s") == 0 || strcmp(argv[1], "1") == 0))
        init_add_action(INIT_RESPAWN, om_default_login_shell, "");
    else
        init_parse_inittab();
    rename_process(argc, argv);

    // The kinds run one after the other: the sysinit and wait entries are waited for, while the
    // once entries are started and left to run.
    init_run_actions(INIT_SYSINIT);
    init_run_actions(INIT_WAIT);
    init_run_actions(INIT_ONCE);
    init_startup_done();
    main_loop();
}
