// Start-up of the shell and its main loop: one command line at a time.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/applets.h"
#include "lib/messages.h"
#include "shell/shell.h"

// Starts the shell, then reads and runs command lines for the rest of the process's life. Start-up
// builds the arena, imports the environment into shell variables, fills in defaults, and turns the
// arguments into an input source and positional parameters. Each turn of the main loop frees what
// the previous line allocated, parses one line into command_tree and executes it. Memory lifetime
// follows current_area: cells in area 0 outlive a command line, those in area 1 do not.
extern char **environ;

namespace msh {

namespace {

// A value imported from the environment wins, because the default is stored only while the
// variable is still unset.
var_record *default_var(const char *name, const char *value, bool exported) {
    var_record *v = lookup_var(name);
    if (is_unset(v)) set_var(v, value);
    if (exported) var_mark_export(v);
    return v;
}

void empty_prompt(var_record *v) {
    set_var(v, "");
    v->status &= static_cast<uint8_t>(~VAR_EXPORT);
}

// The text becomes the lowest input source, so anything pushed later, such as a login profile, is
// read before it.
void push_string_bottom(const char *text) {
    temp_arg.word = text;
    temp_arg.buf_id = -1;
    push_input_source(&temp_arg, src_line_string_char);
}

// $0 and the arguments from args on; assignments among them are applied.
void set_positional(char *name, char **args) {
    int n = 0;
    while (args[n]) n++;
    // Room for $0, every argument and the closing null. With args {"A=1", "x"} that is 4 slots, of
    // which v = {name, "x", null} uses three and count ends as 1.
    auto **v = static_cast<char **>(alloc_string_space(static_cast<unsigned>((n + 2) * sizeof(char *))));
    // Area 0 keeps the vector alive when reset_command_area frees area 1.
    set_cell_area(v, 0);
    int count = 0;
    v[0] = name;
    for (char **a = args; *a; a++)
        if (!apply_assignment(*a, 0)) v[++count] = *a;
    v[count + 1] = nullptr;
    pos_params = pos_vector = v;
    pos_count = count;
    set_var(lookup_var("#"), number_to_text(count));
}

}  // namespace

bool last_command_in_place;

// Area 1 holds one command line: its cells and here-documents go before the
// next line is read.
void reset_command_area() {
    current_area = 1;
    // Here-documents go before the cells, since their records are allocated from the same arena.
    unlink_heredocs_of_area(1);
    free_area_cells(1);
    merge_free_cells();
    current_env.line_ptr = line_buffer;
    // Both lists may point into cells that were just freed.
    word_list = redir_list = nullptr;
    multiline = 0;
    io_unit = -1;
}

void run_one_command() {
    pop_all_env_frames();
    reset_command_area();
    in_parse = 1;
    current_env.error_point = nullptr;
    syntax_errors = 0;
    exec_mode = 0;
    interrupted = 0;
    jmp_buf jb;
    failure_point = &jb;
    if (setjmp(jb) || parse_input() || interrupted) {
        pop_all_env_frames();
        unlink_pending_heredocs();
        if (!interactive && interrupted) leave_shell();
        in_parse = 0;
        interrupted = 0;
        return;
    }
    in_parse = exec_mode = 0;
    interrupted = 0;
    break_frames = nullptr;
    // Nothing would follow it: the child becomes the command instead of waiting for it.
    int act = last_command_in_place && command_tree && command_tree->type == TCOM &&
                      !tree_has_heredocs(command_tree) && input_used_up()
                  ? FEXEC
                  : 0;
    if (!opt('n')) execute_tree(command_tree, nullptr, nullptr, act);
    if (!interactive && interrupted) {
        exec_mode = 0;
        leave_shell();
    }
    if (int sig = pending_trap) {
        pending_trap = 0;
        run_trap(sig);
    }
}

}  // namespace msh

int msh_main(int argc, char **argv) {
    using namespace msh;
    void *block = malloc(ARENA_SIZE);
    if (!block) om_error_msg_and_die("%s", om_msg_memory_exhausted);
    arena_setup(block, ARENA_SIZE);
    input_reset();
    current_area = 0;
    for (char **e = environ; *e; e++)
        if (var_record *v = assign_word(*e, 0)) var_mark_export(v);
    close_shell_fds();
    current_area = 1;

    bool root = geteuid() == 0;
    default_var("SHELL", om_default_login_shell + 1, true);
    home_var = default_var("HOME", "/", true);
    set_var(lookup_var("$"), number_to_text(getpid()));
    status_var = lookup_var("?");
    set_exit_status(0);
    path_var = default_var("PATH", root ? "/sbin:/bin:/usr/sbin:/usr/bin" : "/bin:/usr/bin", true);
    ifs_var = default_var("IFS", " \t\n", false);
    ps1_var = lookup_var("PS1");
    set_var(ps1_var, "$ ");
    if (root) {
        set_var(ps1_var, "# ");
        ps1_var->status &= static_cast<uint8_t>(~VAR_EXPORT);
    }
    ps2_var = lookup_var("PS2");
    set_var(ps2_var, "> ");

    char *name = argv[0];
    int next = 1;
    bool pushed = false, cflag = false, tflag = false;
    void (*sigquit_action)(int) = SIG_IGN;
    if (argc > 1 && argv[1][0] == '-' && argv[1][1]) {
        next = 2;
        for (const char *p = argv[1] + 1; *p; p++) {
            switch (*p) {
            case 'c':
                cflag = true;
                empty_prompt(ps1_var);
                empty_prompt(ps2_var);
                if (next < argc && !pushed) {
                    push_string_bottom(argv[next++]);
                    pushed = true;
                }
                break;
            case 'i':
                interactive = 1;
                option_flags['i' - 'a']++;
                break;
            case 'q':
                sigquit_action = SIG_DFL;
                break;
            case 's':
                break;
            case 't':
                tflag = true;
                empty_prompt(ps1_var);
                break;
            default:
                if (*p >= 'a' && *p <= 'z') option_flags[*p - 'a']++;
                break;
            }
        }
    }
    if (!pushed && !tflag && next < argc) {
        empty_prompt(ps1_var);
        empty_prompt(ps2_var);
        name = argv[next++];
        if (open_script_file(name)) _exit(1);
        pushed = true;
    }
    set_dash_var();
    if (!pushed) {
        temp_arg.fd = 0;
        temp_arg.buf_id = -1;
        push_input_source(&temp_arg, tflag ? src_line_char : src_file_char);
        if (isatty(0) && isatty(1) && !cflag) {
            interactive = 1;
            puts("\n\nOmbrix v1.01 (2010.05.27-08:19+0000) Built-in shell (msh)");
            puts("Enter 'help' for a list of built-in commands.\n");
            fflush(stdout);
        }
    }
    signal(SIGQUIT, sigquit_action);
    if (name[0] == '-') {
        interactive = 1;
        static constexpr const char *profiles[] = {".profile", "/etc/profile"};
        for (const char *profile : profiles) {
            int fd = open(profile, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            fd = move_fd_high(fd);
            if (fd >= 0) push_input_fd(fd);
        }
    }
    if (interactive) set_signal(SIGTERM, trap_signal_catcher);
    // A shell started with interrupts ignored keeps ignoring them.
    if (signal(SIGINT, SIG_IGN) != SIG_IGN) set_signal(SIGINT, interrupt_handler);
    set_positional(name, argv + next);

    for (;;) {
        if (interactive && at_own_input()) current_prompt = ps1_var->value;
        run_one_command();
        setenv("PATH", path_var->value, 1);
    }
}
