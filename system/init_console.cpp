// init around its table: the console and its modes, the message writer,
// the work of its signals, the shutdown and the reboot request.
#include <fcntl.h>
#include <linux/serial.h>
#include <linux/vt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/libom.h"
#include "system/init.h"

// Keeps init going around its action list: it picks and sets up the console, writes messages and
// turns signals into work. A handler only puts the signal's number into a pipe; init_wait_signal
// polls that pipe and passes each number to dispatch, which acts at once or, while the list is
// walked, leaves a pending flag for a later call. Halt, power-off, reboot and restart all pass
// through init_shutdown_processes, which makes dispatch ignore further requests.
// init_install_signals has to come before the first wait, because it creates the pipe.
char init_console_name[32] = "/dev/console";
int init_continue_flag;

namespace {

// The handlers only write the signal's number here; the main loop reads it.
int signal_pipe_read = -1;
int signal_pipe_write = -1;
bool startup_done;
bool shutting_down;
bool reload_pending;
bool ctrlaltdel_pending;

constexpr int handled_signals[] = {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGINT,
                                   SIGTERM, SIGCONT, SIGTSTP, SIGCHLD};
// What the shutdown blocks for good (SIGSTOP cannot be blocked; it is named
// for completeness).
constexpr int shutdown_blocked[] = {SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2,
                                    SIGINT, SIGTERM, SIGCONT, SIGSTOP, SIGTSTP};

void record_signal(int sig)
{
    // write can change errno, and the interrupted code may be about to test its own value.
    int saved = errno;
    unsigned char number = static_cast<unsigned char>(sig);
    if (write(signal_pipe_write, &number, 1) < 0) {
        // A full pipe already holds enough wake-ups.
    }
    errno = saved;
}

// Above the standard descriptors, which init closes and reopens.
int high_descriptor(int fd)
{
    // restart() closes 0, 1 and 2 and counts on the next open landing on 0, so neither pipe end
    // may sit there. If pipe2 returned 0, the copy gets 3 or higher and keeps close-on-exec.
    if (fd >= 3)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

void set_signal_mask(int how)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : shutdown_blocked)
        sigaddset(&set, sig);
    sigprocmask(how, &set, nullptr);
}

void sleep_seconds(unsigned seconds)
{
    struct timespec left = {static_cast<time_t>(seconds), 0};
    // nanosleep puts the unslept time back into left, so a signal after 0.5 of 2 seconds leaves
    // 1.5 to sleep, not a fresh 2.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

[[noreturn]] void finish(const char *text, unsigned long command)
{
    init_shutdown_processes();
    init_message(init_dest_syslog | init_dest_console, "%s", text);
    sync();
    sleep_seconds(2);
    init_reboot_call(command);
    init_sleep_forever();
}

[[noreturn]] void halt_or_power_off(int sig)
{
    finish("The system is halted. Press Reset or turn off power",
           sig == SIGUSR2 ? RB_POWER_OFF : RB_HALT_SYSTEM);
}

// Returns only when the list has no restart entry, and then nothing has been touched. Past that
// check it ends in the exec or in a halt.
void restart()
{
    inittab_entry *entry = init_action_list;
    while (entry && entry->action_kind != INIT_RESTART)
        entry = entry->next;
    if (!entry)
        return;
    init_shutdown_processes();
    // The signal mask survives exec, so without this the new program would start with the signals
    // that init_shutdown_processes blocked.
    set_signal_mask(SIG_UNBLOCK);
    close(0);
    close(1);
    close(2);
    // With 0, 1 and 2 closed, the terminal opens on the lowest free descriptor, 0, and the two dup
    // calls below fill 1 and 2.
    if (device_open(entry->terminal, O_RDWR) < 0) {
        init_report_terminal(entry->terminal);
        halt_or_power_off(SIGUSR1);
    }
    init_set_term(0);
    dup(0);
    dup(0);
    // The whole command is taken as one path: it is not split into words and the program gets no
    // arguments.
    execl(entry->command, entry->command, static_cast<char *>(nullptr));
    init_message(init_dest_syslog | init_dest_console, "exec of '%s' failed: %m", entry->command);
    sync();
    sleep_seconds(2);
    init_reboot_call(RB_HALT_SYSTEM);
    init_sleep_forever();
}

void reload()
{
    init_message(init_dest_syslog, "Reloading /etc/inittab");
    // Marking everything INIT_ONCE first means that an entry whose kind the new parse does not set
    // again is caught by the sweep below.
    for (inittab_entry *entry = init_action_list; entry; entry = entry->next)
        entry->action_kind = INIT_ONCE;
    init_parse_inittab();
    for (inittab_entry *entry = init_action_list, *next; entry; entry = next) {
        next = entry->next;
        // Mask 0x19 catches sysinit, wait and once, so such entries from the reread table go too,
        // without being run. Respawn (0x02 & 0x19 = 0) stays, and so does an entry whose process
        // still runs. next is read beforehand because the entry may be gone after the removal.
        if ((entry->action_kind & init_run_once_kinds) && entry->pid == 0)
            init_remove_action(entry);
    }
    init_run_actions(INIT_RESPAWN);
}

int read_signal()
{
    unsigned char number;
    // Signal numbers start at 1, so 0 can stand for an empty pipe.
    return read(signal_pipe_read, &number, 1) == 1 ? number : 0;
}

int dispatch(int sig, bool walking);

// Works the pipe itself until SIGCONT arrives. Other signals go to dispatch as if the list were
// being walked, so a reload or ctrl-alt-del is only noted here, while SIGTERM still reboots. A
// repeated SIGTSTP is dropped, which also keeps this from nesting.
void stop_until_continued()
{
    int saved = errno;
    init_continue_flag = 0;
    while (!init_continue_flag) {
        struct pollfd ready = {signal_pipe_read, POLLIN, 0};
        poll(&ready, 1, -1);
        while (!init_continue_flag) {
            int sig = read_signal();
            if (!sig)
                break;
            if (sig == SIGCONT)
                init_continue_flag = 1;
            else if (sig != SIGTSTP)
                dispatch(sig, true);
        }
    }
    init_continue_flag = 0;
    errno = saved;
}

int dispatch(int sig, bool walking)
{
    if (sig == SIGCHLD)
        return init_woke_child;
    // SIGCHLD is tested before this, because the shutdown actions still have to be waited for.
    if (shutting_down)
        return 0;
    switch (sig) {
    case SIGTERM:
        finish("Please stand by while rebooting the system.", RB_AUTOBOOT);
    case SIGUSR1:
    case SIGUSR2:
        halt_or_power_off(sig);
    case SIGQUIT:
        restart();
        break;
    case SIGHUP:
        if (!startup_done)
            restart();
        else
            reload_pending = true;
        break;
    case SIGINT:
        ctrlaltdel_pending = true;
        break;
    case SIGTSTP:
        stop_until_continued();
        break;
    case SIGCONT:
        init_continue_flag = 1;
        break;
    default:
        break;
    }
    if (!walking) {
        // The work that rewrites the list runs only while nobody walks it.
        if (reload_pending) {
            // Cleared before the work, so a SIGHUP that arrives during the reload is kept for
            // another round. Reload goes first, so ctrl-alt-del actions come from the new table.
            reload_pending = false;
            reload();
        }
        if (ctrlaltdel_pending) {
            ctrlaltdel_pending = false;
            init_run_actions(INIT_CTRLALTDEL);
        }
    }
    return init_woke_other;
}

long long now_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

} // namespace

void init_report_terminal(const char *terminal)
{
    struct stat st;
    if (stat(terminal, &st) == 0)
        init_message(init_dest_syslog | init_dest_console, "Bummer, can't open %s", terminal);
    else
        init_message(init_dest_syslog | init_dest_console, "device '%s' does not exist.", terminal);
}

void init_message(int destinations, const char *format, ...)
{
    char text[1024];
    text[0] = '\r';
    va_list args;
    va_start(args, format);
    // At most 1021 characters and a NUL land in text[1..1022]. vsnprintf returns the length it
    // wanted, say 1500, so the value is cut to 1021; the newline then goes to text[1022] and the
    // buffer of 1024 holds.
    int length = vsnprintf(text + 1, 1022, format, args);
    va_end(args);
    if (length < 0)
        length = 0;
    if (length > 1021)
        length = 1021;
    size_t end = 1 + static_cast<size_t>(length);
    if (destinations & init_dest_syslog) {
        // The log gets the text alone; the carriage return is for the console.
        openlog(om_applet_name, 0, LOG_DAEMON);
        syslog(LOG_INFO, "%s", text + 1);
        closelog();
    }
    // This overwrites the terminating NUL, so the syslog call, which needs a string, has to come
    // first.
    text[end++] = '\n';
    if (destinations & init_dest_console) {
        int fd = device_open("/dev/console", O_WRONLY | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            om_full_write(fd, text, end);
            close(fd);
        }
    }
}

void init_set_term(int fd)
{
    struct termios modes;
    if (tcgetattr(fd, &modes) != 0)
        return;
    modes.c_cc[VINTR] = 0x03;
    modes.c_cc[VQUIT] = 0x1C;
    modes.c_cc[VERASE] = 0x7F;
    modes.c_cc[VKILL] = 0x15;
    modes.c_cc[VEOF] = 0x04;
    modes.c_cc[VSTART] = 0x11;
    modes.c_cc[VSTOP] = 0x13;
    modes.c_cc[VSUSP] = 0x1A;
    modes.c_line = 0;
    // Speed, character size, stop bits and parity stay as found, so a serial line keeps working at
    // its settings.
    modes.c_cflag &= CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD;
    modes.c_cflag |= CREAD | HUPCL | CLOCAL;
    modes.c_iflag = ICRNL | IXON | IXOFF;
    modes.c_oflag = OPOST | ONLCR;
    modes.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    tcsetattr(fd, TCSANOW, &modes);
}

void init_find_console()
{
    const char *named = getenv("CONSOLE");
    if (!named)
        named = getenv("console");
    int fallback = 0;
    if (named) {
        safe_strncpy(init_console_name, named, sizeof(init_console_name));
    } else {
        struct serial_struct serial;
        struct vt_stat vt;
        if (ioctl(0, TIOCGSERIAL, &serial) == 0) {
            snprintf(init_console_name, 31, "/dev/ttyS%d", serial.line);
        } else if (ioctl(0, VT_GETSTATE, &vt) == 0) {
            snprintf(init_console_name, 31, "/dev/tty%d", vt.v_active);
        } else {
            strcpy(init_console_name, "/dev/console");
            fallback = 1;
        }
    }
    int fd;
    // The name moves on after each failed open: the chosen one, /dev/console, /dev/tty0, then
    // /dev/null, which is accepted unopened and leaves TERM alone. fallback starts at 1 when
    // /dev/console was already the choice, so it is not tried twice.
    while ((fd = open(init_console_name, O_RDONLY | O_NONBLOCK)) < 0) {
        if (fallback == 0) {
            strcpy(init_console_name, "/dev/console");
        } else if (fallback == 1) {
            strcpy(init_console_name, "/dev/tty0");
        } else {
            strcpy(init_console_name, "/dev/null");
            return;
        }
        ++fallback;
    }
    struct serial_struct serial;
    const char *term = init_console_term(ioctl(fd, TIOCGSERIAL, &serial) == 0, getenv("TERM"));
    // putenv keeps the pointer itself; init_console_term returns string literals, which live as
    // long as the program.
    if (term)
        putenv(const_cast<char *>(term));
    close(fd);
}

void init_reboot_call(unsigned long command)
{
    // A halt or power-off request can end the process that makes it, and the kernel panics if
    // process 1 exits, so a child makes the call.
    pid_t pid = fork();
    if (pid == 0) {
        reboot(static_cast<int>(command));
        _exit(0);
    }
    // Without a child no request was made, and there is nothing to wait for.
    if (pid > 0) {
        int status;
        while (waitpid(pid, &status, 0) != pid && errno == EINTR) {}
    }
}

void init_sleep_forever()
{
    for (;;)
        sleep(1);
}

void init_shutdown_processes()
{
    // Set before the actions run, so a second SIGTERM cannot start another shutdown inside this
    // one.
    shutting_down = true;
    init_run_actions(INIT_SHUTDOWN);
    // Blocked only after the shutdown actions, since waiting for those relies on SIGCHLD.
    set_signal_mask(SIG_BLOCK);
    init_reboot_call(RB_ENABLE_CAD);
    init_message(init_dest_syslog | init_dest_console, "The system is going down NOW !!");
    sync();
    init_message(init_dest_syslog | init_dest_console, "Sending SIGTERM to all processes.");
    // On Linux -1 reaches neither process 1 nor the caller, so init outlives both rounds. The
    // second in between lets processes end by themselves.
    kill(-1, SIGTERM);
    sleep_seconds(1);
    sync();
    init_message(init_dest_syslog | init_dest_console, "Sending SIGKILL to all processes.");
    kill(-1, SIGKILL);
    sleep_seconds(1);
    sync();
}

void init_install_signals()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        signal_pipe_read = high_descriptor(fds[0]);
        signal_pipe_write = high_descriptor(fds[1]);
        fcntl(signal_pipe_read, F_SETFL, O_NONBLOCK);
        fcntl(signal_pipe_write, F_SETFL, O_NONBLOCK);
    }
    struct sigaction action = {};
    action.sa_handler = record_signal;
    // With every signal masked, one handler cannot interrupt another. SA_RESTART is not set, so
    // slow calls return EINTR, which the retry loops here expect.
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_NOCLDSTOP;
    for (int sig : handled_signals)
        sigaction(sig, &action, nullptr);
}

void init_startup_done()
{
    startup_done = true;
}

int init_wait_signal(int timeout_ms, bool walking)
{
    int woke = 0;
    // Work put off by an earlier walking call is done now, without waiting; signal 0 matches no
    // case and goes straight to the pending flags.
    if (!walking && (reload_pending || ctrlaltdel_pending))
        woke |= dispatch(0, false);
    if (woke)
        return woke;
    struct pollfd ready = {signal_pipe_read, POLLIN, 0};
    // An interrupted poll also ends here with 0. The number is already in the pipe, so the next
    // call finds it at once.
    if (poll(&ready, 1, timeout_ms) <= 0)
        return 0;
    while (int sig = read_signal())
        woke |= dispatch(sig, walking);
    return woke;
}

bool init_sleep_signals(int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    // The time left is taken from a fixed deadline: a SIGCHLD 300 ms into a 1000 ms sleep leaves
    // 700. The wait may reload the table, so a caller must not hold a list entry across this call.
    for (long long left = timeout_ms; left > 0; left = deadline - now_ms()) {
        if (init_wait_signal(static_cast<int>(left), false) & init_woke_other)
            return true;
    }
    return false;
}
