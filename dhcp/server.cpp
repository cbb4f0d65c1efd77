// wdhcpd: the LAN DHCP server. Answers DISCOVER, REQUEST, DECLINE, RELEASE
// and INFORM on port 67 of one interface and publishes its leases.
#include "dhcp/server.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dhcp/lease_table.h"
#include "dhcp/pending_offers.h"
#include "dhcp/server_conf.h"
#include "lib/alloc.h"

int (*server_reply_sink)(const dhcp_packet *reply, int force_broadcast) = nullptr;

namespace {

// The socket on port 67 while the server runs; replies to relays leave through it.
int server_socket = -1;

constexpr int EVENT = 5;

// The listening socket's receive buffer (the kernel doubles it for its
// bookkeeping), and how many waiting requests one wake of the loop takes.
constexpr int LISTEN_BUFFER_BYTES = 512 * 1024;
constexpr int REQUESTS_PER_WAKE = 64;
constexpr int EVENT_FAILURE = 3;

// Set across a restart so that the new image keeps the detached process
// (and its pid) instead of forking again.
constexpr const char *restart_mark = "WDHCPD_RESTARTED";

#define MAC_FMT "%02X:%02X:%02X:%02X:%02X:%02X"
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

bool in_pool(uint32_t addr)
{
    return ntohl(addr) >= ntohl(server_config.start) && ntohl(addr) <= ntohl(server_config.end);
}

// Option 12 cut to 31 bytes and NUL-padded; false without the option.
bool request_host_name(const dhcp_packet *packet, uint8_t (&hostname)[32])
{
    memset(hostname, 0, sizeof hostname);
    unsigned len;
    const uint8_t *name = get_option_len(packet, DHCP_HOST_NAME, &len);
    if (!name) {
        memcpy(hostname, "Unknown", 7);
        return false;
    }
    memcpy(hostname, name, len > 31 ? 31 : len);
    return true;
}

// Option 51, then every configured option but 51 (the list is in code order).
void add_lease_options(dhcp_packet *packet, bool with_lease, uint32_t lease_time)
{
    if (with_lease)
        add_simple_option(packet->options, DHCP_LEASE_TIME, lease_time);
    for (const configured_option *opt = server_config.options; opt; opt = opt->next)
        if (opt->data[0] != DHCP_LEASE_TIME)
            add_option_string(packet->options, opt->data);
    add_bootp_options(packet);
}

// Set while the main loop runs: a DISCOVER, or a REQUEST for an address the
// table does not know, then waits for its probes here instead of in the loop.
// request tells which of the two the message is.
void (*answer_in_background)(const dhcp_packet *message, bool request) = nullptr;

void no_address_event()
{
    msglogd(EVENT_FAILURE, MSGLOG_MODULE_DHCP, "DHCPS:no ip addresses to give, OFFER abandoned");
}

void pool_full_event()
{
    msglogd(EVENT_FAILURE, MSGLOG_MODULE_DHCP, "DHCPS:lease pool is full, OFFER abandoned");
}

} // namespace

void init_server_packet(dhcp_packet *packet, const dhcp_packet *oldpacket, uint8_t type)
{
    init_header(packet, type);
    packet->xid = oldpacket->xid;
    memcpy(packet->chaddr, oldpacket->chaddr, 16);
    packet->flags = oldpacket->flags;
    packet->ciaddr = oldpacket->ciaddr;
    packet->giaddr = oldpacket->giaddr;
    add_simple_option(packet->options, DHCP_SERVER_ID, ntohl(server_config.server_address));
}

void add_bootp_options(dhcp_packet *packet)
{
    packet->siaddr = server_config.siaddr;
    if (server_config.sname)
        safe_strncpy(reinterpret_cast<char *>(packet->sname), server_config.sname, 64);
    if (server_config.boot_file)
        safe_strncpy(reinterpret_cast<char *>(packet->file), server_config.boot_file, 128);
}

reply_destination server_reply_destination(const dhcp_packet *payload, int force_broadcast)
{
    reply_destination dest{};
    dest.port = CLIENT_PORT;
    if (payload->giaddr) {
        dest.ip = payload->giaddr;
        dest.port = SERVER_PORT;
        dest.via_relay = true;
        return dest;
    }
    bool broadcast = force_broadcast;
    if (!broadcast && payload->ciaddr)
        dest.ip = payload->ciaddr;
    else if (!broadcast && (ntohs(payload->flags) & BROADCAST_FLAG))
        broadcast = true;
    else if (!broadcast)
        dest.ip = payload->yiaddr;
    if (broadcast) {
        dest.ip = INADDR_BROADCAST;
        memset(dest.mac, 0xff, 6);
    } else {
        memcpy(dest.mac, payload->chaddr, 6);
    }
    return dest;
}

int send_server_packet(const dhcp_packet *payload, int force_broadcast)
{
    if (server_reply_sink)
        return server_reply_sink(payload, force_broadcast);
    reply_destination dest = server_reply_destination(payload, force_broadcast);
    if (dest.via_relay)
        return server_socket >= 0
                   ? listener_packet(server_socket, payload, server_config.server_address, dest.ip, SERVER_PORT)
                   : kernel_packet(payload, server_config.server_address, SERVER_PORT, dest.ip, SERVER_PORT);
    return raw_packet(payload, server_config.server_address, SERVER_PORT, dest.ip, CLIENT_PORT, dest.mac,
                      server_config.interface_index);
}

int sendOffer(const dhcp_packet *oldpacket)
{
    dhcp_packet packet;
    uint32_t lease_time = server_config.lease;
    init_server_packet(&packet, oldpacket, DHCPOFFER);

    uint32_t addr = 0;
    bool client_lease_time = true;
    if (uint32_t static_ip = getIpByMac(server_config.static_leases, oldpacket->chaddr)) {
        if (!check_ip(oldpacket, static_ip)) {
            packet.yiaddr = static_ip;
            add_lease_options(&packet, true, LEASE_FOREVER);
            msglogd(EVENT, MSGLOG_MODULE_DHCP, "DHCPS:Send OFFER with ip %s", wdhcp_dotted(packet.yiaddr));
            return send_server_packet(&packet, 0);
        }
        addr = find_address(oldpacket, 0);
        if (!addr)
            addr = find_address(oldpacket, 1);
        client_lease_time = false;
    } else if (const wdhcp_lease *lease = find_lease_by_chaddr(oldpacket->chaddr)) {
        addr = lease->yiaddr;
        if (!lease_expired(lease))
            lease_time = lease->expires - static_cast<uint32_t>(uptime());
    } else {
        uint32_t requested;
        const wdhcp_lease *holder;
        if (get_option_ip(oldpacket, DHCP_REQUESTED_IP, &requested) && in_pool(requested) &&
            !reservedIp(server_config.static_leases, requested) &&
            !((holder = find_lease_by_yiaddr(requested)) && !lease_expired(holder)))
            addr = check_ip(oldpacket, requested) ? find_address(oldpacket, 0) : requested;
        else
            addr = find_address(oldpacket, 0);
        if (!addr)
            addr = find_address(oldpacket, 1);
    }
    if (lease_probe_deferred)
        return 0; // asked again once the probe has ended
    if (!addr) {
        no_address_event();
        return -1;
    }

    uint8_t hostname[32];
    if (!request_host_name(oldpacket, hostname))
        msglogd(EVENT_FAILURE, MSGLOG_MODULE_DHCP, "DHCPS:lease host name not found");
    if (!add_lease(LEASE_OFFERED, hostname, oldpacket->chaddr, addr, server_config.offer_time)) {
        pool_full_event();
        return -1;
    }
    packet.yiaddr = addr;
    if (client_lease_time) {
        uint32_t asked;
        if (get_option_u32(oldpacket, DHCP_LEASE_TIME, &asked))
            lease_time = asked > server_config.lease ? server_config.lease : asked;
        if (lease_time < server_config.min_lease)
            lease_time = server_config.lease;
    }
    add_lease_options(&packet, true, lease_time);
    msglogd(EVENT, MSGLOG_MODULE_DHCP, "DHCPS:Send OFFER with ip %s", wdhcp_dotted(packet.yiaddr));
    return send_server_packet(&packet, 0);
}

// The record is made before the ACK leaves: a client never holds an address
// that the table does not show as taken.
int sendACK(const dhcp_packet *oldpacket, uint32_t yiaddr)
{
    dhcp_packet packet;
    uint32_t lease_time = server_config.lease;
    init_server_packet(&packet, oldpacket, DHCPACK);
    packet.yiaddr = yiaddr;

    uint32_t asked;
    if (reservedIp(server_config.static_leases, yiaddr))
        lease_time = LEASE_FOREVER;
    else if (get_option_u32(oldpacket, DHCP_LEASE_TIME, &asked))
        lease_time = asked < server_config.min_lease || asked > server_config.lease ? server_config.lease : asked;
    add_lease_options(&packet, true, lease_time);

    uint8_t hostname[32];
    if (!request_host_name(oldpacket, hostname))
        wdhcp_logging(WDHCP_WARNING, "lease host name not found");
    wdhcp_lease *record = add_lease(LEASE_ACKED, hostname, oldpacket->chaddr, yiaddr, lease_time);
    if (!record) {
        wdhcp_logging(WDHCP_WARNING, "lease pool is full, ACK abandoned");
        sendNAK(oldpacket);
        return -1;
    }
    msglogd(EVENT, MSGLOG_MODULE_DHCP, "DHCPS:Send ACK to %s", wdhcp_dotted(yiaddr));
    if (send_server_packet(&packet, 0) < 0) {
        memset(record, 0, sizeof *record);
        return -1;
    }
    return 0;
}

int sendNAK(const dhcp_packet *oldpacket)
{
    dhcp_packet packet;
    init_server_packet(&packet, oldpacket, DHCPNAK);
    msglogd(EVENT, MSGLOG_MODULE_DHCP, "DHCPS:Send NAK");
    return send_server_packet(&packet, 1);
}

int send_inform(const dhcp_packet *oldpacket)
{
    dhcp_packet packet;
    init_server_packet(&packet, oldpacket, DHCPACK);
    add_lease_options(&packet, false, 0);
    return send_server_packet(&packet, 0);
}

// The pool test comes before the ARP probe: an address the server would
// refuse anyway costs no probe and no conflict record.
int check_and_ack(const dhcp_packet *oldpacket, uint32_t requested)
{
    if (uint32_t static_ip = getIpByMac(server_config.static_leases, oldpacket->chaddr)) {
        msglogd(EVENT, MSGLOG_MODULE_DHCP, "DHCPS:REQUEST ip %x, static ip %x", requested, static_ip);
        return sendACK(oldpacket, static_ip);
    }
    if (reservedIp(server_config.static_leases, requested)) {
        msglogd(EVENT, MSGLOG_MODULE_DHCP, "DHCPS:REQUEST ip %x is reserved as a static ip", requested);
        return sendNAK(oldpacket);
    }
    if (!in_pool(requested)) {
        msglogd(EVENT, MSGLOG_MODULE_DHCP, "DHCPS:REQUEST ip %x is not in the address pool", requested);
        return sendNAK(oldpacket);
    }
    if (requested != oldpacket->ciaddr && check_ip(oldpacket, requested)) {
        if (lease_probe_deferred)
            return 0; // asked again once the probe has ended
        msglogd(EVENT, MSGLOG_MODULE_DHCP, "DHCPS:REQUEST ip %x already reserved by someone", requested);
        return sendNAK(oldpacket);
    }
    return sendACK(oldpacket, requested);
}

namespace {

void handle_request(const dhcp_packet *packet, wdhcp_lease *lease)
{
    uint32_t requested = 0, server_id = 0;
    bool has_requested = get_option_ip(packet, DHCP_REQUESTED_IP, &requested);
    bool has_server_id = get_option_ip(packet, DHCP_SERVER_ID, &server_id);

    if (lease) {
        if (has_server_id) {
            if (server_id == server_config.server_address && has_requested && requested == lease->yiaddr) {
                sendACK(packet, requested);
            } else {
                msglogd(EVENT, MSGLOG_MODULE_DHCP, "DHCPS:Wrong Server id or request an invalid ip");
                sendNAK(packet);
            }
        } else if (has_requested) {
            if (requested == lease->yiaddr) {
                sendACK(packet, requested);
            } else {
                msglogd(EVENT, MSGLOG_MODULE_DHCP, "DHCPS:Server id not found and request an invalid ip");
                sendNAK(packet);
            }
        } else if (lease->yiaddr == packet->ciaddr) {
            sendACK(packet, lease->yiaddr);
        } else {
            msglogd(EVENT, MSGLOG_MODULE_DHCP, "DHCPS:Server id and requested ip not found");
            msglogd(EVENT, MSGLOG_MODULE_DHCP, "DHCPS:%x %x", lease->yiaddr, packet->ciaddr);
            sendNAK(packet);
        }
        return;
    }
    if (has_server_id)
        return; // the client chose another server
    if (!has_requested) {
        sendNAK(packet);
        return;
    }
    wdhcp_lease *holder = find_lease_by_yiaddr(requested);
    if (!holder || lease_expired(holder)) {
        if (holder)
            memset(holder->chaddr, 0, sizeof holder->chaddr);
        if (answer_in_background)
            answer_in_background(packet, true);
        else
            check_and_ack(packet, requested);
    } else {
        msglogd(EVENT, MSGLOG_MODULE_DHCP, "DHCPS:REQUEST ip %x already reserved by " MAC_FMT, requested,
                MAC_ARGS(holder->chaddr));
        sendNAK(packet);
    }
}

} // namespace

namespace {

// The client's record; a MAC with a static lease and no table record gets a
// record for this message only.
wdhcp_lease *client_lease(const dhcp_packet *packet)
{
    static wdhcp_lease static_lease;
    wdhcp_lease *lease = find_lease_by_chaddr(packet->chaddr);
    if (!lease) {
        if (uint32_t static_ip = getIpByMac(server_config.static_leases, packet->chaddr)) {
            memset(&static_lease, 0, sizeof static_lease);
            memcpy(static_lease.chaddr, packet->chaddr, 16);
            static_lease.yiaddr = static_ip;
            lease = &static_lease;
        }
    }
    return lease;
}

} // namespace

void handle_server_message(const dhcp_packet *packet)
{
    uint8_t type;
    if (!get_option_u8(packet, DHCP_MESSAGE_TYPE, &type))
        return;
    wdhcp_lease *lease = client_lease(packet);

    const uint8_t *mac = packet->chaddr;
    switch (type) {
    case DHCPDISCOVER:
        msglogd(EVENT, MSGLOG_MODULE_DHCP, "DHCPS:Recv DISCOVER from " MAC_FMT, MAC_ARGS(mac));
        if (answer_in_background)
            answer_in_background(packet, false);
        else if (sendOffer(packet) < 0)
            wdhcp_logging(WDHCP_ERROR, "send OFFER failed");
        break;
    case DHCPREQUEST:
        msglogd(EVENT, MSGLOG_MODULE_DHCP, "DHCPS:Recv REQUEST from " MAC_FMT, MAC_ARGS(mac));
        handle_request(packet, lease);
        break;
    case DHCPDECLINE:
        msglogd(EVENT, MSGLOG_MODULE_DHCP, "DHCPS:Recv DECLINE from " MAC_FMT, MAC_ARGS(mac));
        if (lease) {
            memset(lease->chaddr, 0, sizeof lease->chaddr);
            uint64_t ends = static_cast<uint64_t>(uptime()) + server_config.decline_time;
            lease->expires = ends > LEASE_FOREVER ? LEASE_FOREVER : static_cast<uint32_t>(ends);
        }
        break;
    case DHCPRELEASE:
        msglogd(EVENT, MSGLOG_MODULE_DHCP, "DHCPS:Recv RELEASE from " MAC_FMT, MAC_ARGS(mac));
        if (lease)
            memset(lease, 0, sizeof *lease);
        break;
    case DHCPINFORM:
        msglogd(EVENT, MSGLOG_MODULE_DHCP, "DHCPS:Recv INFORM from " MAC_FMT, MAC_ARGS(mac));
        send_inform(packet);
        break;
    default:
        wdhcp_logging(WDHCP_WARNING, "unsupported DHCP message (%02x) -- ignoring", type);
    }
}

int64_t next_publication(long now, uint32_t auto_time)
{
    return static_cast<int64_t>(now) + auto_time;
}

long publication_wait(int64_t due, long now)
{
    int64_t wait = due - now;
    if (wait <= 0)
        return 0;
    return wait > INT32_MAX ? INT32_MAX : static_cast<long>(wait);
}

namespace {

int64_t timeout_end;

void publish()
{
    write_leases();
    timeout_end = next_publication(uptime(), server_config.auto_time);
}

// The server socket, or -1 after "FATAL: couldn't create server socket".
int open_server_socket()
{
    int fd = listen_socket(INADDR_ANY, SERVER_PORT, server_config.interface);
    if (fd < 0) {
        wdhcp_logging(WDHCP_ERROR, "FATAL: couldn't create server socket, %m");
        return -1;
    }
    // The default buffer holds about 160 requests, a few milliseconds of a
    // relay's burst; the room is only taken while requests wait. Beyond the
    // system's limit where the server may (it runs as root), else up to it.
    int room = LISTEN_BUFFER_BYTES;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) < 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    return fd;
}

// Starts this program again with the same arguments. Every descriptor the
// server keeps is close-on-exec, so the new image starts with none of them.
void restart(char **argv)
{
    setenv(restart_mark, "1", 1);
    fflush(stdout);
    wdhcp_sp_hold();
    execv("/proc/self/exe", argv);
    printf("errno:%d\n", errno);
    fflush(stdout);
    unsetenv(restart_mark);
    wdhcp_sp_release();
}

// Answers whose probes run while the loop serves everyone else, and the one
// socket that all their probes share. Closing a packet socket holds the loop
// for the kernel's network grace period (tens of milliseconds), so the socket
// is not closed per probe but once probes have stopped for a while and the
// loop has nothing to read; left open it would keep every ARP frame of the link.
constexpr int64_t PROBE_SOCKET_LINGER_MS = 1000;
pending_offer pending[PENDING_OFFERS_MAX];
pending_offer *answering; // the entry whose handling runs now
int probe_socket = -1;
int64_t probes_ended_at; // monotonic ms at which the last probe ended

// check_ip's question during a handling run from the loop.
int deferred_probe(uint32_t addr, const uint8_t *)
{
    int verdict = pending_verdict(pending, PENDING_OFFERS_MAX, answering, addr);
    if (verdict != PROBE_STARTED)
        return verdict;
    if (probe_socket < 0)
        probe_socket = arp_probe_socket();
    if (probe_socket < 0 || !arp_probe_ask(probe_socket, addr, server_config.server_address,
                                           server_config.mac_address, server_config.interface)) {
        pending_learn(answering, addr, false); // as arpping's -1: no conflict
        return PROBE_FREE;
    }
    answering->probing = addr;
    answering->deadline = monotonic_ms() + ARP_PROBE_WAIT_MS;
    return PROBE_STARTED;
}

// The message's answer, with its probes asked as check_ip asks them now. A
// REQUEST's answer is check_and_ack's alone: the table's other tests were
// passed on arrival, and while its probe runs no other client is given the
// address.
void answer_now(const dhcp_packet *message, bool request)
{
    if (request) {
        uint32_t requested = 0;
        get_option_ip(message, DHCP_REQUESTED_IP, &requested);
        check_and_ack(message, requested);
    } else if (sendOffer(message) < 0) {
        wdhcp_logging(WDHCP_ERROR, "send OFFER failed");
    }
}

// Handles the entry's message again with what its probes have told so far;
// answers and frees the entry unless a new probe had to start.
void run_pending(pending_offer *entry)
{
    answering = entry;
    lease_deferred_probe = deferred_probe;
    lease_probe_deferred = false;
    answer_now(&entry->message, entry->request);
    bool deferred = lease_probe_deferred;
    lease_deferred_probe = nullptr;
    lease_probe_deferred = false;
    answering = nullptr;
    if (!deferred)
        entry->used = false;
}

void begin_pending(const dhcp_packet *message, bool request)
{
    // A repeated message while its probe runs: answer the latest one.
    if (pending_offer *entry = pending_find(pending, PENDING_OFFERS_MAX, message->chaddr)) {
        entry->message = *message;
        entry->request = request;
        return;
    }
    pending_offer *entry = pending_free_slot(pending, PENDING_OFFERS_MAX);
    if (!entry) {
        answer_now(message, request); // every place waits: this one waits in the loop
        return;
    }
    pending_start(entry, message, request);
    run_pending(entry);
}

void end_probe(pending_offer *entry, bool in_use)
{
    uint32_t addr = entry->probing;
    entry->probing = 0;
    if (in_use)
        record_conflict(addr);
    pending_learn(entry, addr, in_use);
    run_pending(entry);
}

// Reads the probes' answers (rfds valid only when readable is set) and ends
// the probes whose second has passed.
void service_probes(const fd_set *rfds, bool readable)
{
    if (probe_socket < 0)
        return;
    if (readable && FD_ISSET(probe_socket, rfds)) {
        // A few frames per pass, so a busy link cannot hold the loop.
        for (int i = 0; i < 64; ++i) {
            uint8_t frame[sizeof(arp_probe_frame)];
            int n = arp_probe_frame_read(probe_socket, frame, sizeof frame);
            if (n == 0)
                break;
            for (pending_offer &entry : pending) {
                if (!entry.used || !entry.probing)
                    continue;
                // A read failure counts as in use, as in arpping.
                if (n < 0 || arp_answer_conflicts(frame, size_t(n), entry.probing, entry.message.chaddr))
                    end_probe(&entry, true);
            }
            if (n < 0)
                break;
        }
    }
    int64_t now = monotonic_ms();
    bool ran = pending_next_deadline(pending, PENDING_OFFERS_MAX) >= 0;
    for (pending_offer &entry : pending)
        if (entry.used && entry.probing && now >= entry.deadline)
            end_probe(&entry, false);
    if (ran && pending_next_deadline(pending, PENDING_OFFERS_MAX) < 0)
        probes_ended_at = now;
}

// When the idle probe socket is to be closed (monotonic ms), or -1 when it
// is in use or closed.
int64_t probe_socket_close_due()
{
    if (probe_socket < 0 || pending_next_deadline(pending, PENDING_OFFERS_MAX) >= 0)
        return -1;
    return probes_ended_at + PROBE_SOCKET_LINGER_MS;
}

// After a wait that ended with nothing to read.
void close_idle_probe_socket()
{
    int64_t due = probe_socket_close_due();
    if (due >= 0 && monotonic_ms() >= due) {
        close(probe_socket);
        probe_socket = -1;
    }
}

// Adds the probes' socket to rfds; the highest descriptor.
int add_probe_fds(fd_set *rfds, int max_fd)
{
    if (probe_socket < 0)
        return max_fd;
    FD_SET(probe_socket, rfds);
    return probe_socket > max_fd ? probe_socket : max_fd;
}

int serve(char **argv)
{
    answer_in_background = begin_pending;
    for (;;) {
        if (server_socket < 0 && (server_socket = open_server_socket()) < 0)
            return 2;
        fd_set rfds;
        int max_fd = add_probe_fds(&rfds, wdhcp_sp_fd_set(&rfds, server_socket));
        // The wait ends at the next publication or probe deadline, whichever is first.
        int64_t wait_ms = -1;
        if (server_config.auto_time) {
            long wait = publication_wait(timeout_end, uptime());
            if (wait <= 0) {
                publish();
                continue;
            }
            wait_ms = int64_t(wait) * 1000;
        }
        int64_t probe_due = pending_next_deadline(pending, PENDING_OFFERS_MAX);
        if (probe_due < 0)
            probe_due = probe_socket_close_due();
        if (probe_due >= 0) {
            int64_t left = probe_due - monotonic_ms();
            if (left < 0)
                left = 0;
            if (wait_ms < 0 || left < wait_ms)
                wait_ms = left;
        }
        int ready;
        if (wait_ms >= 0) {
            timeval tv{time_t(wait_ms / 1000), suseconds_t(wait_ms % 1000 * 1000)};
            ready = select(max_fd + 1, &rfds, nullptr, nullptr, &tv);
        } else {
            ready = select(max_fd + 1, &rfds, nullptr, nullptr, nullptr);
        }
        service_probes(&rfds, ready > 0);
        // A wait may be cut short by its cap: the next pass publishes once due.
        if (ready == 0) {
            close_idle_probe_socket();
            continue;
        }
        // Interrupted: the signal's value waits in the pipe for the next pass.
        if (ready < 0)
            continue;

        switch (int sig = wdhcp_sp_read(&rfds)) {
        case 0:
            break;
        case SIGTERM:
            wdhcp_logging(WDHCP_INFO, "Received a SIGTERM");
            return 0;
        case SIGUSR1:
            wdhcp_logging(WDHCP_INFO, "Received a SIGUSR1");
            publish();
            continue;
        case SIGUSR2:
            wdhcp_logging(WDHCP_INFO, "Received a SIGUSR2, now DHCP SERVER restart");
            restart(argv);
            continue; // the socket may have nothing to read
        default:
            (void)sig;
            continue;
        }
        if (!FD_ISSET(server_socket, &rfds))
            continue;

        // Every waiting request in one wake, up to a bound that keeps the
        // probes' deadlines and the signals in sight: taken one per wake, a
        // burst overflows the socket's buffer while the processor idles.
        for (int i = 0; i < REQUESTS_PER_WAKE; ++i) {
            dhcp_packet packet;
            int bytes = get_packet(&packet, server_socket, MSG_DONTWAIT);
            if (bytes == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (bytes == -1 && errno != EINTR) {
                close(server_socket);
                if ((server_socket = open_server_socket()) < 0)
                    return 2;
                break;
            }
            if (bytes < 0)
                continue;
            handle_server_message(&packet);
            // With every probe place taken, the next new client would wait
            // out its probe in the loop: first let the ended probes free
            // their places.
            if (!pending_free_slot(pending, PENDING_OFFERS_MAX))
                break;
        }
    }
}

} // namespace

int wdhcpd_main(int argc, char **argv)
{
    // Until the signal pipe exists a signal would keep its default action and
    // end the server; held here, it is delivered once the pipe is set up.
    // Across a restart the mask survives the exec.
    wdhcp_sp_hold();
    memset(&server_config, 0, sizeof server_config);
    read_config(argc > 1 ? argv[1] : WDHCPD_CONF_FILE);
    bool restarted = getenv(restart_mark) != nullptr;
    unsetenv(restart_mark);
    fflush(stdout); // the file's messages, before stdout turns line-buffered

    start_log_and_pid("wdhcpd", server_config.pidfile);
    apply_config_sanity(&server_config);
    if (dhcps_shm_init() < 0)
        return -1;
    leases = static_cast<wdhcp_lease *>(xcalloc(server_config.max_leases, sizeof(wdhcp_lease)));
    // A name the probes cannot carry would make every probe fail to send and
    // so read as "no conflict".
    if (!wdhcp_interface_name_ok(server_config.interface) ||
        read_interface(server_config.interface, &server_config.interface_index, &server_config.server_address,
                       server_config.mac_address) < 0)
        return 1;

    fflush(stdout); // nothing buffered may reach the detached copy
    if (restarted)
        ++in_background; // still detached from the first start
    else
        background(server_config.pidfile);
    wdhcp_sp_setup();
    timeout_end = next_publication(uptime(), server_config.auto_time);
    return serve(argv);
}
