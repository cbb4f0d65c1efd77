// Minimal terminal line reader used until the line editor is part of the
// build: prints the prompt and reads one line, without editing.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "lib/alloc.h"
#include "shell/shell.h"

int cmdedit_read_input(const char *prompt, char *command) {
    fputs(prompt, stdout);
    fflush(stdout);
    int n = 0;
    for (;;) {
        char c;
        if (safe_read(0, &c, 1) != 1) {
            if (n == 0) {
                puts("exit");
                exit(0);
            }
            break;
        }
        if (c == '\n') break;
        if (n < 4094) command[n++] = c;
    }
    command[n++] = '\n';
    command[n] = 0;
    return n;
}
