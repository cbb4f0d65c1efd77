// The line editor on the terminal: raw mode for the length of one read, the
// signals that arrive meanwhile, and the byte loop.
//
// Signal handlers only raise flags. The signals they watch stay blocked while
// the editor works and are let through only while it waits for a key, so a
// resize is redrawn at once and a signal that ends the process first puts the
// terminal back the way it was found.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "shell/lineedit/cmdedit.h"
#include "shell/lineedit/cmdedit_internal.h"

namespace {

// Signals whose default action ends the process; the editor watches those
// still at the default, to restore the terminal before ending as they would.
constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2};
constexpr int ending_count = sizeof ending_signals / sizeof ending_signals[0];

struct sigaction cmdedit_old_winch;
struct sigaction old_ending[ending_count];
bool watching_ending[ending_count];
bool signals_held;
sigset_t mask_before;  // the caller's signal mask, restored on the way out
sigset_t wait_mask;    // the mask while waiting for a key

// Keys typed while a command ran. The terminal holds finished lines of them
// in its line settings; those are read in these settings one line at a time,
// and only as the key loop needs them, so that the lines after the one that
// is accepted stay for whoever reads the terminal next. Once the kernel holds
// no finished line, the raw settings take over (reading_lines clear).
struct termios line_settings;
bool reading_lines;
unsigned char typed_ahead[cmdedit_buffer_size + 1];  // a line and an end-of-file key
size_t ahead_next, ahead_end;

// How long the rest of an escape sequence may keep the editor waiting: a
// terminal sends a sequence in one piece, so an escape followed by nothing
// for this long was typed on its own.
constexpr long sequence_gap_ns = 100 * 1000 * 1000;

volatile sig_atomic_t winch_seen;
volatile sig_atomic_t ending_seen;

void on_winch(int) { winch_seen = 1; }
void on_ending(int sig) { ending_seen = sig; }

void read_width()
{
    int width = 80;
    get_terminal_width_height(0, &width, nullptr);
    cmdedit_width = width;
}

void install(int sig, void (*handler)(int), struct sigaction *old)
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the wait for a key returns to see the flag
    sigaction(sig, &action, old);
}

// Blocks the watched signals until the wait for the next key.
void release_signals();

void hold_signals()
{
    release_signals();  // from a read that was left without restoring
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGWINCH);
    for (int i = 0; i < ending_count; ++i) {
        struct sigaction now {};
        sigaction(ending_signals[i], nullptr, &now);
        watching_ending[i] = !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL;
        if (watching_ending[i]) {
            install(ending_signals[i], on_ending, &old_ending[i]);
            sigaddset(&held, ending_signals[i]);
        }
    }
    sigprocmask(SIG_BLOCK, &held, &mask_before);
    // A read left behind without restoring must not leave these blocked for good.
    sigdelset(&mask_before, SIGWINCH);
    for (int i = 0; i < ending_count; ++i)
        if (watching_ending[i])
            sigdelset(&mask_before, ending_signals[i]);
    wait_mask = mask_before;
    signals_held = true;
}

void release_signals()
{
    if (!signals_held)
        return;
    signals_held = false;
    for (int i = 0; i < ending_count; ++i)
        if (watching_ending[i]) {
            sigaction(ending_signals[i], &old_ending[i], nullptr);
            watching_ending[i] = false;
        }
    // A signal that came meanwhile now takes its own course.
    sigprocmask(SIG_SETMASK, &mask_before, nullptr);
}

void cmdedit_win_changed(int sig)
{
    if (sig == -SIGWINCH) {
        read_width();
        install(SIGWINCH, on_winch, &cmdedit_old_winch);
    } else if (sig == 0) {
        sigaction(SIGWINCH, &cmdedit_old_winch, nullptr);
    }
}

void cmdedit_reset_term()
{
    if (cmdedit_flags & cmdedit_flag_raw) {
        tcsetattr(0, TCSANOW, &cmdedit_saved_termios);
        cmdedit_flags &= ~cmdedit_flag_raw;
    }
    if (cmdedit_flags & cmdedit_flag_winch) {
        cmdedit_win_changed(0);
        cmdedit_flags &= ~cmdedit_flag_winch;
    }
    fflush(cmdedit_out);
    release_signals();
}

void at_process_exit() { cmdedit_reset_term(); }

[[noreturn]] void end_by_signal(int sig)
{
    cmdedit_reset_term();  // restores the default action and lets the signal through
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
}

// The terminal settings to return to. When the previous read never got to
// restore them, what the terminal has now are the editor's own raw settings.
void save_terminal(const struct termios &now)
{
    if (!(cmdedit_flags & cmdedit_flag_raw))
        cmdedit_saved_termios = now;
    cmdedit_raw_termios = cmdedit_saved_termios;
    cmdedit_raw_termios.c_lflag &= ~(ICANON | ECHO | ECHONL | ISIG);
    cmdedit_raw_termios.c_cc[VMIN] = 1;
    cmdedit_raw_termios.c_cc[VTIME] = 0;
    cmdedit_raw_termios.c_cc[VINTR] = 0;
    // In the line settings the end-of-file key becomes an ordinary byte while
    // the typed lines are read, so that one typed from now on reaches the raw
    // read as itself.
    reading_lines = (now.c_lflag & ICANON) != 0;
    if (reading_lines) {
        line_settings = cmdedit_saved_termios;
        struct termios eof_off = now;
        eof_off.c_cc[VEOF] = _POSIX_VDISABLE;
        reading_lines = tcsetattr(0, TCSANOW, &eof_off) == 0;
    }
    if (!reading_lines)
        tcsetattr(0, TCSANOW, &cmdedit_raw_termios);
    cmdedit_flags |= cmdedit_flag_raw;
}

bool ends_line(const struct termios &t, unsigned char c)
{
    return c == '\n' || (c == t.c_cc[VEOL] && c != _POSIX_VDISABLE) ||
           ((t.c_lflag & IEXTEN) && c == t.c_cc[VEOL2] && c != _POSIX_VDISABLE);
}

// One finished line from the terminal, read in its line settings, queued as
// the keys typed: a line ended by the end-of-file key (Ctrl-D) gets that key,
// which the kernel would hand over as a NUL byte once the line settings were
// off. 1: keys queued (or try again), 0: no finished line waits, -1: the
// terminal hung up or failed.
int take_typed_line()
{
    struct pollfd ready {0, POLLIN, 0};
    if (poll(&ready, 1, 0) != 1 || !(ready.revents & POLLIN))
        return 0;
    ssize_t got = read(0, typed_ahead, cmdedit_buffer_size);
    if (got < 0)
        return errno == EINTR ? 1 : errno == EAGAIN ? 0 : -1;
    if (got == 0 && (ready.revents & (POLLHUP | POLLERR)))
        return -1;
    ahead_next = 0;
    ahead_end = static_cast<size_t>(got);
    if (ahead_end < cmdedit_buffer_size && (got == 0 || !ends_line(line_settings, typed_ahead[got - 1])))
        typed_ahead[ahead_end++] = line_settings.c_cc[VEOF];
    return 1;
}

// One byte, from the keys typed ahead or the terminal: 1, 0 at the end of
// input or after an error, -1 when the rest of an escape sequence begun
// (in_sequence) did not come in time.
int read_key_byte(unsigned char *byte, bool in_sequence)
{
    for (;;) {
        if (ending_seen)
            end_by_signal(ending_seen);
        if (winch_seen) {
            winch_seen = 0;
            read_width();
            cmdedit_resize_redraw();
        }
        if (ahead_next < ahead_end) {
            *byte = typed_ahead[ahead_next++];
            return 1;
        }
        if (reading_lines) {
            int took = take_typed_line();
            if (took > 0)
                continue;
            if (took < 0)
                return 0;
            reading_lines = false;
            tcsetattr(0, TCSANOW, &cmdedit_raw_termios);
        }
        fflush(cmdedit_out);
        struct pollfd wait {0, POLLIN, 0};
        struct timespec gap {0, sequence_gap_ns};
        int ready = ppoll(&wait, 1, in_sequence ? &gap : nullptr, &wait_mask);
        if (ready == 0)
            return -1;
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return 0;
        }
        ssize_t got = read(0, byte, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return got == 1 ? 1 : 0;
    }
}

[[noreturn]] void leave_on_end_of_input()
{
    fputs("exit", cmdedit_out);
    cmdedit_goto_new_line();
    exit(0);
}

// Without a terminal: the prompt, then one line as it comes.
int read_plain_line(const char *prompt, char *command)
{
    cmdedit_begin(prompt, command);
    fflush(cmdedit_out);
    int len = 0;
    unsigned char byte;
    bool any = false;
    while (safe_read(0, &byte, 1) == 1) {
        any = true;
        if (byte == '\n')
            break;
        if (len < cmdedit_max_len)
            command[len++] = static_cast<char>(byte);
    }
    if (!any)
        leave_on_end_of_input();
    command[len++] = '\n';
    command[len] = '\0';
    return len;
}

} // namespace

int cmdedit_read_input(const char *prompt, char *command)
{
    if (!cmdedit_out)
        cmdedit_out = stdout;
    struct termios now {};
    if (tcgetattr(0, &now) != 0)
        return read_plain_line(prompt, command);
    cmdedit_y = 0;
    hold_signals();
    save_terminal(now);
    cmdedit_prompt_len = 0;
    if (!(cmdedit_flags & cmdedit_flag_winch)) {
        cmdedit_win_changed(-SIGWINCH);
        cmdedit_flags |= cmdedit_flag_winch;
    }
    if (!(cmdedit_flags & cmdedit_flag_ids)) {
        cmdedit_euid = geteuid();
        cmdedit_uid = getuid();
        cmdedit_gid = getgid();
        cmdedit_flags |= cmdedit_flag_ids;
        atexit(at_process_exit);
    }
    cmdedit_begin(prompt, command);

    cmdedit_decoder decoder;
    for (;;) {
        unsigned char byte;
        int got = read_key_byte(&byte, cmdedit_decode_pending(decoder));
        if (got < 0) {
            decoder = {};  // an escape on its own: dropped
            continue;
        }
        if (got == 0)
            leave_on_end_of_input();
        int key = cmdedit_decode(&decoder, byte);
        if (key == cmdedit_key_pending)
            continue;
        cmdedit_outcome outcome = cmdedit_key(key);
        if (outcome == cmdedit_end_input)
            leave_on_end_of_input();
        if (outcome == cmdedit_accept)
            break;
    }
    cmdedit_goto_new_line();
    tcsetattr(0, TCSANOW, &cmdedit_saved_termios);
    cmdedit_flags &= ~cmdedit_flag_raw;
    int len = cmdedit_finish_line();
    cmdedit_reset_term();
    return len;
}
