// arping: ARP requests (or replies, or announcements) for one IPv4 target
// on one interface once a second; every matching answer with its delay,
// a summary at the end. As in ping, the signal handlers only raise flags
// and the main loop does the work.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/ether.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/applets.h"
#include "lib/login.h"
#include "lib/messages.h"
#include "net/probe_signals.h"
#include "net/arp_packet.h"

namespace {

// Options, addresses and counters of the single run, shared by the functions below. me is our end
// of the packet socket and he is where the next probe goes: broadcast at first, one host once
// unicasting is set.
struct arping_run {
    const char *arping_device = "eth0";
    bool quit_on_reply = false;
    int dad = 0;
    int unsolicited = 0;
    int advert = 0;
    bool broadcast_only = false;
    int arping_quiet = 0;
    // Counted down before each probe and tested for zero, so a negative start means no limit.
    int arping_count = -1;
    int arping_timeout = 0;
    in_addr src{};
    in_addr dst{};
    sockaddr_ll me{};
    sockaddr_ll he{};
    bool unicasting = false;
    // All zero until set; is_set tests for that in both start and last.
    timespec start{};
    timespec last{};
    int sent = 0;
    int brd_sent = 0;
    int received = 0;
    int brd_recv = 0;
    int req_recv = 0;
    int sock = -1;
};

arping_run run;

[[noreturn]] void fail(int status, const char *format, ...) OM_PRINTF(2, 3);
[[noreturn]] void fail(int status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    om_verror_msg(format, args);
    va_end(args);
    std::fputc('\n', stderr);
    exit(status);
}

// Elapsed time on a clock no one sets.
timespec now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

long long usec_between(const timespec &from, const timespec &to)
{
    // The nanosecond part may be negative: from 1.9 s to 2.1 s is 1000000 - 800000 = 200000.
    return (to.tv_sec - from.tv_sec) * 1000000LL + (to.tv_nsec - from.tv_nsec) / 1000;
}

bool is_set(const timespec &t)
{
    return t.tv_sec != 0 || t.tv_nsec != 0;
}

// Prints the summary unless quiet, then ends the program with the status that fits the mode.
[[noreturn]] void finish()
{
    if (!run.arping_quiet) {
        std::printf("Sent %d probes (%d broadcast(s))\n", run.sent, run.brd_sent);
        std::printf("Received %d repl%s", run.received, run.received < 2 ? "y" : "ies");
        if (run.req_recv || run.brd_recv) {
            std::printf(" (");
            if (run.req_recv)
                std::printf("%d request(s)", run.req_recv);
            if (run.brd_recv)
                std::printf("%s%d broadcast(s)", run.req_recv ? ", " : "", run.brd_recv);
            std::printf(")");
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    // Here the meaning is reversed: an answer shows that the address is taken, so it gives status
    // 1. This test comes first and wins over unsolicited.
    if (run.dad)
        exit(run.received ? 1 : 0);
    // Announcements expect no answer, so the lack of one is no failure.
    if (run.unsolicited)
        exit(0);
    exit(run.received ? 0 : 1);
}

void send_pack()
{
    // arping_main refuses hardware addresses longer than 8 bytes, so a packet takes at most 8 + 2
    // * 12 = 32 bytes.
    uint8_t packet[256];
    size_t hln = run.me.sll_halen;
    size_t length = build_arp_packet(packet, run.advert ? arp_op_reply : arp_op_request, run.me.sll_addr, hln,
                                     run.src.s_addr, run.advert ? run.me.sll_addr : run.he.sll_addr, run.dst.s_addr);
    // Taken before sending, so that a fast answer cannot appear to precede its probe.
    timespec t = now();
    ssize_t n = sendto(run.sock, packet, length, 0, reinterpret_cast<sockaddr *>(&run.he), sizeof run.he);
    // A failed send leaves last and the counters alone; the next tick tries again.
    if (n == ssize_t(length)) {
        run.last = t;
        run.sent++;
        if (!run.unicasting)
            run.brd_sent++;
    }
}

// One tick: checks the limits, sends a probe if it is due and arms the next alarm. It runs from
// the main loop, not from a signal handler.
void catcher()
{
    timespec t = now();
    if (!is_set(run.start))
        run.start = t;
    // With a count of 3, ticks one to three send and the fourth finds zero and finishes. That
    // leaves the last probe about a second to be answered.
    if (run.arping_count-- == 0)
        finish();
    // The extra 500 ms absorb late ticks: with a limit of 2 seconds the tick near 2 s still passes
    // and the one near 3 s finishes.
    if (run.arping_timeout && usec_between(run.start, t) / 1000 > run.arping_timeout * 1000LL + 500)
        finish();
    if (!is_set(run.last) || usec_between(run.last, t) / 1000 > 500) {
        send_pack();
        // After the last announcement there is nothing to wait for, so the run ends without
        // another tick.
        if (run.arping_count == 0 && run.unsolicited)
            finish();
    }
    // An alarm fires once, so without this line probing would stop after the current tick.
    alarm(1);
}

void print_answer(const arp_seen &a, int packet_type)
{
    const uint8_t *own = run.me.sll_addr;
    size_t hln = run.me.sll_halen;
    std::printf("%s ", packet_type == PACKET_HOST ? "Unicast" : "Broadcast");
    std::printf("%s from ", a.operation == arp_op_reply ? "reply" : "request");
    in_addr sender{a.sender_ip};
    // inet_ntoa returns a static buffer, so each address is printed before the next is converted.
    std::printf("%s ", inet_ntoa(sender));
    std::printf("[%s]", ether_ntoa(reinterpret_cast<const ether_addr *>(a.sender_hw)));
    bool named_target = false;
    if (a.target_ip != run.src.s_addr) {
        in_addr target{a.target_ip};
        std::printf("for %s ", inet_ntoa(target));
        named_target = true;
    }
    if (std::memcmp(a.target_hw, own, hln) != 0) {
        if (!named_target)
            std::printf("for ");
        std::printf("[%s]", ether_ntoa(reinterpret_cast<const ether_addr *>(a.target_hw)));
    }
    // The delay counts from the latest probe sent; 1234 microseconds print as "1.234ms". Without a
    // probe there is nothing to measure from.
    if (is_set(run.last)) {
        long long usec = usec_between(run.last, now());
        std::printf(" %lld.%03lldms\n", usec / 1000, usec % 1000);
    } else {
        std::printf(" UNSOLICITED?\n");
    }
    std::fflush(stdout);
}

// Returns 1 for an accepted answer and 0 for a packet that is ignored. The counters are raised
// before the possible finish, which reports them and takes the exit status from received.
int recv_pack(const uint8_t *packet, size_t length, const sockaddr_ll &from)
{
    arp_expect expect{run.me.sll_addr, run.me.sll_halen, run.src.s_addr, run.dst.s_addr, run.dad != 0};
    arp_seen a;
    if (!arp_accept(packet, length, from.sll_pkttype, from.sll_hatype, expect, &a))
        return 0;
    if (!run.arping_quiet)
        print_answer(a, from.sll_pkttype);
    run.received++;
    if (from.sll_pkttype != PACKET_HOST)
        run.brd_recv++;
    if (a.operation == arp_op_request)
        run.req_recv++;
    if (run.quit_on_reply)
        finish();
    if (!run.broadcast_only) {
        // From now on probes go to the host that answered. The address is copied because
        // a.sender_hw points into the receive buffer, which the next packet overwrites.
        std::memcpy(run.he.sll_addr, a.sender_hw, run.me.sll_halen);
        run.unicasting = true;
    }
    return 1;
}

// The interface must exist, be up and speak ARP.
void check_interface()
{
    ifreq ifr{};
    // ifr starts zeroed and arping_main has limited the name's length, so the copy stays
    // terminated.
    std::memcpy(ifr.ifr_name, run.arping_device, std::strlen(run.arping_device));
    if (ioctl(run.sock, SIOCGIFINDEX, &ifr) < 0)
        fail(2, "Interface %s not found", run.arping_device);
    // Must be saved before the next ioctl, whose flags share a union with the index in ifreq.
    run.me.sll_ifindex = ifr.ifr_ifindex;
    if (ioctl(run.sock, SIOCGIFFLAGS, &ifr) < 0)
        fail(2, "SIOCGIFFLAGS");
    if (!(ifr.ifr_flags & IFF_UP))
        fail(2, "Interface %s is down", run.arping_device);
    // In duplicate detection this ends with status 0, the same as when no one answered.
    if (ifr.ifr_flags & (IFF_NOARP | IFF_LOOPBACK))
        fail(run.dad ? 0 : 2, "Interface %s is not ARPable", run.arping_device);
}

// The address the kernel would send from towards the target on this
// interface, or a check that the given one is ours.
void find_source()
{
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    if (probe < 0)
        fail(2, "socket");
    if (setsockopt(probe, SOL_SOCKET, SO_BINDTODEVICE, run.arping_device,
                   socklen_t(std::strlen(run.arping_device) + 1)) < 0)
        om_error_msg("WARNING: interface %s is ignored", run.arping_device);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    socklen_t len = sizeof sa;
    if (run.src.s_addr) {
        sa.sin_addr = run.src;
        // Binding is the check that a given source address is usable on this host.
        if (bind(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
            fail(2, "bind");
    } else if (!run.dad) {
        int one = 1;
        if (setsockopt(probe, SOL_SOCKET, SO_DONTROUTE, &one, sizeof one) < 0)
            std::perror("WARNING: setsockopt(SO_DONTROUTE)");
        sa.sin_port = htons(1025);
        sa.sin_addr = run.dst;
        // Connecting a datagram socket sends nothing; it makes the kernel pick a route and a local
        // address, which getsockname then reads.
        if (connect(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
            fail(2, "connect");
        if (getsockname(probe, reinterpret_cast<sockaddr *>(&sa), &len) < 0)
            fail(2, "getsockname");
        run.src = sa.sin_addr;
    }
    close(probe);
}

const char *parse_options(int argc, char **argv, const char **source)
{
    int c;
    while ((c = getopt(argc, argv, "h?bfDUAqc:w:s:I:")) != -1) {
        switch (c) {
        case 'b': run.broadcast_only = true; break;
        // The first answer already settles whether the address is in use, so this option also
        // stops at it.
        case 'D': run.dad++; run.quit_on_reply = true; break;
        case 'f': run.quit_on_reply = true; break;
        case 'U': run.unsolicited++; break;
        // Raises unsolicited too, so finish and catcher treat these replies as announcements.
        case 'A': run.advert++; run.unsolicited++; break;
        case 'q': run.arping_quiet++; break;
        case 'c': run.arping_count = atoi(optarg); break;
        case 'w': run.arping_timeout = atoi(optarg); break;
        case 's': *source = optarg; break;
        case 'I': run.arping_device = optarg; break;
        default: om_show_usage();
        }
    }
    if (argc - optind != 1)
        om_show_usage();
    return argv[optind];
}

}  // namespace

int arping_main(int argc, char **argv)
{
    // Opening a packet socket needs privilege, so it happens before the ids are dropped. Its error
    // is kept and reported only after option parsing, which lets wrong usage be explained first.
    run.sock = socket(PF_PACKET, SOCK_DGRAM, 0);
    int socket_errno = errno;
    om_xdrop_to_real_ids();

    const char *source = nullptr;
    const char *target = parse_options(argc, argv, &source);
    // check_interface copies the name into a field of IFNAMSIZ bytes and relies on this check.
    if (std::strlen(run.arping_device) >= IFNAMSIZ)
        fail(2, "Interface name `%s' must be less than %d", run.arping_device, IFNAMSIZ);
    if (run.sock < 0)
        fail(socket_errno, "socket");
    check_interface();

    // A dotted address is taken as it is; anything else goes through a name lookup.
    if (!inet_aton(target, &run.dst)) {
        hostent *host = gethostbyname2(target, AF_INET);
        if (!host || host->h_addrtype != AF_INET)
            fail(2, "invalid or unknown target %s", target);
        std::memcpy(&run.dst, host->h_addr_list[0], 4);
    }
    if (source && !inet_aton(source, &run.src))
        fail(2, "invalid source address %s", source);
    // An announcement without a given source speaks for the target address itself.
    if (!run.dad && run.unsolicited && run.src.s_addr == 0)
        run.src = run.dst;
    if (!run.dad || run.src.s_addr)
        find_source();

    run.me.sll_family = AF_PACKET;
    run.me.sll_protocol = htons(ETH_P_ARP);
    if (bind(run.sock, reinterpret_cast<sockaddr *>(&run.me), sizeof run.me) < 0)
        fail(2, "bind");
    socklen_t len = sizeof run.me;
    // Reads back the interface's hardware address and its length, which bind was not given. This
    // must come before me is copied to he.
    if (getsockname(run.sock, reinterpret_cast<sockaddr *>(&run.me), &len) < 0)
        fail(2, "getsockname");
    if (run.me.sll_halen == 0 || run.me.sll_halen > arp_max_hw_len)
        fail(run.dad ? 0 : 2, "Interface \"%s\" is not ARPable (no ll address)", run.arping_device);
    run.he = run.me;
    // All ones is the broadcast address; the interface index and protocol stay those of me.
    std::memset(run.he.sll_addr, 0xff, run.he.sll_halen);

    if (!run.arping_quiet) {
        std::printf("ARPING to %s", inet_ntoa(run.dst));
        std::printf(" from %s via %s\n", inet_ntoa(run.src), run.arping_device);
        std::fflush(stdout);
    }
    if (!run.src.s_addr && !run.dad)
        fail(2, "no src address in the non-DAD mode");

    sigset_t waiting;
    // The signals are set up before catcher arms the first alarm, because an unhandled SIGALRM
    // would end the process.
    probe_signals_start(&waiting);
    catcher();

    for (;;) {
        if (probe_interrupt_raised)
            finish();
        if (probe_alarm_raised) {
            // Cleared before the tick, so an alarm that arrives during it is kept for the next
            // pass.
            probe_alarm_raised = 0;
            catcher();
        }
        int ready = probe_wait(run.sock, &waiting);
        if (ready < 0)
            fail(2, "poll");
        // Nothing to read: back to the top, where the flags are looked at again.
        if (ready == 0)
            continue;
        static uint8_t packet[4096];
        sockaddr_ll from{};
        socklen_t from_len = sizeof from;
        // Does not block even if the reported packet is gone, since a blocked read would hold up
        // the next probe.
        ssize_t n = recvfrom(run.sock, packet, sizeof packet, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                             &from_len);
        if (n < 0) {
            // An interrupted or empty read is routine. Other errors are printed, but the run goes
            // on.
            if (errno != EINTR && errno != EAGAIN)
                std::perror("recvfrom");
            continue;
        }
        recv_pack(packet, size_t(n), from);
    }
}
