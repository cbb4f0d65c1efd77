// klogd: moves the kernel's log lines into the system log, each at the
// level the kernel gave it.
#include <signal.h>
#include <sys/klog.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/libom.h"
#include "system/syslog_text.h"

namespace {

// Reads the kernel log in a loop and passes each finished line to syslog. klogd_main sets the
// console level, then feeds raw chunks to klog_feed, which calls send_line; pending carries an
// unfinished line from one read to the next. SIGINT and SIGTERM end it through klogd_exit_handler.
klog_lines pending;

void klogd_exit_handler(int)
{
    // Command 7 turns kernel messages on the console back on, and 0 closes the log.
    klogctl(7, nullptr, 0);
    klogctl(0, nullptr, 0);
    syslog(LOG_NOTICE, "Kernel log daemon exiting.");
    exit(0);
}

void send_line(int priority, const char *line, void *)
{
    // Kernel text may contain percent signs, so it must not be the format itself.
    syslog(priority, "%s", line);
}

} // namespace

int klogd_main(int argc, char **argv)
{
    int console_level = 0;
    bool foreground = false;
    int option;
    while ((option = getopt(argc, argv, "c:n")) > 0) {
        if (option == 'c') {
            // Takes one digit from 1 to 8; "" and "10" both fail. That leaves 0 to mean that -c
            // was not given.
            if (optarg[0] < '1' || optarg[0] > '8' || optarg[1])
                om_show_usage();
            console_level = optarg[0] - '0';
        } else if (option == 'n') {
            foreground = true;
        } else {
            om_show_usage();
        }
    }
    if (!foreground && daemon(0, 1) < 0)
        om_perror_msg_and_die("daemon");
    openlog("kernel", 0, LOG_KERN);
    signal(SIGINT, klogd_exit_handler);
    signal(SIGTERM, klogd_exit_handler);
    signal(SIGHUP, SIG_IGN);
    klogctl(1, nullptr, 0);
    if (console_level)
        klogctl(8, nullptr, console_level);
    syslog(LOG_NOTICE, "klogd started: Ombrix v1.01 (2010.05.27-08:19+0000)");
    for (;;) {
        char buffer[4096];
        memset(buffer, 0, sizeof(buffer));
        int got = klogctl(2, buffer, sizeof(buffer));
        if (got < 0) {
            // A signal is no failure, so the read is repeated; other errors end the daemon.
            if (errno == EINTR)
                continue;
            syslog(LOG_ERR, "klogd: Error return from sys_sycall: %d - %m.\n", errno);
            exit(1);
        }
        // A line without its newline yet is kept for the next read.
        klog_feed(&pending, buffer, static_cast<size_t>(got), send_line, nullptr);
    }
}
