// The text side of init's table: one line into its fields, one command into
// the words it runs with, and the TERM rule of the console. No system calls.
#include <cstring>

#include "lib/alloc.h"
#include "lib/messages.h"
#include "system/init.h"

namespace {

// Turns the text of init's table into data without keeping any state: a line becomes a kind, a
// terminal and a process, and a command becomes an argument vector. Both work in place, so results
// point into the caller's buffer, which must outlive them. A keyword table supplies the kinds, and
// a separate rule picks TERM for the console.
struct action_name {
    const char *keyword;
    int32_t kind;
};

constexpr action_name init_action_names[] = {
    {"sysinit", INIT_SYSINIT},   {"respawn", INIT_RESPAWN}, {"askfirst", INIT_ASKFIRST},
    {"wait", INIT_WAIT},         {"once", INIT_ONCE},       {"ctrlaltdel", INIT_CTRLALTDEL},
    {"shutdown", INIT_SHUTDOWN}, {"restart", INIT_RESTART}, {nullptr, 0},
};

constexpr char shell_meta_chars[] = "~`!$^&*()=|\\{}[];\"'<>?";
static_assert(sizeof(shell_meta_chars) - 1 == 22);

// The terminal field keeps 31 characters: "/dev/" and 26 of the id.
constexpr size_t terminal_id_max = 26;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

} // namespace

// Matches the exact keyword, case included. 0 is free to mean unknown because each kind is a
// single set bit.
int32_t init_action_kind(const char *keyword)
{
    for (const action_name *row = init_action_names; row->keyword; ++row)
        if (strcmp(row->keyword, keyword) == 0)
            return row->kind;
    return 0;
}

bool init_parse_line(char *line, inittab_line *out)
{
    out->kind = 0;
    out->process = nullptr;
    out->terminal[0] = '\0';
    char *field[3];
    char *cursor = line;
    for (char *&start : field) {
        char *colon = strchr(cursor, ':');
        // Also refuses a line with nothing after the colon, so the process is never empty. The
        // line may already be partly cut when this fails.
        if (!colon || colon[1] == '\0')
            return false;
        *colon = '\0';
        start = cursor;
        cursor = colon + 1;
    }
    // field[0] id, field[1] run levels (ignored), field[2] action; the rest is the process.
    out->kind = init_action_kind(field[2]);
    if (!out->kind)
        return false;
    // Only three colons are cut, so the process may hold more. "tty1::respawn:/sbin/getty tty1"
    // gives kind 0x02, terminal "/dev/tty1" and process "/sbin/getty tty1".
    out->process = cursor;
    const char *id = field[0];
    if (*id) {
        if (strncmp(id, "/dev/", 5) == 0)
            id += 5;
        // 5 + 26 characters and the NUL fill terminal[32] exactly; a longer id is cut.
        size_t len = strnlen(id, terminal_id_max);
        memcpy(out->terminal, "/dev/", 5);
        memcpy(out->terminal + 5, id, len);
        out->terminal[5 + len] = '\0';
    }
    return true;
}

bool init_needs_shell(const char *command)
{
    return strpbrk(command, shell_meta_chars) != nullptr;
}

bool init_build_argv(char *text, char (&argv0)[256], init_command_argv *out)
{
    size_t count = 0;
    if (init_needs_shell(text)) {
        static char dash_c[] = "-c";
        // exec makes the shell replace itself, so the pid init tracks becomes that of the command.
        memcpy(out->shell_command, "exec ", 5);
        safe_strncpy(out->shell_command + 5, text, sizeof(out->shell_command) - 5);
        out->argv[count++] = const_cast<char *>(om_default_login_shell + 1);
        out->argv[count++] = dash_c;
        out->argv[count++] = out->shell_command;
    } else {
        // Splitting at blanks is enough here, as quotes and backslashes count as shell characters.
        // Words past the 130th are dropped, leaving room for the final NULL.
        for (char *word = text; *word && count < init_max_words;) {
            while (is_blank(*word))
                ++word;
            if (!*word)
                break;
            out->argv[count++] = word;
            while (*word && !is_blank(*word))
                ++word;
            if (*word)
                *word++ = '\0';
        }
    }
    out->argv[count] = nullptr;
    if (!count)
        return false;
    out->program = out->argv[0];
    // "-/bin/sh" runs /bin/sh with "-sh" as its argv[0].
    if (out->argv[0][0] == '-') {
        out->program = out->argv[0] + 1;
        const char *slash = strrchr(out->program, '/');
        argv0[0] = '-';
        safe_strncpy(argv0 + 1, slash ? slash + 1 : out->program, sizeof(argv0) - 1);
        out->argv[0] = argv0;
    }
    return true;
}

const char *init_console_term(bool serial, const char *term)
{
    // On a serial line "linux" would be wrong and becomes vt102, while a value such as "xterm" is
    // kept.
    if (serial)
        return (!term || strcmp(term, "linux") == 0) ? "TERM=vt102" : nullptr;
    return term ? nullptr : "TERM=linux";
}
