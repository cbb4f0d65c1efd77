// date: prints the current time, a file's time or a given time in a fixed or
// given format, and sets the clock. Time texts are read by trying a fixed
// list of numeric layouts; every field is bounded and checked.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "core/applets.h"
#include "lib/libom.h"

namespace {

enum : uint32_t { opt_R = 1, opt_s = 2, opt_u = 4, opt_d = 8, opt_r = 16, opt_conflict = 1u << 31 };

enum field : uint8_t { f_year, f_month, f_day, f_hour, f_minute, f_second };

struct layout {
    const char *separators; // the text between the fields, one character each
    uint8_t count;
    field fields[6];
};

// Tried in order for a text with ':'; the first that fills all fields wins.
constexpr layout colon_layouts[] = {
    {"::", 3, {f_hour, f_minute, f_second}},
    {":", 2, {f_hour, f_minute}},
    {".-::", 5, {f_month, f_day, f_hour, f_minute, f_second}},
    {".-:", 4, {f_month, f_day, f_hour, f_minute}},
    {"..-::", 6, {f_year, f_month, f_day, f_hour, f_minute, f_second}},
    {"..-:", 5, {f_year, f_month, f_day, f_hour, f_minute}},
};

// A decimal number of at most max_digits digits (0: up to 9), after optional
// blanks; digits counts what was read. Returns false when there is none.
bool scan_number(const char *&p, int max_digits, int *value, int *digits = nullptr)
{
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    int limit = max_digits ? max_digits : 9;
    int n = 0, v = 0;
    while (n < limit && isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + (*p++ - '0');
        ++n;
    }
    if (n == 0 || (!max_digits && isdigit(static_cast<unsigned char>(*p))))
        return false;
    *value = v;
    if (digits)
        *digits = n;
    return true;
}

int *field_of(struct tm &tm, field f)
{
    switch (f) {
    case f_year: return &tm.tm_year;
    case f_month: return &tm.tm_mon;
    case f_day: return &tm.tm_mday;
    case f_hour: return &tm.tm_hour;
    case f_minute: return &tm.tm_min;
    default: return &tm.tm_sec;
    }
}

bool match_layout(const char *text, const layout &l, struct tm &tm)
{
    const char *p = text;
    for (int i = 0; i < l.count; ++i) {
        if (i > 0 && *p++ != l.separators[i - 1])
            return false;
        if (!scan_number(p, 0, field_of(tm, l.fields[i])))
            return false;
        if (l.fields[i] == f_year)
            tm.tm_year -= 1900;
        if (l.fields[i] == f_month)
            tm.tm_mon -= 1;
    }
    return true;
}

// MMDDhhmm[[CC]YY][.ss]; a two-digit year is 1969-1999 for 69-99 and
// 2000-2068 for 00-68.
bool match_digits(const char *text, struct tm &tm)
{
    const char *p = text;
    int *slots[] = {&tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min};
    for (int *slot : slots)
        if (!scan_number(p, 2, slot))
            return false;
    int year, digits;
    if (scan_number(p, 0, &year, &digits)) {
        if (digits == 2)
            year += year < 69 ? 2000 : 1900;
        tm.tm_year = year >= 1900 ? year - 1900 : year;
    }
    if (const char *dot = strchr(text, '.')) {
        const char *q = dot + 1;
        if (!scan_number(q, 2, &tm.tm_sec))
            return false;
    }
    tm.tm_mon -= 1;
    return true;
}

bool fields_in_range(const struct tm &tm)
{
    return tm.tm_mon >= 0 && tm.tm_mon <= 11 && tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_hour >= 0
        && tm.tm_hour <= 23 && tm.tm_min >= 0 && tm.tm_min <= 59 && tm.tm_sec >= 0 && tm.tm_sec <= 59;
}

// Fills tm (holding the reference date) from text; false when it is not a
// valid time. mktime must not have had to move any field (no 31 April).
bool parse_date_text(const char *text, struct tm &tm, time_t *result)
{
    tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
    struct tm base = tm, parsed;
    bool matched = false;
    if (strchr(text, ':')) {
        for (const layout &l : colon_layouts) {
            parsed = base;
            if ((matched = match_layout(text, l, parsed)))
                break;
        }
    } else {
        parsed = base;
        matched = match_digits(text, parsed);
    }
    if (!matched || !fields_in_range(parsed))
        return false;
    parsed.tm_isdst = -1;
    struct tm wanted = parsed;
    time_t t = mktime(&parsed);
    if (t < 0 || parsed.tm_mday != wanted.tm_mday || parsed.tm_mon != wanted.tm_mon
        || parsed.tm_year != wanted.tm_year)
        return false;
    tm = parsed;
    *result = t;
    return true;
}

void use_utc()
{
    static char tz[] = "TZ=UTC0";
    if (putenv(tz))
        om_error_msg_and_die("%s", om_msg_memory_exhausted);
    tzset();
}

} // namespace

int date_main(int argc, char **argv)
{
    char *date_text = nullptr, *ref_file = nullptr;
    om_opt_complementaly = "d~ds:s~ds";
    uint32_t opts = om_getopt_ulflags(argc, argv, "Rs:ud:r:", &date_text, &date_text, &ref_file);
    bool utc = opts & opt_u;
    if (utc)
        use_utc();
    if (opts & opt_conflict)
        om_show_usage();
    bool set_clock = opts & opt_s;
    const char *format = nullptr;
    if (optind < argc) {
        if (argv[optind][0] == '+')
            format = argv[optind] + 1;
        else if (!date_text) {
            date_text = argv[optind];
            set_clock = true;
        }
    }

    time_t when;
    if (ref_file) {
        struct stat st;
        if (stat(ref_file, &st))
            om_perror_msg_and_die("File '%s' not found.\n", ref_file);
        when = st.st_mtime;
    } else {
        when = time(nullptr);
    }
    struct tm tm = *localtime(&when);

    int status = 0;
    if (date_text) {
        if (!parse_date_text(date_text, tm, &when))
            om_error_msg_and_die(om_msg_invalid_date, date_text);
        if (utc)
            use_utc();
        if (set_clock) {
            struct timespec ts {when, 0};
            if (clock_settime(CLOCK_REALTIME, &ts)) {
                om_perror_msg("cannot set date");
                status = 1;
            }
        }
    }

    if (format && !*format) {
        putchar('\n');
        om_fflush_stdout_and_exit(status);
    }
    if (!format)
        format = (opts & opt_R) ? (utc ? "%a, %d %b %Y %H:%M:%S GMT" : "%a, %d %b %Y %H:%M:%S %z")
                                : "%a %b %e %H:%M:%S %Z %Y";
    else if (format[0] == '%' && format[1] == 'f')
        format = "%Y.%m.%d-%H:%M:%S";
    char buffer[200];
    // A result that does not fit prints as an empty line.
    if (!strftime(buffer, sizeof(buffer), format, &tm))
        buffer[0] = '\0';
    puts(buffer);
    om_fflush_stdout_and_exit(status);
}
