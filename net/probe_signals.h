// Pacing shared by the probing tools (ping, arping): SIGALRM paces the
// probes and SIGINT ends the run. The handlers only raise flags; the main
// loop acts on them and waits with both signals unblocked only inside
// ppoll, so no signal is lost between the flag check and the wait.
#pragma once
#include <csignal>

extern volatile sig_atomic_t probe_alarm_raised;
extern volatile sig_atomic_t probe_interrupt_raised;

// Blocks SIGALRM and SIGINT, installs the flag handlers and fills `waiting`
// with the mask for probe_wait.
void probe_signals_start(sigset_t *waiting);
// Waits until `fd` is readable or a signal came: 1 readable, 0 a signal,
// -1 a failed wait (errno set).
int probe_wait(int fd, const sigset_t *waiting);
