// Flag-raising signal handlers and the wait of the probing tools.
#include "net/probe_signals.h"

#include <poll.h>

#include <cerrno>

volatile sig_atomic_t probe_alarm_raised;
volatile sig_atomic_t probe_interrupt_raised;

namespace {

void on_alarm(int)
{
    probe_alarm_raised = 1;
}

void on_interrupt(int)
{
    probe_interrupt_raised = 1;
}

void catch_signal(int signo, void (*handler)(int))
{
    struct sigaction sa{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, nullptr);
}

} // namespace

void probe_signals_start(sigset_t *waiting)
{
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGALRM);
    sigaddset(&both, SIGINT);
    // Blocking comes before the handlers are installed. The previous mask, minus these two
    // signals, becomes the waiting mask, so they get through there even if the process started
    // with them blocked.
    sigprocmask(SIG_BLOCK, &both, waiting);
    sigdelset(waiting, SIGALRM);
    sigdelset(waiting, SIGINT);
    catch_signal(SIGINT, on_interrupt);
    catch_signal(SIGALRM, on_alarm);
}

int probe_wait(int fd, const sigset_t *waiting)
{
    pollfd p{fd, POLLIN, 0};
    // An error or hang-up on the descriptor also returns 1; the caller's read then finds out
    // which.
    if (ppoll(&p, 1, nullptr, waiting) < 0)
        return errno == EINTR ? 0 : -1;
    return 1;
}
