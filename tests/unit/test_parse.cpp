// Text <-> number converters: file modes, escapes, signal names, line speeds,
// bounded numbers and the kernel release.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <termios.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "child_output.h"
#include "core/applets.h"
#include "lib/parse.h"

// Checks converters between text and numbers mostly through tables: each row holds an input and
// the exact result, and a loop runs the converter on it. Many rows also pin what happens to the
// output variable or to errno, by presetting a value that the converter must keep or replace.
// Converters that end the process on bad input run through child_output::run, which reports exit
// status and output. State of the whole process, such as the umask, is set before a table depends
// on it.
TEST(mode_string, every_type_and_special_bit)
{
    // A special bit shows in the execute position: lower case when execute is set too, upper case
    // when it is not, so 0104644 gives rwS and 0104755 gives rws. An unknown or absent file type
    // gives a question mark.
    const struct {
        mode_t mode;
        const char *text;
    } cases[] = {
        {040755, "drwxr-xr-x"}, {0104644, "-rwSr--r--"}, {041777, "drwxrwxrwt"}, {041776, "drwxrwxrwT"},
        {0104755, "-rwsr-xr-x"}, {0102755, "-rwxr-sr-x"}, {0102745, "-rwxr-Sr-x"}, {0107000, "---S--S--T"},
        {0120777, "lrwxrwxrwx"}, {010644, "prw-r--r--"}, {020620, "crw--w----"}, {060660, "brw-rw----"},
        {0140755, "srwxr-xr-x"}, {0, "?---------"}, {0170421, "?r---w---x"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(om_mode_string(c.mode), c.text) << std::oct << c.mode;
}

// The parser edits the mode in place and returns 1, or returns 0 and leaves it untouched, even
// when an earlier clause was good. An octal text replaces the entire mode; a symbolic one keeps
// the file type.
TEST(parse_mode, octal_and_symbolic)
{
    // Clauses without a class letter are masked by the umask, so it is fixed here: +w on 0444 adds
    // 0222 without 022, which is 0200, giving 0644.
    const mode_t saved_umask = umask(022);
    // Clauses and operators apply from left to right: u+x-w turns 0644 into 0744 and then 0544. An
    // assignment clears its target before it copies, so g=o on 0745 goes through 0705 to 0755, and
    // u=u ends with no owner bits. X is different: a=X on 0755 still sees the old execute bits and
    // gives 0111.
    const struct {
        const char *text;
        mode_t before;
        int ok;
        mode_t after; // equals before when rejected
    } cases[] = {
        {"644", 0100755, 1, 0644}, // the file-type bits go too
        {"0", 0100644, 1, 0},
        {"07777", 0100000, 1, 07777},
        {"8", 0100644, 0, 0100644},
        {"07777a", 0100644, 0, 0100644},
        {"10000", 0100644, 0, 0100644},
        {"u+x,g-w", 0100664, 1, 0100744},
        {"+x", 0100644, 1, 0100755},  // masked by the umask 022
        {"+w", 0100444, 1, 0100644},  // likewise: only the owner's w
        {"a=r", 0100777, 1, 0100444},
        {"g=u", 0100640, 1, 0100660},
        {"o=g", 0100750, 1, 0100755},
        {"ug+w,o-r", 0100444, 1, 0100660},
        {"u+x-w", 0100644, 1, 0100544},
        {"u=", 0100755, 1, 0100055},
        {"=", 0100755, 1, 0100000},
        {"+X", 0100644, 1, 0100644},
        {"u=u", 0100754, 1, 0100054}, // the copy reads the cleared bits
        {"u=g", 0100754, 1, 0100554},
        {"a=g", 0100750, 1, 0100000},
        {"go=g", 07777, 1, 05700},
        {"g=o", 0100745, 1, 0100755},
        {"a=X", 0100755, 1, 0100111},
        {"go=u", 0100700, 1, 0100777},
        {"+X", 040644, 1, 040755},
        {"a+X", 0100744, 1, 0100755},
        {"u+s", 0100755, 1, 0104755},
        {"g+s", 0100755, 1, 0102755},
        {"+t", 040777, 1, 041777},
        {"o+t", 040777, 1, 040777}, // the others' class has no sticky bit
        {"", 0100644, 1, 0100644},
        {"u", 0100644, 0, 0100644},
        {"u,", 0100644, 0, 0100644},
        {"u+x,", 0100644, 0, 0100644}, // an empty last clause
        {"u+x,,g+w", 0100644, 0, 0100644},
        {",u+x", 0100644, 0, 0100644},
        {"u+q", 0100644, 0, 0100644},
        {"x+r", 0100644, 0, 0100644},
        {"u+x,g", 0100644, 0, 0100644}, // a later bad clause rejects all of it
    };
    for (const auto &c : cases) {
        // Works on a copy, so the comparison with after also proves that a rejected text changed
        // nothing.
        mode_t m = c.before;
        EXPECT_EQ(om_parse_mode(c.text, &m), c.ok) << c.text;
        EXPECT_EQ(m, c.after) << c.text << " gave " << std::oct << m;
    }
    // The umask belongs to the process, so the tests that follow get the old one back.
    umask(saved_umask);
}

// The converter takes the address of the text pointer and moves it past what it consumed. An
// unknown escape gives a backslash and consumes nothing, so the characters after it are still
// there to be read as plain text.
TEST(escapes, values_and_lengths)
{
    // Octal takes up to three digits as long as the value fits a byte: 400 would be 256, so just
    // 40 is used, which is 32, a space, while 377 fits. Hexadecimal takes up to two digits, and x
    // without one counts as unknown.
    const struct {
        const char *text; // what follows the backslash
        char value;
        int used;
    } cases[] = {
        {"x41", 'A', 3}, {"xAf", '\xaf', 3}, {"x4g", '\x04', 2}, {"xg", '\\', 0}, {"x", '\\', 0},
        {"101", 'A', 3}, {"400", ' ', 2},    {"777", '?', 2},    {"377", '\xff', 3}, {"0", '\0', 1},
        {"08", '\0', 1}, {"1234", 'S', 3},   {"a", '\a', 1},     {"b", '\b', 1},    {"f", '\f', 1},
        {"n", '\n', 1},  {"r", '\r', 1},     {"t", '\t', 1},     {"v", '\v', 1},    {"\\", '\\', 1},
        {"q", '\\', 0},  {"X41", '\\', 0},   {"", '\\', 0},
    };
    for (const auto &c : cases) {
        const char *p = c.text;
        EXPECT_EQ(om_process_escape_sequence(&p), c.value) << c.text;
        EXPECT_EQ(p - c.text, c.used) << c.text;
    }
}

namespace {

// name is spelled without the SIG prefix, which the tests add where they expect it.
struct signal_row {
    const char *name;
    int number;
};

// Every name, in order; the first row with a number is its name on the way back.
const std::vector<signal_row> &signal_rows()
{
    // Order matters where names share a number: ABRT stands before IOT, CHLD before CLD and IO
    // before POLL, so first_name_of finds the name that a number lookup must give. Moving an alias
    // up would change the expected results.
    static const std::vector<signal_row> rows = {
        {"HUP", SIGHUP},     {"INT", SIGINT},     {"QUIT", SIGQUIT},   {"ILL", SIGILL},     {"ABRT", SIGABRT},
        {"FPE", SIGFPE},     {"KILL", SIGKILL},   {"SEGV", SIGSEGV},   {"PIPE", SIGPIPE},   {"ALRM", SIGALRM},
        {"TERM", SIGTERM},   {"USR1", SIGUSR1},   {"USR2", SIGUSR2},   {"CHLD", SIGCHLD},   {"CONT", SIGCONT},
        {"STOP", SIGSTOP},   {"TSTP", SIGTSTP},   {"TTIN", SIGTTIN},   {"TTOU", SIGTTOU},   {"TRAP", SIGTRAP},
        {"IOT", SIGIOT},
#ifdef SIGEMT
        {"EMT", SIGEMT},
#endif
        {"BUS", SIGBUS},     {"SYS", SIGSYS},     {"URG", SIGURG},     {"IO", SIGIO},       {"POLL", SIGPOLL},
        {"CLD", SIGCLD},     {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ},   {"VTALRM", SIGVTALRM},
        {"PROF", SIGPROF},   {"PWR", SIGPWR},     {"WINCH", SIGWINCH},
    };
    return rows;
}

// Returns null for a number without a row, which the caller takes to mean that decimal text is
// expected.
const char *first_name_of(int number)
{
    for (const auto &r : signal_rows())
        if (r.number == number)
            return r.name;
    return nullptr;
}

// tolower is defined for unsigned char values and EOF only, hence the inner cast.
std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Looks text up from a fresh number of -5: the name given (NULL: no match)
// and the number left behind.
void expect_signal_lookup(const char *text, int start, const char *result, int want_signo)
{
    // -5 is no signal number, so finding it afterwards shows that a failed lookup did not write to
    // signo.
    int signo = -5;
    const char *got = u_signal_names(text, &signo, start);
    if (result) {
        // ASSERT_NE returns from the function it stands in, so this helper has to be void; the
        // caller's loop goes on with its next row.
        ASSERT_NE(got, nullptr) << text;
        EXPECT_STREQ(got, result) << text;
    } else {
        EXPECT_EQ(got, nullptr) << text;
    }
    EXPECT_EQ(signo, want_signo) << text;
}

} // namespace

// A name lookup ignores case and an optional SIG prefix and returns the full form: kill and
// SiGkill both give SIGKILL.
TEST(signal_names, names_to_numbers_in_any_case_and_prefix)
{
    for (const auto &row : signal_rows()) {
        const std::string n = row.name;
        for (const std::string &text : {n, lower(n), "SIG" + n, "sig" + lower(n), "SiG" + lower(n)}) {
            // Real signals are found from either start; only EXIT, number 0, depends on it.
            for (int start : {0, 1}) {
                int signo = -5;
                const char *got = u_signal_names(text.c_str(), &signo, start);
                ASSERT_NE(got, nullptr) << text;
                EXPECT_EQ(std::string(got), "SIG" + n) << text;
                EXPECT_EQ(signo, row.number) << text;
            }
            // With a negative start the returned text is the decimal number, so KILL gives 9.
            int signo = -5;
            const char *got = u_signal_names(text.c_str(), &signo, -1); // negative start: the number
            ASSERT_NE(got, nullptr) << text;
            EXPECT_EQ(std::string(got), std::to_string(row.number)) << text;
        }
    }
    // EXIT is matched only from start 0 and takes no SIG prefix. A bare prefix, an empty text and
    // a name with extra letters match nothing.
    const struct {
        const char *text;
        int start;
        const char *result; // NULL: no match, number untouched
        int signo;
    } cases[] = {
        {"EXIT", 0, "EXIT", 0}, {"exit", 0, "EXIT", 0}, {"EXIT", 1, nullptr, -5}, {"SIGEXIT", 0, nullptr, -5},
        {"FOO", 0, nullptr, -5}, {"SIG", 0, nullptr, -5}, {"", 0, nullptr, -5},   {"SIGKILLX", 0, nullptr, -5},
    };
    for (const auto &c : cases)
        expect_signal_lookup(c.text, c.start, c.result, c.signo);
}

// Numeric text is answered with the short name, 9 giving KILL, unlike a name lookup, which returns
// SIGKILL.
TEST(signal_names, number_texts)
{
    // Every real signal number is accepted; those without a name come back as
    // their decimal text.
    for (int n = 1; n < NSIG; ++n) {
        int signo = -5;
        const char *got = u_signal_names(std::to_string(n).c_str(), &signo, 0);
        ASSERT_NE(got, nullptr) << n;
        EXPECT_EQ(signo, n);
        const char *name = first_name_of(n);
        EXPECT_EQ(std::string(got), name ? name : std::to_string(n)) << n;
    }
    // The texts are std::string because some are built from constants whose values depend on the
    // platform. NSIG itself is the first number past the end and is refused, as are trailing
    // letters and overflow. These rows run with start 1, yet "0" still gives EXIT.
    const struct {
        std::string text;
        const char *result;
        int signo;
    } cases[] = {
        {"0", "EXIT", 0},
        {"9", "KILL", SIGKILL},
        {std::to_string(SIGIOT), "ABRT", SIGIOT},
        {std::to_string(SIGCLD), "CHLD", SIGCLD},
        {std::to_string(SIGPOLL), "IO", SIGPOLL},
        {"12x", nullptr, -5},
        {"200", nullptr, -5},
        {std::to_string(NSIG), nullptr, -5},
        {"99999999999999999999999", nullptr, -5},
    };
    for (const auto &c : cases)
        expect_signal_lookup(c.text.c_str(), 1, c.result, c.signo);
}

// A null text asks for the name of the number already in signo. The answer has the SIG prefix,
// except for EXIT, which needs start 0. Where numbers are shared the first name wins, and a number
// without a name gives null instead of decimal text.
TEST(signal_names, numbers_to_names)
{
    const struct {
        int signo, start;
        const char *result;
    } cases[] = {
        {0, 0, "EXIT"},         {0, 1, nullptr},          {SIGKILL, 0, "SIGKILL"}, {SIGKILL, 1, "SIGKILL"},
        {SIGIOT, 0, "SIGABRT"}, {SIGCLD, 0, "SIGCHLD"},   {SIGPOLL, 0, "SIGIO"},   {SIGWINCH, 1, "SIGWINCH"},
        {SIGRTMIN, 0, nullptr}, {-3, 0, nullptr},
    };
    for (const auto &c : cases) {
        int signo = c.signo;
        const char *got = u_signal_names(nullptr, &signo, c.start);
        if (c.result)
            EXPECT_STREQ(got, c.result) << c.signo;
        else
            EXPECT_EQ(got, nullptr) << c.signo;
    }
}

// A B constant is a termios code, not a rate in general, so both directions go through the
// converters.
TEST(line_speeds, both_ways)
{
    const struct {
        speed_t code;
        unsigned long rate;
    } rows[] = {
        {B0, 0},         {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},
        {B150, 150},     {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},
        {B1800, 1800},   {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
        {B38400, 38400}, {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(om_baud_to_value(static_cast<unsigned short>(r.code)), r.rate) << r.rate;
        EXPECT_EQ(om_value_to_baud(r.rate), static_cast<long>(r.code)) << r.rate;
    }
    // A rate outside the table gives -1, which no code can equal. The other direction gives 0 for
    // an unknown code, the same answer as for B0, so 0 alone does not tell the two apart.
    EXPECT_EQ(om_value_to_baud(14400), -1);
    EXPECT_EQ(om_value_to_baud(921600), -1);
    // 150 * 256 is 38400, written as a product.
    EXPECT_EQ(om_value_to_baud(150 * 256), static_cast<long>(B38400));
    EXPECT_EQ(om_baud_to_value(static_cast<unsigned short>(B921600)), 0u);
    EXPECT_EQ(om_baud_to_value(0x7777), 0u);
}

TEST(bounded_numbers, accepted_values)
{
    // The entry with a null suffix ends the list, so it must stay last.
    const suffix_mult sizes[] = {{"k", 1024}, {"M", 1048576}, {nullptr, 0}};
    // EBADF is a marker that a number conversion would not set, so finding it again proves that
    // errno was preserved.
    errno = EBADF;
    // Both bounds are inclusive: 64 and 32768 are accepted here, while 63 and 32769 appear among
    // the bad inputs.
    EXPECT_EQ(om_xgetularg10_bnd("64", 64, 32768), 64u);
    EXPECT_EQ(errno, EBADF); // errno is left as it was
    EXPECT_EQ(om_xgetularg10_bnd("32768", 64, 32768), 32768u);
    EXPECT_EQ(om_xgetularg10_bnd("+7", 0, 10), 7u);
    // The base comes from the caller and a matching 0x prefix is optional: 0x1f is 31, ff is 255,
    // and 17 in base 8 is 15.
    EXPECT_EQ(om_xgetularg_bnd("0x1f", 16, 0, 100), 31u);
    EXPECT_EQ(om_xgetularg_bnd("ff", 16, 0, 255), 255u);
    EXPECT_EQ(om_xgetularg_bnd("17", 8, 0, 255), 15u);
    EXPECT_EQ(om_xgetularg10("4294967295"), 4294967295ul);
    EXPECT_EQ(om_xgetularg_bnd_sfx("4k", 10, 0, ULONG_MAX, sizes), 4096u);
    EXPECT_EQ(om_xgetularg_bnd_sfx("2M", 10, 0, ULONG_MAX, sizes), 2097152u);
    // The suffix is optional even when a list is given.
    EXPECT_EQ(om_xgetularg_bnd_sfx("12", 10, 0, ULONG_MAX, sizes), 12u);
}

TEST(bounded_numbers, bad_input_shows_usage)
{
    const suffix_mult sizes[] = {{"k", 1024}, {nullptr, 0}};
    // The number itself fits, but multiplied by 1024 it is ULONG_MAX + 1, which wraps to 0. As 0
    // lies within the bounds of this case, only an overflow check can reject it.
    const std::string overflowing = std::to_string(ULONG_MAX / 1024 + 1) + "k";
    const struct {
        std::string text;
        const suffix_mult *suffixes;
    } cases[] = {
        {"63", nullptr},   {"32769", nullptr}, {"-1", nullptr}, {" 5", nullptr},   {"\t5", nullptr},
        {"5x", nullptr},   {"", nullptr},      {"x", nullptr},  {"99999999999999999999999", nullptr},
        {"4x", sizes},     {"4kk", sizes},     {overflowing, sizes},
    };
    const std::string usage_start = "Ombrix v1.01 (2010.05.27-08:19+0000) multi-call binary\n\nUsage: route ";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto r = child_output::run([&] {
            // The running applet decides whose usage text is printed, so it is set before the
            // converter is called.
            running_applet = find_applet_by_name("route");
            // Plain texts are tested against 64 to 32768, so 63 and 32769 just miss. Texts with a
            // suffix list get the full range, which leaves the suffix or the overflow as the
            // reason for failure.
            unsigned long lower = c.suffixes ? 0 : 64, upper = c.suffixes ? ULONG_MAX : 32768;
            printf("%lu", om_xgetularg_bnd_sfx(c.text.c_str(), 10, lower, upper, c.suffixes));
            return 0;
        });
        EXPECT_EQ(r.status, 1);
        // Empty output shows that the printf was never reached: the converter ends the process and
        // does not return.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.compare(0, usage_start.size(), usage_start), 0) << r.err;
    }
    // Outside any applet the usage is the no-help form.
    auto r = child_output::run([] {
        running_applet = nullptr;
        om_xgetularg10("x");
        return 0;
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Ombrix v1.01 (2010.05.27-08:19+0000) multi-call binary\n\nNo help available.\n\n");
}

// Returns 0 on success and 1 on failure. The prefix selects the base, so 010 is 8 and 0x10 is 16.
TEST(safe_strtoul, results)
{
    // The value is stored on failure too: 12 for 12a, 0 for an empty text and ULONG_MAX on
    // overflow. A caller must look at the result, not the value. A minus sign is accepted and
    // wraps, so -1 gives ULONG_MAX without an error.
    const struct {
        const char *text;
        int failed;
        unsigned long value;
    } cases[] = {
        {"0x10", 0, 16}, {"010", 0, 8},       {"10", 0, 10},      {"0", 0, 0},
        {"", 1, 0},      {"12a", 1, 12},      {"-1", 0, ULONG_MAX},
        {"99999999999999999999999", 1, ULONG_MAX},
    };
    for (const auto &c : cases) {
        // No row expects 12345, so a call that stored nothing would be noticed.
        unsigned long v = 12345;
        errno = EBADF;
        EXPECT_EQ(safe_strtoul(c.text, &v), c.failed) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        // errno is promised unchanged only on success, so failing rows leave it unchecked.
        if (!c.failed) {
            EXPECT_EQ(errno, EBADF) << c.text;
        }
    }
}

// Three parts are packed as major << 16 | minor << 8 | patch, so 2.4.20 is 131072 + 1024 + 20 =
// 132116 and releases compare as plain integers.
TEST(kernel_revision, release_texts)
{
    // A part counts its leading digits, and one without any is 0, as in 3.x.7 and 4..5; a fourth
    // part is ignored. Parts are capped at 255, since 300 would spill into the byte above and make
    // 2.4.300 look like 2.5.44.
    const struct {
        const char *release;
        int revision;
    } cases[] = {
        {"2.4.20-x", 2 << 16 | 4 << 8 | 20},
        {"5.10.0-21-amd64", 5 << 16 | 10 << 8},
        {"6", 6 << 16},
        {"6.1", 6 << 16 | 1 << 8},
        {"", 0},
        {"1.2.3.4", 1 << 16 | 2 << 8 | 3},
        {"3.x.7", 3 << 16 | 7},
        {"4..5", 4 << 16 | 5},
        {"10abc.5", 10 << 16 | 5 << 8},
        // A part above 255 stays in its own byte.
        {"2.4.300", 2 << 16 | 4 << 8 | 255},
        {"2.256.1", 2 << 16 | 255 << 8 | 1},
        {"999.2.3", 255 << 16 | 2 << 8 | 3},
        {"99999999999999999999.1.1", 255 << 16 | 1 << 8 | 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(om_parse_kernel_release(c.release), c.revision) << c.release;

    // Ties the parser to the running system: get_kernel_revision must equal the parsed uname
    // release, whatever kernel the test runs on.
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(get_kernel_revision(), om_parse_kernel_release(u.release));
    EXPECT_GT(get_kernel_revision(), 0);
}
