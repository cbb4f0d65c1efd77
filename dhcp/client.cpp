// wdhcpc: the WAN DHCP client. It keeps a lease, reports every lease event to
// the management daemon and obeys the daemon's commands; it configures
// nothing in the kernel itself.
#include <arpa/inet.h>
#include <getopt.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dhcp/client.h"
#include "dhcp/mgmt_link.h"
#include "lib/alloc.h"
#include "lib/messages.h"

// Filled by wdhcpc_main and parse_options. clientid and hostname are heap blocks in option format;
// the interface, pidfile and script strings point into argv or to literals and must not be freed.
struct client_config client_config;

// ---------------------------------------------------------------- lease timers

bool usable_host_address(uint32_t address)
{
    uint32_t a = ntohl(address);
    uint32_t first = a >> 24;
    return a != 0 && first != 127 && first < 224;
}

// The result is never below LEASE_FLOOR unless the option is missing, when one hour is assumed.
// This keeps a tiny lease from causing a stream of renewals.
uint32_t ack_lease_time(const dhcp_packet *packet)
{
    uint32_t lease;
    if (!get_option_u32(packet, DHCP_LEASE_TIME, &lease)) {
        wdhcp_logging(WDHCP_ERROR, "No lease time with ACK, using 1 hour lease");
        return 3600;
    }
    if (lease < LEASE_FLOOR) {
        wdhcp_logging(WDHCP_WARNING, "lease time %lu too short, using %lu", (unsigned long)lease,
                      (unsigned long)LEASE_FLOOR);
        return LEASE_FLOOR;
    }
    return lease;
}

// Sets T1 to half and T2 to seven eighths of the lease, both as seconds from lease_start, and
// returns the absolute time of the first renewal. A lease of 86400 s gives t1 = 43200 and t2 =
// 75600.
int64_t start_lease(lease_timers *timers, uint32_t lease, int64_t now)
{
    timers->lease = lease;
    timers->lease_start = now;
    // The infinite value is a marker, not a duration, so it must not go through the arithmetic
    // below.
    if (lease == LEASE_INFINITE) {
        timers->t1 = timers->t2 = LEASE_INFINITE;
        return TIMEOUT_NEVER;
    }
    // 64-bit: lease * 7 overflows 32 bits for leases above about 17 years.
    timers->t2 = uint32_t(uint64_t(lease) * 7 / 8);
    timers->t1 = lease / 2;
    return now + timers->t1;
}

namespace {

// Moves *mark halfway to end; false when what is left is too short to split.
bool halve_toward(uint32_t *mark, uint32_t end, uint32_t lease)
{
    // For a lease of 86400 s with marks 43200 and 75600, left is 32400 and the limit is 86400 /
    // 14400 + 1 = 7, so the mark moves to 59400. The + 1 stops the halving at one second left,
    // where left / 2 would be 0 and the mark would stand still.
    uint32_t left = end - *mark;
    if (left <= lease / 14400 + 1)
        return false;
    *mark += left / 2;
    return true;
}

} // namespace

// Called when T1 has run out. Moves t1 halfway to t2 and asks for a unicast REQUEST, so the
// retries come closer together as T2 nears. When the gap is too short to split, it waits out the
// rest and nothing is sent in that step.
renew_step renewing_timeout(lease_timers *timers, int64_t now, int64_t *next_timeout)
{
    if (!halve_toward(&timers->t1, timers->t2, timers->lease)) {
        *next_timeout = now + (timers->t2 - timers->t1);
        return renew_step::enter_rebinding;
    }
    *next_timeout = timers->lease_start + timers->t1;
    return renew_step::send_unicast;
}

// Same scheme with t2 moving toward the end of the lease: of 86400 s, 75600 becomes 81000. Once
// the rest is too short to split, the lease counts as lost.
renew_step rebinding_timeout(lease_timers *timers, int64_t now, int64_t *next_timeout)
{
    if (!halve_toward(&timers->t2, timers->lease, timers->lease)) {
        *next_timeout = now;
        return renew_step::lease_lost;
    }
    *next_timeout = timers->lease_start + timers->t2;
    return renew_step::send_broadcast;
}

// ---------------------------------------------------------------- the client

namespace {

// LISTEN_RAW serves the states without a configured address, LISTEN_KERNEL uses a normal UDP
// socket while an address is held, and LISTEN_NONE needs no socket.
enum : int { LISTEN_NONE = 0, LISTEN_KERNEL = 1, LISTEN_RAW = 2 };

// The whole state of the protocol. Addresses are in network byte order, and next_timeout is an
// absolute time in uptime() seconds, where 0 means at once.
struct client_state {
    int state = INIT_SELECTING;
    // Comes from -r, an OFFER or an ACK. It outlives a lost lease, so the next DISCOVER asks for
    // the same address again; a NAK or a conflict clears it.
    uint32_t requested_address = 0;
    uint32_t server_address = 0;
    int64_t next_timeout = 0;
    // Messages sent so far in the current state. It selects the wait and the give-up point, so a
    // change to a sending state that uses it must reset it.
    int send_count = 0;
    int listen_mode = LISTEN_NONE;
    int client_socket = -1;
    // Chosen at the first DISCOVER of a cycle and kept through REQUEST and later renewals; replies
    // with another value are dropped.
    uint32_t xid = 0;
    lease_timers timers{};
    int failed_cycles = 0;
    bool unicast_wanted = false;
};
client_state st;

// The loop ends with this status when it is not -1.
constexpr int KEEP_RUNNING = -1;

// Longer text is cut to 255 characters. The finished text goes out through "%s", so a percent sign
// in it is not read as a format again.
__attribute__((format(printf, 1, 2))) void event(const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    msglogd(5, MSGLOG_MODULE_DHCP, "%s", text);
}

// Opens the socket of the listen mode when there is none; false on failure.
bool open_listen_socket()
{
    if (st.listen_mode != LISTEN_NONE && st.client_socket < 0)
        st.client_socket = st.listen_mode == LISTEN_KERNEL
                               ? listen_socket(INADDR_ANY, CLIENT_PORT, client_config.interface)
                               : raw_socket(client_config.interface_index);
    return st.listen_mode == LISTEN_NONE || st.client_socket >= 0;
}

// The socket on port 68 of the kernel's stack, opened if needed, or -1.
int kernel_listener()
{
    if (st.listen_mode != LISTEN_KERNEL || !open_listen_socket())
        return -1;
    return st.client_socket;
}

// Only closes and records the mode; the socket is opened later by main_loop or kernel_listener.
// Passing the current mode therefore forces a fresh socket.
void dhcpc_change_listen_mode(int mode)
{
    if (st.client_socket >= 0)
        close(st.client_socket);
    st.client_socket = -1;
    st.listen_mode = mode;
}

// Clearing these two settings afterwards keeps handle_ack and discover_cycle_failed from going to
// the background a second time.
void dhcpc_go_background()
{
    background(client_config.pidfile);
    client_config.foreground = 1;
    client_config.fork_when_no_lease = 0;
}

// The count of 0 makes the next timeout start a new cycle with a new xid. The requested address is
// left alone; callers that must forget it clear it themselves.
void enter_init(int64_t next_timeout)
{
    st.state = INIT_SELECTING;
    st.next_timeout = next_timeout;
    st.send_count = 0;
    dhcpc_change_listen_mode(LISTEN_RAW);
}

// With a lease held, asks the same server again. A second renew while the first is still
// unanswered gives the lease up and starts discovery, and the other states go straight to
// discovery.
void dhcpc_perform_renew()
{
    event("DHCPC perform a DHCP renew");
    switch (st.state) {
    case BOUND:
        dhcpc_change_listen_mode(LISTEN_KERNEL);
        st.state = RENEW_REQUESTED;
        break;
    case RENEWING:
    case REBINDING:
        st.state = RENEW_REQUESTED;
        break;
    case RENEW_REQUESTED:
        run_script(nullptr, "deconfig");
        dhcpc_change_listen_mode(LISTEN_RAW);
        st.state = INIT_SELECTING;
        break;
    case REQUESTING:
    case RELEASED:
        dhcpc_change_listen_mode(LISTEN_RAW);
        st.state = INIT_SELECTING;
        break;
    default:
        break;
    }
    st.send_count = 0;
    // A deadline in the past makes wait_for_input return 0 at once, so the message goes out on the
    // next turn of the loop.
    st.next_timeout = 0;
}

// The release is sent only when a lease is held, but the client enters RELEASED from any state,
// which also stops a running discovery until a renew command comes.
void dhcpc_perform_release()
{
    if (st.state == BOUND || st.state == RENEWING || st.state == REBINDING) {
        char req[16], srv[16];
        safe_strncpy(req, wdhcp_dotted(st.requested_address), sizeof req);
        safe_strncpy(srv, wdhcp_dotted(st.server_address), sizeof srv);
        event("DHCPC Unicasting a release of %s to %s", req, srv);
        send_release(st.server_address, st.requested_address, kernel_listener());
        run_script(nullptr, "release");
    }
    event("DHCPC Entering released state");
    // Must follow send_release, since it closes the socket that kernel_listener may have handed
    // over.
    dhcpc_change_listen_mode(LISTEN_NONE);
    st.state = RELEASED;
    st.next_timeout = TIMEOUT_NEVER;
}

// Returns 1 to end the client or KEEP_RUNNING to try again after a pause. The pause grows by 30 s
// per failed cycle: 10, 40, 70 and so on, until an ACK resets the count.
int discover_cycle_failed(int64_t now)
{
    run_script(nullptr, "leasefail");
    event("DHCPC DHCP Service unavailable, recv no OFFER");
    if (client_config.fork_when_no_lease) {
        wdhcp_logging(WDHCP_INFO, "No lease, forking to background.");
        dhcpc_go_background();
    } else if (client_config.exit_when_no_lease) {
        wdhcp_logging(WDHCP_INFO, "No lease, failing.");
        return 1;
    }
    st.send_count = 0;
    st.next_timeout = now + 10 + 30 * int64_t(st.failed_cycles);
    st.failed_cycles += 1;
    return KEEP_RUNNING;
}

// Runs when the deadline passes without input: sends what the state calls for and sets the next
// deadline. A result other than KEEP_RUNNING is the exit status.
int timeout_action(int64_t now)
{
    switch (st.state) {
    case INIT_SELECTING:
        // Five DISCOVERs go out with waits of 2, 2, 4, 2 and 2 s, so a cycle without an OFFER
        // fails after about 12 s.
        if (st.send_count >= 5)
            return discover_cycle_failed(now);
        if (st.send_count == 0) {
            st.xid = random_xid();
            set_runtime_dhcp_flags(st.unicast_wanted ? 1 : 0);
        }
        // The fourth and fifth DISCOVER use the inverted flags, in case a server's answers do not
        // arrive in the first form.
        if (st.send_count == 3)
            invert_runtime_dhcp_flags();
        send_discover(st.xid, st.requested_address);
        event("DHCPC Send DISCOVER with request ip %X and unicast flag %d", st.requested_address,
              get_runtime_dhcp_flags());
        st.next_timeout = now + (st.send_count == 2 ? 4 : 2);
        st.send_count += 1;
        break;
    case REQUESTING:
    case RENEW_REQUESTED:
        // Three REQUESTs with waits of 2, 2 and 10 s, then back to discovery. Only RENEW_REQUESTED
        // reports deconfig then, because a client in REQUESTING has no lease to take down.
        if (st.send_count < 3) {
            if (st.state == RENEW_REQUESTED)
                send_renew(st.xid, st.server_address, st.requested_address, kernel_listener());
            else
                send_selecting(st.xid, st.server_address, st.requested_address);
            event("DHCPC Send REQUEST to server %x with request ip %x", st.server_address,
                  st.requested_address);
            st.next_timeout = now + (st.send_count == 2 ? 10 : 2);
            st.send_count += 1;
        } else {
            if (st.state == RENEW_REQUESTED)
                run_script(nullptr, "deconfig");
            enter_init(now);
        }
        break;
    case BOUND:
        st.state = RENEWING;
        // Must come before the send: kernel_listener gives -1 in any mode but LISTEN_KERNEL.
        dhcpc_change_listen_mode(LISTEN_KERNEL);
        [[fallthrough]];
    case RENEWING:
        if (renewing_timeout(&st.timers, now, &st.next_timeout) == renew_step::enter_rebinding) {
            st.state = REBINDING;
        } else {
            send_renew(st.xid, st.server_address, st.requested_address, kernel_listener());
            event("DHCPC Send REQUEST to server %x with request ip %x", st.server_address,
                  st.requested_address);
        }
        break;
    case REBINDING:
        if (rebinding_timeout(&st.timers, now, &st.next_timeout) == renew_step::lease_lost) {
            wdhcp_logging(WDHCP_INFO, "Lease lost, entering init state");
            run_script(nullptr, "deconfig");
            enter_init(now);
        } else {
            // Server address 0 and no socket: after T2 the request is broadcast, so that any
            // server may extend the lease.
            send_renew(st.xid, 0, st.requested_address, -1);
            event("DHCPC Broadcast REQUEST with request ip %x", st.requested_address);
        }
        break;
    case RELEASED:
        st.next_timeout = TIMEOUT_NEVER;
        break;
    }
    return KEEP_RUNNING;
}

// Takes the lease unless the address is unusable or already in use. Returns an exit status only
// when the client was told to quit after the first lease.
int handle_ack(const dhcp_packet *packet, int64_t now)
{
    // An ignored ACK leaves state and deadline as they are, so the normal retries go on.
    if (!usable_host_address(packet->yiaddr)) {
        wdhcp_logging(WDHCP_WARNING, "ignoring ACK with unusable address %s", wdhcp_dotted(packet->yiaddr));
        return KEEP_RUNNING;
    }
    uint32_t lease = ack_lease_time(packet);
    // The probe's socket is closed only once the answer has gone out: its
    // close waits for the kernel's network grace period (10-40 ms), which
    // would otherwise delay the lease record or the DECLINE.
    int probe = arp_probe_send(packet->yiaddr, packet->yiaddr, client_config.mac_address,
                               client_config.interface);
    // A probe that could not be sent does not block the lease. Otherwise this waits up to a
    // second, and 0 leads to a DECLINE.
    if (probe >= 0 && arp_probe_wait(probe, packet->yiaddr, nullptr) == 0) {
        event("DHCPC: offered address is in use (got ARP reply), Send decline");
        send_decline(st.xid, st.server_address, packet->yiaddr);
        close(probe);
        if (st.state != REQUESTING)
            run_script(nullptr, "deconfig");
        enter_init(now + 12);
        // Cleared so that the next DISCOVER does not ask for the address just declined; the 12 s
        // above hold it back.
        st.requested_address = 0;
        return KEEP_RUNNING;
    }
    // now was taken before the probe, so the lease counts from the arrival of the ACK and not from
    // the end of the wait.
    st.next_timeout = start_lease(&st.timers, lease, now);
    // Unsigned: a lease of 2^31 s or more must not print negative where long has 32 bits.
    wdhcp_logging(WDHCP_INFO, "Lease of %s obtained, lease time %lu", wdhcp_dotted(packet->yiaddr),
                  (unsigned long)lease);
    st.requested_address = packet->yiaddr;
    get_option_ip(packet, DHCP_SERVER_ID, &st.server_address);
    event("DHCPC Recv ACK from server %x with ip %x lease time %lu", st.server_address,
          st.requested_address, (unsigned long)lease);
    // Reads the old state, so it must run before the state becomes BOUND. An ACK to a commanded
    // renew is reported as "bound", not "renew".
    run_script(packet, st.state == RENEWING || st.state == REBINDING ? "renew" : "bound");
    if (probe >= 0)
        close(probe);
    st.state = BOUND;
    // Nothing is expected until T1, so a bound client keeps no socket open.
    dhcpc_change_listen_mode(LISTEN_NONE);
    st.failed_cycles = 0;
    if (client_config.quit)
        return 0;
    if (!client_config.foreground)
        dhcpc_go_background();
    return KEEP_RUNNING;
}

// The server refuses the address: it is forgotten, a held lease is taken down, and discovery
// starts again after 3 s.
void handle_nak(const dhcp_packet *packet, int64_t now)
{
    wdhcp_logging(WDHCP_INFO, "Received DHCP NAK");
    get_option_ip(packet, DHCP_SERVER_ID, &st.server_address);
    event("DHCPC Recv NAK from server %x with ip %x", st.server_address, st.requested_address);
    run_script(packet, "nak");
    if (st.state != REQUESTING)
        run_script(nullptr, "deconfig");
    enter_init(now + 3);
    st.requested_address = 0;
}

int handle_message(int64_t now)
{
    dhcp_packet packet;
    int len = st.listen_mode == LISTEN_KERNEL ? get_packet(&packet, st.client_socket)
                                              : get_raw_packet(&packet, st.client_socket);
    // A failed read replaces the socket: the same mode is set again, which closes it, and
    // main_loop opens a new one. Other negative results drop just the one packet.
    if (len == -1 && errno != EINTR)
        dhcpc_change_listen_mode(st.listen_mode);
    if (len < 0)
        return KEEP_RUNNING;
    uint8_t type;
    // Broadcast answers to other clients arrive here too; the xid, the MAC address and a readable
    // message type must all fit before the state is touched.
    if (packet.xid != st.xid || memcmp(packet.chaddr, client_config.mac_address, 6) != 0 ||
        !get_option_u8(&packet, DHCP_MESSAGE_TYPE, &type))
        return KEEP_RUNNING;

    switch (st.state) {
    case INIT_SELECTING:
        if (type == DHCPOFFER) {
            uint32_t server;
            // The REQUEST has to name the chosen server, so an OFFER without a server id is of no
            // use.
            if (!get_option_ip(&packet, DHCP_SERVER_ID, &server))
                break;
            if (!usable_host_address(packet.yiaddr)) {
                wdhcp_logging(WDHCP_WARNING, "ignoring OFFER with unusable address %s",
                              wdhcp_dotted(packet.yiaddr));
                break;
            }
            // The first usable OFFER wins. The state change makes later ones fall through, and the
            // deadline of now sends the REQUEST on the next turn.
            st.server_address = server;
            st.requested_address = packet.yiaddr;
            event("DHCPC Recv OFFER from server %x with ip %x", server, packet.yiaddr);
            st.state = REQUESTING;
            st.next_timeout = now;
            st.send_count = 0;
        }
        break;
    case REQUESTING:
    case RENEWING:
    case REBINDING:
    case RENEW_REQUESTED:
        if (type == DHCPACK)
            return handle_ack(&packet, now);
        if (type == DHCPNAK)
            handle_nak(&packet, now);
        break;
    default:
        break;
    }
    return KEEP_RUNNING;
}

// Takes both management commands and plain signal numbers; 0 means there was nothing to read.
int handle_signal(int value)
{
    if (value == 0)
        return KEEP_RUNNING;
    printf("sig:%d\n", value);
    switch (value) {
    case MGMT_RENEW:
        puts("renew");
        dhcpc_perform_renew();
        break;
    case MGMT_RELEASE:
        puts("release");
        dhcpc_perform_release();
        break;
    case MGMT_UNICAST_RENEW:
        puts("unicast renew");
        // Only the start of a discovery cycle reads this. A bound client first tries an ordinary
        // renewal, and the setting counts once discovery begins.
        st.unicast_wanted = true;
        dhcpc_perform_renew();
        break;
    case MGMT_BROADCAST_RENEW:
        puts("broadcast renew");
        st.unicast_wanted = false;
        dhcpc_perform_renew();
        break;
    case MGMT_MAC_CHANGED:
        // Released first, while client_config still holds the old MAC address. The client then
        // stays in RELEASED until a renew command.
        dhcpc_perform_release();
        if (read_interface(client_config.interface, &client_config.interface_index, nullptr,
                           client_config.mac_address) == 0)
            event("DHCPC: mac clone, re-read WAN interface information");
        else
            event("DHCPC: Error after mac clone, can't read WAN interface information");
        break;
    // Ends the loop with status 0 and sends no release.
    case SIGTERM:
        wdhcp_logging(WDHCP_INFO, "Received SIGTERM");
        return 0;
    default:
        break;
    }
    return KEEP_RUNNING;
}

// Sleeps until the deadline in chunks of at most 1800 s; the result of the
// last select (0 when the deadline has passed).
int wait_for_input(fd_set *rfds)
{
    // A deadline already passed skips the loop and returns 0, which main_loop treats as a timeout.
    // With 4000 s left the chunks are 1800, 1800 and 400.
    int64_t remaining = st.next_timeout - uptime();
    int result = 0;
    while (remaining > 0) {
        // Refilled on each pass, because a select that times out clears the set.
        int max_fd = wdhcp_sp_fd_set(rfds, st.client_socket);
        int64_t wait = remaining > 1800 ? 1800 : remaining;
        remaining -= wait;
        timeval tv{time_t(wait), 0};
        result = select(max_fd + 1, rfds, nullptr, nullptr, &tv);
        if (result != 0)
            break;
    }
    return result;
}

// One turn opens the socket if the mode asks for one, waits, and handles one event. A failed
// select, such as one interrupted by a signal, does nothing and goes round again.
int main_loop()
{
    for (;;) {
        if (!open_listen_socket()) {
            wdhcp_logging(WDHCP_ERROR, "FATAL: couldn't listen on socket, %m");
            return 0;
        }
        fd_set rfds;
        FD_ZERO(&rfds);
        int result = wait_for_input(&rfds);
        // Read after the wait, so deadlines are counted from the event and not from when the
        // waiting began.
        int64_t now = uptime();
        int status = KEEP_RUNNING;
        if (result == 0)
            status = timeout_action(now);
        else if (result > 0 && st.listen_mode != LISTEN_NONE && st.client_socket >= 0 &&
                 FD_ISSET(st.client_socket, &rfds))
            status = handle_message(now);
        else if (result > 0)
            status = handle_signal(wdhcp_sp_read(&rfds));
        if (status != KEEP_RUNNING)
            return status;
    }
}

// Builds code, length, text without a closing zero: a three-letter text gives 5 bytes with length
// 3. The length is one byte, hence the cut at 255. The caller owns the block.
uint8_t *text_option(uint8_t code, const char *text)
{
    size_t len = strlen(text);
    if (len > 255)
        len = 255;
    uint8_t *item = static_cast<uint8_t *>(xmalloc(len + 2));
    item[0] = code;
    item[1] = uint8_t(len);
    memcpy(item + 2, text, len);
    return item;
}

constexpr option long_options[] = {
    {"clientid", required_argument, nullptr, 'c'},
    {"clientid-none", no_argument, nullptr, 'C'},
    {"foreground", no_argument, nullptr, 'f'},
    {"background", no_argument, nullptr, 'b'},
    {"hostname", required_argument, nullptr, 'H'},
    {"hostname", required_argument, nullptr, 'h'},
    {"interface", required_argument, nullptr, 'i'},
    {"now", no_argument, nullptr, 'n'},
    {"pidfile", required_argument, nullptr, 'p'},
    {"quit", no_argument, nullptr, 'q'},
    {"request", required_argument, nullptr, 'r'},
    {"script", required_argument, nullptr, 's'},
    {"unicast", no_argument, nullptr, 'u'},
    {"version", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

// Neither -c nor -C: the client id is made from the MAC address.
bool default_clientid;

// -1 to go on, else the exit status (after -v).
int parse_options(int argc, char **argv)
{
    bool no_clientid = false;
    int c;
    while ((c = getopt_long(argc, argv, "c:CfbH:h:i:np:qr:s:uv", long_options, nullptr)) != -1) {
        switch (c) {
        case 'c':
            // -c and -C exclude each other in either order; om_show_usage ends the process.
            if (no_clientid)
                om_show_usage();
            // A repeated option replaces the earlier block, which would otherwise leak.
            free(client_config.clientid);
            client_config.clientid = text_option(DHCP_CLIENT_ID, optarg);
            break;
        case 'C':
            if (client_config.clientid)
                om_show_usage();
            no_clientid = true;
            break;
        case 'f':
            client_config.foreground = 1;
            break;
        case 'b':
            client_config.fork_when_no_lease = 1;
            break;
        case 'H':
        case 'h':
            free(client_config.hostname);
            client_config.hostname = text_option(DHCP_HOST_NAME, optarg);
            break;
        case 'i':
            client_config.interface = optarg;
            break;
        case 'n':
            client_config.exit_when_no_lease = 1;
            break;
        case 'p':
            client_config.pidfile = optarg;
            break;
        case 'q':
            client_config.quit = 1;
            break;
        case 'r':
            st.requested_address = inet_addr(optarg);
            break;
        case 's':
            client_config.script = optarg;
            break;
        case 'u':
            st.unicast_wanted = true;
            break;
        case 'v':
            printf("wdhcpcd, version %s\n\n", wdhcp_version);
            return 0;
        default:
            om_show_usage();
        }
    }
    // The client takes no operands, so a leftover word is an error.
    if (optind < argc)
        om_show_usage();
    default_clientid = !no_clientid && !client_config.clientid;
    return -1;
}

} // namespace

int wdhcpc_main(int argc, char **argv)
{
    // Defaults go in before the options are read, so that -i and -s can replace them.
    client_config.interface = "eth0";
    client_config.script = "/usr/share/wdhcpc/default.script";
    int status = parse_options(argc, argv);
    if (status >= 0)
        return status;
    client_config.foreground = 1;
    client_config.fork_when_no_lease = 0;

    start_log_and_pid("wdhcpc", client_config.pidfile);
    if (!wdhcp_interface_name_ok(client_config.interface) ||
        read_interface(client_config.interface, &client_config.interface_index, nullptr,
                       client_config.mac_address) < 0)
        return 1;
    // Has to wait for read_interface, which fills in the MAC address. The 9 bytes are the code,
    // the length 7, hardware type 1 for Ethernet and the six address bytes.
    if (default_clientid) {
        uint8_t *item = static_cast<uint8_t *>(xmalloc(9));
        item[0] = DHCP_CLIENT_ID;
        item[1] = 7;
        item[2] = 1;
        memcpy(item + 3, client_config.mac_address, 6);
        client_config.clientid = item;
    }
    // Every message must carry all its options; refuse what can never fit.
    if (!client_options_fit()) {
        wdhcp_logging(WDHCP_ERROR, "client id and host name do not fit into a message");
        return 1;
    }

    dhcpc_go_background();
    wdhcp_sp_setup();
    dhcp_ipc_fork(MGMT_MODULE_DHCPC);

    st.state = INIT_SELECTING;
    // Reports a clean start before any lease exists. next_timeout is still 0, so the first
    // DISCOVER goes out on the first turn of main_loop.
    run_script(nullptr, "deconfig");
    dhcpc_change_listen_mode(LISTEN_RAW);
    return main_loop();
}
