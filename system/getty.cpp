// getty: opens a terminal line, shows the issue text and a login prompt,
// reads the login name while it learns the line's erase and kill characters,
// parity and letter case, sets the terminal to match and becomes the login
// program with the name. Errors go to the system log, never to the line.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "core/applets.h"
#include "lib/libom.h"

namespace {

// Turns a terminal line into a login session, with all progress kept in the global state. The
// arguments fill the options, the line becomes descriptors 0 to 2, and state.modes is first set
// raw so that typed bytes arrive one by one with their parity bit. Reading the name records the
// terminal's habits in chardata, and final_modes translates those into termios settings before the
// login program replaces the process. Changes to state.modes take effect only once they are passed
// to tcsetattr, so a speed change needs apply_modes after it. Fatal errors go through getty_error,
// which does not return.
constexpr int flag_modem_speed = 0x01;
constexpr int flag_issue = 0x02;
constexpr int flag_rtscts = 0x04;
constexpr int flag_local = 0x08;
constexpr int flag_init_string = 0x10;
constexpr int flag_wait_cr = 0x20;
constexpr int flag_issue_file = 0x40;
constexpr int flag_no_name = 0x80;

constexpr int max_speeds = 10;

struct getty_options {
    int flags = flag_issue;
    int timeout_seconds = 0;
    const char *login_program = "/bin/login";
    const char *tty_name = "tty1";
    const char *init_string = "";
    const char *issue_file = "/etc/issue";
    int speed_count = 0;
    speed_t speed_codes[max_speeds] = {};
};

// Habits learned from the typed bytes. In parity_seen, bit 0x01 means odd parity was seen and 0x02
// even, so 0x03 means both.
struct getty_chardata {
    int erase_char;
    int kill_char;
    int end_char;
    int parity_seen;
    int caps_only;
};

constexpr getty_chardata init_chardata = {0x7F, 0x15, 0x0D, 0, 0};

// Rub-out of one character; with even parity seen, the bytes carry bit 7.
constexpr char getty_erase_sequences[2][4] = {"\b \b", "\x88\xA0\x88"};

// Includes the terminator, so a login name can have at most 4095 characters.
constexpr size_t name_size = 4096;

struct getty_state {
    getty_options options;
    getty_chardata chardata;
    termios modes;
    int speed_index = 0;
    const char *host = nullptr; // -H: kept, nothing reads it
};

// Constant-initialised, and the name buffer apart from it in zeroed memory,
// so that no other applet's start writes (and faults in) these pages.
constinit getty_state state{};
char typed_name[name_size];

[[noreturn]] OM_PRINTF(1, 2) void getty_error(const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    // Formatted before the log is opened, so that %m still reports the errno of the failed call.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    openlog(om_applet_name, 0, LOG_AUTH);
    syslog(LOG_ERR, "%s", text);
    closelog();
    // Delays the exit so that a parent which restarts getty does not spin on a lasting error.
    sleep(10);
    exit(1);
}

// -1: not a number; 0: not a rate of the table (or the hang-up code);
// else the terminal's speed code.
long parse_speed(const char *text)
{
    unsigned long rate;
    if (safe_strtoul(text, &rate))
        return -1;
    long code = om_value_to_baud(rate);
    return code > 0 ? code : 0;
}

void parse_speed_list(getty_options &options, char *text)
{
    // strtok cuts the argument in place. "9600,1200" fills entries 0 and 1, and entry 0 is the
    // speed used first.
    for (char *piece = strtok(text, ","); piece; piece = strtok(nullptr, ",")) {
        long code = parse_speed(piece);
        if (code <= 0)
            getty_error("bad speed: %s", piece);
        if (options.speed_count >= max_speeds)
            getty_error("too many alternate speeds");
        options.speed_codes[options.speed_count++] = static_cast<speed_t>(code);
    }
}

char *copy_with_escapes(const char *text)
{
    // An escape takes at least its backslash from the source and yields one byte, so the copy
    // cannot outgrow the source.
    char *copy = static_cast<char *>(malloc(strlen(text) + 1));
    if (!copy)
        getty_error("%s", om_msg_memory_exhausted);
    char *out = copy;
    while (*text) {
        if (*text == '\\') {
            ++text;
            *out++ = om_process_escape_sequence(&text);
        } else {
            *out++ = *text++;
        }
    }
    *out = '\0';
    return copy;
}

void set_speed(termios &modes, speed_t code)
{
    modes.c_cflag = (modes.c_cflag & ~CBAUD) | code;
    cfsetispeed(&modes, code);
    cfsetospeed(&modes, code);
}

void parse_arguments(int argc, char **argv)
{
    getty_options &o = state.options;
    int c;
    while ((c = getopt(argc, argv, "I:LH:f:hil:mt:wn")) != -1) {
        switch (c) {
        case 'I':
            o.init_string = copy_with_escapes(optarg);
            o.flags |= flag_init_string;
            break;
        case 'L': o.flags |= flag_local; break;
        case 'H': state.host = optarg; break;
        case 'f':
            o.issue_file = optarg;
            o.flags |= flag_issue_file;
            break;
        case 'h': o.flags |= flag_rtscts; break;
        case 'i': o.flags &= ~flag_issue; break;
        case 'l': o.login_program = optarg; break;
        case 'm': o.flags |= flag_modem_speed; break;
        case 't':
            o.timeout_seconds = atoi(optarg);
            // atoi gives 0 for text that is not a number, so this one test rejects words, zero and
            // negative values.
            if (o.timeout_seconds <= 0)
                getty_error("bad timeout value: %s", optarg);
            break;
        case 'w': o.flags |= flag_wait_cr; break;
        case 'n': o.flags |= flag_no_name; break;
        default: om_show_usage();
        }
    }
    if (argc - optind < 2)
        om_show_usage();
    char *first = argv[optind];
    char *second = argv[optind + 1];
    // The two operands may come in either order: "9600 tty1" and "tty1 9600" mean the same, told
    // apart by a leading digit.
    bool speeds_first = isdigit(static_cast<unsigned char>(first[0]));
    o.tty_name = speeds_first ? second : first;
    parse_speed_list(o, speeds_first ? first : second);
    if (argc - optind > 2)
        setenv_or_die("TERM", argv[optind + 2]);
}

void open_as_standard_input(const char *line)
{
    close(STDIN_FILENO);
    int fd = open(line, O_RDWR | O_NONBLOCK);
    if (fd < 0)
        getty_error("/dev/%s: cannot open as standard input: %m", line);
    if (fd != STDIN_FILENO) {
        if (dup2(fd, STDIN_FILENO) < 0)
            getty_error("/dev/%s: cannot open as standard input: %m", line);
        close(fd);
    }
}

void open_line()
{
    const char *line = state.options.tty_name;
    if (strcmp(line, "-") == 0) {
        int mode = fcntl(STDIN_FILENO, F_GETFL);
        if (mode < 0 || (mode & O_ACCMODE) != O_RDWR)
            getty_error("%s: not open for read/write", line);
        return;
    }
    if (chdir("/dev") != 0)
        getty_error("/dev: chdir() failed: %m");
    struct stat st;
    if (stat(line, &st) != 0)
        getty_error("/dev/%s: %m", line);
    if (!S_ISCHR(st.st_mode))
        getty_error("/dev/%s: not a character device", line);
    open_as_standard_input(line);
    // A process of an earlier session that still holds the line open must
    // not read this one: hang the line up, then open it afresh. Without
    // the right to (in a container) the line is used as it is.
    signal(SIGHUP, SIG_IGN);
    if (vhangup() == 0)
        open_as_standard_input(line);
    signal(SIGHUP, SIG_DFL);
}

// The line belongs to root and may be written to by its group (tty) only,
// so that other users cannot write into a login dialogue.
void claim_line()
{
    const group *tty_group = getgrnam("tty");
    gid_t gid = tty_group ? tty_group->gr_gid : 0;
    endgrent();
    if (fchown(STDIN_FILENO, 0, gid) != 0) {}
    if (fchmod(STDIN_FILENO, 0620) != 0) {}
}

void apply_modes() { tcsetattr(STDIN_FILENO, TCSANOW, &state.modes); }

void initial_modes()
{
    const getty_options &o = state.options;
    termios &m = state.modes;
    // No echo, line editing or input translation: read_login_name does its own echo and needs the
    // untouched eighth bit to detect parity.
    m.c_iflag = 0;
    m.c_oflag = 0;
    m.c_lflag = 0;
    m.c_line = 0;
    m.c_cflag = o.speed_codes[0] | CS8 | HUPCL | CREAD;
    if (o.flags & flag_local)
        m.c_cflag |= CLOCAL;
    if (o.flags & flag_rtscts)
        m.c_cflag |= CRTSCTS;
    set_speed(m, o.speed_codes[0]);
    m.c_cc[VMIN] = 1;
    m.c_cc[VTIME] = 0;
    apply_modes();
    // Blocking reads return only now, after CLOCAL has been applied. Left non-blocking, an idle
    // line would make read fail with EAGAIN, which read_login_name treats as fatal.
    int fl = fcntl(STDIN_FILENO, F_GETFL);
    if (fl >= 0)
        fcntl(STDIN_FILENO, F_SETFL, fl & ~O_NONBLOCK);
}

// A modem's "CONNECT <rate>" tells the line speed; only a text that is a
// listed rate from its first digit to the end changes it.
void detect_modem_speed()
{
    termios &m = state.modes;
    tcflag_t iflag = m.c_iflag;
    cc_t vmin = m.c_cc[VMIN];
    m.c_iflag |= ISTRIP;
    // With VMIN and VTIME both 0 the read returns at once with whatever arrived during the sleep,
    // so a silent modem cannot hang getty.
    m.c_cc[VMIN] = 0;
    apply_modes();
    sleep(1);
    char buffer[name_size];
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer - 1);
    if (n > 0) {
        buffer[n] = '\0';
        for (ssize_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(buffer[i]);
            // Only the first digit is tried as the start of a rate. In "CONNECT 9600" that is
            // index 8, and parse_speed gets "9600".
            if (c < 0x80 && isdigit(c)) {
                long code = parse_speed(buffer + i);
                if (code > 0)
                    set_speed(m, static_cast<speed_t>(code));
                break;
            }
        }
    }
    // Input flags and VMIN go back to their earlier values, while a speed found above stays in m.
    m.c_iflag = iflag;
    m.c_cc[VMIN] = vmin;
    apply_modes();
}

void wait_for_cr()
{
    unsigned char c;
    while (read(STDIN_FILENO, &c, 1) == 1) {
        // Drops the parity bit, so a carriage return sent as 0x8D with even parity still counts.
        // End of input or a read error also ends the wait.
        c &= 0x7F;
        if (c == '\r' || c == '\n')
            break;
    }
}

void write_bytes(const void *data, size_t size)
{
    if (safe_write(STDOUT_FILENO, data, size) < 0) {}
}

void rub_out()
{
    // Backspace (0x08) and space (0x20) each have a single bit set, so even parity sets bit 7 and
    // gives 0x88 and 0xA0.
    const char *seq = getty_erase_sequences[(state.chardata.parity_seen & 0x02) ? 1 : 0];
    write_bytes(seq, 3);
}

void start_attempt()
{
    state.chardata = init_chardata;
    sleep(1);
    // Throws away input that piled up during the pause, such as noise from a speed change.
    tcflush(STDIN_FILENO, TCIFLUSH);
}

void show_prompt()
{
    typed_name[0] = '\0';
    print_login_issue(state.options.issue_file, state.options.tty_name);
    print_login_prompt();
    state.chardata.end_char = 0;
}

void next_speed()
{
    getty_options &o = state.options;
    // Wraps around: with three speeds the index goes 0, 1, 2 and back to 0.
    state.speed_index = (state.speed_index + 1) % o.speed_count;
    set_speed(state.modes, o.speed_codes[state.speed_index]);
    apply_modes();
}

void read_login_name()
{
    const char *line = state.options.tty_name;
    getty_chardata &cd = state.chardata;
    size_t length = 0;
    start_attempt();
    show_prompt();
    for (;;) {
        unsigned char byte;
        ssize_t n = read(STDIN_FILENO, &byte, 1);
        if (n == 0)
            exit(0); // hang-up
        if (n < 0) {
            if (errno == EINTR || errno == EIO)
                exit(0);
            getty_error("%s: read: %m", line);
        }
        if (byte == 0 && state.options.speed_count > 1) {
            next_speed();
            start_attempt();
            show_prompt();
            length = 0;
            continue;
        }
        if (byte & 0x80)
            cd.parity_seen |= (__builtin_popcount(byte) & 1) ? 0x01 : 0x02;
        int c = byte & 0x7F;
        switch (c) {
        case '\r':
        case '\n':
            cd.end_char = c;
            break;
        case '\b':
        case '#':
        case 0x7F:
            cd.erase_char = c;
            if (length) {
                rub_out();
                typed_name[--length] = '\0';
            }
            break;
        case 0x15:
        case '@':
            cd.kill_char = c;
            for (; length; --length)
                rub_out();
            typed_name[0] = '\0';
            break;
        case 0x04:
            exit(0);
        default:
            if (isprint(c)) {
                if (length >= name_size - 1)
                    getty_error("%s: input overrun", line);
                write_bytes(&byte, 1);
                typed_name[length++] = static_cast<char>(c);
                typed_name[length] = '\0';
            }
            break;
        }
        if (!cd.end_char)
            continue;
        if (length == 0) {
            show_prompt();
            continue;
        }
        bool upper = false, lower = false;
        for (size_t i = 0; i < length; ++i) {
            upper |= isupper(static_cast<unsigned char>(typed_name[i])) != 0;
            lower |= islower(static_cast<unsigned char>(typed_name[i])) != 0;
        }
        cd.caps_only = upper && !lower;
        if (cd.caps_only)
            for (size_t i = 0; i < length; ++i)
                typed_name[i] = static_cast<char>(tolower(static_cast<unsigned char>(typed_name[i])));
        return;
    }
}

void final_modes()
{
    termios &m = state.modes;
    const getty_chardata &cd = state.chardata;
    m.c_lflag |= ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOKE;
    m.c_cc[VINTR] = 0x03;
    m.c_cc[VQUIT] = 0x1C;
    m.c_cc[VEOF] = 0x04;
    m.c_cc[VEOL] = '\n';
#ifdef VSWTC
    m.c_cc[VSWTC] = 0;
#endif
    m.c_cc[VERASE] = static_cast<cc_t>(cd.erase_char);
    m.c_cc[VKILL] = static_cast<cc_t>(cd.kill_char);
    m.c_iflag |= IXON | IXOFF;
    m.c_oflag |= OPOST;
    // A terminal that ends lines with a carriage return needs it mapped to newline on input, and a
    // carriage return added to newlines on output.
    if (cd.end_char == '\r') {
        m.c_iflag |= ICRNL;
        m.c_oflag |= ONLCR;
    }
    if (cd.parity_seen) {
        if (cd.parity_seen == 0x01)
            m.c_cflag |= PARODD;
        // Both parities seen means neither can be checked, so parity stays off and only the 7-bit
        // size is set. Even alone needs PARENB, odd alone PARENB with PARODD.
        if (cd.parity_seen != 0x03) {
            m.c_cflag |= PARENB;
            m.c_iflag |= INPCK | ISTRIP;
        }
        m.c_cflag = (m.c_cflag & ~CSIZE) | CS7;
    }
    if (cd.caps_only) {
        m.c_iflag |= IUCLC;
        m.c_lflag |= XCASE;
        m.c_oflag |= OLCUC;
    }
    if (state.options.flags & flag_rtscts)
        m.c_cflag |= CRTSCTS;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &m) != 0)
        getty_error("%s: ioctl: TCSETA: %m", state.options.tty_name);
}

} // namespace

int getty_main(int argc, char **argv)
{
    getty_options &o = state.options;
    // Also without a name read (-n) the line gets the usual erase and kill
    // characters, not disabled ones.
    state.chardata = init_chardata;
    parse_arguments(argc, argv);
    setsid();
    open_line();
    const char *line = o.tty_name;
    if (dup2(STDIN_FILENO, STDOUT_FILENO) < 0 || dup2(STDIN_FILENO, STDERR_FILENO) < 0)
        getty_error("%s: dup problem: %m", line);
    if (tcgetattr(STDIN_FILENO, &state.modes) != 0)
        getty_error("%s: ioctl: %m", line);
    if (strcmp(line, "-") != 0) {
        claim_line();
        tcsetpgrp(STDIN_FILENO, getpgrp());
        tcflush(STDIN_FILENO, TCIOFLUSH);
    }
    initial_modes();
    if (o.flags & flag_init_string)
        write_bytes(o.init_string, strlen(o.init_string));
    if (o.flags & flag_modem_speed)
        detect_modem_speed();
    if (o.timeout_seconds)
        alarm(static_cast<unsigned>(o.timeout_seconds));
    if (o.flags & flag_wait_cr)
        wait_for_cr();
    typed_name[0] = '\0';
    if (!(o.flags & flag_no_name)) {
        // A hang-up while the name is read shows as the end of input and
        // ends getty normally; the login program gets the default again.
        signal(SIGHUP, SIG_IGN);
        read_login_name();
        signal(SIGHUP, SIG_DFL);
    }
    if (o.timeout_seconds)
        alarm(0);
    final_modes();
    write_bytes("\n", 1);
    if (o.flags & flag_no_name)
        execl(o.login_program, o.login_program, "--", static_cast<char *>(nullptr));
    else
        execl(o.login_program, o.login_program, "--", typed_name, static_cast<char *>(nullptr));
    getty_error("%s: can't exec %s: %m", line, o.login_program);
}
