// One simple command: trace, assignments, built-in or child process, pipes,
// redirections, the search along PATH, and the wait with its reports.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/messages.h"
#include "shell/shell.h"

namespace msh {

namespace {

struct signal_message {
    int sig;
    const char *text;  // NULL: the death is not reported
};
constexpr signal_message signal_messages[] = {
    {SIGHUP, "Hangup"},
    {SIGINT, nullptr},
    {SIGQUIT, "Quit"},
    {SIGILL, "Illegal instruction"},
    {SIGTRAP, "Trace/BPT trap"},
    {SIGABRT, "Abort"},
    {SIGBUS, "Bus error"},
    {SIGFPE, "Floating Point Exception"},
    {SIGKILL, "Killed"},
    {SIGUSR1, "SIGUSR1"},
    {SIGSEGV, "SIGSEGV"},
    {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, nullptr},
    {SIGALRM, "Alarm clock"},
    {SIGTERM, "Terminated"},
};


void trace_words(char **words) {
    print_to_stderr("+");
    for (char **w = words; *w; w++) {
        if (w != words) print_to_stderr(" ");
        print_to_stderr(*w);
    }
    print_to_stderr("\n");
}

bool setup_redirection(const redir_record *r, bool pipe_in, bool pipe_out) {
    int flags = r->flags;
    int fd = r->fd;
    if (fd < 0) fd = (flags & (IO_READ | IO_HERE)) ? 0 : 1;
    // The pipe wins over a redirection of the same descriptor. Returning before the expansion
    // means that in "a > f | b" the file f is not even created, while "2> f" still takes effect.
    if ((pipe_in && fd == 0) || (pipe_out && fd == 1)) return true;
    const char *verb = (flags & (IO_READ | IO_HERE)) ? "open" : "create";
    const char *target = "here file";
    if (!(flags & IO_HERE)) {
        target = expand_to_string(r->name, EXP_SUBST | EXP_TRIM);
        if (!target) return false;
    }
    if (flags & IO_DUP) {
        if (strlen(target) != 1 || !((*target >= '0' && *target <= '9') || *target == '-')) {
            print_to_stderr(target);
            shell_error(": illegal >& argument");
            return false;
        }
        if (*target == '-') flags = IO_CLOSE;
        flags &= ~(IO_READ | IO_WRITE);
    }
    int u;
    if (flags & IO_CLOSE) {
        close(fd);
        return true;
    } else if (flags & IO_DUP) {
        u = dup2(*target - '0', fd);
    } else if (flags & IO_HERE) {
        u = open_heredoc(r->name, flags & IO_EXPAND);
    } else if (flags & IO_READ) {
        u = open(target, O_RDONLY);
    } else if (flags & IO_APPEND) {
        u = open(target, O_WRONLY | O_APPEND | O_CREAT, 0666);
    } else {
        u = open(target, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    }
    if (u < 0) {
        print_to_stderr(target);
        print_to_stderr(": cannot ");
        shell_warn(verb);
        return false;
    }
    // open takes the lowest free number, so it may return fd itself if that was closed before;
    // closing u would then undo the redirection. dup2 for 2>&1 also returns fd.
    if (u != fd) {
        dup2(u, fd);
        close(u);
    }
    return true;
}

}  // namespace

// Prints one line for a killed child, with p in front only when it is not the awaited one: while
// waiting for 120, a SIGTERM death of 118 gives "118: Terminated". A signal missing from the table
// is reported by its number.
void report_signal_death(pid_t p, pid_t awaited, int status) {
    int sig = WTERMSIG(status);
    const char *text = "";
    bool known = false;
    for (const signal_message &m : signal_messages) {
        if (m.sig == sig) {
            known = true;
            text = m.text;
        }
    }
    if (known && !text) return;
    if (p != awaited) {
        print_number_to_stderr(p);
        print_to_stderr(": ");
    }
    if (known) {
        print_to_stderr(text);
    } else {
        print_to_stderr("Signal ");
        print_number_to_stderr(sig);
        print_to_stderr(" ");
    }
    if (WCOREDUMP(status)) print_to_stderr(" - core dumped");
    print_to_stderr("\n");
}

int fork_and_exec(tree_node *node, int *pin, int *pout, int act, char **words) {
    // The command sees its expanded words through a copy of its node: the
    // tree itself keeps the words as written, even when break or continue
    // jumps past the end of this node.
    tree_node copy = *node;
    tree_node *t = &copy;
    char *cmd = nullptr;
    builtin_fn builtin = nullptr;
    bool forked = false, reset_signals = false;
    char **assigns = nullptr, **cmd_words = nullptr;
    if (t->type == TCOM) {
        assigns = words;
        cmd_words = words;
        while (*cmd_words) cmd_words++;
        cmd_words++;
        cmd = cmd_words[0];
        if (opt('x')) trace_words(cmd ? cmd_words : assigns);
        if (!cmd && !t->redirs) {
            for (char **a = assigns; *a; a++) apply_assignment(*a, 1);
            return set_exit_status(0);
        }
        if (cmd) builtin = find_builtin(cmd);
        t->words = cmd_words;
    }
    // A built-in in a pipeline runs in a child, so the shell's own
    // descriptors 0 and 1 never point into the pipe.
    if (!(act & FEXEC) && (!builtin || pin || pout)) {
        pid_t pid = fork_child();
        if (pid < 0) return -1;
        if (pid > 0) {
            close_pipe_pair(pin);
            if (pout) return 0;
            return set_exit_status(wait_for_child(pid, 0));
        }
        if (interactive) {
            signal(SIGINT, SIG_IGN);
            signal(SIGQUIT, SIG_IGN);
            reset_signals = true;
        }
        interactive = exec_mode = 0;
        interrupted = 0;
        forked = true;
    }
    if (assigns) {
        for (char **a = assigns; *a; a++) {
            var_record *v = assign_word(*a, 1);
            if (!v) break;
            if (!builtin) var_mark_export(v);
        }
    }
    if (pin) {
        dup2(pin[0], 0);
        close_pipe_pair(pin);
    }
    if (pout) {
        dup2(pout[1], 1);
        close_pipe_pair(pout);
    }
    if (t->redirs) {
        bool ok = true;
        if (builtin && builtin != find_builtin("exec")) {
            print_to_stderr(cmd);
            shell_error(": cannot redirect shell command");
            ok = false;
        }
        for (redir_record **r = t->redirs; ok && *r; r++) ok = setup_redirection(*r, pin, pout);
        if (!ok) {
            if (forked) _exit(-1);
            return set_exit_status(-1);
        }
    }
    if (builtin) {
        int rv = set_exit_status(builtin(t));
        if (forked) _exit(rv);
        return rv;
    }
    close_shell_fds();
    if (reset_signals) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
    }
    if (t->type == TPAREN) {
        int rv = execute_tree(t->left, nullptr, nullptr, FEXEC);
        unlink_heredocs_of_area(0);
        _exit(rv);
    }
    if (!cmd) _exit(0);
    // Files a background child copied for itself go before the program runs;
    // the descriptors already opened keep their contents readable.
    if (in_child) unlink_heredocs_of_area(0);
    const char *msg = exec_in_path(cmd, cmd_words, make_environment(0, nullptr));
    print_to_stderr(cmd);
    print_to_stderr(": ");
    if (!exec_mode) trap_commands[0] = nullptr;
    shell_error(msg);
    leave_shell();
}

// Returns only on failure, with the message to print. An empty entry means the current directory:
// for ls and "/bin::/opt" the candidates are /bin/ls, ls and /opt/ls. A name containing a slash
// gets an empty list, thus one attempt with the name as given.
const char *exec_in_path(const char *name, char **argv, char **env) {
    const char *list = strchr(name, '/') ? "" : path_var->value;
    int last_errno = ENOENT;
    for (;;) {
        const char *end = strchr(list, ':');
        size_t len = end ? static_cast<size_t>(end - list) : strlen(list);
        char candidate[PATH_MAX];
        size_t name_len = strlen(name);
        if (len + 1 + name_len < sizeof candidate) {
            if (len) {
                memcpy(candidate, list, len);
                candidate[len] = '/';
                memcpy(candidate + len + 1, name, name_len + 1);
            } else {
                memcpy(candidate, name, name_len + 1);
            }
            execve(candidate, argv, env);
            last_errno = errno;
            if (errno == ENOEXEC) {
                // The multi-call shell is found by its own name: run the
                // script as "sh path args".
                char *slot = argv[-1];
                char *first = argv[0];
                // argv[-1] may be written because a command's words follow the null that ends its
                // assignments. For "foo a" found in /bin the arguments become sh, /bin/foo, a.
                argv[-1] = const_cast<char *>("sh");
                argv[0] = candidate;
                const char *sh = om_default_login_shell + 1;
                execve(sh, argv - 1, env);
                // candidate is a local array, so argv must not keep pointing at it after the
                // return.
                argv[-1] = slot;
                argv[0] = first;
                return "no Shell";
            }
            if (errno == ENOMEM) return om_msg_memory_exhausted;
            if (errno == E2BIG) return "argument list too long";
        }
        if (!end) break;
        list = end + 1;
    }
    return last_errno == ENOENT ? "not found" : "cannot execute";
}

// wait takes any child, so earlier pipe stages and background commands that end meanwhile are
// collected and reported here too. The loop stops at pid, whose status is thus the last one
// stored. If no child is left, the latest status collected is returned, or 0.
int wait_for_child(int pid, int can_interrupt) {
    int saved = heed_interrupt;
    heed_interrupt = 0;
    int rv = 0;
    for (;;) {
        int status;
        pid_t p = wait(&status);
        if (p < 0) {
            if (errno == EINTR && !can_interrupt) continue;
            break;
        }
        if (WIFEXITED(status)) {
            rv = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            report_signal_death(p, pid, status);
            rv = -1;
        }
        if (p == pid) break;
    }
    heed_interrupt = saved;
    // Looked at only after the waiting is over. A shell that is not interactive exits, keeping a
    // nonzero child status. An interactive one leaves the flag for check_interrupt, unless this
    // wait was interruptible and so uses it up.
    if (interrupted) {
        if (!interactive) {
            if (rv != 0) exit_status = rv;
            exec_mode = 0;
            leave_shell();
        }
        if (can_interrupt) interrupted = 0;
    }
    return rv;
}

int open_pipe_pair(int pv[2]) {
    int r = pipe2(pv, O_CLOEXEC);
    if (r < 0) shell_error("can't create pipe - try again");
    return r;
}

void close_pipe_pair(int *pv) {
    if (!pv) return;
    close(pv[0]);
    close(pv[1]);
}

}  // namespace msh
