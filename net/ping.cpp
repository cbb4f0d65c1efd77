// ping: ICMP echo requests to one IPv4 host once a second, each reply with
// its round trip, duplicates marked, statistics at the end. The signal
// handlers only raise flags; sending, printing and leaving happen in the
// main loop, which waits with both signals let through in one step.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/applets.h"
#include "lib/alloc.h"
#include "lib/messages.h"
#include "net/probe_signals.h"
#include "lib/net.h"
#include "net/icmp_echo.h"

namespace {

struct ping_run {
    int ping_data_len = 56;
    int ping_count = 0;
    bool ping_quiet = false;
    uint16_t ping_id = 0;
    int ping_socket = -1;
    sockaddr_in ping_addr{};
    hostent *host = nullptr;
    long ping_transmitted = 0;
    long ping_received = 0;
    long ping_repeats = 0;
    // Round trips are kept in tenths of a millisecond. The minimum starts at the largest value so
    // that the first reply replaces it.
    unsigned long rtt_min = ULONG_MAX;
    unsigned long rtt_max = 0;
    unsigned long rtt_sum = 0;
    ping_seq_table ping_received_table;
    bool last_sent = false;  // the next alarm ends the run
    uint8_t *packet = nullptr;
    uint8_t *reply = nullptr;
    size_t reply_size = 0;
};

// Options, target and buffers are filled in before the first request; after that the send and
// receive steps update only the counters, the table and the buffers.
ping_run run;

// Needs run.host, so it may be called only after the lookup in ping_main. The exit status is 0 if
// at least one reply came, else 1.
[[noreturn]] void ping_print_stats()
{
    signal(SIGINT, SIG_IGN);
    std::printf("\n--- %s ping statistics ---\n", run.host->h_name);
    std::printf("%ld packets transmitted, ", run.ping_transmitted);
    std::printf("%ld packets received, ", run.ping_received);
    if (run.ping_repeats)
        std::printf("%ld duplicates, ", run.ping_repeats);
    // Guards the division. The percentage is cut to a whole number: 3 sent and 2 received print
    // 33%.
    if (run.ping_transmitted)
        std::printf("%ld%% packet loss\n",
                    (run.ping_transmitted - run.ping_received) * 100 / run.ping_transmitted);
    // Without send stamps there are no round trips to show.
    if (run.ping_received && size_t(run.ping_data_len) >= ping_stamp_len) {
        // Duplicates are left out of ping_received but their times are in rtt_sum, so they have to
        // be added back to the divisor.
        unsigned long avg = run.rtt_sum / (unsigned long)(run.ping_received + run.ping_repeats);
        std::printf("round-trip min/avg/max = %lu.%lu/%lu.%lu/%lu.%lu ms\n", run.rtt_min / 10, run.rtt_min % 10,
                    avg / 10, avg % 10, run.rtt_max / 10, run.rtt_max % 10);
    }
    om_fflush_stdout_and_exit(run.ping_received ? 0 : 1);
}

void ping_send_request()
{
    timeval now;
    gettimeofday(&now, nullptr);
    uint16_t seq = uint16_t(run.ping_transmitted);
    // Sequence numbers have 16 bits, so request 65537 uses 0 again. Without clearing the old mark
    // its reply would pass for a duplicate.
    run.ping_received_table.set(seq, false);
    run.ping_transmitted++;
    size_t length = build_echo_request(run.packet, run.ping_id, seq, now, run.ping_data_len);
    ssize_t sent = sendto(run.ping_socket, run.packet, length, 0, reinterpret_cast<sockaddr *>(&run.ping_addr),
                          sizeof run.ping_addr);
    if (sent < 0)
        om_perror_msg_and_die("sendto");
    if (size_t(sent) != length)
        om_error_msg_and_die("ping wrote %d chars; %d expected", int(sent), int(length));
    // A count of 0 keeps sending each second. With a count of 3, the third request sets last_sent
    // and leaves up to ten seconds for late replies.
    if (run.ping_count == 0 || run.ping_transmitted < run.ping_count) {
        alarm(1);
    } else {
        run.last_sent = true;
        alarm(10);
    }
}

void handle_datagram(size_t length, const sockaddr_in &from)
{
    timeval now;
    gettimeofday(&now, nullptr);
    icmp_answer a;
    switch (read_icmp_datagram(run.reply, length, run.ping_id, run.ping_data_len, &a)) {
    case icmp_kind::ignore:
        return;
    case icmp_kind::warning:
        om_error_msg("Warning: Got ICMP %d (%s)", a.type, icmp_type_name(a.type));
        return;
    case icmp_kind::echo_reply:
        break;
    }
    // A reply to a number never sent (or too old to tell) counts for nothing.
    if (!ping_seq_table::sent(a.seq, run.ping_transmitted))
        return;
    run.ping_received++;
    unsigned long rtt = 0;
    if (a.has_stamp) {
        rtt = ping_round_trip(now, a.sent_sec, a.sent_usec);
        run.rtt_sum += rtt;
        if (rtt < run.rtt_min)
            run.rtt_min = rtt;
        if (rtt > run.rtt_max)
            run.rtt_max = rtt;
    }
    bool duplicate = run.ping_received_table.seen(a.seq);
    if (duplicate) {
        run.ping_repeats++;
        run.ping_received--;
    } else {
        run.ping_received_table.set(a.seq, true);
    }
    if (!run.ping_quiet) {
        std::printf("%d bytes from %s: icmp_seq=%u", a.icmp_len, inet_ntoa(from.sin_addr), unsigned(a.seq));
        std::printf(" ttl=%d", a.ttl);
        if (a.has_stamp)
            std::printf(" time=%lu.%lu ms", rtt / 10, rtt % 10);
        if (duplicate)
            std::printf(" (DUP!)");
        std::printf("\n");
        std::fflush(stdout);
    }
    if (run.ping_count > 0 && run.ping_received >= run.ping_count)
        ping_print_stats();
}

const char *parse_command_line(int argc, char **argv)
{
    int i = 1;
    // Options come one to a word, before the host, and a value is the word after its option: "-c
    // 5", not "-c5".
    for (; i < argc && argv[i][0] == '-'; i++) {
        switch (argv[i][1]) {
        case 'q':
            run.ping_quiet = true;
            break;
        case 'c':
            if (++i >= argc)
                om_show_usage();
            run.ping_count = atoi(argv[i]);
            break;
        case 's':
            if (++i >= argc)
                om_show_usage();
            run.ping_data_len = atoi(argv[i]);
            if (run.ping_data_len < 0 || run.ping_data_len > ping_max_data_len)
                om_error_msg_and_die("data size %s is not in 0..%d", argv[i], ping_max_data_len);
            break;
        default:
            om_show_usage();
        }
    }
    if (i >= argc)
        om_show_usage();
    return argv[i];
}

}  // namespace

int ping_main(int argc, char **argv)
{
    const char *target = parse_command_line(argc, argv);
    run.ping_id = uint16_t(getpid() & 0xFFFF);
    run.ping_socket = create_icmp_socket();
    run.host = xgethostbyname(target);
    // The copy below takes four bytes, the size of an IPv4 address, so another address family must
    // be turned away first.
    if (run.host->h_addrtype != AF_INET)
        om_error_msg_and_die("unknown address type; only AF_INET is currently supported.");
    run.ping_addr.sin_family = AF_INET;
    std::memcpy(&run.ping_addr.sin_addr, run.host->h_addr_list[0], sizeof run.ping_addr.sin_addr);

    int one = 1;
    int rcvbuf = 49152;
    // Without SO_BROADCAST the system refuses to send to a broadcast address.
    setsockopt(run.ping_socket, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    setsockopt(run.ping_socket, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

    run.packet = static_cast<uint8_t *>(xmalloc(icmp_header_len + size_t(run.ping_data_len)));
    run.reply_size = size_t(run.ping_data_len) + 136;
    run.reply = static_cast<uint8_t *>(xmalloc(run.reply_size));

    std::printf("PING %s (%s): %d data bytes\n", run.host->h_name, inet_ntoa(run.ping_addr.sin_addr),
                run.ping_data_len);
    std::fflush(stdout);

    sigset_t waiting;
    // Must precede the first request, which arms the alarm: an uncaught SIGALRM would kill the
    // process.
    probe_signals_start(&waiting);
    ping_send_request();

    for (;;) {
        // Looked at before the alarm, so an interrupt that arrives together with it prints the
        // statistics instead of sending once more.
        if (probe_interrupt_raised)
            ping_print_stats();
        if (probe_alarm_raised) {
            probe_alarm_raised = 0;
            if (run.last_sent)
                ping_print_stats();
            ping_send_request();
        }
        int ready = probe_wait(run.ping_socket, &waiting);
        if (ready < 0)
            om_perror_msg_and_die("poll");
        // A signal ended the wait; go back and look at the flags.
        if (ready == 0)
            continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // A socket reported readable can still have nothing to read, for instance after a datagram
        // is dropped for a bad checksum. A blocking call would then hang with both signals
        // blocked, stopping the pacing and Ctrl-C.
        ssize_t n = recvfrom(run.ping_socket, run.reply, run.reply_size, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0) {
            // An empty read or an interruption is normal here; other errors are reported and the
            // run goes on.
            if (errno != EINTR && errno != EAGAIN)
                om_perror_msg("recvfrom");
            continue;
        }
        handle_datagram(size_t(n), from);
    }
}
