// Stand-in for the device's management daemon, built beside the tool-box for
// the sandboxed device: it owns message queue 63, takes the WAN client's
// lease records and applies them with the tool-box's own ifconfig and route,
// and provides the shared segment (key 47) the LAN server publishes into.
// Commands run by fork and exec with fixed argument vectors, never a shell.
// It detaches once both exist, so the start-up script can go on at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "dhcp/lease_table.h"
#include "dhcp/mgmt_link.h"

namespace {

// Receives lease messages from a System V queue and turns each into interface, route and resolver
// settings. main creates the queue and the shared segment, forks, and the child then loops on the
// queue, passing a checked copy of the lease to apply_lease or drop_lease. Both change the network
// through run, which waits for each command, so steps take effect in order and one message is
// finished before the next is read. The two names below are set from the options before the fork.
const char *wan_ifname = "eth0";
const char *resolv_path = "/etc/resolv.conf";

// Returns the raw wait status, or -1 if fork fails, so only 0 means success. A program that cannot
// be executed exits with 127, which appears here as 127 * 256 = 32512.
int run(const char *const argv[])
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execv(argv[0], const_cast<char **>(argv));
        // _exit leaves the stdio buffers copied from the parent unflushed, so nothing is printed
        // twice.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        syslog(LOG_WARNING, "%s %s failed (status %d)", argv[0], argv[1], status);
    return status;
}

// Each object holds its own text, so several addresses can be used in one argument vector.
struct dotted {
    char text[INET_ADDRSTRLEN];
    explicit dotted(uint32_t net_order)
    {
        in_addr a{net_order};
        inet_ntop(AF_INET, &a, text, sizeof text);
    }
};

void write_resolv(const wdhcp_lease_info &info)
{
    // Opening with "w" drops the previous lease's servers; a zero address is skipped.
    FILE *f = fopen(resolv_path, "w");
    if (!f)
        return;
    for (uint32_t dns : {info.dns1, info.dns2})
        if (dns)
            fprintf(f, "nameserver %s\n", dotted(dns).text);
    fclose(f);
}

void apply_lease(const wdhcp_lease_info &info, size_t length)
{
    dotted ip(info.ip), mask(info.mask), gw(info.gateway);
    syslog(LOG_INFO, "lease up on %s: %s/%s gateway %s", wan_ifname, ip.text, mask.text, gw.text);
    const char *ifc[] = {"/sbin/ifconfig", wan_ifname, ip.text, "netmask", mask.text, "up", nullptr};
    // The address comes first: a gateway is accepted only once the interface's network can reach
    // it.
    run(ifc);
    // Remembers across leases whether the last add succeeded, so a delete runs only after one that
    // did.
    static bool default_route_added;
    if (info.gateway) {
        if (default_route_added) {
            const char *del[] = {"/sbin/route", "del", "default", nullptr};
            run(del);
        }
        const char *add[] = {"/sbin/route", "add", "default", "gw", gw.text, nullptr};
        default_route_added = run(add) == 0;
    }
    uint32_t count = info.route_count;
    // Only whole routes that arrived count: with a route_count of 5 but bytes for two and a half,
    // room is 2. The caller guarantees length reaches routes, otherwise this subtraction would
    // wrap.
    size_t room = (length - offsetof(wdhcp_lease_info, routes)) / sizeof(wdhcp_route);
    if (count > room)
        count = uint32_t(room);
    for (uint32_t i = 0; i < count && i < WDHCP_MAX_ROUTES; ++i) {
        const wdhcp_route &r = info.routes[i];
        dotted dest(r.dest), rmask(r.mask), rgw(r.gateway);
        const char *add[] = {"/sbin/route", "add", "-net", dest.text, "netmask", rmask.text,
                             "gw", rgw.text, nullptr};
        run(add);
    }
    write_resolv(info);
}

void drop_lease()
{
    syslog(LOG_INFO, "lease down on %s", wan_ifname);
    const char *ifc[] = {"/sbin/ifconfig", wan_ifname, "0.0.0.0", nullptr};
    run(ifc);
}

} // namespace

int main(int argc, char **argv)
{
    int opt;
    while ((opt = getopt(argc, argv, "i:r:")) != -1) {
        if (opt == 'i')
            wan_ifname = optarg;
        else if (opt == 'r')
            resolv_path = optarg;
        else {
            fprintf(stderr, "usage: %s [-i WAN-INTERFACE] [-r RESOLV-FILE]\n", argv[0]);
            return 1;
        }
    }
    openlog("mgmtd", LOG_PID, LOG_DAEMON);
    int q = msgget(MGMT_QUEUE_KEY, IPC_CREAT | 0600);
    if (q < 0) {
        syslog(LOG_ERR, "message queue: %m");
        perror("mgmtd: msgget");
        return 1;
    }
    // The id is not needed: the segment outlives the process without being attached, and an
    // existing one is reused.
    if (shmget(LEASES_SHM_KEY, LEASES_SHM_SIZE, IPC_CREAT | 0600) < 0) {
        syslog(LOG_ERR, "lease segment: %m");
        perror("mgmtd: shmget");
        return 1;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("mgmtd: fork");
        return 1;
    }
    if (child > 0)
        return 0;
    setsid();
    // A daemon: what the commands it runs print goes nowhere, their failures to the log.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        // If a standard descriptor was closed at start, open may have returned 0, 1 or 2, which
        // must stay open.
        if (null_fd > 2)
            close(null_fd);
    }
    syslog(LOG_INFO, "managing %s", wan_ifname);
    mgmt_msg msg;
    for (;;) {
        ssize_t n = msgrcv(q, &msg, MGMT_TEXT_MAX, MGMT_MODULE_DAEMON, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            syslog(LOG_ERR, "message queue: %m");
            return 1;
        }
        // Length is tested first, as a short message would leave bytes of an earlier one in msg.
        if (size_t(n) < MGMT_HEADER_SIZE + offsetof(wdhcp_lease_info, routes) ||
            msg.magic != MGMT_MAGIC || msg.version != MGMT_VERSION ||
            msg.command != MGMT_CMD_LEASE_INFO)
            continue;
        wdhcp_lease_info info;
        size_t length = size_t(n) - MGMT_HEADER_SIZE;
        // Fields beyond a short payload read as zero.
        memset(&info, 0, sizeof info);
        memcpy(&info, msg.payload, length < sizeof info ? length : sizeof info);
        if (info.status == LEASE_STATUS_UP)
            apply_lease(info, length);
        else if (info.status == LEASE_STATUS_DOWN)
            drop_lease();
        else
            syslog(LOG_WARNING, "no lease on %s (none obtained, or released)", wan_ifname);
    }
}
