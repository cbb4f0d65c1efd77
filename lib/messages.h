// Diagnostics in the tool-box's one shape ("applet: text[: reason]") and the
// texts and paths that several applets share.
#pragma once
#include <cstdarg>
#include <cstdio>

// Lets the compiler check arguments against the format: f is the position of the format, a that of
// the first argument. The va_list forms pass 0 for a, as they have no arguments to check.
#define OM_PRINTF(f, a) __attribute__((format(printf, f, a)))

// While this is null, messages start with "ombrix" instead.
extern const char *om_applet_name;
// Exit status of the fatal functions below, and of om_fflush_stdout_and_exit when its flush fails.
extern int om_default_error_retval;

extern const char *const om_msg_full_version;
extern const char *const om_msg_memory_exhausted;
extern const char *const om_msg_invalid_date;
extern const char *const om_msg_write_error;
extern const char *const om_msg_can_not_create_raw_socket;
extern const char *const om_msg_perm_denied_are_you_root;
extern const char *const om_msg_standard_input;
extern const char *const om_msg_standard_output;
extern const char *const om_path_nologin_file;
extern const char *const om_path_securetty_file;
extern const char *const om_path_motd_file;
extern const char *const om_default_login_shell;
// Declared as an array to match its definition; a pointer declaration would clash with it.
extern const char om_path_mtab_file[];

void om_verror_msg(const char *format, va_list args) OM_PRINTF(1, 0);
void om_error_msg(const char *format, ...) OM_PRINTF(1, 2);
// Callers rely on this not returning and go on without a check of their own.
[[noreturn]] void om_error_msg_and_die(const char *format, ...) OM_PRINTF(1, 2);
void om_vperror_msg(const char *format, va_list args) OM_PRINTF(1, 0);
void om_perror_msg(const char *format, ...) OM_PRINTF(1, 2);
[[noreturn]] void om_perror_msg_and_die(const char *format, ...) OM_PRINTF(1, 2);
void om_vherror_msg(const char *format, va_list args) OM_PRINTF(1, 0);
void om_herror_msg(const char *format, ...) OM_PRINTF(1, 2);
[[noreturn]] void om_herror_msg_and_die(const char *format, ...) OM_PRINTF(1, 2);

[[noreturn]] void om_fflush_stdout_and_exit(int status);
void om_xfflush_stdout();
// Ends the program with name as the message when the stream's error indicator is set; no errno
// reason is added.
void om_xferror(FILE *stream, const char *name);
void om_xferror_stdout();
int om_vfprintf(FILE *stream, const char *format, va_list args) OM_PRINTF(2, 0);
int om_printf(const char *format, ...) OM_PRINTF(1, 2);

// Prints the running applet's usage text on standard error and exits 1.
[[noreturn]] void om_show_usage();
