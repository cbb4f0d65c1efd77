// Test-only driver of the DHCP suite's shared layer, so the black-box tests
// can exercise it inside namespaces before the client and server exist.
//
//   send IFACE SRC_IP SPORT DST_IP DPORT DST_MAC XID   one DISCOVER by raw_packet
//   recv IFACE COUNT                                    verdicts of get_raw_packet
//   krecv IFACE PORT COUNT                              verdicts of get_packet
//   arpping IFACE TARGET SRC_IP [OWNER_MAC]             result of arpping
//   daemon NAME PIDFILE REPORT                          start, detach, wait for a signal
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ether.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dhcp/common.h"

namespace {

// Runs one operation of the DHCP layer chosen by the first argument and reports its result as text
// that a test can read. The receiving and ARP commands print "ready" first, so the test knows when
// to act; the daemon command writes to a report file instead, since it detaches. The exit status
// tells failures apart: 1 for a failed set-up or send, 2 for bad usage, 3 when no packet came in
// time and 4 when the daemon saw no signal.
int usage()
{
    fprintf(stderr, "usage: dhcp_driver send|recv|krecv|arpping|daemon ...\n");
    return 2;
}

bool interface(const char *name, int *ifindex, uint8_t *mac)
{
    // The name is checked before it is looked up; on failure the outputs must not be used.
    if (!wdhcp_interface_name_ok(name))
        return false;
    return read_interface(name, ifindex, nullptr, mac) == 0;
}

int do_send(char **argv)
{
    int ifindex;
    uint8_t mac[6];
    if (!interface(argv[0], &ifindex, mac))
        return 1;
    const ether_addr *dest = ether_aton(argv[5]);
    if (!dest)
        return usage();
    dhcp_packet packet;
    init_header(&packet, DHCPDISCOVER);
    // Base 0 accepts decimal and 0x forms. verdict converts back with ntohl, so 0x12345678 sent
    // here is printed as 12345678 by the receiver.
    packet.xid = htonl(uint32_t(strtoul(argv[6], nullptr, 0)));
    memcpy(packet.chaddr, mac, 6);
    add_simple_option(packet.options, DHCP_MAX_SIZE, 576);
    // This address is passed in host byte order, unlike the two given to raw_packet below, which
    // stay in network order.
    add_simple_option(packet.options, DHCP_REQUESTED_IP, ntohl(inet_addr("10.9.0.50")));
    const uint8_t host[] = {DHCP_HOST_NAME, 4, 'h', 'o', 's', 't'};
    add_option_string(packet.options, host);
    // Byte 1 is the option's length and also the next free place: the first wanted code goes to
    // request[2] and makes the length 1. The table ends at a row with code 0.
    uint8_t request[2 + DHCP_OPTION_ROWS] = {DHCP_PARAM_REQ, 0};
    for (const dhcp_option_row *row = dhcp_options; row->code; ++row)
        if (row->flags & OPTION_REQ)
            request[2 + request[1]++] = row->code;
    add_option_string(packet.options, request);
    int n = raw_packet(&packet, inet_addr(argv[1]), atoi(argv[2]), inet_addr(argv[3]), atoi(argv[4]),
                       dest->ether_addr_octet, ifindex);
    printf("sent %d\n", n);
    // A partly sent frame counts as a failure too.
    return n == int(RAW_FRAME_SENT) ? 0 : 1;
}

// Waits up to 10 seconds for the descriptor; false on timeout.
bool readable(int fd)
{
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    timeval tv {10, 0};
    return select(fd + 1, &fds, nullptr, nullptr, &tv) == 1;
}

void verdict(int result, const dhcp_packet &packet)
{
    // A negative result prints no packet fields, as the packet may never have been filled.
    if (result >= 0) {
        uint8_t type = 0;
        get_option_u8(&packet, DHCP_MESSAGE_TYPE, &type);
        printf("result %d xid %08x type %d flags %04x\n", result, unsigned(ntohl(packet.xid)), type,
               unsigned(ntohs(packet.flags)));
    } else {
        printf("result %d\n", result);
    }
    // Output to a pipe is buffered in full, so without the flush a waiting test would not see the
    // verdict in time.
    fflush(stdout);
}

int do_recv(char **argv)
{
    int ifindex;
    uint8_t mac[6];
    if (!interface(argv[0], &ifindex, mac))
        return 1;
    int fd = raw_socket(ifindex);
    if (fd < 0) {
        perror("raw_socket");
        return 1;
    }
    // Printed only once the socket exists, so packets sent after this line can queue there even
    // before the first read.
    printf("ready\n");
    fflush(stdout);
    for (int count = atoi(argv[1]); count > 0; --count) {
        if (!readable(fd))
            return 3;
        dhcp_packet packet;
        // The packet is passed by reference, so verdict sees what the receive call stored
        // whichever argument is evaluated first.
        verdict(get_raw_packet(&packet, fd), packet);
    }
    close(fd);
    return 0;
}

int do_krecv(char **argv)
{
    if (!wdhcp_interface_name_ok(argv[0]))
        return 1;
    int fd = listen_socket(INADDR_ANY, atoi(argv[1]), argv[0]);
    if (fd < 0) {
        perror("listen_socket");
        return 1;
    }
    // As in do_recv, the listening socket is already open when the test reads this.
    printf("ready\n");
    fflush(stdout);
    for (int count = atoi(argv[2]); count > 0; --count) {
        if (!readable(fd))
            return 3;
        dhcp_packet packet;
        verdict(get_packet(&packet, fd), packet);
    }
    close(fd);
    return 0;
}

int do_arpping(int argc, char **argv)
{
    int ifindex;
    uint8_t mac[6];
    if (!interface(argv[0], &ifindex, mac))
        return 1;
    uint8_t owner[6];
    const uint8_t *owner_mac = nullptr;
    if (argc > 3) {
        const ether_addr *parsed = ether_aton(argv[3]);
        if (!parsed)
            return usage();
        // ether_aton returns a static buffer that a later call would overwrite, so the address is
        // copied out.
        memcpy(owner, parsed->ether_addr_octet, 6);
        owner_mac = owner;
    }
    printf("ready\n");
    fflush(stdout);
    int result = arpping(inet_addr(argv[1]), owner_mac, inet_addr(argv[2]), mac, argv[0]);
    printf("arpping %d\n", result);
    // Success only means that the probe ran; its answer is in the printed number.
    return 0;
}

void report(const char *path, const char *text)
{
    // Opened and closed for each line, so reporting does not depend on a descriptor surviving the
    // detach. A failure is ignored.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
        if (write(fd, text, strlen(text)) < 0) {
        }
        close(fd);
    }
}

int do_daemon(char **argv)
{
    const char *report_path = argv[2];
    start_log_and_pid(argv[0], argv[1]);
    char line[256];
    // Records where descriptors 0-2 lead after start_log_and_pid and before background.
    for (int fd = 0; fd < 3; ++fd) {
        char target[128] = {};
        char link[32];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink adds no terminator; the zero-filled array and the size less one provide it.
        if (readlink(link, target, sizeof target - 1) < 0)
            strcpy(target, "closed");
        snprintf(line, sizeof line, "fd%d %s\n", fd, target);
        report(report_path, line);
    }
    wdhcp_logging(WDHCP_INFO, "before background");
    background(argv[1]);
    wdhcp_logging(WDHCP_INFO, "after background");
    wdhcp_sp_setup();
    // Written after background and the signal set-up, so the test gets the pid of the process that
    // now waits and can signal it at once.
    snprintf(line, sizeof line, "ready %d %d %d\n", int(getpid()), signal_pipe[0], signal_pipe[1]);
    report(report_path, line);
    for (int pass = 0; pass < 100; ++pass) {
        fd_set rfds;
        int max = wdhcp_sp_fd_set(&rfds, -1);
        timeval tv {30, 0};
        int ready = select(max + 1, &rfds, nullptr, nullptr, &tv);
        // A signal may interrupt select before its value is read from the pipe; the next pass then
        // finds the pipe readable.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        int value = wdhcp_sp_read(&rfds);
        snprintf(line, sizeof line, "signal %d\n", value);
        report(report_path, line);
        msglogd(5, MSGLOG_MODULE_DHCP, "DRIVER:signal %d", value);
        return 0; // exit() removes the pid file
    }
    report(report_path, "timeout\n");
    return 4;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const char *cmd = argv[1];
    // Drops the program name and the command, so the handlers find their own arguments from
    // argv[0]: "recv eth0 3" leaves a count of 2.
    argc -= 2;
    argv += 2;
    if (strcmp(cmd, "send") == 0 && argc == 7)
        return do_send(argv);
    if (strcmp(cmd, "recv") == 0 && argc == 2)
        return do_recv(argv);
    if (strcmp(cmd, "krecv") == 0 && argc == 3)
        return do_krecv(argv);
    if (strcmp(cmd, "arpping") == 0 && (argc == 3 || argc == 4))
        return do_arpping(argc, argv);
    if (strcmp(cmd, "daemon") == 0 && argc == 3)
        return do_daemon(argv);
    return usage();
}
