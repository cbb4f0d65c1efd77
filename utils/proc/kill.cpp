// kill: sends a signal (SIGTERM unless one is named) to each pid given, or
// lists signal names and numbers.
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "lib/libom.h"

namespace {

// The names of signals 1-127, as many to a line as fit in about 60 columns.
void list_all_signals()
{
    int column = 0;
    for (int number = 1; number < 128; ++number) {
        int signo = number;
        const char *name = u_signal_names(nullptr, &signo, 1);
        if (!name)
            continue;
        column += printf("%2d) %-16s", number, name);
        if (column > 60) {
            putchar('\n');
            column = 0;
        }
    }
    putchar('\n');
}

// A pid as a whole word (decimal, 0x hexadecimal or 0 octal) within
// 0..INT_MAX: a larger value must never wrap to -1, which names every
// process. -1 when the text is not such a pid.
long read_pid(const char *text)
{
    if (!isdigit(static_cast<unsigned char>(*text)))
        return -1;
    char *end;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 0);
    if (*end || errno || value > static_cast<unsigned long long>(INT_MAX))
        return -1;
    return static_cast<long>(value);
}

} // namespace

int kill_main(int argc, char **argv)
{
    if (argc < 2)
        om_show_usage();
    char **args = argv + 1;
    int signo = SIGTERM;

    if (!strcmp(*args, "-l")) {
        if (!args[1]) {
            list_all_signals();
            return 0;
        }
        while (*++args) {
            int ignored;
            if (const char *text = u_signal_names(*args, &ignored, -1))
                puts(text);
        }
        return 0;
    }
    if (**args == '-') {
        if (!u_signal_names(*args + 1, &signo, 0))
            om_error_msg_and_die("bad signal name '%s'", *args + 1);
        ++args;
    }

    int failures = 0;
    for (; *args; ++args) {
        long pid = read_pid(*args);
        if (pid < 0)
            om_error_msg_and_die("Bad PID '%s'", *args);
        if (kill(static_cast<pid_t>(pid), signo) != 0) {
            om_perror_msg("Could not kill pid '%ld'", pid);
            ++failures;
        }
    }
    // A count above 255 would wrap in the exit status, to 0 at 256.
    return failures > 255 ? 255 : failures;
}
