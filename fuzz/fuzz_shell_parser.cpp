// Fuzzes the shell's lexer and parser with its arena: every command line of
// the input is parsed into a tree, errors recover through the error point,
// and each line's memory is released before the next, as in the shell.
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shell/shell.h"

using namespace msh;

namespace {
alignas(16) char block[ARENA_SIZE];
char text[4096];
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= sizeof text)
        return 0;
    // Back-quotes would run commands while here-document end words expand.
    for (size_t i = 0; i < size; i++)
        text[i] = data[i] == '`' ? '\'' : (data[i] ? static_cast<char>(data[i]) : ' ');
    text[size] = 0;
    setenv("TMPDIR", "/tmp", 1);
    arena_setup(block, sizeof block);
    input_reset();
    current_area = 0;
    var_list = nullptr;
    ifs_var = lookup_var("IFS");
    set_var(ifs_var, " \t\n");
    ps1_var = lookup_var("PS1");
    ps2_var = lookup_var("PS2");
    path_var = lookup_var("PATH");
    home_var = lookup_var("HOME");
    interactive = 1;
    pending_heredocs = active_heredocs = nullptr;
    temp_arg.word = text;
    temp_arg.buf_id = -1;
    push_input_source(&temp_arg, src_line_string_char);
    // A frame above the input: its end returns 0 instead of leaving.
    static jmp_buf outer;
    pending_error_point = &outer;
    if (setjmp(outer) == 0)
        push_env_frame(0);
    env_frame frame = current_env;
    for (int lines = 0; lines < 200 && !input_finished(); lines++) {
        current_env = frame;
        reset_command_area();
        static jmp_buf jb;
        failure_point = &jb;
        current_env.error_point = &jb;
        if (setjmp(jb) == 0)
            parse_input();
        unlink_pending_heredocs();
    }
    unlink_heredocs_of_area(0);
    return 0;
}
