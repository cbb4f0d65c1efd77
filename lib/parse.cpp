#include "lib/parse.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <termios.h>

#include "lib/messages.h"

// ---- file modes ----

const char *om_mode_string(mode_t mode)
{
    // Indexed by the file type in the top four mode bits: 0100644 >> 12 is 8, which gives '-' for
    // a regular file. Values without a type show '?'.
    static const char type_letters[] = "?pc?d?b?-?l?s???";
    static char buf[11];
    static const mode_t bits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                                   S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
    buf[0] = type_letters[(mode >> 12) & 0xf];
    for (int i = 0; i < 9; ++i)
        buf[i + 1] = (mode & bits[i]) ? "rwx"[i % 3] : '-';
    static const mode_t special[3] = {S_ISUID, S_ISGID, S_ISVTX};
    for (int cls = 0; cls < 3; ++cls) {
        if (!(mode & special[cls]))
            continue;
        // The special bits share the execute columns, at 3, 6 and 9. Lower case means that execute
        // is set as well: 04755 reads "rwsr-xr-x", while 01666 ends in 'T'.
        char &x = buf[3 + 3 * cls];
        bool exec = x != '-';
        x = cls == 2 ? (exec ? 't' : 'T') : (exec ? 's' : 'S');
    }
    buf[10] = '\0';
    return buf;
}

namespace {

// The bits each class letter may touch. Set-uid belongs to u and set-gid to g; the sticky bit is
// reached only through 'a' or with no letter, so "o+t" changes nothing.
mode_t class_mask(char c)
{
    switch (c) {
    case 'a': return 07777;
    case 'u': return 04700;
    case 'g': return 02070;
    case 'o': return 0007;
    }
    return 0;
}

// The rwx bits of one class as they stand now, spread to all three classes.
mode_t copy_of_class(mode_t mode, char c)
{
    mode_t bits = mode & class_mask(c) & 0777;
    mode_t out = 0;
    if (bits & 0444) out |= 0444;
    if (bits & 0222) out |= 0222;
    if (bits & 0111) out |= 0111;
    return out;
}

} // namespace

int om_parse_mode(const char *text, mode_t *current)
{
    if (*text >= '0' && *text <= '7') {
        char *end;
        unsigned long v = strtoul(text, &end, 8);
        if (*end || v > 07777)
            return 0;
        *current = static_cast<mode_t>(v);
        return 1;
    }

    mode_t umask_now = umask(0);
    umask(umask_now);
    mode_t mode = *current;
    const char *p = text;
    while (*p) {
        mode_t who = 0;
        while (*p && strchr("augo", *p))
            who |= class_mask(*p++);
        if (!*p)
            return 0;
        do {
            char op = *p;
            if (op != '+' && op != '-' && op != '=')
                return 0;
            ++p;
            // X reads the mode as it was before "=" cleared it; a copy
            // letter reads it as it stands after the clearing.
            mode_t before = mode;
            if (op == '=')
                mode &= ~(who ? who : 07777);
            mode_t bits = 0;
            if (*p == 'u' || *p == 'g' || *p == 'o') {
                bits = copy_of_class(mode, *p++);
            } else {
                for (;; ++p) {
                    switch (*p) {
                    case 'r': bits |= 0444; continue;
                    case 'w': bits |= 0222; continue;
                    case 'x': bits |= 0111; continue;
                    case 'X':
                        if (S_ISDIR(before) || (before & 0111))
                            bits |= 0111;
                        continue;
                    case 's': bits |= 06000; continue;
                    case 't': bits |= 01000; continue;
                    }
                    break;
                }
            }
            bits &= who ? who : ~umask_now;
            if (op == '-')
                mode &= ~bits;
            else
                mode |= bits;
        } while (*p && *p != ',');
        // A comma always starts another clause: "u+x," ends in an empty one.
        if (*p == ',' && !*++p)
            return 0;
    }
    *current = mode;
    return 1;
}

// ---- backslash escapes ----

char om_process_escape_sequence(const char **ptr)
{
    // On entry *ptr stands just behind the backslash. It moves past what was used, and a returned
    // zero can be a real value, from "0" for instance.
    const char *p = *ptr;
    unsigned value = 0;
    int digits = 0;
    if (*p == 'x' && isxdigit(static_cast<unsigned char>(p[1]))) {
        ++p;
        for (; digits < 2 && isxdigit(static_cast<unsigned char>(*p)); ++digits, ++p) {
            int c = tolower(static_cast<unsigned char>(*p));
            value = value * 16 + static_cast<unsigned>(isdigit(c) ? c - '0' : c - 'a' + 10);
        }
    } else if (*p != 'x') {
        for (; digits < 3 && *p >= '0' && *p <= '7'; ++digits, ++p) {
            unsigned next = value * 8 + static_cast<unsigned>(*p - '0');
            // Stops before the value outgrows a byte: "777" gives 077 and leaves the last 7
            // unread.
            if (next > 255)
                break;
            value = next;
        }
    }
    if (digits) {
        *ptr = p;
        return static_cast<char>(value);
    }
    // The two strings run in parallel, so a new letter needs its value at the same position.
    static const char letters[] = "abfnrtv\\";
    static const char values[] = "\a\b\f\n\r\t\v\\";
    if (*p) {
        if (const char *hit = strchr(letters, *p)) {
            *ptr = p + 1;
            return values[hit - letters];
        }
    }
    // For an unknown sequence *ptr is not moved, so the character after the backslash is still
    // there for the caller to read.
    return '\\';
}

// ---- signal names ----

namespace {

struct signal_name {
    const char *name;
    int number;
};

// EXIT must stay first because u_signal_names skips one entry to leave it out. Where two names
// share a number, the earlier one is reported: ABRT rather than IOT, CHLD rather than CLD.
constexpr signal_name signal_names[] = {
    {"EXIT", 0},        {"HUP", SIGHUP},       {"INT", SIGINT},     {"QUIT", SIGQUIT},
    {"ILL", SIGILL},    {"ABRT", SIGABRT},     {"FPE", SIGFPE},     {"KILL", SIGKILL},
    {"SEGV", SIGSEGV},  {"PIPE", SIGPIPE},     {"ALRM", SIGALRM},   {"TERM", SIGTERM},
    {"USR1", SIGUSR1},  {"USR2", SIGUSR2},     {"CHLD", SIGCHLD},   {"CONT", SIGCONT},
    {"STOP", SIGSTOP},  {"TSTP", SIGTSTP},     {"TTIN", SIGTTIN},   {"TTOU", SIGTTOU},
    {"TRAP", SIGTRAP},  {"IOT", SIGIOT},
#ifdef SIGEMT
    {"EMT", SIGEMT},
#endif
    {"BUS", SIGBUS},    {"SYS", SIGSYS},       {"URG", SIGURG},     {"IO", SIGIO},
    {"POLL", SIGPOLL},  {"CLD", SIGCLD},       {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ},
    {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},  {"PWR", SIGPWR},     {"WINCH", SIGWINCH},
};

// Shared by the results below and overwritten by later calls; the longest, "SIGVTALRM", fits.
char signal_buf[16];

const signal_name *by_number(const signal_name *first, int number)
{
    for (const signal_name *s = first; s != std::end(signal_names); ++s)
        if (s->number == number)
            return s;
    return nullptr;
}

const char *full_name(const signal_name *s)
{
    // EXIT is not a real signal and gets no SIG prefix.
    if (!s->number)
        return s->name;
    snprintf(signal_buf, sizeof(signal_buf), "SIG%s", s->name);
    return signal_buf;
}

} // namespace

// Null text turns *signo into a name. Digits set *signo and return the short name, so "9" gives
// "KILL". A name in either case, with or without SIG, sets *signo and returns the full name, or
// the number as text when start is negative. Null means no match, and *signo is then unchanged.
const char *u_signal_names(const char *text, int *signo, int start)
{
    const signal_name *view = start ? signal_names + 1 : signal_names;
    if (!text) {
        const signal_name *s = by_number(view, *signo);
        return s ? full_name(s) : nullptr;
    }
    if (isdigit(static_cast<unsigned char>(*text))) {
        char *end;
        errno = 0;
        unsigned long n = strtoul(text, &end, 10);
        if (*end || errno || n >= static_cast<unsigned long>(NSIG))
            return nullptr;
        *signo = static_cast<int>(n);
        // Numbered signals without a name (the real-time ones) are valid too.
        const signal_name *s = by_number(signal_names, *signo);
        if (s)
            snprintf(signal_buf, sizeof(signal_buf), "%s", s->name);
        else
            snprintf(signal_buf, sizeof(signal_buf), "%d", *signo);
        return signal_buf;
    }
    for (const signal_name *s = view; s != std::end(signal_names); ++s) {
        // The prefix is accepted only for real signals, so "SIGEXIT" does not match.
        bool hit = !strcasecmp(text, s->name) ||
                   (s->number && !strncasecmp(text, "SIG", 3) && !strcasecmp(text + 3, s->name));
        if (!hit)
            continue;
        *signo = s->number;
        if (start < 0) {
            snprintf(signal_buf, sizeof(signal_buf), "%d", s->number);
            return signal_buf;
        }
        return full_name(s);
    }
    return nullptr;
}

// ---- line speeds ----

namespace {

struct speed_row {
    unsigned short code;
    unsigned short rate; // 0x8000 | rate / 256 for rates of 32768 and above
};

// Rates such as 115200 do not fit 16 bits, so the top bit marks a value stored in units of 256:
// 38400 becomes 0x8000 | 150, and 150 * 256 restores it. A large rate must be a multiple of 256 to
// survive this.
constexpr unsigned short pack_rate(unsigned long rate)
{
    return static_cast<unsigned short>(rate < 32768 ? rate : 0x8000 | (rate / 256));
}

constexpr speed_row speeds[] = {
    {B0, 0},          {B50, 50},        {B75, 75},        {B110, 110},
    {B134, 134},      {B150, 150},      {B200, 200},      {B300, 300},
    {B600, 600},      {B1200, 1200},    {B1800, 1800},    {B2400, 2400},
    {B4800, 4800},    {B9600, 9600},    {B19200, 19200},  {B38400, pack_rate(38400)},
    {B57600, pack_rate(57600)},   {B115200, pack_rate(115200)},
    {B230400, pack_rate(230400)}, {B460800, pack_rate(460800)},
};
static_assert(std::size(speeds) == 20);

constexpr unsigned long unpack_rate(unsigned short stored)
{
    return (stored & 0x8000) ? (stored & 0x7fffUL) * 256 : stored;
}

} // namespace

unsigned long om_baud_to_value(unsigned short code)
{
    for (const speed_row &r : speeds)
        if (r.code == code)
            return unpack_rate(r.rate);
    // An unknown code gives 0, the same as B0.
    return 0;
}

long om_value_to_baud(unsigned long rate)
{
    for (const speed_row &r : speeds)
        if (unpack_rate(r.rate) == rate)
            return r.code;
    // Not 0, because that is the code B0 for rate 0.
    return -1;
}

// ---- bounded numbers ----

unsigned long om_xgetularg_bnd_sfx(const char *text, int base, unsigned long lower,
                                   unsigned long upper, const suffix_mult *suffixes)
{
    // strtoul would skip leading space and turn "-1" into the largest value, so both are refused
    // first.
    if (*text == '-' || isspace(static_cast<unsigned char>(*text)))
        om_show_usage();
    int saved = errno;
    errno = 0;
    char *end;
    unsigned long value = strtoul(text, &end, base);
    if (errno || end == text)
        om_show_usage();
    errno = saved;
    if (suffixes && *end) {
        for (const suffix_mult *s = suffixes; s->suffix; ++s) {
            // The suffix must be the whole rest of the text: with "k" as 1024, "2k" gives 2048 but
            // "2kb" is refused. The table ends with a null suffix.
            if (strcmp(end, s->suffix))
                continue;
            // Division tests for overflow before the multiplication can wrap; mult must not be 0.
            if (value > static_cast<unsigned long>(-1) / s->mult)
                om_show_usage();
            value *= s->mult;
            end += strlen(s->suffix);
            break;
        }
    }
    // The limits are inclusive and apply to the multiplied value.
    if (*end || value < lower || value > upper)
        om_show_usage();
    return value;
}

unsigned long om_xgetularg_bnd(const char *text, int base, unsigned long lower, unsigned long upper)
{
    return om_xgetularg_bnd_sfx(text, base, lower, upper, nullptr);
}

unsigned long om_xgetularg10_bnd(const char *text, unsigned long lower, unsigned long upper)
{
    return om_xgetularg_bnd(text, 10, lower, upper);
}

unsigned long om_xgetularg10(const char *text)
{
    return om_xgetularg10_bnd(text, 0, static_cast<unsigned long>(-1));
}

// Returns 0 on success and 1 on failure. Base 0 follows C prefixes, so "0x10" is 16 and "010" is
// 8. *value is written even on failure.
int safe_strtoul(const char *text, unsigned long *value)
{
    int saved = errno;
    errno = 0;
    char *end;
    *value = strtoul(text, &end, 0);
    if (errno || end == text || *end)
        return 1;
    errno = saved;
    return 0;
}

// ---- kernel release ----

int om_parse_kernel_release(const char *release)
{
    int revision = 0;
    const char *p = release;
    for (int part = 0; part < 3; ++part) {
        unsigned long v = 0;
        while (p && isdigit(static_cast<unsigned char>(*p))) {
            // Growth stops once v reaches 255, so a long run of digits cannot overflow; the rest
            // are still skipped.
            if (v < 255)
                v = v * 10 + static_cast<unsigned long>(*p - '0');
            ++p;
        }
        // Each part is one byte of the result: a larger part must not spill
        // into its neighbour.
        revision = revision * 256 + static_cast<int>(v > 255 ? 255 : v);
        // p becomes null when the dots run out, and the remaining parts count as 0. "2.6.32-5"
        // gives 2 * 65536 + 6 * 256 + 32 = 132640.
        if (p && (p = strchr(p, '.')))
            ++p;
    }
    return revision;
}

int get_kernel_revision()
{
    struct utsname name;
    if (uname(&name) < 0) {
        om_perror_msg("cannot get system information");
        // 0 compares lower than the number of a real release.
        return 0;
    }
    return om_parse_kernel_release(name.release);
}
