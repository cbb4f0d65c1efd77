// The WAN client's messages, its lease timers, and the queue calls inside a
// private IPC namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dhcp/client.h"
#include "dhcp/mgmt_link.h"
#include "tests/unit/sandbox.h"

namespace {

// Walks the raw options area and lists the codes in the order they were written, stopping at the
// end mark or at the limit for built options.
std::vector<uint8_t> option_codes(const dhcp_packet &p)
{
    std::vector<uint8_t> codes;
    for (size_t i = 0; i < DHCP_OPTIONS_BUILT && p.options[i] != DHCP_END;) {
        // Padding is a single byte without a length, so it must be stepped over separately or the
        // walk would take the next code for a length.
        if (p.options[i] == DHCP_PADDING) {
            ++i;
            continue;
        }
        codes.push_back(p.options[i]);
        // Skips the code, the length byte and the value.
        i += 2 + p.options[i + 1];
    }
    return codes;
}

// Makes a raw option, with code, length and filler value, in the form the configuration points to.
// The length must fit one byte.
uint8_t *item(uint8_t code, size_t len)
{
    // The configuration keeps plain pointers, so the buffers must outlive the call. When the outer
    // vector grows, the inner ones are moved and their data stays where it was, so earlier
    // pointers remain valid.
    static std::vector<std::vector<uint8_t>> keep;
    keep.emplace_back(len + 2, 'x');
    keep.back()[0] = code;
    keep.back()[1] = uint8_t(len);
    return keep.back().data();
}

// Gives each test a fresh global configuration with a fixed hardware address and a 7-byte client
// id, and no host name. Runtime flags are global too, so they are reset here.
struct configured : testing::Test {
    void SetUp() override
    {
        client_config = {};
        const uint8_t mac[6] = {0x02, 0, 0, 0x11, 0x22, 0x33};
        memcpy(client_config.mac_address, mac, 6);
        client_config.clientid = item(DHCP_CLIENT_ID, 7);
        set_runtime_dhcp_flags(0);
    }
};

TEST_F(configured, MessageContents)
{
    // inet_addr returns network byte order, the form in which the packet's address fields are
    // compared below.
    const uint32_t srv = inet_addr("10.77.0.1"), req = inet_addr("10.77.0.50");
    struct row {
        const char *name;
        // The builders take different arguments, so captureless lambdas bring them to one
        // signature that a plain function pointer can hold.
        bool (*build)(dhcp_packet *, uint32_t, uint32_t);
        uint8_t type;
        uint32_t ciaddr;
        // Lists the exact option order as well as the presence of each option. A renewal carries
        // its address in ciaddr and leaves out 50 and 54. A selecting request does the reverse:
        // ciaddr is 0, and the requested address and server id travel as options.
        std::vector<uint8_t> codes;
    } rows[] = {
        {"discover", [](dhcp_packet *p, uint32_t, uint32_t) { return build_discover(p, 0x1234); },
         DHCPDISCOVER, 0, {53, 57, 61, 60, 55}},
        {"select", [](dhcp_packet *p, uint32_t s, uint32_t r) { return build_selecting(p, 0x1234, s, r); },
         DHCPREQUEST, 0, {53, 57, 61, 60, 50, 54, 55}},
        {"renew", [](dhcp_packet *p, uint32_t, uint32_t r) { return build_renew(p, 0x1234, r); },
         DHCPREQUEST, req, {53, 57, 61, 60, 55}},
        {"release", [](dhcp_packet *p, uint32_t s, uint32_t r) { return build_release(p, 0x1234, s, r); },
         DHCPRELEASE, req, {53, 57, 61, 60, 54}},
        {"decline", [](dhcp_packet *p, uint32_t s, uint32_t r) { return build_decline(p, 0x1234, s, r); },
         DHCPDECLINE, 0, {53, 57, 61, 60, 50, 54}},
    };
    for (const row &r : rows) {
        dhcp_packet p;
        ASSERT_TRUE(r.build(&p, srv, req)) << r.name;
        EXPECT_EQ(p.op, 1) << r.name;
        EXPECT_EQ(p.xid, 0x1234u);
        EXPECT_EQ(p.ciaddr, r.ciaddr) << r.name;
        EXPECT_EQ(memcmp(p.chaddr, client_config.mac_address, 6), 0);
        EXPECT_EQ(option_codes(p), r.codes) << r.name;
        uint8_t type = 0;
        ASSERT_TRUE(get_option_u8(&p, DHCP_MESSAGE_TYPE, &type));
        EXPECT_EQ(type, r.type);
        uint32_t addr;
        // The code list has already settled whether the option belongs in this message; here its
        // value is checked where it exists.
        if (get_option_ip(&p, DHCP_REQUESTED_IP, &addr)) {
            EXPECT_EQ(addr, req) << r.name;
        }
        if (get_option_ip(&p, DHCP_SERVER_ID, &addr)) {
            EXPECT_EQ(addr, srv) << r.name;
        }
    }
    dhcp_packet p;
    build_discover(&p, 1);
    unsigned len = 0;
    const uint8_t *prl = get_option_len(&p, DHCP_PARAM_REQ, &len);
    ASSERT_TRUE(prl);
    // The value has no terminator, so the returned length bounds the comparison.
    EXPECT_EQ(std::vector<uint8_t>(prl, prl + len),
              (std::vector<uint8_t>{1, 3, 6, 15, 33, 43, 44, 46, 47, 121, 249}));
    const uint8_t *vendor = get_option_len(&p, DHCP_VENDOR, &len);
    ASSERT_TRUE(vendor);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(vendor), len), "MSFT 5.0");
    uint16_t max_size = 0;
    EXPECT_TRUE(get_option_u16(&p, DHCP_MAX_SIZE, &max_size));
    EXPECT_EQ(max_size, 1024);
}

TEST_F(configured, BroadcastFlagFollowsRuntimeFlags)
{
    struct row {
        int set;
        bool invert;
        int now;
        uint16_t flags;
    } rows[] = {{1, false, 1, 0}, {0, false, 0, 0x8000}, {7, false, 7, 0x8000},
                {1, true, 0, 0x8000}, {0, true, 1, 0}, {7, true, 1, 0}};
    for (const row &r : rows) {
        set_runtime_dhcp_flags(r.set);
        if (r.invert)
            invert_runtime_dhcp_flags();
        EXPECT_EQ(get_runtime_dhcp_flags(), r.now);
        dhcp_packet p;
        build_discover(&p, 1);
        // The field is stored in network byte order, so it is converted before comparing.
        EXPECT_EQ(ntohs(p.flags), r.flags) << r.set << " " << r.invert;
    }
}

TEST_F(configured, ClientIdAndHostNameMustFitEveryMessage)
{
    // The selecting REQUEST carries the most: 46 bytes besides the two items.
    struct row {
        size_t clientid, hostname;
        // The limit shows from both sides. Counting two bytes for each item's code and length, 46
        // + 9 + 255 = 310 fits and 311 does not; likewise 46 + 257 + 7 = 310 fits. Lengths of 0
        // stand for items that are not configured.
        bool fits;
    } rows[] = {{7, 253, true}, {7, 254, false}, {255, 5, true}, {255, 6, false}, {255, 40, false},
                {0, 0, true}};
    for (const row &r : rows) {
        client_config.clientid = r.clientid ? item(DHCP_CLIENT_ID, r.clientid) : nullptr;
        client_config.hostname = r.hostname ? item(DHCP_HOST_NAME, r.hostname) : nullptr;
        // A refusal prints a message, which is captured so the test can look for it.
        testing::internal::CaptureStdout();
        EXPECT_EQ(client_options_fit(), r.fits) << r.clientid << "+" << r.hostname;
        std::string out = testing::internal::GetCapturedStdout();
        if (!r.fits) {
            EXPECT_NE(out.find("did not fit into the packet!"), std::string::npos);
        }
        // What fits the largest message fits the others, with room for the end mark.
        dhcp_packet p;
        if (r.fits) {
            ASSERT_TRUE(build_discover(&p, 1));
            EXPECT_LT(size_t(end_option(p.options)), DHCP_OPTIONS_BUILT - 1);
        }
    }
}

// Deadlines relative to the ACK, following the timers through renewing and
// rebinding until the lease is lost.
struct schedule {
    std::vector<int64_t> unicast, broadcast;
    // -1 means that the event did not happen.
    int64_t rebinding = -1, lost = -1;
};

// Plays a lease through without waiting: the clock jumps straight to each deadline the timer code
// returns. What happened there is recorded as seconds after the start.
schedule run_lease(uint32_t lease, int64_t start)
{
    lease_timers t;
    schedule s;
    int64_t next = start_lease(&t, lease, start);
    bool rebinding = false;
    // The step limit keeps a schedule that never ends from hanging the test. An infinite lease
    // returns TIMEOUT_NEVER at once, so the loop body does not run.
    for (int step = 0; step < 200 && next != TIMEOUT_NEVER; ++step) {
        int64_t now = next;
        // The two phases have separate handlers. Once enter_rebinding has been seen, later
        // deadlines go to the rebinding one.
        renew_step r = rebinding ? rebinding_timeout(&t, now, &next) : renewing_timeout(&t, now, &next);
        switch (r) {
        case renew_step::send_unicast: s.unicast.push_back(now - start); break;
        case renew_step::send_broadcast: s.broadcast.push_back(now - start); break;
        case renew_step::enter_rebinding: s.rebinding = now - start; rebinding = true; break;
        case renew_step::lease_lost: s.lost = now - start; return s;
        }
    }
    return s;
}

TEST(WdhcpcTimers, HourLeaseSchedule)
{
    // The last start lies so close to the 31-bit limit that adding the lease passes it; the
    // relative schedule must still be the same.
    for (int64_t start : {int64_t(0), int64_t(100), int64_t(0x7FFFFFF0)}) {
        schedule s = run_lease(3600, start);
        // The first renewal comes at half the lease, and the next ones after half of the time left
        // to t2 = 3600 * 7 / 8 = 3150: 1800 + 1350 / 2 = 2475, then 2475 + 675 / 2 = 2812. When
        // one second is left, at 3149, rebinding begins.
        EXPECT_EQ(s.unicast, (std::vector<int64_t>{1800, 2475, 2812, 2981, 3065, 3107, 3128, 3139, 3144, 3147, 3148}));
        EXPECT_EQ(s.rebinding, 3149);
        // The same halving now runs towards the end of the lease: 3150 + 450 / 2 = 3375, then 3375
        // + 225 / 2 = 3487. The lease is given up one second before it ends.
        EXPECT_EQ(s.broadcast, (std::vector<int64_t>{3150, 3375, 3487, 3543, 3571, 3585, 3592, 3596, 3598}));
        EXPECT_EQ(s.lost, 3599);
    }
}

TEST(WdhcpcTimers, LongAndInfiniteLeases)
{
    lease_timers t;
    // 0xFFFFFFFE * 7 wraps in 32 bits; the 64-bit product does not.
    EXPECT_EQ(start_lease(&t, 0xFFFFFFFE, 1000), int64_t(1000) + 0x7FFFFFFF);
    EXPECT_EQ(t.t2, uint32_t(uint64_t(0xFFFFFFFE) * 7 / 8));
    // A product cut to 32 bits would be 0xFFFFFFF2, and an eighth of it is 0x1FFFFFFE, well below
    // t1 = 0x7FFFFFFF. Rebinding would then be due before renewing.
    EXPECT_GT(t.t2, t.t1);
    schedule s = run_lease(0xFFFFFFFE, 0x7FFFFFF0);
    EXPECT_FALSE(s.unicast.empty());
    EXPECT_GT(s.rebinding, s.unicast.back());
    EXPECT_GT(s.lost, s.broadcast.back());
    EXPECT_LE(s.lost, int64_t(0xFFFFFFFE));

    // An infinite lease sets no deadline, so it is neither renewed nor lost.
    EXPECT_EQ(start_lease(&t, LEASE_INFINITE, 0x7FFFFFF0), TIMEOUT_NEVER);
    schedule inf = run_lease(LEASE_INFINITE, 5);
    EXPECT_TRUE(inf.unicast.empty());
    EXPECT_EQ(inf.lost, -1);
}

// Queue calls against a queue 63 made in a fresh IPC namespace.
TEST(WdhcpcQueue, SendAndReceiveInPrivateNamespace)
{
    SANDBOX_NEEDS_ROOT();
    // The body runs in a namespace of its own, so the fixed key cannot meet a queue of the host.
    // Its return code tells which step failed, and 0 means success.
    int rc = sandbox::run(CLONE_NEWIPC, [] {
        int q = msgget(MGMT_QUEUE_KEY, IPC_CREAT | 0600);
        if (q < 0)
            return 2;
        // A lease record arrives with its header.
        wdhcp_lease_info info{};
        info.status = 1;
        if (qv_ipc_send(MGMT_MODULE_DAEMON, MGMT_CMD_LEASE_INFO, &info, 28) != 0)
            return 3;
        mgmt_msg got{};
        // The size leaves out the leading type field, as message queues count it. IPC_NOWAIT makes
        // a missing message an immediate failure instead of a hang.
        ssize_t n = msgrcv(q, &got, MGMT_TEXT_MAX, 1, IPC_NOWAIT);
        // 24 header bytes come before the 28-byte record, whose first byte is the status set
        // above.
        if (n != 24 + 28 || got.magic != MGMT_MAGIC || got.src_id != 6 || got.command != 3 || got.payload[0] != 1) {
            fprintf(stderr, "record: n=%zd\n", n);
            return 4;
        }
        // Queues a raw message of the given text size. The command byte sits right after the
        // 24-byte header, so a text of 24 bytes has none.
        auto put = [&](size_t text, uint8_t command) {
            static uint8_t raw[sizeof(long) + 8192];
            memset(raw, 0, sizeof raw);
            mgmt_msg *m = reinterpret_cast<mgmt_msg *>(raw);
            fill_mgmt_header(m, MGMT_MODULE_DHCPC, 0);
            if (text > 24)
                raw[sizeof(long) + 24] = command;
            return msgsnd(q, raw, text, IPC_NOWAIT);
        };
        // A command; then an oversized one (cut, not stuck); then a short one
        // that must not replay the previous byte.
        put(25, 1);
        put(4000, 2);
        put(24, 0);
        testing::internal::CaptureStdout();
        // The fourth call finds the queue empty and gives -1; the header-only message before it
        // gives -5.
        int a = dhcp_ipc_rcv(6), b = dhcp_ipc_rcv(6), c = dhcp_ipc_rcv(6), d = dhcp_ipc_rcv(6);
        std::string out = testing::internal::GetCapturedStdout();
        if (a != 1 || b != 2 || c != -5 || d != -1) {
            fprintf(stderr, "commands: %d %d %d %d\n", a, b, c, d);
            return 5;
        }
        // A full queue: a bounded number of tries, then -2.
        msqid_ds ds;
        msgctl(q, IPC_STAT, &ds);
        // With room for 100 bytes the 1052-byte record cannot be queued even though the queue is
        // empty, so every attempt fails in the same way.
        ds.msg_qbytes = 100;
        msgctl(q, IPC_SET, &ds);
        testing::internal::CaptureStdout();
        int full = qv_ipc_send(MGMT_MODULE_DAEMON, MGMT_CMD_LEASE_INFO, &info, 1052);
        out = testing::internal::GetCapturedStdout();
        size_t tries = 0;
        // A failed attempt prints one line containing "msqid:", so counting the matches counts the
        // attempts. Stepping on by one keeps find from returning the same match again.
        for (size_t at = 0; (at = out.find("msqid:", at)) != std::string::npos; ++at)
            ++tries;
        if (full != -2 || tries != size_t(MGMT_SEND_ATTEMPTS)) {
            fprintf(stderr, "full queue: %d after %zu tries\n", full, tries);
            return 6;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace

// The management daemon re-creates queue 63: both directions find the new one.
TEST(WdhcpcQueue, RecreatedQueueIsFoundAgain)
{
    SANDBOX_NEEDS_ROOT();
    int rc = sandbox::run(CLONE_NEWIPC, [] {
        int q = msgget(MGMT_QUEUE_KEY, IPC_CREAT | 0600);
        wdhcp_lease_info info{};
        testing::internal::CaptureStdout();
        // The first send has to succeed on the original queue before that queue is removed,
        // otherwise the second send would prove nothing about finding a new one.
        bool first = qv_ipc_send(MGMT_MODULE_DAEMON, MGMT_CMD_LEASE_INFO, &info, 28) == 0;
        msgctl(q, IPC_RMID, nullptr);
        // A different id for the same key, as after the daemon's restart.
        int other = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        int fresh = msgget(MGMT_QUEUE_KEY, IPC_CREAT | 0600);
        bool again = qv_ipc_send(MGMT_MODULE_DAEMON, MGMT_CMD_LEASE_INFO, &info, 28) == 0;
        mgmt_msg got{};
        // Reads from the new queue directly, which shows that the record really arrived there and
        // that the send did not merely report success.
        bool delivered = msgrcv(fresh, &got, MGMT_TEXT_MAX, 1, IPC_NOWAIT) == 24 + 28;

        // The queue is replaced once more, this time to test the receiving side. The command is
        // waiting in the third queue before the client looks for it.
        msgctl(fresh, IPC_RMID, nullptr);
        int third = msgget(MGMT_QUEUE_KEY, IPC_CREAT | 0600);
        mgmt_msg command{};
        fill_mgmt_header(&command, MGMT_MODULE_DHCPC, 0);
        command.payload[0] = MGMT_RELEASE;
        // One byte past the header is the command itself.
        msgsnd(third, &command, MGMT_HEADER_SIZE + 1, IPC_NOWAIT);
        int received = dhcp_ipc_rcv(MGMT_MODULE_DHCPC);
        testing::internal::GetCapturedStdout();
        msgctl(other, IPC_RMID, nullptr);
        if (!first || !again || !delivered || received != MGMT_RELEASE) {
            fprintf(stderr, "first %d again %d delivered %d received %d\n", first, again, delivered, received);
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(WdhcpcAcceptance, UsableHostAddresses)
{
    struct row {
        const char *address;
        bool usable;
    } rows[] = {
        {"10.77.0.50", true},  {"192.168.1.1", true},   {"223.255.255.254", true}, {"1.0.0.0", true},
        {"0.0.0.0", false},    {"255.255.255.255", false}, {"127.0.0.1", false},   {"127.255.0.9", false},
        {"224.0.0.1", false},  {"239.1.2.3", false},    {"240.0.0.1", false},      {"250.1.1.1", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(usable_host_address(inet_addr(r.address)), r.usable) << r.address;
}

TEST(WdhcpcAcceptance, LeaseTimeHasAFloor)
{
    struct row {
        bool present;
        uint32_t sent;
        // Values below the floor are raised to it, and the infinite value passes unchanged. An
        // absent option gives 3600, which differs from an option that is present and holds 0.
        uint32_t kept;
    } rows[] = {{true, 0, LEASE_FLOOR}, {true, 1, LEASE_FLOOR},        {true, LEASE_FLOOR - 1, LEASE_FLOOR},
                {true, LEASE_FLOOR, LEASE_FLOOR}, {true, 3600, 3600}, {true, LEASE_INFINITE, LEASE_INFINITE},
                {false, 0, 3600}};
    for (const row &r : rows) {
        dhcp_packet p;
        init_header(&p, DHCPACK);
        if (r.present)
            add_simple_option(p.options, DHCP_LEASE_TIME, r.sent);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ack_lease_time(&p), r.kept) << r.sent;
        testing::internal::GetCapturedStdout();
    }
}
