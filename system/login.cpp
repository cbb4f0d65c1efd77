// login: reads or takes the login name, checks the account, the password and
// the root-terminal and no-login rules, logs its decisions, and becomes the
// user's shell as a login shell.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "core/applets.h"
#include "lib/libom.h"

namespace {

// Runs a login dialogue on the terminal and ends by starting the user's shell. login_main arms a
// time limit, then repeats name, account and password checks until one round passes or three have
// failed. After that it applies the no-login rule, hands over the terminal, changes identity and
// sets up the environment, in that order. The dialogue's data sits in one global state, because
// the alarm handler needs the saved terminal modes from it.
constexpr int login_timeout = 60;
constexpr int max_attempts = 3;
constexpr int max_name_prompts = 10;
constexpr size_t user_name_size = 32;
constexpr size_t origin_size = 512;

#define LOGIN_STR2(x) #x
#define LOGIN_STR(x) LOGIN_STR2(x)
constexpr char timed_out_text[] = "\nLogin timed out after " LOGIN_STR(60) " seconds.\n";
static_assert(login_timeout == 60, "the time-out text names the time-out");

struct login_state {
    termios saved_modes;
    bool have_modes = false;
    // An empty name means that it still has to be asked for.
    char user_name[user_name_size];
    bool name_too_long = false;
    char tty_name[4096];
    char origin[origin_size];
    passwd account;
};

constinit login_state state{};

// The dialogue ran out of time: leave the terminal echoing as it was found
// (the password prompt may have switched echo off) and end.
void login_alarm_handler(int)
{
    if (state.have_modes)
        tcsetattr(STDIN_FILENO, TCSANOW, &state.saved_modes);
    // write and _exit may be called from a signal handler, where stdio and exit may not. The - 1
    // leaves out the NUL.
    if (write(STDERR_FILENO, timed_out_text, sizeof timed_out_text - 1) < 0) {}
    _exit(1);
}

// A name that does not fit the record names nobody: cutting it could turn
// it into another user's name.
void set_user_name(const char *name, size_t length)
{
    // 31 characters fit with the NUL; 32 are too many. The flag also keeps the placeholder
    // "UNKNOWN" from being looked up as an account.
    state.name_too_long = length >= user_name_size;
    if (state.name_too_long)
        length = 0;
    memcpy(state.user_name, name, length);
    state.user_name[length] = '\0';
    if (state.name_too_long)
        safe_strncpy(state.user_name, "UNKNOWN", user_name_size);
}

// 1 when a name was read, 0 when the dialogue must end.
int read_user_name()
{
    char line[1024];
    for (int i = 0; i < max_name_prompts; ++i) {
        print_login_prompt();
        // End of input, or a line too long for the buffer, ends the dialogue instead of prompting
        // again.
        if (!fgets(line, sizeof line, stdin) || !strchr(line, '\n'))
            return 0;
        const char *p = line;
        while (isspace(static_cast<unsigned char>(*p)))
            ++p;
        size_t length = 0;
        // The name stops at the first blank or control character, so "  bob smith" gives "bob".
        while (isgraph(static_cast<unsigned char>(p[length])))
            ++length;
        if (length) {
            set_user_name(p, length);
            return 1;
        }
    }
    return 0;
}

void find_tty_name()
{
    const char *name = ttyname(STDIN_FILENO);
    // "/dev/tty1" becomes "tty1", the form in which the root terminal list is compared.
    if (name && strncmp(name, "/dev/", 5) == 0)
        name += 5;
    else if (!name || name[0] != '/')
        name = "UNKNOWN";
    safe_strncpy(state.tty_name, name, sizeof state.tty_name);
}

// getpwnam returns storage that a later lookup may overwrite, so the strings are copied as well as
// the record.
void copy_account(const passwd *pw)
{
    state.account = *pw;
    state.account.pw_name = om_xstrdup(pw->pw_name);
    state.account.pw_passwd = om_xstrdup(pw->pw_passwd);
    state.account.pw_gecos = om_xstrdup(pw->pw_gecos);
    state.account.pw_dir = om_xstrdup(pw->pw_dir);
    state.account.pw_shell = om_xstrdup(pw->pw_shell);
}

// Fills in a record for a name with no account. Its password field is not empty, so login_main
// still calls correct_password and an unknown name goes through the same steps as a known one.
void unknown_account()
{
    static char unknown_name[] = "UNKNOWN";
    static char locked[] = "!";
    static char root_dir[] = "/";
    state.account = passwd{};
    state.account.pw_name = unknown_name;
    state.account.pw_passwd = locked;
    state.account.pw_dir = root_dir;
    state.account.pw_uid = static_cast<uid_t>(-1);
    state.account.pw_gid = static_cast<gid_t>(-1);
}

// Refused whatever is typed: a locked hash (the shadow record's when the
// user record points there; none when that record is missing) or an
// account past its shadow expiry date (days since 1970; empty or 0: never).
// One read of the shadow record serves both.
bool is_locked(const passwd *pw)
{
    const spwd *shadow = getspnam(pw->pw_name);
    const char *hash = pw->pw_passwd;
    if (hash && strcmp(hash, "x") == 0)
        hash = shadow ? shadow->sp_pwdp : nullptr;
    bool locked = (hash && (hash[0] == '!' || hash[0] == '*')) ||
                  (shadow && shadow->sp_expire > 0 && time(nullptr) / 86400 >= shadow->sp_expire);
    endspent();
    return locked;
}

// Root may log in only on the terminals the list names; without the list
// (and only when it does not exist) on any terminal.
bool root_terminal_allowed()
{
    FILE *list = fopen(om_path_securetty_file, "re");
    // errno has to be read straight after fopen. A list that exists but cannot be opened refuses
    // root.
    if (!list)
        return errno == ENOENT;
    char line[4096];
    bool allowed = false;
    while (!allowed && fgets(line, sizeof line, list)) {
        size_t length = strlen(line);
        while (length && isspace(static_cast<unsigned char>(line[length - 1])))
            line[--length] = '\0';
        if (!length || line[0] == '#')
            continue;
        // The whole line must match once trailing white space is gone; an entry "/dev/tty1" does
        // not match the terminal "tty1".
        allowed = strcmp(line, state.tty_name) == 0;
    }
    fclose(list);
    return allowed;
}

void wait_after_failure()
{
    time_t start = time(nullptr);
    do
        sleep(3);
    while (time(nullptr) - start < 3);
}

// The no-login rule: its text for everybody; 0 when the user is turned away.
int nologin_allows(uid_t uid)
{
    if (access(om_path_nologin_file, F_OK) != 0)
        return 1;
    FILE *text = fopen(om_path_nologin_file, "re");
    if (text) {
        int c;
        while ((c = getc(text)) != EOF)
            putchar(c == '\n' ? '\r' : c);
        fclose(text);
        fflush(stdout);
    } else {
        puts("\r\nSystem closed for routine maintenance.\r");
    }
    // The text has been shown by now to root as well; only user id 0 gets past it.
    if (uid != 0)
        return 0;
    puts("\r\n[Disconnect bypassed -- root login allowed.]\r");
    return 1;
}

// The terminal becomes the user's alone. It is changed through the
// descriptor the session runs on, so a name swapped under /dev cannot
// redirect the change.
void take_terminal()
{
    char path[200];
    const char *name = state.tty_name;
    if (name[0] == '/')
        safe_strncpy(path, name, sizeof path - 1);
    else
        snprintf(path, sizeof path - 1, "/dev/%.192s", name);
    struct stat by_name, by_fd;
    // A mismatch is only logged, since the changes below do not use the path.
    if (stat(path, &by_name) != 0 || fstat(STDIN_FILENO, &by_fd) != 0 || by_name.st_rdev != by_fd.st_rdev)
        syslog(LOG_ERR, "unable to determine TTY name, got %s\n", path);
    if (fchown(STDIN_FILENO, state.account.pw_uid, state.account.pw_gid) != 0) {}
    if (fchmod(STDIN_FILENO, 0600) != 0) {}
}

void print_motd()
{
    FILE *motd = fopen(om_path_motd_file, "re");
    if (!motd)
        return;
    int c;
    while ((c = getc(motd)) != EOF)
        putchar(c);
    fclose(motd);
    fflush(stdout);
}

} // namespace

int login_main(int argc, char **argv)
{
    // The real user id counts for -f, so running with an effective id of root is not enough.
    bool real_root = getuid() == 0;
    if (tcgetattr(STDIN_FILENO, &state.saved_modes) == 0)
        state.have_modes = true;
    signal(SIGALRM, login_alarm_handler);
    alarm(login_timeout);

    bool no_password = false;
    bool keep_environment = false;
    const char *host = nullptr;
    int c;
    while ((c = getopt(argc, argv, "f:h:p")) != -1) {
        switch (c) {
        case 'f':
            // The name must be an argument of its own. With "-fbob" optarg points into the middle
            // of the argument, not at its start, and usage is shown.
            if (optarg != argv[optind - 1])
                om_show_usage();
            if (!real_root)
                om_error_msg_and_die("-f permission denied");
            set_user_name(optarg, strlen(optarg));
            no_password = true;
            break;
        case 'h': host = optarg; break;
        case 'p': keep_environment = true; break;
        default: om_show_usage();
        }
    }
    // A name given with -f wins over a plain argument.
    if (optind < argc && !no_password)
        set_user_name(argv[optind], strlen(argv[optind]));

    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) || !isatty(STDERR_FILENO))
        return 1;
    find_tty_name();
    if (host)
        snprintf(state.origin, sizeof state.origin - 1, " on `%.100s' from `%.200s'", state.tty_name, host);
    else
        snprintf(state.origin, sizeof state.origin - 1, " on `%.100s'", state.tty_name);

    setpgrp();
    openlog("login", LOG_PID | LOG_CONS | LOG_NOWAIT, LOG_AUTH);

    int failures = 0;
    for (;;) {
        if (!state.user_name[0] && !read_user_name())
            return 1;
        bool failed = false;
        const passwd *pw = state.name_too_long ? nullptr : getpwnam(state.user_name);
        if (pw) {
            copy_account(pw);
        } else {
            unknown_account();
            failed = true;
            // With -f and an unknown name, the password step is not skipped.
            no_password = false;
        }
        // Checked before the -f branch, so a locked account is refused there too.
        if (!failed && is_locked(&state.account))
            failed = true;

        bool accepted;
        if (no_password) {
            // -f holds for one round only; after a refusal the next name needs its password.
            no_password = false;
            accepted = !failed;
        } else {
            // A refusal here still lets the password check run, so the dialogue does not show
            // which rule failed.
            if (!failed && state.account.pw_uid == 0 && !root_terminal_allowed())
                failed = true;
            bool password_ok = true;
            // An account with an empty password field is accepted without a password.
            if (state.account.pw_passwd && state.account.pw_passwd[0])
                password_ok = correct_password(&state.account) != 0;
            accepted = password_ok && !failed;
        }
        if (accepted)
            break;

        wait_after_failure();
        puts("Login incorrect");
        fflush(stdout);
        // Clearing the name makes the next round prompt, even if the first name came from the
        // command line.
        state.user_name[0] = '\0';
        state.name_too_long = false;
        if (++failures >= max_attempts) {
            // pw_name is "UNKNOWN" for a name without an account, so a password typed at the name
            // prompt does not reach the log.
            syslog(LOG_WARNING, "invalid password for `%s'%s\n", state.account.pw_name, state.origin);
            return 1;
        }
    }
    // The limit covers the dialogue only and must not run on into the session.
    alarm(0);

    if (!nologin_allows(state.account.pw_uid))
        return 1;
    // Changing the terminal's owner needs root's rights, so it comes before change_identity. The
    // message of the day is then read with the user's rights.
    take_terminal();
    change_identity(&state.account);

    const char *shell = state.account.pw_shell;
    if (!shell || !*shell)
        shell = om_default_login_shell + 1;
    setup_environment(shell, 1, !keep_environment, &state.account);
    print_motd();
    signal(SIGALRM, SIG_DFL);
    if (state.account.pw_uid == 0)
        syslog(LOG_INFO, "root login %s\n", state.origin);
    run_shell(shell, 1, nullptr, nullptr);
}
