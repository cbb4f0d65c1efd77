// The reporters' exact shapes, their exits, and the checks that turn a failed
// standard output into a fatal exit.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <functional>
#include <netdb.h>
#include <string>

#include "child_output.h"
#include "lib/messages.h"

using child_output::out_to;

namespace {

// Calls a va_list reporter; keeps formats such as "" and NULL away from the
// compiler's format checks.
void vcall(void (*fn)(const char *, va_list), const char *format, ...)
{
    // The arguments after format are passed on untouched, and with "" or nullptr as the format
    // there are none to read.
    va_list args;
    va_start(args, format);
    fn(format, args);
    va_end(args);
}

// One row of a table. act runs in a child process, and the last three fields are its expected exit
// status and the exact bytes of its two streams. With out_to::merged both streams arrive in
// err_text, so out_text is empty there.
struct report_case {
    const char *what;
    out_to out;
    std::function<void()> act; // runs with om_applet_name already set
    int status;
    const char *out_text;
    const char *err_text;
};

// act with errno, or the resolver's h_errno, set first.
std::function<void()> with_errno(int e, std::function<void()> act)
{
    // Captures by copy, since the closure runs after this function has returned. errno is set
    // directly before act, so no call in between can change it.
    return [=] {
        errno = e;
        act();
    };
}

std::function<void()> with_h_errno(int e, std::function<void()> act)
{
    // The resolver forms read h_errno, a separate variable from errno, so they need their own
    // wrapper.
    return [=] {
        h_errno = e;
        act();
    };
}

// act with text still pending in standard output's buffer.
std::function<void()> after_output(const char *text, std::function<void()> act)
{
    // Only the pointer is captured, so text must outlive the closure; the rows pass literals. Put
    // this wrapper outside with_errno, never inside: the printf then runs before errno is set and
    // cannot disturb it.
    return [=] {
        printf("%s", text);
        act();
    };
}

// The call under test may end its process, so it runs in a child and is judged by what the child
// leaves behind.
void check(const char *applet, const report_case &c)
{
    // All rows fail at the same three lines below, so the trace is what names the row.
    SCOPED_TRACE(c.what);
    auto r = child_output::run(
        [&] {
            // Must come before act, because the expected messages begin with this name and a
            // colon.
            om_applet_name = applet;
            c.act();
            // Reached only when act returns. A status of 0 for a non-fatal reporter therefore also
            // shows that it came back to its caller.
            return 0;
        },
        c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out_text);
    EXPECT_EQ(r.err, c.err_text);
}

} // namespace

// The errno and resolver forms add the error text after ": ", but only when there is text of the
// caller's own. With ENOENT, "/dev/sda1" gives "mount: /dev/sda1: No such file or directory",
// while "" and NULL both give "mount: No such file or directory" without a second colon.
TEST(reporters, shapes_and_exits)
{
    const auto piped = out_to::pipe;
    const report_case cases[] = {
        {"plain", piped, [] { om_error_msg("%s", "/dev/sda1"); }, 0, "", "mount: /dev/sda1\n"},
        {"plain, fatal", piped, [] { om_error_msg_and_die("%s", "/dev/sda1"); }, 1, "", "mount: /dev/sda1\n"},
        {"core form has no newline", piped, [] { vcall(om_verror_msg, "%d", 7); }, 0, "", "mount: 7"},
        {"errno form", piped, with_errno(ENOENT, [] { om_perror_msg("%s", "/dev/sda1"); }), 0, "",
         "mount: /dev/sda1: No such file or directory\n"},
        {"errno form, fatal", piped, with_errno(EACCES, [] { om_perror_msg_and_die("%s", "/dev/sda1"); }), 1, "",
         "mount: /dev/sda1: Permission denied\n"},
        {"errno form, empty text", piped, with_errno(ENOENT, [] { vcall(om_vperror_msg, ""); }), 0, "",
         "mount: No such file or directory\n"},
        {"errno form, NULL text", piped, with_errno(ENOENT, [] { vcall(om_vperror_msg, nullptr); }), 0, "",
         "mount: No such file or directory\n"},
        {"resolver form", piped, with_h_errno(HOST_NOT_FOUND, [] { om_herror_msg("%s", "gw.example"); }), 0, "",
         "mount: gw.example: Unknown host\n"},
        {"resolver form, empty text", piped, with_h_errno(HOST_NOT_FOUND, [] { vcall(om_vherror_msg, ""); }), 0,
         "", "mount: Unknown host\n"},
        {"resolver form, NULL text", piped, with_h_errno(TRY_AGAIN, [] { vcall(om_vherror_msg, nullptr); }), 0, "",
         "mount: Host name lookup failure\n"},
        {"resolver form, fatal", piped, with_h_errno(TRY_AGAIN, [] { om_herror_msg_and_die("%s", "gw"); }), 1, "",
         "mount: gw: Host name lookup failure\n"},
        // Pending standard output goes out ahead of the message.
        {"stdout first, plain", out_to::merged, after_output("partial", [] { om_error_msg("%s", "late"); }), 0, "",
         "partialmount: late\n"},
        {"stdout first, errno", out_to::merged,
         after_output("partial", with_errno(ENOENT, [] { om_perror_msg("%s", "late"); })), 0, "",
         "partialmount: late: No such file or directory\n"},
        {"stdout first, fatal", out_to::merged, after_output("partial", [] { om_error_msg_and_die("%s", "late"); }),
         1, "", "partialmount: late\n"},
        // The flush fails with ENOSPC; the text is still that of errno at entry.
        {"errno saved on entry", out_to::dev_full,
         after_output("pending", with_errno(ENOENT, [] { om_perror_msg("%s", "x"); })), 0, "",
         "mount: x: No such file or directory\n"},
    };
    for (const auto &c : cases)
        check("mount", c);
}

// The fatal rows spell the status as 1 while other tests compare with this variable, so the two
// have to agree.
TEST(reporters, fatal_status_is_one) { EXPECT_EQ(om_default_error_retval, 1); }

// Three behaviours are told apart. om_xfflush_stdout flushes and reports the errno text;
// om_fflush_stdout_and_exit says nothing but turns a status of 0 into 1 when the flush fails;
// om_xferror reports an earlier failure by the stream's name alone, without errno text.
TEST(stdout_checks, failing_and_working_streams)
{
    // 0xD800 is a surrogate, which is no character by itself, so %ls cannot convert it. Static
    // storage lets the lambda without captures use the array.
    static const wchar_t bad_wide[] = {static_cast<wchar_t>(0xD800), 0};
    // Must stay alive until the loop at the end, since a row captures it by reference.
    const std::string big(20000, 'x');
    // Rows hold callables without arguments, so the status is bound here, by copy because the
    // parameter is gone when the inner lambda runs.
    const auto exit_with = [](int status) { return [=] { om_fflush_stdout_and_exit(status); }; };
    const report_case cases[] = {
        {"xfflush, full device", out_to::dev_full, after_output("data", om_xfflush_stdout), 1, "",
         "echo: standard output: No space left on device\n"},
        {"xfflush, closed descriptor", out_to::closed, after_output("data", om_xfflush_stdout), 1, "",
         "echo: standard output: Bad file descriptor\n"},
        {"xfflush, working", out_to::pipe, after_output("data", om_xfflush_stdout), 0, "data", ""},
        {"flush and exit, full device", out_to::dev_full, after_output("data", exit_with(0)), 1, "", ""},
        {"flush and exit, closed descriptor", out_to::closed, after_output("data", exit_with(0)), 1, "", ""},
        {"flush and exit keeps its status", out_to::pipe, after_output("data", exit_with(3)), 3, "data", ""},
        // More than a buffer's worth, so the write happens inside om_printf.
        {"om_printf fails on write, then xferror",
         out_to::dev_full,
         [&] {
             // 99 is a status no row expects, so a print that wrongly succeeds is not mistaken for
             // the expected exit with 1.
             if (om_printf("%s", big.c_str()) >= 0)
                 exit(99);
             om_xferror_stdout();
         },
         1, "", "echo: standard output\n"},
        // A failed conversion writes nothing; the indicator must still be set.
        {"om_printf fails on conversion, then xferror",
         out_to::pipe,
         [] {
             if (om_printf("%ls", bad_wide) >= 0)
                 exit(99);
             om_xferror_stdout();
         },
         1, "", "echo: standard output\n"},
        {"om_printf working, xferror returns",
         out_to::pipe,
         [] {
             // The return value is not looked at; the bytes "5-ok" and the status 0 show that both
             // calls worked and returned.
             om_printf("%d-%s", 5, "ok");
             om_xferror_stdout();
         },
         0, "5-ok", ""},
        {"xferror names the stream",
         out_to::pipe,
         [] {
             // Opening the full device and filling the buffer both succeed. Only the fflush
             // attempts the write, and its failure sets the error indicator that om_xferror finds.
             FILE *f = fopen("/dev/full", "w");
             fputs("x", f);
             fflush(f);
             om_xferror(f, "/dev/full");
         },
         1, "", "echo: /dev/full\n"},
    };
    for (const auto &c : cases)
        check("echo", c);
}

// The uneven quotes in "can`t" and `%s' belong to the expected bytes, so tidying them breaks this
// test. The invalid date text is a format with one %s still to be filled in.
TEST(shared_texts, exact_bytes)
{
    const struct {
        const char *value;
        const char *expected;
    } texts[] = {
        {om_msg_full_version, "Ombrix v1.01 (2010.05.27-08:19+0000) multi-call binary"},
        {om_msg_memory_exhausted, "memory exhausted"},
        {om_msg_invalid_date, "invalid date `%s'"},
        {om_msg_write_error, "Write Error"},
        {om_msg_can_not_create_raw_socket, "can`t create raw socket"},
        {om_msg_perm_denied_are_you_root, "permission denied. (are you root?)"},
        {om_msg_standard_input, "standard input"},
        {om_msg_standard_output, "standard output"},
        {om_path_nologin_file, "/etc/nologin"},
        {om_path_securetty_file, "/etc/securetty"},
        {om_path_motd_file, "/etc/motd"},
        {om_default_login_shell, "-/bin/sh"},
        {om_path_mtab_file, "/proc/mounts"},
    };
    // Compares contents; EXPECT_EQ on two char pointers would compare addresses.
    for (const auto &t : texts)
        EXPECT_STREQ(t.value, t.expected);
}
