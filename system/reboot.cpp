// reboot: asks the running init to restart the machine, after an optional
// delay; kill_init finds that init for it and for "init -q".
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/libom.h"
#include "system/init.h"

namespace {

bool holds(const int32_t *pids, int32_t pid)
{
    for (; *pids > 0; ++pids)
        if (*pids == pid)
            return true;
    return false;
}

} // namespace

int kill_init(int signal)
{
    int32_t *inits = find_pid_by_name("init");
    int32_t *linuxrcs = find_pid_by_name("linuxrc");
    // Process 1 is the real one whenever it carries either name.
    int32_t target = (holds(inits, 1) || holds(linuxrcs, 1)) ? 1 : inits[0] > 0 ? inits[0] : linuxrcs[0];
    free(inits);
    free(linuxrcs);
    if (target <= 0)
        om_error_msg_and_die("no process killed");
    return kill(target, signal);
}

int reboot_main(int argc, char **argv)
{
    char *delay = nullptr;
    if (om_getopt_ulflags(argc, argv, "d:", &delay) & 1)
        sleep(static_cast<unsigned>(atoi(delay)));
    return kill_init(SIGTERM);
}
