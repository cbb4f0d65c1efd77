// echo: the arguments, blank-separated, with backslash escapes always on and
// no options at all ("-n" is printed like any other word).
#include <cstdio>

#include "core/applets.h"
#include "lib/libom.h"

namespace {

// Prints one argument; false once "\c" asked for output to stop.
bool print_word(const char *p)
{
    while (char c = *p++) {
        if (c != '\\') {
            putchar_unlocked(c);
            continue;
        }
        if (*p == 'c')
            return false;
        if (*p >= '1' && *p <= '7') {
            putchar_unlocked('\\');
            continue;
        }
        if (*p == '0' && p[1] >= '0' && p[1] <= '7')
            ++p;
        putchar_unlocked(om_process_escape_sequence(&p));
    }
    return true;
}

} // namespace

int echo_main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            putchar_unlocked(' ');
        if (!print_word(argv[i]))
            om_fflush_stdout_and_exit(0);
    }
    putchar_unlocked('\n');
    om_fflush_stdout_and_exit(0);
}
