// Process start: the applet named by argv[0] is looked up in the table, its
// set-uid policy applied and its entry run; unknown names go to the tool-box
// applet, which lists the applets or runs the one named by argv[1].
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/applets.h"
#include "lib/alloc.h"
#include "lib/login.h"
#include "lib/messages.h"

const applet_entry *running_applet;

namespace {

int dispatch_depth;
int been_there_done_that;

void apply_suid_policy(const applet_entry *row)
{
    switch (om_suid_policy(row->flags)) {
    case OM_SUID_DROP:
        om_xdrop_to_real_ids();
        break;
    case OM_SUID_REQUIRE_ROOT:
        if (geteuid() != 0)
            om_error_msg_and_die("This applet requires root priviledges!");
        break;
    default:
        break;
    }
}

// "--help" is an operand of test and [, not a request for help.
bool takes_help_option(const applet_entry *row) { return row->entry != test_main; }

} // namespace

// Makes the process look as if it had been started as argv[1]. Where the
// argument texts lie back to back (as the kernel lays them out) they are moved
// down, so the command line in /proc starts with the applet's name; otherwise
// only the pointer array shifts.
void om_drop_first_argument(int argc, char **argv)
{
    bool contiguous = true;
    for (int i = 0; i + 1 < argc; ++i)
        if (argv[i] + strlen(argv[i]) + 1 != argv[i + 1])
            contiguous = false;
    if (contiguous) {
        size_t skip = strlen(argv[0]) + 1;
        char *last = argv[argc - 1];
        size_t moved = static_cast<size_t>(last + strlen(last) - argv[1]);
        char *base = argv[0];
        memmove(base, argv[1], moved);
        memset(base + moved, 0, skip);
        for (int i = 1; i < argc; ++i)
            argv[i] -= skip;
    }
    memmove(argv, argv + 1, sizeof(char *) * static_cast<size_t>(argc));
}

const applet_entry *find_applet_by_name(const char *name)
{
    int lo = 0, hi = OM_NUM_APPLETS - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int cmp = strcmp(name, applets[mid].name);
        if (cmp == 0)
            return &applets[mid];
        if (cmp < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return nullptr;
}

int run_applet_by_name(const char *name, int argc, char **argv)
{
    ++dispatch_depth;
    running_applet = find_applet_by_name(name);
    if (!running_applet) {
        if (dispatch_depth == 1)
            run_applet_by_name("ombrix", argc, argv);
        --dispatch_depth;
        return 0;
    }
    om_applet_name = running_applet->name;

    if (argc > 1 && !strcmp(argv[1], "--help") && takes_help_option(running_applet)) {
        if (running_applet->entry == ombrix_main)
            running_applet = argc > 2 ? find_applet_by_name(argv[2]) : nullptr;
        if (running_applet)
            om_show_usage();
        been_there_done_that = 1;
        exit(ombrix_main(0, nullptr));
    }

    apply_suid_policy(running_applet);
    exit(running_applet->entry(argc, argv));
}

int om_main(int argc, char **argv)
{
    const char *name = argv[0] ? argv[0] : "";
    if (*name == '-')
        ++name;
    for (const char *p = name; *p; ++p)
        if (*p == '/')
            name = p + 1;
    om_applet_name = name;
    run_applet_by_name(name, argc, argv);
    om_error_msg_and_die("applet not found");
}

namespace {

[[noreturn]] void list_applets()
{
    int width;
    get_terminal_width_height(0, &width, nullptr);
    width -= 20;
    printf("%s\n\nUsage: ombrix [function] [arguments]...\n   or: [function] [arguments]...\n\n"
           "\tOmbrix is a multi-call binary that combines many common Unix\n"
           "\tutilities into a single executable.  Most people will create a\n"
           "\tlink to ombrix for each function they wish to use and Ombrix\n"
           "\twill act like whatever it was invoked as!\n\nCurrently defined functions:\n",
           om_msg_full_version);
    int count = 0;
    for (const applet_entry *row = applets; row->name; ++row) {
        count += printf("%s%s", count ? ", " : "\t", row->name);
        if (count > width && row[1].name) {
            printf(",\n");
            count = 0;
        }
    }
    printf("\n\n");
    om_fflush_stdout_and_exit(0);
}

} // namespace

int ombrix_main(int argc, char **argv)
{
    if (been_there_done_that != 1 && argc > 1) {
        been_there_done_that = 1;
        om_drop_first_argument(argc, argv);
        om_main(argc - 1, argv);
    }
    list_applets();
}

void om_show_usage()
{
    const char *text = "\b";
    if (running_applet)
        text = usage_messages[running_applet - applets];
    if (*text == '\b')
        fprintf(stderr, "%s\n\nNo help available.\n\n", om_msg_full_version);
    else
        fprintf(stderr, "%s\n\nUsage: %s %s\n\n", om_msg_full_version, running_applet->name, text);
    exit(1);
}
