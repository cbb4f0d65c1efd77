// logger: sends its arguments, or each line of standard input, to the
// system log at a chosen priority and under a chosen tag.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/libom.h"
#include "system/syslog_text.h"

namespace {

// Sends text to the system log, either the arguments joined into one message or standard input
// line by line. logger_main settles priority, tag and options first, then opens the log and takes
// one of the two paths.
constexpr size_t line_max = 1023;
constexpr size_t tag_max = 127;

void send_lines_of_stdin(int priority)
{
    char line[line_max + 1];
    size_t used = 0;
    int c;
    while ((c = getchar()) != EOF) {
        // A line of 1500 characters goes out as 1023 and then 477. Empty lines are skipped, and a
        // last line without a newline is still sent.
        if (c != '\n' && used < line_max) {
            line[used++] = static_cast<char>(c);
            continue;
        }
        line[used] = '\0';
        if (used)
            syslog(priority, "%s", line);
        used = 0;
        if (c != '\n')
            line[used++] = static_cast<char>(c); // did not fit: it starts the next line
    }
    line[used] = '\0';
    if (used)
        syslog(priority, "%s", line);
}

} // namespace

int logger_main(int argc, char **argv)
{
    char tag[tag_max + 1];
    // The effective user's name is the default tag; -t replaces it.
    my_getpwuid(tag, geteuid(), sizeof(tag));
    int priority = LOG_USER | LOG_NOTICE;
    int log_options = 0;
    int option;
    while ((option = getopt(argc, argv, "p:st:")) > 0) {
        switch (option) {
        case 'p': {
            int value = logger_priority(optarg);
            if (value == -1) {
                const char *dot = strchr(optarg, '.');
                // Prints just the part before the dot: for "foo.info" the precision is 3, giving
                // "foo".
                om_error_msg_and_die("unknown facility name: %.*s", static_cast<int>(dot - optarg), optarg);
            }
            if (value == -2)
                om_error_msg_and_die("unknown priority name: %s", optarg);
            priority = value;
            break;
        }
        case 's':
            log_options |= LOG_PERROR;
            break;
        case 't':
            safe_strncpy(tag, optarg, sizeof(tag));
            break;
        default:
            om_show_usage();
        }
    }
    // openlog may keep the pointer, so tag has to stay alive until closelog.
    openlog(tag, log_options, 0);
    if (optind < argc) {
        size_t length = 0;
        for (int i = optind; i < argc; ++i)
            length += strlen(argv[i]) + 1;
        char *message = static_cast<char *>(xmalloc(length));
        message[0] = '\0';
        for (int i = optind; i < argc; ++i) {
            if (i > optind)
                strcat(message, " ");
            strcat(message, argv[i]);
        }
        syslog(priority, "%s", message);
        free(message);
    } else {
        send_lines_of_stdin(priority);
    }
    closelog();
    return 0;
}
