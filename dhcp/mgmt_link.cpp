// Lease records to the management daemon and its commands back, over queue 63.
#include "dhcp/mgmt_link.h"

#include <arpa/inet.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// -1 until the queue has been looked up in this process (0 is a valid id).
int queue_id = -1;
// Shared by every receive in this process and overwritten by the next one, so a command must be
// taken out before dhcp_ipc_rcv runs again.
mgmt_msg rcv_buffer;

int open_queue()
{
    if (queue_id >= 0)
        return queue_id;
    // Without IPC_CREAT this only finds a queue that already exists. A failure leaves queue_id at
    // -1, so the next call looks again.
    int id = msgget(MGMT_QUEUE_KEY, 0);
    if (id < 0) {
        perror("msgget");
        return id;
    }
    queue_id = id;
    return id;
}

// The daemon re-created the queue: the kept id names nothing (EIDRM) or
// another queue's slot (EINVAL). Forgets it so that the key is looked up again.
bool queue_gone(int error)
{
    if (error != EIDRM && error != EINVAL)
        return false;
    // Only the two errors above get here. A full queue (EAGAIN) keeps its id, since that id is
    // still good.
    queue_id = -1;
    return true;
}

void pause_ms(int ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the unslept time back into ts, so a signal does not lengthen or cut short
    // the whole pause.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

uint32_t width_mask(unsigned width)
{
    // Width 0 needs its own case because shifting a 32-bit value by 32 is undefined. Width 24
    // shifts by 8 and gives 255.255.255.0.
    return width == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - width));
}

struct route_option {
    uint8_t code;
    bool classless;
    const char *found;
    const char *failed;
};

// Row order is the order in which options take slots in the record, so when space runs out the
// later rows lose. Each found text must hold exactly one %d, for the route count.
constexpr route_option route_options[] = {
    {DHCP_CSR, true, "DHCPC: get %d static route from classless static route option(121)",
     "DHCPC: parse classless static route option error"},
    {DHCP_MSCSR, true, "DHCPC: get %d static route from Microsoft classless static route option(249)",
     "DHCPC: parse Microsoft classless static route option error"},
    {DHCP_STATIC_ROUTE, false, "DHCPC: get %d static route from static route option(33)",
     "DHCPC: parse static route option error"},
};

} // namespace

int decode_classless_routes(const uint8_t *data, unsigned len, wdhcp_route *routes, int free)
{
    if (len == 0 || free <= 0)
        return -1;
    int count = 0;
    unsigned pos = 0;
    while (pos < len && count < free) {
        unsigned width = data[pos];
        if (width > 32)
            return -1;
        // Only the octets that the width covers are sent: width 24 has 3, so the entry takes 1 + 3
        // + 4 = 8 bytes, while a default route of width 0 takes 5.
        unsigned octets = (width + 7) / 8;
        // Compared as what remains, before anything is copied, so a cut entry is never read past
        // the option's end. Entries already written stay in routes; build_lease_info clears them
        // on -1.
        if (len - pos < 1 + octets + 4)
            return -1;
        wdhcp_route *r = &routes[count++];
        memset(r, 0, sizeof *r);
        uint8_t dest[4] = {0, 0, 0, 0};
        memcpy(dest, data + pos + 1, octets);
        memcpy(&r->dest, dest, 4);
        r->mask = width_mask(width);
        memcpy(&r->gateway, data + pos + 1 + octets, 4);
        r->flag = 1;
        pos += 1 + octets + 4;
    }
    return count;
}

uint32_t static_route_mask(uint32_t dest)
{
    uint8_t d[4], m[4] = {255, 255, 255, 255};
    memcpy(d, &dest, 4);
    for (int i = 3; i >= 0 && d[i] == 0; --i)
        m[i] = 0;
    uint32_t mask;
    memcpy(&mask, m, 4);
    return mask;
}

int decode_static_routes(const uint8_t *data, unsigned len, wdhcp_route *routes, int free)
{
    // Each entry is a 4-byte destination and a 4-byte gateway, so any other length is rejected
    // whole. Entries beyond the free slots are dropped without an error.
    if (len == 0 || len % 8 != 0 || free <= 0)
        return -1;
    int count = 0;
    for (unsigned pos = 0; pos < len && count < free; pos += 8) {
        wdhcp_route *r = &routes[count++];
        memset(r, 0, sizeof *r);
        memcpy(&r->dest, data + pos, 4);
        memcpy(&r->gateway, data + pos + 4, 4);
        r->mask = static_route_mask(r->dest);
        r->flag = 1;
    }
    return count;
}

uint8_t lease_event_status(const char *event)
{
    if (!strcmp(event, "bound") || !strcmp(event, "renew"))
        return LEASE_STATUS_UP;
    if (!strcmp(event, "deconfig") || !strcmp(event, "nak"))
        return LEASE_STATUS_DOWN;
    return LEASE_STATUS_OTHER;
}

size_t build_lease_info(wdhcp_lease_info *info, const dhcp_packet *packet, const char *event)
{
    // Clearing the whole record first means that an option missing from the message is reported as
    // 0, and that no stack bytes leave in the reserved fields.
    memset(info, 0, sizeof *info);
    info->status = lease_event_status(event);
    if (info->status != LEASE_STATUS_UP || !packet)
        return offsetof(wdhcp_lease_info, routes);

    info->ip = packet->yiaddr;
    // A mask with holes describes no subnet: report none.
    if (get_option_ip(packet, DHCP_SUBNET, &info->mask)) {
        uint32_t hosts = ~ntohl(info->mask);
        if (hosts & (hosts + 1))
            info->mask = 0;
    }
    get_option_ip(packet, DHCP_ROUTER, &info->gateway);
    unsigned len = 0;
    if (const uint8_t *dns = get_option_len(packet, DHCP_DNS_SERVER, &len)) {
        unsigned n = len / 4;
        if (n >= 1)
            memcpy(&info->dns1, dns, 4);
        if (n >= 2)
            memcpy(&info->dns2, dns + 4, 4);
    }

    for (const route_option &opt : route_options) {
        const uint8_t *data = get_option_len(packet, opt.code, &len);
        if (!data)
            continue;
        // Once all 32 slots are taken, free is 0: the decoder returns -1, the memset below covers
        // no bytes, and the option is logged as an error.
        int free = WDHCP_MAX_ROUTES - int(info->route_count);
        wdhcp_route *at = &info->routes[info->route_count];
        int n = opt.classless ? decode_classless_routes(data, len, at, free)
                              : decode_static_routes(data, len, at, free);
        if (n < 0) {
            // A half-decoded option leaves nothing behind.
            memset(at, 0, sizeof(wdhcp_route) * size_t(free));
            msglogd(5, MSGLOG_MODULE_DHCP, "%s", opt.failed);
            continue;
        }
        info->route_count += uint32_t(n);
        msglogd(5, MSGLOG_MODULE_DHCP, opt.found, n);
    }

    msglogd(5, MSGLOG_MODULE_DHCP, "DHCPC:GET ip:%x mask:%x gateway:%x dns1:%x dns2:%x static route:%x",
            info->ip, info->mask, info->gateway, info->dns1, info->dns2, info->route_count);
    // Only the routes in use are sent: two routes make 28 + 64 = 92 bytes.
    return offsetof(wdhcp_lease_info, routes) + sizeof(wdhcp_route) * info->route_count;
}

int update_info(const dhcp_packet *packet, const char *event)
{
    if (!event)
        return -1;
    wdhcp_lease_info info;
    size_t length = build_lease_info(&info, packet, event);
    // The send result is not passed on, so 0 from here says only that there was an event name.
    qv_ipc_send(MGMT_MODULE_DAEMON, MGMT_CMD_LEASE_INFO, &info, length);
    return 0;
}

int run_script(const dhcp_packet *packet, const char *event)
{
    return update_info(packet, event);
}

void fill_mgmt_header(mgmt_msg *msg, int dest, uint32_t command)
{
    // Type and dest_id carry the same module id: the queue selects by the first,
    // parse_mgmt_command checks the second.
    msg->mtype = dest;
    msg->magic = MGMT_MAGIC;
    msg->version = MGMT_VERSION;
    msg->dest_id = uint32_t(dest);
    msg->src_id = MGMT_MODULE_DHCPC;
    msg->command = command;
    msg->reserved = 0;
}

int qv_ipc_send(int dest, uint32_t command, const void *payload, size_t length)
{
    int id = open_queue();
    if (id < 0)
        return id;
    mgmt_msg msg;
    fill_mgmt_header(&msg, dest, command);
    if (length > MGMT_PAYLOAD_MAX) {
        puts("httpd_ipc_send:msg too log");
        return -1;
    }
    memcpy(msg.payload, payload, length);
    // A full queue gets a few more tries; the management daemon may be busy,
    // but the client must not stall on it.
    bool looked_again = false;
    for (int attempt = 1;; ++attempt) {
        // The size counts the header and payload but not the leading mtype, as msgsnd requires.
        // IPC_NOWAIT turns a full queue into EAGAIN, which the loop handles.
        if (msgsnd(id, &msg, MGMT_HEADER_SIZE + length, IPC_NOWAIT) == 0)
            return 0;
        // Saved at once, because the calls below may change errno before it is tested and printed.
        int err = errno;
        if (!looked_again && queue_gone(err)) {
            looked_again = true;
            if ((id = open_queue()) < 0)
                return id;
            // Cancels the loop's increment, so a replaced queue does not use up an attempt.
            // looked_again allows this once per message, which keeps the loop finite.
            --attempt;
            continue;
        }
        printf("msqid:%d mtype:%d\n", id, int(msg.mtype));
        // Only a full queue is worth waiting for. Ten attempts have nine pauses of 100 ms between
        // them, so the caller waits about 0.9 s at most before -2.
        if (err != EAGAIN || attempt >= MGMT_SEND_ATTEMPTS) {
            errno = err;
            perror("ombrix:msgsnd");
            return -2;
        }
        pause_ms(MGMT_SEND_PAUSE_MS);
    }
}

int parse_mgmt_command(const mgmt_msg *msg, ssize_t count)
{
    // The length comes first, since the fields tested below mean something only if they were
    // received. The minimum is 25 bytes: the header and one command byte.
    if (count < ssize_t(MGMT_HEADER_SIZE + 1)) {
        puts("IPC:short message");
        return -5;
    }
    if (msg->dest_id != MGMT_MODULE_DHCPC) {
        puts("IPC:this msg is not for dhcpc");
        return -2;
    }
    if (msg->magic != MGMT_MAGIC) {
        puts("IPC:incorrect magic");
        return -3;
    }
    if (msg->version != MGMT_VERSION) {
        puts("IPC:unsupported version");
        return -4;
    }
    return msg->payload[0];
}

int dhcp_ipc_rcv(int id)
{
    int qid = open_queue();
    if (qid < 0)
        return qid;
    memset(&rcv_buffer, 0, sizeof rcv_buffer);
    // MSG_NOERROR: an oversized message is cut instead of staying at the head
    // of the queue for ever.
    ssize_t count = msgrcv(qid, &rcv_buffer, MGMT_TEXT_MAX, id, IPC_NOWAIT | MSG_NOERROR);
    if (count < 0 && queue_gone(errno)) {
        if ((qid = open_queue()) < 0)
            return qid;
        count = msgrcv(qid, &rcv_buffer, MGMT_TEXT_MAX, id, IPC_NOWAIT | MSG_NOERROR);
    }
    // -1 means that nothing was taken from the queue. Rejected messages give -2 to -5, so the
    // listener can go on to the next one.
    if (count < 0)
        return -1;
    return parse_mgmt_command(&rcv_buffer, count);
}

pid_t dhcp_ipc_fork(int id)
{
    pid_t parent = getpid();
    // Text still buffered here would be copied into the child and printed twice.
    fflush(stdout);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The listener lives only as long as the client.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
        // Also covers a parent that died before prctl took effect, in which case no death signal
        // would come.
        if (getppid() != parent)
            _exit(0);
        // Every waiting message per wake, not one a second.
        for (int command; (command = dhcp_ipc_rcv(id)) != -1;) {
            if (command >= MGMT_RENEW && command <= MGMT_MAC_CHANGED)
                wdhcp_sp_ipc_inform(command);
            else if (command >= 0)
                printf("IPC:unknown command %d\n", command);
        }
        fflush(stdout);
        pause_ms(1000);
    }
}
