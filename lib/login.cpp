/*
 * Carries a login from banner to shell: it prints the issue text and prompt, reads a password with
 * echo off, checks it against the account, switches ids, sets up the environment and replaces the
 * process with the shell. correct_password drives om_askpass and clears the answer after comparing
 * it. The answer, saved terminal modes and saved signal actions live in file-level variables that
 * a signal handler also uses, so one prompt can run at a time. Failures in the id, environment and
 * exec steps mostly end the program rather than return.
 */
#include "lib/login.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>
#include <grp.h>
#include <shadow.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>
#if OMBRIX_WITH_CRYPT
#include <crypt.h>
#endif

#include "lib/alloc.h"
#include "lib/files.h"
#include "lib/messages.h"
#include "lib/sha512_crypt.h"

namespace {

// A host name may use all HOST_NAME_MAX bytes; the terminator needs one more.
using host_name_buffer = char[HOST_NAME_MAX + 1];

// gethostname may leave a truncated name unterminated, so the last byte is set regardless. A
// failed call yields an empty string, never stale buffer contents.
const char *host_name(host_name_buffer &buffer)
{
    if (gethostname(buffer, sizeof buffer) != 0)
        buffer[0] = '\0';
    buffer[HOST_NAME_MAX] = '\0';
    return buffer;
}

void print_issue_escape(int letter, const utsname &uts, time_t now, const char *tty)
{
    // Backs only the cases that build their text here; the others point out at uts or tty, which
    // outlive the call.
    char text[256];
    const char *out = text;
    switch (letter) {
    case 's': out = uts.sysname; break;
    case 'n': out = uts.nodename; break;
    case 'r': out = uts.release; break;
    case 'v': out = uts.version; break;
    case 'm': out = uts.machine; break;
    case 'h': {
        host_name_buffer name;
        fputs(host_name(name), stdout);
        return;
    }
    case 'D':
    case 'o':
        if (getdomainname(text, sizeof text) != 0)
            text[0] = '\0';
        text[sizeof text - 1] = '\0';
        break;
    case 'd':
    case 't': {
        const tm *local = localtime(&now);
        // strftime returns 0 when the result does not fit and leaves the array undefined, hence
        // the reset to an empty string.
        if (!local || !strftime(text, sizeof text, letter == 'd' ? "%A, %d %B %Y" : "%H:%M:%S", local))
            text[0] = '\0';
        break;
    }
    case 'l': out = tty ? tty : ""; break;
    // An unknown letter prints as itself without its introducer, so a doubled backslash or percent
    // sign gives a single one.
    default:
        putchar(letter);
        return;
    }
    fputs(out, stdout);
}

// Holds the answer that om_askpass returns by pointer. The next prompt overwrites it, and a caller
// should wipe it with om_askpass_clear once done.
char askpass_buffer[256];

// Does nothing on purpose: catching SIGALRM is enough to make the blocked read fail with EINTR,
// while the default action would kill the process.
void askpass_alarm_handler(int) {}

// Ctrl-C or Ctrl-\ at the prompt: the terminal gets its settings back
// first, then the signal does what it did before the prompt.
constexpr int askpass_stop_signals[] = {SIGINT, SIGQUIT, SIGTERM};
// File-level because a signal handler receives no context of its own; om_askpass fills these
// before it installs the handler.
struct sigaction askpass_saved_stops[std::size(askpass_stop_signals)];
termios askpass_saved_modes;
bool askpass_on_tty;

void askpass_stop_handler(int signal_number)
{
    int saved_errno = errno;
    if (askpass_on_tty)
        tcsetattr(STDIN_FILENO, TCSANOW, &askpass_saved_modes);
    for (size_t i = 0; i < std::size(askpass_stop_signals); ++i)
        if (askpass_stop_signals[i] == signal_number)
            sigaction(signal_number, &askpass_saved_stops[i], nullptr);
    // The handler runs with all signals masked, so the raised signal stays pending until it
    // returns and then meets the action restored just above.
    raise(signal_number);
    errno = saved_errno;
}

// Refused accounts still cost one hash of the usual kind, so that the time
// to "Login incorrect" tells nobody which names exist.
constexpr char dummy_setting[] = "$6$Zq8vLm2Xc4Rt7Yh1$";

// The stored hash doubles as the setting, since it begins with the method and salt; hashing the
// right answer therefore reproduces the whole stored string.
int password_matches(const char *answer, const char *stored)
{
#if OMBRIX_WITH_CRYPT
    // A failed crypt gives NULL or a "*" token, never a match.
    const char *encrypted = crypt(answer, stored);
    return encrypted && encrypted[0] != '*' && strcmp(encrypted, stored) == 0;
#else
    return sha512_crypt_matches(answer, stored);
#endif
}

} // namespace

void print_login_issue(const char *issue_file, const char *tty)
{
    // Time and system names are taken once, so all escapes in one banner agree.
    time_t now = time(nullptr);
    utsname uts{};
    uname(&uts);
    fputs("\r\n", stdout);

    FILE *issue = fopen(issue_file, "re");
    if (!issue)
        return;
    int c;
    while ((c = getc(issue)) != EOF) {
        if (c == '\n') {
            fputs("\n\r", stdout);
        } else if (c == '\\' || c == '%') {
            // The character after the introducer picks the escape. An introducer that ends the
            // file is dropped silently.
            c = getc(issue);
            if (c == EOF)
                break;
            print_issue_escape(c, uts, now, tty);
        } else {
            putchar(c);
        }
    }
    fclose(issue);
    fflush(stdout);
}

void print_login_prompt()
{
    host_name_buffer name;
    fputs(host_name(name), stdout);
    fputs(" login: ", stdout);
    fflush(stdout);
}

void om_askpass_clear()
{
    explicit_bzero(askpass_buffer, sizeof askpass_buffer);
}

// Returns the shared buffer, or NULL on end of input, timeout or an interrupting signal. Just
// pressing Enter gives an empty string, not NULL. A timeout of 0 waits without limit.
char *om_askpass(int timeout, const char *prompt)
{
    // Without a terminal there are no settings to change or restore.
    termios saved;
    bool is_tty = tcgetattr(STDIN_FILENO, &saved) == 0;
    om_askpass_clear();

    fputs(prompt, stdout);
    fflush(stdout);

    // Ready for the signals before echo goes off.
    askpass_saved_modes = saved;
    askpass_on_tty = is_tty;
    for (size_t i = 0; i < std::size(askpass_stop_signals); ++i) {
        sigaction(askpass_stop_signals[i], nullptr, &askpass_saved_stops[i]);
        // A signal the caller ignores stays ignored, so the prompt does not make the process
        // stoppable where it was not before.
        if (askpass_saved_stops[i].sa_handler == SIG_IGN)
            continue;
        struct sigaction on_stop {};
        on_stop.sa_handler = askpass_stop_handler;
        sigfillset(&on_stop.sa_mask);
        sigaction(askpass_stop_signals[i], &on_stop, nullptr);
    }

    if (is_tty) {
        // ICANON and ISIG are left as they were: on an ordinary terminal the read still returns a
        // whole line and Ctrl-C still raises a signal.
        termios quiet = saved;
        quiet.c_iflag &= ~(IUCLC | IXON | IXOFF | IXANY);
        quiet.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | TOSTOP);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }

    struct sigaction saved_alarm;
    if (timeout) {
        // No SA_RESTART: the alarm must interrupt the read.
        struct sigaction on_alarm {};
        on_alarm.sa_handler = askpass_alarm_handler;
        sigemptyset(&on_alarm.sa_mask);
        sigaction(SIGALRM, &on_alarm, &saved_alarm);
        alarm(timeout);
    }

    // The buffer was zeroed and one byte is held back, so the answer is terminated even when no
    // line end arrives.
    ssize_t n = read(STDIN_FILENO, askpass_buffer, sizeof askpass_buffer - 1);

    if (timeout) {
        alarm(0);
        sigaction(SIGALRM, &saved_alarm, nullptr);
    }

    char *answer = nullptr;
    if (n > 0) {
        // The answer stops at whichever line end comes first: for "ab\r\n" cr is at 2 and nl at 3,
        // so the result is "ab".
        char *cr = static_cast<char *>(memchr(askpass_buffer, '\r', n));
        char *nl = static_cast<char *>(memchr(askpass_buffer, '\n', n));
        char *end = cr && (!nl || cr < nl) ? cr : nl;
        if (end) {
            *end = '\0';
        } else if (is_tty) {
            // The line did not fit: what is left of it must not reach the
            // next reader of this terminal.
            tcflush(STDIN_FILENO, TCIFLUSH);
        }
        answer = askpass_buffer;
    }

    if (is_tty)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // The user's Enter was not echoed, so the cursor is moved to a new line here.
    fputs("\n", stdout);
    fflush(stdout);
    for (size_t i = 0; i < std::size(askpass_stop_signals); ++i)
        sigaction(askpass_stop_signals[i], &askpass_saved_stops[i], nullptr);
    return answer;
}

int correct_password(const struct passwd *pw)
{
    // A locked or broken account is refused the same way as a wrong
    // password: the user is still asked, and only the log tells why.
    const char *stored = pw->pw_passwd;
    bool refuse = false;
    // An "x" in the passwd entry means that the hash is kept in the shadow file.
    if (stored && strcmp(stored, "x") == 0) {
        const spwd *shadow = getspnam(pw->pw_name);
        if (shadow) {
            stored = shadow->sp_pwdp;
        } else {
            syslog(LOG_WARNING, "no valid shadow password");
            refuse = true;
        }
    } else if (stored && strcmp(stored, "*") == 0) {
        syslog(LOG_WARNING, "no valid shadow password");
        refuse = true;
    }
    // An empty password field means that the account has none, so it is accepted without a prompt.
    if (!refuse && (!stored || !*stored))
        return 1;
    if (!refuse && (stored[0] == '!' || stored[0] == '*'))
        refuse = true;

#if !OMBRIX_WITH_CRYPT
    // Only "$6$" hashes can be checked without the C library's crypt().
    if (!refuse && !std::string_view(stored).starts_with(sha512_crypt_prefix)) {
        om_error_msg("cannot check passwords: built without password hashing");
        return 0;
    }
#endif
    const char *answer = om_askpass(0, "Password: ");
    if (!answer)
        return 0;
    int accepted = 0;
    if (!refuse)
        accepted = password_matches(answer, stored);
    else
        (void)password_matches(answer, dummy_setting);
    om_askpass_clear();
    return accepted;
}

// Returns NULL on success, or a fixed text naming the failed step with errno still set for the
// caller's message. Groups and gid must change before the uid, because giving up root also gives
// up the right to change them.
const char *change_identity_e2str(const struct passwd *pw)
{
    if (initgroups(pw->pw_name, pw->pw_gid) == -1)
        return "cannot set groups";
    endgrent();
    if (setgid(pw->pw_gid) != 0)
        return "cannot set group id";
    if (setuid(pw->pw_uid) != 0)
        return "cannot set user id";
    return nullptr;
}

// Drops set-uid and set-gid privileges for good: real, effective and saved
// ids all become the real ones, and the result is checked, not assumed.
void om_xdrop_to_real_ids()
{
    // The group ids go first: once the user ids are dropped, the process may no longer be allowed
    // to set them.
    gid_t rgid = getgid();
    uid_t ruid = getuid();
    if (setresgid(rgid, rgid, rgid) != 0)
        om_perror_msg_and_die("cannot drop group privileges");
    if (setresuid(ruid, ruid, ruid) != 0)
        om_perror_msg_and_die("cannot drop user privileges");
    uid_t r, e, s;
    gid_t gr, ge, gs;
    if (getresuid(&r, &e, &s) != 0 || r != ruid || e != ruid || s != ruid ||
        getresgid(&gr, &ge, &gs) != 0 || gr != rgid || ge != rgid || gs != rgid)
        om_error_msg_and_die("privileges were not dropped");
}

void change_identity(const struct passwd *pw)
{
    const char *failed = change_identity_e2str(pw);
    if (failed)
        om_perror_msg_and_die("%s", failed);
}

void setenv_or_die(const char *name, const char *value)
{
    if (setenv(name, value, 1) != 0)
        om_error_msg_and_die("%s", om_msg_memory_exhausted);
}

// A login shell starts in the home directory, or / as a fallback, with an emptied environment that
// keeps only TERM. With changeenv alone the directory and other variables stay. If both are set,
// loginshell wins.
void setup_environment(const char *shell, int loginshell, int changeenv, const struct passwd *pw)
{
    if (loginshell) {
        if (chdir(pw->pw_dir) != 0) {
            if (chdir("/") != 0) {
                syslog(LOG_WARNING, "unable to cd to %s' for user %s'\n", pw->pw_dir, pw->pw_name);
                om_error_msg_and_die("cannot cd to home directory or /");
            }
            fputs("warning: cannot change to home directory\n", stderr);
        }
        // Some C libraries free the strings of the old environment, so TERM
        // is copied before it goes.
        char *term = om_xstrdup(getenv("TERM"));
        clearenv();
        if (term) {
            setenv_or_die("TERM", term);
            free(term);
        }
        setenv_or_die("HOME", pw->pw_dir);
        setenv_or_die("SHELL", shell);
        setenv_or_die("USER", pw->pw_name);
        setenv_or_die("LOGNAME", pw->pw_name);
        setenv_or_die("PATH", pw->pw_uid == 0 ? "/usr/sbin:/bin:/usr/bin:/sbin" : "/bin:/usr/bin");
    } else if (changeenv) {
        setenv_or_die("HOME", pw->pw_dir);
        setenv_or_die("SHELL", shell);
        // When switching to root without a login shell, USER and LOGNAME keep the caller's values.
        if (pw->pw_uid != 0) {
            setenv_or_die("USER", pw->pw_name);
            setenv_or_die("LOGNAME", pw->pw_name);
        }
    }
}

// Does not return: either execv replaces the process or the program ends with a message.
// additional_args may be NULL; otherwise a NULL entry must end it.
void run_shell(const char *shell, int loginshell, const char *command, const char **additional_args)
{
    size_t extra = 0;
    while (additional_args && additional_args[extra])
        ++extra;
    // Slots for the name, an optional "-c" pair, the extras and the closing NULL: a command with
    // one extra needs 1 + 2 + 1 + 1 = 5.
    const char **args = static_cast<const char **>(xmalloc((1 + (command ? 2 : 0) + extra + 1) * sizeof *args));

    char *copy = om_xstrdup(shell);
    char *name = om_get_last_path_component(copy);
    char *dashed = nullptr;
    // A leading dash in argv[0] is how a shell learns that it is a login shell: /bin/sh is started
    // as "-sh".
    if (loginshell) {
        om_xasprintf(&dashed, "-%s", name);
        name = dashed;
    }
    size_t n = 0;
    args[n++] = name;
    if (command) {
        args[n++] = "-c";
        args[n++] = command;
    }
    for (size_t i = 0; i < extra; ++i)
        args[n++] = additional_args[i];
    args[n] = nullptr;

    execv(shell, const_cast<char **>(args));
    // Reached only when execv failed; errno is kept across the frees so that the message names the
    // real cause.
    int saved_errno = errno;
    free(args);
    free(dashed);
    free(copy);
    errno = saved_errno;
    om_perror_msg_and_die("cannot run %s", shell);
}
