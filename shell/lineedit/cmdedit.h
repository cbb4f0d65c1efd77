// The interactive shell's line editor: one edited line from the terminal.
#pragma once

// Reads one line from descriptor 0 after showing prompt, with in-line editing,
// history and Tab completion. command must hold 4096 bytes; it receives the
// line with a newline and a NUL, and the length including the newline is
// returned. At the end of input, or Ctrl-D on an empty line, it prints "exit"
// and ends the process with status 0 instead of returning.
int cmdedit_read_input(const char *prompt, char *command);
