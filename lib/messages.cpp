/*
 * Builds diagnostics on standard error and tracks failures of standard output. Each message passes
 * through om_verror_msg, which puts the applet name in front; the reason, taken from errno or
 * h_errno, and the newline follow it. The fatal forms then exit with om_default_error_retval. On
 * the output side om_printf goes through om_vfprintf, which leaves a failure on the stream's error
 * indicator, where a later om_xferror_stdout finds it.
 */
#include "lib/messages.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>

const char *om_applet_name;
int om_default_error_retval = EXIT_FAILURE;

// A const object at namespace scope is local to its file by default; these are visible elsewhere
// only because the included header declares them extern.
const char *const om_msg_full_version = "Ombrix v1.01 (2010.05.27-08:19+0000) multi-call binary";
const char *const om_msg_memory_exhausted = "memory exhausted";
const char *const om_msg_invalid_date = "invalid date `%s'";
const char *const om_msg_write_error = "Write Error";
const char *const om_msg_can_not_create_raw_socket = "can`t create raw socket";
const char *const om_msg_perm_denied_are_you_root = "permission denied. (are you root?)";
const char *const om_msg_standard_input = "standard input";
const char *const om_msg_standard_output = "standard output";
const char *const om_path_nologin_file = "/etc/nologin";
const char *const om_path_securetty_file = "/etc/securetty";
const char *const om_path_motd_file = "/etc/motd";
const char *const om_default_login_shell = "-/bin/sh";
const char om_path_mtab_file[] = "/proc/mounts";

void om_verror_msg(const char *format, va_list args)
{
    // Pending output goes out first, so that it appears ahead of the diagnostic when both streams
    // share a terminal. No newline is written here, since a caller may still append a reason.
    fflush(stdout);
    fprintf(stderr, "%s: ", om_applet_name ? om_applet_name : "ombrix");
    vfprintf(stderr, format, args);
}

void om_error_msg(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    om_verror_msg(format, args);
    va_end(args);
    fputc('\n', stderr);
}

void om_error_msg_and_die(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    om_verror_msg(format, args);
    va_end(args);
    fputc('\n', stderr);
    exit(om_default_error_retval);
}

namespace {

// The reason goes behind ": " unless the caller gave no text of its own.
void report_with_reason(const char *format, va_list args, const char *reason)
{
    // Both vfprintf and the test of *format below need a real string.
    if (!format)
        format = "";
    om_verror_msg(format, args);
    fprintf(stderr, "%s%s\n", *format ? ": " : "", reason);
}

} // namespace

void om_vperror_msg(const char *format, va_list args)
{
    // The reason is fetched before om_verror_msg runs, because its flush and writes can change
    // errno.
    int saved = errno;
    report_with_reason(format, args, strerror(saved));
}

void om_perror_msg(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    om_vperror_msg(format, args);
    va_end(args);
}

void om_perror_msg_and_die(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    om_vperror_msg(format, args);
    va_end(args);
    exit(om_default_error_retval);
}

void om_vherror_msg(const char *format, va_list args)
{
    // Resolver calls such as gethostbyname leave their code in h_errno, which has its own
    // numbering, so strerror would give the wrong text.
    report_with_reason(format, args, hstrerror(h_errno));
}

void om_herror_msg(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    om_vherror_msg(format, args);
    va_end(args);
}

void om_herror_msg_and_die(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    om_vherror_msg(format, args);
    va_end(args);
    exit(om_default_error_retval);
}

namespace {

void mark_stream_failed(FILE *stream)
{
#ifdef _IO_ERR_SEEN
    // Where the C library exposes this flag it is set directly, and ferror then reports the
    // failure.
    stream->_flags |= _IO_ERR_SEEN;
#else
    // Reading a stream opened for writing fails and sets its error indicator.
    (void)fgetc(stream);
#endif
}

} // namespace

void om_fflush_stdout_and_exit(int status)
{
    // Buffered data may fail only now, for example on a full disk; a status of 0 then becomes the
    // error status.
    if (fflush(stdout))
        status = om_default_error_retval;
    exit(status);
}

void om_xfflush_stdout()
{
    if (fflush(stdout))
        om_perror_msg_and_die("%s", om_msg_standard_output);
}

void om_xferror(FILE *stream, const char *name)
{
    if (ferror(stream))
        om_error_msg_and_die("%s", name);
}

void om_xferror_stdout()
{
    om_xferror(stdout, om_msg_standard_output);
}

// A failed write sets the stream's error indicator by itself, but a failed
// conversion (EILSEQ, EOVERFLOW) does not; om_xferror must see both.
int om_vfprintf(FILE *stream, const char *format, va_list args)
{
    int n = vfprintf(stream, format, args);
    if (n < 0)
        mark_stream_failed(stream);
    return n;
}

int om_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = om_vfprintf(stdout, format, args);
    va_end(args);
    return n;
}
