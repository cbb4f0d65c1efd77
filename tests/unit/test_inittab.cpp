/*
 * Checks how inittab lines are split, how a command becomes an argument list and which TERM
 * setting a console gets. The first two tests copy their text into local buffers before parsing
 * and compare or copy the results while those buffers still exist.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "system/init.h"

namespace {

struct line_case {
    const char *line;
    int32_t kind;       // 0: bad line
    // Empty when the line names no terminal.
    const char *terminal;
    const char *process;
};

TEST(inittab_line, fields_terminal_and_bad_forms)
{
    // A bare terminal name gains "/dev/", the second field has no effect on the result, and colons
    // after the third belong to the command. The long name is cut to 31 characters including
    // "/dev/". A missing or empty command and an action in the wrong case are refused.
    const line_case cases[] = {
        {"::sysinit:/etc/init.d/rcS", INIT_SYSINIT, "", "/etc/init.d/rcS"},
        {"ttyS0::respawn:/sbin/getty 115200 ttyS0", INIT_RESPAWN, "/dev/ttyS0", "/sbin/getty 115200 ttyS0"},
        {"/dev/ttyS0:2345:askfirst:-/bin/sh", INIT_ASKFIRST, "/dev/ttyS0", "-/bin/sh"},
        {"::once:a:b:c", INIT_ONCE, "", "a:b:c"},
        {"abcdefghijklmnopqrstuvwxyz0123::wait:x", INIT_WAIT, "/dev/abcdefghijklmnopqrstuvwxyz", "x"},
        {"::restart:/sbin/init", INIT_RESTART, "", "/sbin/init"},
        {"::ctrlaltdel:/sbin/reboot", INIT_CTRLALTDEL, "", "/sbin/reboot"},
        {"::shutdown:/bin/umount -a -r", INIT_SHUTDOWN, "", "/bin/umount -a -r"},
        {"id::respawn:", 0, "", nullptr},
        {"::sysinit", 0, "", nullptr},
        {"::Respawn:/bin/true", 0, "", nullptr},
        {"::respawn", 0, "", nullptr},
        {"", 0, "", nullptr},
    };
    for (const line_case &c : cases) {
        char buffer[256];
        strcpy(buffer, c.line);
        inittab_line parsed;
        bool ok = init_parse_line(buffer, &parsed);
        EXPECT_EQ(ok, c.kind != 0) << c.line;
        if (!ok)
            continue;
        EXPECT_EQ(parsed.kind, c.kind) << c.line;
        EXPECT_STREQ(parsed.terminal, c.terminal) << c.line;
        EXPECT_STREQ(parsed.process, c.process) << c.line;
    }
}

// Returns an empty list and leaves program alone when no command can be built.
std::vector<std::string> words(const char *command, std::string *program)
{
    char text[256];
    strcpy(text, command);
    char argv0[256];
    static init_command_argv built;
    std::vector<std::string> out;
    if (!init_build_argv(text, argv0, &built))
        return out;
    *program = built.program;
    // The list ends with a null pointer. Its words are copied because they may point into the
    // local buffers.
    for (char **word = built.argv; *word; ++word)
        out.emplace_back(*word);
    return out;
}

TEST(inittab_command, words_shell_form_and_login_name)
{
    std::string program;
    EXPECT_EQ(words("  /bin/x \t a  b\t", &program), (std::vector<std::string>{"/bin/x", "a", "b"}));
    EXPECT_EQ(program, "/bin/x");
    // A shell character hands the whole command to "/bin/sh -c" with "exec" in front, always three
    // words.
    EXPECT_EQ(words("echo hi > /dev/console", &program),
              (std::vector<std::string>{"/bin/sh", "-c", "exec echo hi > /dev/console"}));
    EXPECT_EQ(program, "/bin/sh");
    // A leading dash stays in the first word, which shrinks to "-sh", while the program to run
    // loses it.
    EXPECT_EQ(words("-/bin/sh", &program), (std::vector<std::string>{"-sh"}));
    EXPECT_EQ(program, "/bin/sh");
    EXPECT_TRUE(words(" \t ", &program).empty());
    // Without the special character "ab" would be one word, so three words show that the shell
    // form was chosen.
    for (char meta : std::string("~`!$^&*()=|\\{}[];\"'<>?")) {
        std::string command = std::string("a") + meta + "b";
        EXPECT_EQ(words(command.c_str(), &program).size(), 3u) << meta;
    }
}

TEST(inittab_console, term_rules)
{
    // Null as a result means that the current TERM is kept. With true, an unset value or "linux"
    // is replaced by vt102; with false, an unset value becomes linux.
    EXPECT_STREQ(init_console_term(true, nullptr), "TERM=vt102");
    EXPECT_STREQ(init_console_term(true, "linux"), "TERM=vt102");
    EXPECT_EQ(init_console_term(true, "xterm"), nullptr);
    EXPECT_STREQ(init_console_term(false, nullptr), "TERM=linux");
    EXPECT_EQ(init_console_term(false, "vt102"), nullptr);
}

} // namespace
