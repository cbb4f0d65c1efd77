// Test-only driver of the line editor (not part of the tool-box): reads lines
// in a loop as the interactive shell does and appends each returned line to a
// log file as "<length>:<text>", after a first line "pid <pid>".
//   lineedit_driver LOG [PROMPT [jump]]
// With "jump", SIGUSR1 leaves the read from inside its handler, as a caller's
// interrupt handler might, and logs an empty entry ("0:") before reading again.
// After the line "pause" it waits for SIGUSR2 before the next read, as the
// shell waits for a command, so that keys can be typed ahead meanwhile.
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "shell/lineedit/cmdedit.h"

namespace {

sigjmp_buf again;

void leave_read(int) { siglongjmp(again, 1); }

void go_on(int) {}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fputs("usage: lineedit_driver LOG [PROMPT [jump]]\n", stderr);
        return 2;
    }
    FILE *log = fopen(argv[1], "a");
    if (!log)
        return 2;
    fprintf(log, "pid %d\n", static_cast<int>(getpid()));
    fflush(log);
    const char *prompt = argc > 2 ? argv[2] : "$ ";
    if (argc > 3 && strcmp(argv[3], "jump") == 0) {
        if (sigsetjmp(again, 1)) {
            fputs("0:", log);
            fflush(log);
        }
        signal(SIGUSR1, leave_read);
    }
    sigset_t usr2, waiting;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    signal(SIGUSR2, go_on);
    sigprocmask(SIG_BLOCK, &usr2, &waiting);
    sigdelset(&waiting, SIGUSR2);
    static char line[4096];
    for (int i = 0; i < 100000; ++i) {
        int len = cmdedit_read_input(prompt, line);
        fprintf(log, "%d:", len);
        fwrite(line, 1, static_cast<size_t>(len), log);
        fflush(log);
        if (strcmp(line, "pause\n") == 0)
            sigsuspend(&waiting);
    }
    return 0;
}
