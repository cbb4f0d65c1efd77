// The commands the shell runs itself, because they change or need its state.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>

#include "shell/shell.h"

namespace msh {

namespace {

// The count includes the command name itself; words must end with a null.
int arg_count(tree_node *t) {
    int n = 0;
    while (t->words[n]) n++;
    return n;
}

void write_out(const char *s) {
    ssize_t r = write(1, s, strlen(s));
    (void)r;
}

void write_name(const char *text) {
    const char *e = find_equals(text);
    ssize_t r = write(1, text, static_cast<size_t>(e - text));
    (void)r;
}

// Tries the name in each directory of the list and hands the first file that opens to
// push_input_fd instead of reading it here. A name with a slash gets an empty list, which makes
// one pass with the name as it stands.
int builtin_dot(tree_node *t) {
    char *name = t->words[1];
    if (!name) return 0;
    const char *list = strchr(name, '/') ? "" : path_var->value;
    for (;;) {
        const char *end = strchr(list, ':');
        size_t len = end ? static_cast<size_t>(end - list) : strlen(list);
        char candidate[PATH_MAX];
        // The 2 covers the slash and the NUL. An entry too long for the buffer is passed over, not
        // cut short, so no wrong path is opened.
        if (len + 2 + strlen(name) < sizeof candidate) {
            if (len) snprintf(candidate, sizeof candidate, "%.*s/%s", static_cast<int>(len), list, name);
            else snprintf(candidate, sizeof candidate, "%s", name);
            int fd = open(candidate, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                exit_status = 0;
                fd = move_fd_high(fd);
                if (fd >= 0) push_input_fd(fd);
                return 0;
            }
        }
        if (!end || !end[1]) break;
        list = end + 1;
    }
    print_to_stderr(name);
    shell_error(": not found");
    return -1;
}

int builtin_colon(tree_node *) { return 0; }

// Shared by break and continue, which differ in the flag left in break_requested. On success it
// does not return: control goes to the setjmp of the chosen loop.
int break_continue(const char *word, int is_break) {
    int n = word ? parse_number_arg(word) : 1;
    // Zero or less becomes 999, which the depth check below turns down unless that many loops are
    // open.
    if (n <= 0) n = 999;
    // The frames are counted before any is removed, so a level that is too high leaves the list
    // untouched and the loop below cannot run off its end.
    int open_frames = 0;
    for (break_frame *f = break_frames; f; f = f->outer) open_frames++;
    if (open_frames < n) {
        shell_error("bad break/continue level");
        return 1;
    }
    break_frame *target = nullptr;
    while (n--) {
        // Unlinks n frames and keeps the last: with two loops open, level 2 targets the outer one
        // and leaves the list empty.
        target = break_frames;
        break_frames = target->outer;
    }
    break_requested = is_break;
    longjmp(target->jb, 1);
}

int builtin_break(tree_node *t) { return break_continue(t->words[1], 1); }
int builtin_continue(tree_node *t) { return break_continue(t->words[1], 0); }

// Has to run in the shell's own process, because a child's change of directory would be lost with
// the child.
int builtin_cd(tree_node *t) {
    const char *dir = t->words[1];
    if (!dir) {
        if (is_unset(home_var)) {
            print_to_stderr("cd");
            shell_error(": no home directory");
            return 1;
        }
        dir = home_var->value;
    }
    if (chdir(dir) == 0) return 0;
    print_to_stderr(dir);
    shell_error(": bad directory");
    return 1;
}

int builtin_eval(tree_node *t) {
    // The words after "eval" are themselves the input, served by src_word_list_char.
    io_arg arg = {nullptr, t->words + 1, 0, -1, 0, nullptr};
    return run_string(&arg, src_word_list_char);
}

// Shifts the command's words down over "exec" and starts the program without going back to the
// command loop. It returns when there is no command, or in an interactive shell when the start
// failed.
int builtin_exec(tree_node *t) {
    t->redirs = nullptr;
    char **w = t->words;
    int i = 0;
    for (; w[i + 1]; i++) w[i] = w[i + 1];
    w[i] = nullptr;
    if (!w[0]) return 1;
    // The words are expanded already: hand them straight to the command,
    // behind an empty assignment part.
    char **words = static_cast<char **>(alloc_string_space(static_cast<unsigned>((i + 2) * sizeof(char *))));
    words[0] = nullptr;
    memcpy(words + 1, w, (i + 1) * sizeof(char *));
    // From here leave_shell jumps to jb instead of ending the process. jb lives in this call, so
    // failure_point must be put back before returning; saved is set before setjmp and not changed
    // later, so its value survives the jump.
    exec_mode = 1;
    jmp_buf *saved = failure_point;
    jmp_buf jb;
    failure_point = &jb;
    if (setjmp(jb) == 0) fork_and_exec(t, nullptr, nullptr, FEXEC, words);
    failure_point = saved;
    exec_mode = 0;
    // A script cannot go on in place of a program it failed to start.
    if (!interactive) leave_shell();
    return 1;
}

int builtin_exit(tree_node *t) {
    // With exec_mode still set, leave_shell would jump to failure_point instead of exiting.
    exec_mode = 0;
    if (t->words[1]) set_exit_status(parse_number_arg(t->words[1]));
    leave_shell();
}

// Without words it lists the variables that carry bit; one with both marks is shown as "export
// readonly NAME". With words it marks each name, after storing the value if the word is an
// assignment.
int export_readonly_common(tree_node *t, void (*mark)(var_record *), uint8_t bit) {
    char **w = t->words + 1;
    if (!*w) {
        for (var_record *v = var_list; v; v = v->next) {
            if (!(v->status & bit) || !name_start(static_cast<unsigned char>(*v->name))) continue;
            if (v->status & VAR_EXPORT) write_out("export ");
            if (v->status & VAR_READONLY) write_out("readonly ");
            write_name(v->name);
            write_out("\n");
        }
        return 0;
    }
    for (; *w; w++) {
        char *word = *w;
        if (is_assignment(word)) {
            // The value is stored while the word is still whole. The '=' is then overwritten with
            // a NUL, in the command's own word, so that the name check and lookup below see the
            // bare name.
            apply_assignment(word, 1);
            *const_cast<char *>(find_equals(word)) = 0;
        }
        bool ok = name_start(static_cast<unsigned char>(*word));
        for (const char *p = word; ok && *p; p++) ok = name_char(static_cast<unsigned char>(*p));
        if (ok) {
            mark(lookup_var(word));
        } else {
            // Where shell_error returns, the words after a bad one are still handled.
            print_to_stderr(word);
            shell_error(": bad identifier");
        }
    }
    return 0;
}

int builtin_export(tree_node *t) { return export_readonly_common(t, var_mark_export, VAR_EXPORT); }
int builtin_readonly(tree_node *t) { return export_readonly_common(t, var_mark_readonly, VAR_READONLY); }

// Declared ahead because the table names this function and the function walks the table.
int builtin_help(tree_node *);

// Replaces the shell with the named program, without a fork, so the lines after exec_in_path run
// only if that failed.
int builtin_login(tree_node *t) {
    if (interactive) {
        // An ignored signal stays ignored across an exec, so the new program would otherwise start
        // with the interactive shell's settings.
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
    }
    // exec_in_path may use the slot before the first word.
    int n = arg_count(t);
    // "login name" has n = 2 and needs 4 slots: the spare one in front, both words and the closing
    // null.
    auto **words = static_cast<char **>(alloc_string_space(static_cast<unsigned>((n + 2) * sizeof(char *))));
    words[0] = nullptr;
    memcpy(words + 1, t->words, (n + 1) * sizeof(char *));
    const char *msg = exec_in_path(t->words[0], words + 1, make_environment(0, nullptr));
    print_to_stderr(t->words[0]);
    print_to_stderr(": ");
    shell_error(msg);
    return 1;
}

// Splits one input line among the names. With a blank in IFS, "a b c" read into x and y gives x
// "a" and y "b c"; names left over after the newline are set to empty strings. The status is 1
// once the input has ended.
int builtin_read(tree_node *t) {
    char **names = t->words + 1;
    if (!*names) {
        shell_error("Usage: read name ...");
        return 1;
    }
    bool got_newline = false;
    bool delivered = false;
    for (; *names; names++) {
        // Each field is collected in the line buffer from line_ptr on, which is not advanced, so
        // the next name reuses the same space.
        char *start = current_env.line_ptr;
        if (start >= line_end - 1) start = line_buffer;
        char *p = start;
        bool last = !names[1];
        bool ended = false;
        if (!got_newline) {
            for (;;) {
                char c;
                // One byte at a time, so that nothing after the newline is taken from a descriptor
                // that later commands read too.
                ssize_t r = read(0, &c, 1);
                if (r != 1) {
                    ended = true;
                    delivered = false;
                    break;
                }
                delivered = true;
                if (c == '\n') {
                    got_newline = true;
                    break;
                }
                // The last name skips this test and so takes the rest of the line, separators
                // included.
                if (!last && strchr(ifs_var->value, c)) break;
                // A field that fills the buffer loses its further bytes, but they are still read
                // up to the separator or newline. One place stays free for the NUL.
                if (p < line_end - 1) *p++ = c;
            }
        }
        *p = 0;
        // A partial last line still reaches the variable; the status says it ended.
        if (ended && p == start) break;
        set_var(lookup_var(*names), start);
        if (ended) break;
    }
    return delivered ? 0 : 1;
}

int builtin_set(tree_node *t) {
    char **w = t->words;
    if (!w[1]) {
        for (var_record *v = var_list; v; v = v->next) {
            if (!name_char(static_cast<unsigned char>(*v->name))) continue;
            write_out(v->name);
            write_out("\n");
        }
        return 0;
    }
    // "--" alone is no option: the words after it, none included, become the parameters.
    bool replace = false;
    if (w[1][0] == '-') {
        const char *flags = w[1];
        replace = strcmp(flags, "--") == 0;
        int i = 1;
        for (; w[i + 1]; i++) w[i] = w[i + 1];
        w[i] = nullptr;
        if (strcmp(flags, "-") == 0) {
            option_flags['x' - 'a'] = option_flags['v' - 'a'] = 0;
        } else {
            for (const char *p = flags + 1; *p; p++) {
                if (*p == 'e' && interactive) continue;
                if (*p >= 'a' && *p <= 'z') option_flags[*p - 'a']++;
            }
        }
        set_dash_var();
    }
    if (w[1] || replace) {
        int n = arg_count(t);
        auto **v = static_cast<char **>(alloc_string_space(static_cast<unsigned>((n + 1) * sizeof(char *))));
        set_cell_area(v, 0);
        v[0] = pos_params ? pos_params[0] : w[0];
        for (int i = 1; i < n; i++) v[i] = save_string(w[i], 0);
        v[n] = nullptr;
        // The old vector and its words go, unless a loop still walks them.
        if (pos_vector && !positional_loops) {
            for (char **p = pos_vector + 1; *p; p++)
                if (*p != pos_params[0]) free_cell(*p);
            free_cell(pos_vector);
        }
        pos_params = pos_vector = v;
        pos_count = n - 1;
        set_var(lookup_var("#"), number_to_text(pos_count));
    }
    return 0;
}

int builtin_shift(tree_node *t) {
    int n = t->words[1] ? parse_number_arg(t->words[1]) : 1;
    if (n < 0) n = 0;
    if (n > pos_count) {
        shell_error("nothing to shift");
        return 1;
    }
    // The name moves to the slot just before the first remaining parameter. Shifting "sh a b c" by
    // 2 puts sh over b, leaving "sh c" and a count of 1.
    pos_params[n] = pos_params[0];
    pos_params += n;
    pos_count -= n;
    set_var(lookup_var("#"), number_to_text(pos_count));
    return 0;
}

int builtin_times(tree_node *) {
    double r = static_cast<double>(sysconf(_SC_CLK_TCK));
    struct tms tb;
    times(&tb);
    // The shell's own user and system time come first, then those of the children it has waited
    // for, in clock ticks.
    clock_t v[4] = {tb.tms_utime, tb.tms_stime, tb.tms_cutime, tb.tms_cstime};
    int m[4];
    double s[4];
    for (int i = 0; i < 4; i++) {
        // At 100 ticks a second, 7530 ticks are 75.3 seconds: 1 whole minute here and 15.3 seconds
        // on the next line.
        m[i] = static_cast<int>(static_cast<long>(v[i] / r) / 60);
        s[i] = static_cast<double>(v[i]) / r - 60.0 * m[i];
    }
    printf("%dm%fs %dm%fs\n%dm%fs %dm%fs\n", m[0], s[0], m[1], s[1], m[2], s[2], m[3], s[3]);
    // Other output here goes straight to write, so text left in the stdio buffer would come out
    // late, or be lost at _exit.
    fflush(stdout);
    return 0;
}

// Installs action unless the signal was ignored before the shell ever trapped it; such a signal
// stays ignored.
void set_trap_signal(int n, void (*action)(int)) {
    // Number 0 stands for the exit trap that leave_shell runs, so there is no signal to set.
    if (n == 0) return;
    struct sigaction old;
    struct sigaction ign;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    // Setting SIG_IGN is also how the old action is learned; if that was SIG_IGN too, nothing
    // needs putting back.
    sigaction(n, &ign, &old);
    // The mark tells the shell's own SIG_IGN, set by a trap with an empty command, from an
    // inherited one, so a later trap can replace it.
    if (old.sa_handler != SIG_IGN || trapped_signals[n]) {
        trapped_signals[n] = 1;
        set_signal(n, action);
    }
}

int builtin_trap(tree_node *t) {
    char **w = t->words + 1;
    if (!*w) {
        for (int i = 0; i < NSIG_SHELL; i++) {
            if (!trap_commands[i]) continue;
            print_number_to_stderr(i);
            print_to_stderr(": ");
            print_to_stderr(trap_commands[i]);
            print_to_stderr("\n");
        }
        return 0;
    }
    // A first word that starts with a digit is already a signal number: "trap 2" resets signal 2,
    // while in "trap cmd 2" the first word is the command to store.
    bool reset = **w >= '0' && **w <= '9';
    const char *command = reset ? nullptr : *w++;
    for (; *w; w++) {
        int n = parse_number_arg(*w);
        if (n < 0 || n >= NSIG_SHELL) {
            shell_error("trap: bad signal number");
            n = 0;
        }
        free_cell(trap_commands[n]);
        trap_commands[n] = nullptr;
        if (!reset) {
            if (*command) {
                // Saved in area 0, because the trap may run long after this command's words are
                // gone.
                trap_commands[n] = save_string(command, 0);
                set_trap_signal(n, trap_signal_catcher);
            } else {
                // An empty command means ignore the signal. No text is stored, so the listing does
                // not show it.
                set_trap_signal(n, SIG_IGN);
            }
        } else if (interactive && n == SIGINT) {
            // Resetting in an interactive shell brings back its own handling of these two signals,
            // since the system default would end the shell.
            set_trap_signal(n, interrupt_handler);
        } else if (interactive && n == SIGQUIT) {
            set_trap_signal(n, SIG_IGN);
        } else {
            set_trap_signal(n, SIG_DFL);
        }
    }
    return 0;
}

int builtin_umask(tree_node *t) {
    if (!t->words[1]) {
        // The mask can be read only by setting it, so it is put back at once.
        mode_t m = umask(0);
        umask(m);
        // One octal digit for every three bits, with the leading digit from bit 9 up: a mask of
        // 022 prints as 0022.
        char text[6] = {static_cast<char>('0' + ((m >> 9) & 7)), static_cast<char>('0' + ((m >> 6) & 7)),
                        static_cast<char>('0' + ((m >> 3) & 7)), static_cast<char>('0' + (m & 7)), '\n', 0};
        print_to_stderr(text);
        return 0;
    }
    mode_t m = 0;
    // Reads octal up to the first other character: "27" gives 2 * 8 + 7 = 23, which is 027.
    for (const char *p = t->words[1]; *p >= '0' && *p <= '7'; p++) m = static_cast<mode_t>(m * 8 + (*p - '0'));
    umask(m);
    return 0;
}

int builtin_wait(tree_node *t) {
    // Without an operand wait_for_child gets -1 in place of a process number. What it returns
    // becomes the exit status through set_exit_status, not through this function's own result.
    int pid = t->words[1] ? parse_number_arg(t->words[1]) : -1;
    if (pid == 0) return 0;
    set_exit_status(wait_for_child(pid, 1));
    return 0;
}

struct builtin_entry {
    const char *name;
    builtin_fn handler;
};
// The row of nulls ends the walk in both find_builtin and builtin_help, so it must stay last.
// login and newgrp share a handler because it runs whichever program the first word names.
constexpr builtin_entry builtin_table[] = {
    {".", builtin_dot},         {":", builtin_colon},        {"break", builtin_break},
    {"cd", builtin_cd},         {"continue", builtin_continue}, {"eval", builtin_eval},
    {"exec", builtin_exec},     {"exit", builtin_exit},      {"export", builtin_export},
    {"help", builtin_help},     {"login", builtin_login},    {"newgrp", builtin_login},
    {"read", builtin_read},     {"readonly", builtin_readonly}, {"set", builtin_set},
    {"shift", builtin_shift},   {"times", builtin_times},    {"trap", builtin_trap},
    {"umask", builtin_umask},   {"wait", builtin_wait},      {nullptr, nullptr},
};
static_assert(sizeof builtin_table / sizeof builtin_table[0] == 21, "twenty built-ins and the end row");

int builtin_help(tree_node *) {
    puts("\nBuilt-in commands:");
    puts("-------------------");
    // Counts the characters on the line, the tab as one. The line is broken after the name that
    // brings it to 61 or more, so names are not split.
    int col = 0;
    for (const builtin_entry *b = builtin_table; b->name; b++) {
        if (col == 0) {
            putchar('\t');
            col = 1;
        } else {
            putchar(' ');
            col++;
        }
        fputs(b->name, stdout);
        col += static_cast<int>(strlen(b->name));
        if (col >= 61) {
            putchar('\n');
            col = 0;
        }
    }
    puts("\n");
    fflush(stdout);
    return 0;
}

}  // namespace

// Returns null for a name that is not built in; the match is exact and case counts.
builtin_fn find_builtin(const char *name) {
    for (const builtin_entry *b = builtin_table; b->name; b++)
        if (strcmp(b->name, name) == 0) return b->handler;
    return nullptr;
}

int parse_number_arg(const char *s) {
    const char *p = s;
    bool neg = *p == '-';
    if (neg) p++;
    int n = 0;
    // A number that does not fit is as bad as one with other characters.
    for (; *p >= '0' && *p <= '9' && n <= (INT_MAX - (*p - '0')) / 10; p++) n = n * 10 + (*p - '0');
    if (*p) {
        print_to_stderr(s);
        shell_error(": bad number");
    }
    return neg ? -n : n;
}

}  // namespace msh
