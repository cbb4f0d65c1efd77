// ps: one line per process from the /proc scan, cut to the terminal's width.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "lib/libom.h"

namespace {

// Prints a header, then one line for each record procps_scan yields until it returns null. The
// width is measured once, before the loop, so all process lines share one limit.
int line_width()
{
    int width = 0, height = 0;
    get_terminal_width_height(STDIN_FILENO, &width, &height);
    if (width < 2)
        width = 80;
    return width - 1;
}

void print_process(const process_record &p, int width)
{
    // Both formats put the state at column 22, and printf's count gives the columns already used.
    int prefix = p.rss_kib ? printf("%5d %-8s %6ld %s ", p.pid, p.user_name, static_cast<long>(p.rss_kib),
                                    p.state_text)
                           : printf("%5d %-8s        %s ", p.pid, p.user_name, p.state_text);
    int room = width - prefix;
    if (p.command_line && *p.command_line) {
        if (room < 0)
            room = 0;
        if (strlen(p.command_line) > static_cast<size_t>(room))
            p.command_line[room] = '\0';
        puts(p.command_line);
    } else {
        if (room < 2)
            room = 2;
        // The brackets take two columns; room is at least 2 because a negative precision would
        // print the whole name.
        printf("[%.*s]\n", room - 2, p.command_name);
    }
}

} // namespace

int ps_main(int, char **)
{
    int width = line_width();
    puts("  PID  Uid     VmSize Stat Command");
    while (process_record *p = procps_scan(1)) {
        print_process(*p, width);
        free(p->command_line);
    }
    return 0;
}
