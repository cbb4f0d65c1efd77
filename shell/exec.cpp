// Walks the command tree: lists, pipes, conditions, loops, case, background
// commands; nested command strings; traps and the interrupt signal.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "shell/shell.h"

namespace msh {

// Innermost loop first. The frames live on the stacks of run_for and run_while, so each must be
// unlinked before its function returns.
break_frame *break_frames;
// Tells a loop what a jump to its frame means: nonzero leaves the loop, zero goes on with the next
// round.
int break_requested;
char *trap_commands[NSIG_SHELL];
unsigned char trapped_signals[NSIG_SHELL];
// Holds one signal number: a second signal caught before execute_tree looks replaces the first.
volatile int pending_trap;
volatile int interrupted;
int heed_interrupt = 1;
int in_parse;

namespace {

// What a jump to a loop frame from deeper inside the loop must put back.
struct loop_state {
    int area;
    jmp_buf *failure;
    env_frame *frame;
    void save() {
        area = current_area;
        failure = failure_point;
        frame = current_env.previous;
    }
    void restore() const {
        while (current_env.previous && current_env.previous != frame) pop_env_frame();
        failure_point = failure;
        // execute_tree gives nested nodes higher areas, so what the body allocated lies above the
        // loop's own. Starting at area + 1 keeps the expanded word list that the loop is still
        // walking.
        unlink_heredocs_of_area(area + 1);
        free_area_cells(area + 1);
        current_area = area;
    }
};

// values: the words to walk, NULL-ended, or NULL for the positional parameters.
int run_for(tree_node *t, char **values, int *pin, int *pout) {
    char **volatile list = values ? values : pos_params + 1;
    volatile int count = values ? -1 : pos_count;
    int walks_positional = values ? 0 : 1;
    positional_loops += walks_positional;
    var_record *v = lookup_var(t->text);
    volatile int rv = 0;
    volatile int i = 0;
    break_frame f;
    loop_state st;
    st.save();
    if (setjmp(f.jb)) {
        // The last command was break or continue, whose status is 0.
        rv = 0;
        st.restore();
        if (break_requested) {
            positional_loops -= walks_positional;
            return rv;
        }
        i = i + 1;
    }
    push_break_frame(&f);
    while ((count < 0 || i < count) && list[i]) {
        set_var(v, list[i]);
        rv = execute_tree(t->left, pin, pout, 0);
        i = i + 1;
    }
    break_frames = f.outer;
    positional_loops -= walks_positional;
    return rv;
}

// The expanded words of a for loop: its leading assignment words are dropped.
char **for_values(char **ex) {
    while (*ex) ex++;
    return ex + 1;
}

// A for list of words with nothing to expand or unquote is walked as
// written; NULL when the list needs expanding (or there is none).
char **plain_for_values(tree_node *t) {
    if (!t->words || opt('k')) return nullptr;
    char **w = t->words;
    while (*w && is_assignment(*w)) w++;
    for (char **p = w; *p; p++)
        if (needs_expansion(*p, EXP_ALL) || strchr(*p, QESC)) return nullptr;
    return w;
}

int run_while(tree_node *t, int *pin, int *pout) {
    volatile int rv = 0;
    break_frame f;
    loop_state st;
    st.save();
    if (setjmp(f.jb)) {
        rv = 0;
        st.restore();
        if (break_requested) return rv;
    }
    push_break_frame(&f);
    for (;;) {
        int c = execute_tree(t->left, pin, pout, 0);
        if (t->type == TWHILE ? c != 0 : c == 0) break;
        rv = execute_tree(t->right, pin, pout, 0);
    }
    break_frames = f.outer;
    return rv;
}

int run_async(tree_node *t, int *pin, int *pout) {
    int was_interactive = interactive;
    // With here-documents the parent waits until the child has its own copies.
    int sync[2] = {-1, -1};
    if (tree_has_heredocs(t->left) && pipe2(sync, O_CLOEXEC) < 0) sync[0] = sync[1] = -1;
    pid_t pid = fork_child();
    if (pid == 0) {
        if (sync[1] >= 0) {
            take_over_heredocs(t->left);
            close(sync[0]);
            close(sync[1]);
        }
        // Both stay ignored across execve. With interactive at 0, fork_and_exec does not restore
        // the defaults in processes started below this one either.
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        if (was_interactive) signal(SIGTERM, SIG_DFL);
        interactive = 0;
        if (!pin) {
            int fd = open("/dev/null", O_RDONLY);
            // If descriptor 0 was closed, open returns 0 itself, and closing it would lose the new
            // input.
            if (fd >= 0 && fd != 0) {
                dup2(fd, 0);
                close(fd);
            }
        }
        int rv = execute_tree(t->left, pin, pout, FEXEC);
        unlink_heredocs_of_area(0);
        _exit(rv);
    }
    if (sync[0] >= 0) {
        // The parent gives up its write end first, so that read returns 0 once the child has
        // closed its own. After a failed fork it returns at once.
        close(sync[1]);
        char c;
        while (read(sync[0], &c, 1) < 0 && errno == EINTR) {
        }
        close(sync[0]);
    }
    int rv = 0;
    if (pid < 0) {
        rv = -1;
    } else {
        set_var(lookup_var("!"), number_to_text(pid));
        close_pipe_pair(pin);
        if (interactive) {
            print_number_to_stderr(pid);
            print_to_stderr("\n");
        }
    }
    return set_exit_status(rv);
}

// The parser writes a | b | c as pipe(paren(pipe(a, b)), c): each left part
// is a subshell that starts the stages inside it. Those stages are started
// from here instead, each in a child that stands where the subshell stood,
// so the cost grows with the number of stages and not with nested shells.
bool is_pipe_subshell(const tree_node *t) {
    return t->type == TPAREN && !t->redirs && t->left && t->left->type == TPIPE;
}

// A writing stage, in a child that does what the subshell around it did:
// the first stage takes the subshell's input and writes into its pipe; a
// later one reads its pipe and writes to the subshell's output.
void start_pipe_stage(tree_node *stage, int *pin, int *pout, bool first) {
    pid_t pid = fork_child();
    if (pid == 0) {
        // The subshell was no interactive shell and had the signals' defaults.
        if (interactive) {
            signal(SIGINT, SIG_DFL);
            signal(SIGQUIT, SIG_DFL);
        }
        interactive = exec_mode = 0;
        interrupted = 0;
        int rv;
        if (first) {
            if (pin) {
                dup2(pin[0], 0);
                close_pipe_pair(pin);
            }
            rv = execute_tree(stage, nullptr, pout, FEXEC);
        } else {
            dup2(pout[1], 1);
            close_pipe_pair(pout);
            rv = execute_tree(stage, pin, nullptr, FEXEC);
        }
        unlink_heredocs_of_area(0);
        _exit(rv);
    }
    close_pipe_pair(pin);
}

int open_high_pipe(int pv[2]) {
    int rv = open_pipe_pair(pv);
    if (rv < 0) return rv;
    pv[0] = move_fd_high(pv[0]);
    pv[1] = move_fd_high(pv[1]);
    return 0;
}

int run_pipeline(tree_node *t, int *pin, int *pout) {
    int pv[2];
    if (!is_pipe_subshell(t->left)) {
        if (open_high_pipe(pv) < 0) return -1;
        execute_tree(t->left, pin, pv, 0);
        return execute_tree(t->right, pv, pout, 0);
    }
    int n = 1;
    for (tree_node *s = t;; s = s->left->left) {
        n++;
        if (!is_pipe_subshell(s->left)) break;
    }
    auto **stages = static_cast<tree_node **>(alloc_string_space(static_cast<unsigned>(n * sizeof(tree_node *))));
    int k = n;
    for (tree_node *s = t;; s = s->left->left) {
        stages[--k] = s->right;
        if (!is_pipe_subshell(s->left)) {
            stages[--k] = s->left;
            break;
        }
    }
    int in_pair[2];
    int *in = pin;
    for (int i = 0; i < n - 1; i++) {
        if (open_high_pipe(pv) < 0) {
            close_pipe_pair(in);
            return -1;
        }
        start_pipe_stage(stages[i], in, pv, i == 0);
        in_pair[0] = pv[0];
        in_pair[1] = pv[1];
        in = in_pair;
    }
    return execute_tree(stages[n - 1], in, pout, 0);
}

// The parts of the script are chained to the left: a, b, c become ((a b) c), which runs in order.
// The name is expanded here because execute_tree leaves the words of TDOT alone. An empty script
// gives 0, one that cannot be opened -1.
int run_dot(tree_node *t, int *pin, int *pout) {
    tree_node *saved = command_tree;
    char *name = expand_to_string(t->words[0], EXP_ALL);
    if (!name || open_script_file(name)) return -1;
    // The file is read to its end as one list, then run.
    io_source *file = current_env.input_top;
    io_source *saved_base = current_env.input_base;
    current_env.input_base = file;
    multiline++;
    tree_node *list = nullptr;
    for (;;) {
        tree_node *part = parse_command_list();
        if (part) list = list ? make_list(list, part) : part;
        int tok = lex_token(0);
        if (tok == 0) break;
        if (tok != '\n' && tok != ';' && tok != '&') syntax_error();
    }
    multiline--;
    current_env.input_base = saved_base;
    if (current_env.input_top >= file) current_env.input_top = file - 1;
    command_tree = saved;
    return list ? execute_tree(list, pin, pout, 0) : 0;
}

}  // namespace

tree_node *make_list(tree_node *a, tree_node *b) {
    auto *t = static_cast<tree_node *>(alloc_string_space(sizeof(tree_node)));
    // The zero fill matters: execute_tree would take leftover bytes in words for a list to expand.
    memset(t, 0, sizeof *t);
    t->type = TLIST;
    t->left = a;
    t->right = b;
    return t;
}

void push_break_frame(break_frame *f) {
    f->outer = break_frames;
    break_frames = f;
}

void check_interrupt() {
    if (!interrupted) return;
    if (interactive) {
        close_shell_fds();
        shell_fail();
    }
    exec_mode = 0;
    leave_shell();
}

int execute_tree(tree_node *t, int *pin, int *pout, int act) {
    if (!t) return 0;
    int rv = 0;
    int a = current_area;
    current_area++;
    char **saved_words = t->words;
    char **ex = nullptr;
    bool expand_failed = false;
    char **plain_values = t->type == TFOR ? plain_for_values(t) : nullptr;
    if (t->words && t->type != TDOT && !plain_values) {
        ex = expand_words(t->words, t->type == TCOM ? EXP_ALL : EXP_ALL & ~EXP_KEYWORDS);
        expand_failed = !ex;
    }
    switch (t->type) {
    case TCOM:
        rv = expand_failed ? set_exit_status(-1) : fork_and_exec(t, pin, pout, act, ex);
        break;
    case TPAREN:
        rv = fork_and_exec(t, pin, pout, act, nullptr);
        break;
    case TPIPE:
        rv = run_pipeline(t, pin, pout);
        break;
    case TLIST:
        execute_tree(t->left, pin, pout, 0);
        rv = execute_tree(t->right, pin, pout, 0);
        break;
    case TAND:
    case TOR:
        rv = execute_tree(t->left, pin, pout, 0);
        if (t->right && ((rv == 0) == (t->type == TAND))) rv = execute_tree(t->right, pin, pout, 0);
        break;
    case TFOR:
        if (!expand_failed) rv = run_for(t, ex ? for_values(ex) : plain_values, pin, pout);
        else rv = -1;
        break;
    case TWHILE:
    case TUNTIL:
        rv = run_while(t, pin, pout);
        break;
    case TIF:
    case TELIF:
        if (t->right) {
            int c = execute_tree(t->left, pin, pout, 0);
            rv = execute_tree(c == 0 ? t->right->left : t->right->right, pin, pout, 0);
        }
        break;
    case TCASE: {
        char *w = expand_to_string(t->text, EXP_SUBST | EXP_TRIM);
        static char empty[1];
        tree_node **b = find_case_branch(t->left, w ? w : empty);
        if (b) rv = execute_tree(*b, pin, pout, 0);
        break;
    }
    case TBRACE:
        rv = execute_tree(t->left, pin, pout, 0);
        break;
    case TASYNC:
        rv = run_async(t, pin, pout);
        break;
    case TDOT:
        rv = run_dot(t, pin, pout);
        break;
    default:
        break;
    }
    // A compound command's status becomes $? as a simple command's does.
    switch (t->type) {
    case TFOR:
    case TWHILE:
    case TUNTIL:
    case TIF:
    case TELIF:
    case TCASE:
    case TBRACE:
        set_exit_status(rv);
        break;
    default:
        break;
    }
    t->words = saved_words;
    break_requested = 0;
    unlink_heredocs_of_area(current_area);
    free_area_cells(current_area);
    current_area = a;
    check_interrupt();
    if (int sig = pending_trap) {
        pending_trap = 0;
        run_trap(sig);
    }
    return rv;
}

// May run in the middle of another command, as traps do, so the parser state and the area are
// saved and put back. The result stays -1 if the text cannot be parsed or is abandoned by a jump
// to err or fail.
int run_string(io_arg *arg, source_fn fn) {
    current_area++;
    word_block *saved_words = word_list, *saved_redirs = redir_list;
    tree_node *saved_tree = command_tree;
    jmp_buf *saved_failure = failure_point;
    int saved_multiline = multiline;
    volatile int rv = -1;
    jmp_buf err, fail;
    pending_error_point = &err;
    if (push_env_frame(setjmp(err)) == 0) {
        word_list = redir_list = nullptr;
        push_input_source(arg, fn);
        current_env.input_base = current_env.input_top;
        syntax_errors = 0;
        failure_point = &fail;
        if (setjmp(fail) == 0 && parse_input() == 0) rv = execute_tree(command_tree, nullptr, nullptr, 0);
        pop_env_frame();
    }
    word_list = saved_words;
    redir_list = saved_redirs;
    failure_point = saved_failure;
    command_tree = saved_tree;
    multiline = saved_multiline;
    free_area_cells(current_area);
    current_area--;
    return rv;
}

void run_trap(int sig) {
    char *cmd = trap_commands[sig];
    if (!cmd) return;
    // Taken off first, so that the trap is not started again if its own commands end the shell.
    if (sig == 0) trap_commands[0] = nullptr;
    io_arg arg = {cmd, nullptr, 0, -1, 0, nullptr};
    run_string(&arg, src_line_string_char);
}

tree_node **find_case_branch(tree_node *branches, const char *word) {
    if (!branches) return nullptr;
    if (branches->type == TLIST) {
        if (tree_node **b = find_case_branch(branches->left, word)) return b;
        return find_case_branch(branches->right, word);
    }
    if (branches->type != TPAT) return nullptr;
    for (char **p = branches->words; p && *p; p++) {
        char *pattern = needs_expansion(*p, EXP_SUBST) ? expand_to_string(*p, EXP_SUBST) : *p;
        if (pattern && pattern_match(word, pattern)) return &branches->left;
    }
    return nullptr;
}

void trap_signal_catcher(int sig) { pending_trap = sig; }

void interrupt_handler(int) { interrupted = 1; }

void set_signal(int sig, void (*handler)(int)) {
    struct sigaction sa;
    // The zeroed flags leave out SA_RESTART, so a blocked wait or read fails with EINTR after a
    // caught signal; wait_for_child relies on this to be interruptible.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

pid_t fork_child() {
    pid_t pid = fork();
    if (pid != 0) return pid;
    in_child = true;
    // Traps belong to the shell that set them; ignored signals stay ignored.
    for (int sig = 0; sig < NSIG_SHELL; sig++) {
        if (trap_commands[sig]) {
            trap_commands[sig] = nullptr;
            if (sig) signal(sig, SIG_DFL);
        }
        trapped_signals[sig] = 0;
    }
    pending_trap = 0;
    // The loops belong to the parent: a break in the child must not jump into its copy of them.
    break_frames = nullptr;
    return 0;
}

}  // namespace msh
