// The server's lease table, pool search, publication, and its replies driven
// with messages built here (replies are caught before they reach the wire,
// ARP probes answered from a list).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/shm.h>

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "dhcp/lease_table.h"
#include "dhcp/pending_offers.h"
#include "dhcp/server.h"
#include "tests/unit/sandbox.h"
#include "tests/unit/wdhcpd_test_util.h"

using namespace wdhcpd_test;

namespace {

// These lists are shared by the hooks and the tests, and SetUp empties them before each test.
std::set<uint32_t> taken;      // addresses another host answers for
std::vector<uint32_t> probed;  // every address probed, in order
std::vector<dhcp_packet> sent; // replies
// Runs parallel to sent: the entry at an index tells whether the reply at that index was forced to
// broadcast.
std::vector<int> sent_broadcast;
// Ordinary memory used in place of the shared segment, so write_leases can be tested without
// System V calls.
uint8_t segment[LEASES_SHM_SIZE];

// Answers 0 for an address in taken and 1 for a free one. It notes the address before it decides,
// so probed also lists the addresses found in use.
int fake_probe(uint32_t addr, const uint8_t *)
{
    probed.push_back(addr);
    return taken.count(addr) ? 0 : 1;
}

// Copies the packet, so a test can look at it after the handler has returned.
int catch_reply(const dhcp_packet *reply, int force_broadcast)
{
    sent.push_back(*reply);
    sent_broadcast.push_back(force_broadcast);
    return 548;
}

const uint8_t mac_a[16] = {0x02, 0, 0, 0, 0, 0xa};
const uint8_t mac_b[16] = {0x02, 0, 0, 0, 0, 0xb};
// Must stay equal to the static_lease line in SetUp. Like the other two it has 16 bytes, because
// request() copies the full length of chaddr.
const uint8_t mac_static[16] = {0x02, 0, 0, 0, 0, 0x5};

// Clears all 32 bytes and copies at most 31, so the name always ends in a zero and no old bytes
// follow it. The array reference makes the compiler reject a buffer of another size.
uint8_t name32(const char *text, uint8_t (&out)[32])
{
    memset(out, 0, 32);
    strncpy(reinterpret_cast<char *>(out), text, 31);
    return out[0];
}

// Gives each test a fresh server: a pool of ten addresses, a table of eight records, one static
// lease outside the pool, and hooks for probes and replies. The server keeps its state in globals,
// so anything a test changes there has to be set again in SetUp.
class Wdhcpd : public ::testing::Test {
protected:
    std::string events_path;

    // Releases what is there before building anew, so a test may also call it by hand, as
    // RequestTable does for each row.
    void SetUp() override
    {
        // leases is null here after TearDown, and free accepts null.
        free(leases);
        free_config(server_config);
        parsed p = parse("start 10.1.0.10\nend 10.1.0.19\nmax_leases 8\nmin_lease 60\n"
                         "option lease 3600\noption router 10.1.0.1\noption dns 10.1.0.1\n"
                         "static_lease 02:00:00:00:00:05 10.1.0.50\n");
        // A plain structure copy: for a moment both records point at the same strings and lists,
        // so the source has to be emptied before p is destroyed.
        server_config = p.cfg;
        p.cfg = server_config_t{}; // owned by server_config now
        // Must come before the table is allocated, because it may lower max_leases, which sets the
        // table's size. Eight leases fit the ten addresses, so here the value stays 8. It also
        // takes the lease time of 3600 from the option.
        apply_config_sanity(&server_config);
        server_config.server_address = ip("10.1.0.1");
        // Zeroed memory is a valid empty table, since a record in state 0 is free.
        leases = static_cast<wdhcp_lease *>(calloc(server_config.max_leases, sizeof(wdhcp_lease)));
        leases_shm = segment;
        // A pattern other than zero shows afterwards which bytes write_leases really wrote,
        // including the zeros of its end record.
        memset(segment, 0xaa, sizeof segment);
        // Both hooks must be in place before the first message is handled; without them a test
        // would send real probes and replies.
        lease_address_probe = fake_probe;
        server_reply_sink = catch_reply;
        taken.clear();
        probed.clear();
        sent.clear();
        sent_broadcast.clear();
        events_path = write_temp("");
        // Sends the server's event log to the temporary file, which starts empty, so events() sees
        // only what this test caused.
        setenv("OMBRIX_MSGLOG_FILE", events_path.c_str(), 1);
    }
    void TearDown() override
    {
        free(leases);
        // The next SetUp frees this pointer again, so it must not keep the old address.
        leases = nullptr;
        free_config(server_config);
        unsetenv("OMBRIX_MSGLOG_FILE");
        unlink(events_path.c_str());
    }

    // Event texts with their level, "5 DHCPS:..." one per line.
    std::string events()
    {
        // Reads the file from its start on every call, so the result holds all events since SetUp
        // and not just the new ones.
        std::ifstream in(events_path);
        std::string line, out;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string up, level, module, rest;
            fields >> up >> level >> module;
            std::getline(fields, rest);
            // The first and third fields are dropped, the first because it would differ from run
            // to run. The rest still begins with its blank, so none is added after the level.
            out += level + rest + "\n";
        }
        return out;
    }

    // A client message with only its type option set; the tests add the others. All 16 bytes of
    // mac are read, so a shorter array must not be passed.
    static dhcp_packet request(uint8_t type, const uint8_t *mac)
    {
        dhcp_packet p;
        init_header(&p, type);
        p.xid = htonl(0x1234);
        memcpy(p.chaddr, mac, 16);
        return p;
    }
    static void add_ip(dhcp_packet &p, uint8_t code, const char *addr)
    {
        // ip() gives network order while add_simple_option takes the number in host order, as
        // add_u32 passes it, hence the conversion.
        add_simple_option(p.options, code, ntohl(ip(addr)));
    }
    static void add_u32(dhcp_packet &p, uint8_t code, uint32_t v) { add_simple_option(p.options, code, v); }
    static void add_name(dhcp_packet &p, const char *name)
    {
        // An option is laid out as code, length and text without a closing zero. The buffer leaves
        // room for a name of at most 38 characters.
        uint8_t item[40] = {DHCP_HOST_NAME, uint8_t(strlen(name))};
        memcpy(item + 2, name, strlen(name));
        add_option_string(p.options, item);
    }

    static uint8_t type_of(const dhcp_packet &p)
    {
        // The start value 0 is no DHCP message type, so it cannot be taken for a real reply type.
        uint8_t t = 0;
        get_option_u8(&p, DHCP_MESSAGE_TYPE, &t);
        return t;
    }
    // False when the packet has no lease time at all, which is what the INFORM test relies on.
    static bool lease_time_of(const dhcp_packet &p, uint32_t *v) { return get_option_u32(&p, DHCP_LEASE_TIME, v); }
    // Lease expiries count in seconds of uptime, not in wall-clock time, so tests must set and
    // compare them with this clock.
    static uint32_t now() { return uint32_t(uptime()); }
};

TEST_F(Wdhcpd, TableAddFindClear)
{
    uint8_t host[32];
    name32("alpha", host);
    wdhcp_lease *a = add_lease(LEASE_ACKED, host, mac_a, ip("10.1.0.10"), 100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->state, LEASE_ACKED);
    // One second of tolerance, because the clock may tick between the call and the check.
    EXPECT_NEAR(double(a->expires), double(now() + 100), 1.0);
    EXPECT_EQ(find_lease_by_chaddr(mac_a), a);
    EXPECT_EQ(find_lease_by_yiaddr(ip("10.1.0.10")), a);

    // A new address for the same client removes its old record, and the
    // record of anybody else holding the new address.
    wdhcp_lease *b = add_lease(LEASE_ACKED, host, mac_b, ip("10.1.0.11"), 100);
    // Takes b's address for a's client, so two records have to go: a's old one at .10 and b's at
    // .11. The time 0xffffffff stands for no end and is stored as it is, not added to the uptime.
    wdhcp_lease *a2 = add_lease(LEASE_ACKED, host, mac_a, ip("10.1.0.11"), 0xffffffff);
    EXPECT_EQ(a2->expires, LEASE_FOREVER);
    EXPECT_EQ(find_lease_by_yiaddr(ip("10.1.0.10")), nullptr);
    EXPECT_EQ(find_lease_by_chaddr(mac_b), nullptr);
    // The table may put the new record into the slot b had or into another one. In the second case
    // b's slot must be free.
    EXPECT_EQ(b->state == LEASE_FREE || b == a2, true);

    // Conflict records carry a blank MAC: a client with a blank MAC matches nothing.
    add_lease(LEASE_CONFLICT, blank_host_name, blank_chaddr, ip("10.1.0.12"), 100);
    EXPECT_EQ(find_lease_by_chaddr(blank_chaddr), nullptr);
    EXPECT_NE(find_lease_by_yiaddr(ip("10.1.0.12")), nullptr);

    // With address 0 the MAC alone selects what is removed, so the conflict record at .12 has to
    // survive.
    clear_lease(mac_a, 0);
    EXPECT_EQ(find_lease_by_chaddr(mac_a), nullptr);
    EXPECT_NE(find_lease_by_yiaddr(ip("10.1.0.12")), nullptr); // blank chaddr clears by address only
}

TEST_F(Wdhcpd, FullTableAndFreeRecords)
{
    uint8_t host[32];
    name32("h", host);
    // Fills all eight records with different MACs and the addresses .10 to .17. The addition is
    // done in host order, since adding to a network-order value would change the wrong byte on a
    // little-endian CPU.
    for (uint32_t i = 0; i < server_config.max_leases; ++i) {
        uint8_t mac[16] = {0x02, 1, 0, 0, 0, uint8_t(i)};
        ASSERT_NE(add_lease(LEASE_ACKED, host, mac, htonl(ntohl(ip("10.1.0.10")) + i), 100), nullptr);
    }
    EXPECT_EQ(oldest_expired_lease(), nullptr);
    // Live records are never pushed out: the call fails with null. Neither the MAC nor the address
    // is in the table, so no record is freed as a duplicate on the way.
    EXPECT_EQ(add_lease(LEASE_ACKED, host, mac_a, ip("10.1.0.30"), 100), nullptr);
    // An expired record is reused, the oldest first.
    leases[3].expires = now() - 5;
    // The smaller expiry lies further back, so record 5 is chosen before record 3 although it
    // comes later in the table.
    leases[5].expires = now() - 10;
    EXPECT_EQ(oldest_expired_lease(), &leases[5]);
    // A record in state 0 is free whatever its expiry says.
    memset(&leases[6], 0, sizeof leases[6]);
    // The expiry lies in the future, so only the state can make this record count as free, and it
    // wins even over the two expired ones.
    leases[6].expires = now() + 1000;
    EXPECT_EQ(oldest_expired_lease(), &leases[6]);
    EXPECT_TRUE(lease_expired(&leases[6]));
}

TEST_F(Wdhcpd, Publication)
{
    // Seven records follow, and only the first two may be published; each of the others breaks one
    // condition.
    uint8_t host[32], blank[32] = {};
    name32("pc", host);
    add_lease(LEASE_ACKED, host, mac_a, ip("10.1.0.10"), 100);
    add_lease(LEASE_ACKED, host, mac_static, ip("10.1.0.50"), 0xffffffff);
    add_lease(LEASE_OFFERED, host, mac_b, ip("10.1.0.11"), 100);                  // offered
    add_lease(LEASE_CONFLICT, blank_host_name, blank_chaddr, ip("10.1.0.12"), 100); // conflict
    uint8_t mac_c[16] = {0x02, 0, 0, 0, 0, 0xc};
    add_lease(LEASE_ACKED, blank, mac_c, ip("10.1.0.13"), 100);                     // blank host name
    // The first six bytes are zero but the seventh is not, so this differs from blank_chaddr over
    // 16 bytes. The record is still left out, because the Ethernet part of the MAC is what counts.
    uint8_t mac_zero6[16] = {0, 0, 0, 0, 0, 0, 1};
    add_lease(LEASE_ACKED, host, mac_zero6, ip("10.1.0.14"), 100);                  // zero MAC
    uint8_t mac_d[16] = {0x02, 0, 0, 0, 0, 0xd};
    wdhcp_lease *old = add_lease(LEASE_ACKED, host, mac_d, ip("10.1.0.15"), 100);
    old->expires = now() - 1;                                                      // expired

    write_leases();
    // Room for the two published records and the end record. The bytes are copied out because
    // segment is a plain byte array without the alignment of a lease record.
    wdhcp_lease out[3];
    memcpy(out, segment, sizeof out);
    EXPECT_EQ(out[0].yiaddr, ip("10.1.0.10"));
    // The published value is the time left, about 100, while the table itself holds the uptime at
    // which the lease ends.
    EXPECT_NEAR(double(out[0].expires), 100.0, 1.0);
    EXPECT_EQ(out[0].state, LEASE_ACKED);
    EXPECT_STREQ(reinterpret_cast<char *>(out[0].hostname), "pc");
    EXPECT_EQ(memcmp(out[0].chaddr, mac_a, 16), 0);
    EXPECT_EQ(out[1].yiaddr, ip("10.1.0.50"));
    // A lease without end keeps its special value and is not turned into a time left.
    EXPECT_EQ(out[1].expires, LEASE_FOREVER);
    wdhcp_lease zero{};
    // An all-zero record marks the end of the list for whoever reads the segment. The fill pattern
    // set in SetUp proves that it was written.
    EXPECT_EQ(memcmp(&out[2], &zero, sizeof zero), 0);
    EXPECT_EQ(old->state, LEASE_FREE); // expired records are cleared

    // Without "remaining" only the end record is written, and nothing is cleared.
    server_config.remaining = 0;
    wdhcp_lease *late = add_lease(LEASE_ACKED, host, mac_d, ip("10.1.0.15"), 100);
    late->expires = now() - 1;
    memset(segment, 0xaa, sizeof segment);
    write_leases();
    EXPECT_EQ(memcmp(segment, &zero, sizeof zero), 0);
    // Byte 60 still has the fill pattern, so the writing stopped before it.
    EXPECT_EQ(segment[60], 0xaa);
    EXPECT_EQ(late->state, LEASE_ACKED);
}

TEST_F(Wdhcpd, FindAddress)
{
    // The limits are set directly in the record so that the pool crosses from .255 to .0, and the
    // sanity rules are not run on them.
    server_config.start = ip("10.1.0.254");
    server_config.end = ip("10.1.1.2");
    dhcp_packet p = request(DHCPDISCOVER, mac_a);
    taken = {ip("10.1.0.254")};
    // .254 answers (conflict record), .255 and .0 are skipped without a probe.
    EXPECT_EQ(dotted(find_address(&p, 0)), "10.1.1.1");
    // The probe list is the real proof: a skipped address must cost no probe, because each real
    // one takes waiting time.
    EXPECT_EQ(probed, (std::vector<uint32_t>{ip("10.1.0.254"), ip("10.1.1.1")}));
    // An address that answers is kept in the table as a conflict, so later searches pass it by.
    wdhcp_lease *conflict = find_lease_by_yiaddr(ip("10.1.0.254"));
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(conflict->state, LEASE_CONFLICT);

    // Static lease addresses are never handed out from the pool.
    server_config.start = ip("10.1.0.50");
    server_config.end = ip("10.1.0.50");
    // The pool consists of the one reserved address, so nothing can be handed out, and 0 says so.
    EXPECT_EQ(find_address(&p, 0), 0u);

    // A pool that ends at the top of the address space ends the walk.
    server_config.start = ip("255.255.255.250");
    // Adding 1 to this address wraps to 0, so a loop that only tests for "not beyond the end"
    // would never stop.
    server_config.end = ip("255.255.255.255");
    taken = {ip("255.255.255.250"), ip("255.255.255.251"), ip("255.255.255.252"), ip("255.255.255.253"),
             ip("255.255.255.254")};
    probed.clear();
    EXPECT_EQ(find_address(&p, 0), 0u);
    // .250 to .254 are probed and .255 is skipped. With the earlier conflict this makes six
    // records, which still fit in the table of eight.
    EXPECT_EQ(probed.size(), 5u);
}

TEST_F(Wdhcpd, StaticLeaseOfferAndAck)
{
    dhcp_packet discover = request(DHCPDISCOVER, mac_static);
    handle_server_message(&discover);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(type_of(sent[0]), DHCPOFFER);
    EXPECT_EQ(dotted(sent[0].yiaddr), "10.1.0.50");
    uint32_t t;
    ASSERT_TRUE(lease_time_of(sent[0], &t));
    EXPECT_EQ(t, 0xffffffffu);
    // The address is reserved by the configuration, so no record is needed to hold it between
    // OFFER and REQUEST.
    EXPECT_EQ(find_lease_by_chaddr(mac_static), nullptr); // no record for the offer

    // Names this server and the offered address, as a client does when it accepts an offer. Only
    // now does the lease get a record.
    dhcp_packet req = request(DHCPREQUEST, mac_static);
    add_ip(req, DHCP_REQUESTED_IP, "10.1.0.50");
    add_ip(req, DHCP_SERVER_ID, "10.1.0.1");
    add_name(req, "fixed");
    handle_server_message(&req);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(type_of(sent[1]), DHCPACK);
    ASSERT_TRUE(lease_time_of(sent[1], &t));
    EXPECT_EQ(t, 0xffffffffu);
    wdhcp_lease *record = find_lease_by_chaddr(mac_static);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->expires, LEASE_FOREVER);
    write_leases();
    wdhcp_lease published;
    memcpy(&published, segment, sizeof published);
    EXPECT_EQ(published.expires, LEASE_FOREVER);
    EXPECT_EQ(published.yiaddr, ip("10.1.0.50"));
    // The whole log is compared, so an additional event or another order would fail as well.
    EXPECT_EQ(events(), "5 DHCPS:Recv DISCOVER from 02:00:00:00:00:05\n"
                        "5 DHCPS:Send OFFER with ip 10.1.0.50\n"
                        "5 DHCPS:Recv REQUEST from 02:00:00:00:00:05\n"
                        "5 DHCPS:Send ACK to 10.1.0.50\n");
}

TEST_F(Wdhcpd, OfferOrderAndLeaseClamps)
{
    // Option order: 53, 54, 51, then the configured ones by code.
    dhcp_packet d = request(DHCPDISCOVER, mac_a);
    handle_server_message(&d);
    ASSERT_EQ(sent.size(), 1u);
    const uint8_t *o = sent[0].options;
    const uint8_t expected_head[] = {53, 1, 2, 54, 4, 10, 1, 0, 1, 51, 4, 0, 0, 0x0e, 0x10, 3, 4, 10, 1, 0, 1, 6, 4};
    EXPECT_EQ(memcmp(o, expected_head, sizeof expected_head), 0);
    EXPECT_EQ(dotted(sent[0].yiaddr), "10.1.0.10");
    wdhcp_lease *offered = find_lease_by_chaddr(mac_a);
    ASSERT_NE(offered, nullptr);
    EXPECT_EQ(offered->state, LEASE_OFFERED);
    // The client sent no host name, so a fixed text is stored. A blank name would keep the lease
    // out of the published list later.
    EXPECT_STREQ(reinterpret_cast<char *>(offered->hostname), "Unknown");
    EXPECT_NE(events().find("3 DHCPS:lease host name not found"), std::string::npos);

    // A time below min_lease is not raised to 60 but replaced by the configured 3600, so 30 gives
    // 3600. Exactly 60 is allowed, 600 is granted as asked, and 7200 is cut to 3600.
    struct row {
        uint32_t asked;
        uint32_t granted;
    } rows[] = {{30, 3600}, {600, 600}, {7200, 3600}, {60, 60}};
    // The first row turns the offered record into a lease; the later ones renew that lease at the
    // same address.
    for (const row &r : rows) {
        sent.clear();
        dhcp_packet req = request(DHCPREQUEST, mac_a);
        add_ip(req, DHCP_REQUESTED_IP, "10.1.0.10");
        add_u32(req, DHCP_LEASE_TIME, r.asked);
        handle_server_message(&req);
        ASSERT_EQ(sent.size(), 1u);
        uint32_t t = 0;
        EXPECT_EQ(type_of(sent[0]), DHCPACK);
        ASSERT_TRUE(lease_time_of(sent[0], &t));
        EXPECT_EQ(t, r.granted) << r.asked;
        // The record must end when the client believes it does, so the expiry follows the granted
        // time and not the one asked for.
        EXPECT_NEAR(double(find_lease_by_chaddr(mac_a)->expires), double(now() + r.granted), 1.0);
    }

    // A client with a live lease is offered its address for the time it has left.
    find_lease_by_chaddr(mac_a)->expires = now() + 1000;
    sent.clear();
    handle_server_message(&d);
    uint32_t t = 0;
    ASSERT_TRUE(lease_time_of(sent[0], &t));
    EXPECT_NEAR(double(t), 1000.0, 1.0);
    // The new DISCOVER takes the acknowledged lease back to the offered state until the client
    // sends its REQUEST.
    EXPECT_EQ(find_lease_by_chaddr(mac_a)->state, LEASE_OFFERED);
}

TEST_F(Wdhcpd, RequestTable)
{
    // Each row combines what the server remembers with the fields a client may send. With a
    // record, a foreign server id or a wrong address is refused. Without one, a foreign server id
    // gets silence, a free pool address is granted, and the rest is refused.
    struct row {
        const char *what;
        bool has_record;
        const char *server_id;
        const char *requested;
        const char *ciaddr;
        uint8_t reply; // 0: none
    } rows[] = {
        {"own server id", true, "10.1.0.1", "10.1.0.10", nullptr, DHCPACK},
        {"foreign server id, record", true, "10.1.0.2", "10.1.0.10", nullptr, DHCPNAK},
        {"own server id, other ip", true, "10.1.0.1", "10.1.0.11", nullptr, DHCPNAK},
        {"foreign server id, no record", false, "10.1.0.2", "10.1.0.10", nullptr, 0},
        {"renewal by ciaddr", true, nullptr, nullptr, "10.1.0.10", DHCPACK},
        {"renewal, wrong ciaddr", true, nullptr, nullptr, "10.1.0.12", DHCPNAK},
        {"init-reboot, record", true, nullptr, "10.1.0.10", nullptr, DHCPACK},
        {"init-reboot, other ip", true, nullptr, "10.1.0.12", nullptr, DHCPNAK},
        {"nothing, no record", false, nullptr, nullptr, nullptr, DHCPNAK},
        {"free pool address", false, nullptr, "10.1.0.13", nullptr, DHCPACK},
        {"static address of another", false, nullptr, "10.1.0.50", nullptr, DHCPNAK},
        {"outside the pool", false, nullptr, "10.9.9.9", nullptr, DHCPNAK},
    };
    for (const row &r : rows) {
        // The framework calls SetUp once for the whole test, but every row needs an empty table
        // and an empty reply list.
        SetUp();
        if (r.has_record) {
            uint8_t host[32];
            name32("x", host);
            // The record stands for an earlier offer of .10, so the REQUEST in the row is judged
            // against that address.
            add_lease(LEASE_OFFERED, host, mac_a, ip("10.1.0.10"), 60);
        }
        dhcp_packet req = request(DHCPREQUEST, mac_a);
        if (r.server_id)
            add_ip(req, DHCP_SERVER_ID, r.server_id);
        if (r.requested)
            add_ip(req, DHCP_REQUESTED_IP, r.requested);
        if (r.ciaddr)
            req.ciaddr = ip(r.ciaddr);
        handle_server_message(&req);
        if (!r.reply) {
            // The client has chosen another server and this one holds nothing for it, so even a
            // NAK would be out of place.
            EXPECT_TRUE(sent.empty()) << r.what;
        } else {
            ASSERT_EQ(sent.size(), 1u) << r.what;
            EXPECT_EQ(type_of(sent[0]), r.reply) << r.what;
            if (r.reply == DHCPNAK) {
                // A refused client may have no usable address, so the NAK is forced to broadcast.
                EXPECT_EQ(sent_broadcast[0], 1) << r.what;
                // 53, 54 and the end mark only
                EXPECT_EQ(sent[0].options[3], DHCP_SERVER_ID) << r.what;
                // Option 53 fills bytes 0 to 2 and option 54 bytes 3 to 8, so the end mark must be
                // at 9. A lease time or a configured option would move it.
                EXPECT_EQ(sent[0].options[9], DHCP_END) << r.what;
            } else {
                EXPECT_NE(find_lease_by_yiaddr(sent[0].yiaddr), nullptr) << r.what;
                // Holds for both ways to an ACK: an offered record changes its state, and the free
                // pool address gets a new record.
                EXPECT_EQ(find_lease_by_yiaddr(sent[0].yiaddr)->state, LEASE_ACKED) << r.what;
            }
        }
        TearDown();
    }
}

// A REQUEST for an address outside the pool is refused before any probe.
TEST_F(Wdhcpd, OutsidePoolCostsNoProbe)
{
    dhcp_packet req = request(DHCPREQUEST, mac_a);
    add_ip(req, DHCP_REQUESTED_IP, "10.9.9.9");
    handle_server_message(&req);
    // Probing first would let any client make the server wait and send ARP for addresses it does
    // not manage.
    EXPECT_TRUE(probed.empty());
    EXPECT_EQ(find_lease_by_yiaddr(ip("10.9.9.9")), nullptr);
    char hex[16]; // the network-order value as this CPU reads it
    snprintf(hex, sizeof hex, "%x", ip("10.9.9.9"));
    EXPECT_EQ(events(), "5 DHCPS:Recv REQUEST from 02:00:00:00:00:0A\n"
                        "5 DHCPS:REQUEST ip " + std::string(hex) + " is not in the address pool\n"
                        "5 DHCPS:Send NAK\n");
    // An address in the pool that another host answers for is refused after the probe.
    sent.clear();
    taken = {ip("10.1.0.14")};
    dhcp_packet req2 = request(DHCPREQUEST, mac_a);
    add_ip(req2, DHCP_REQUESTED_IP, "10.1.0.14");
    handle_server_message(&req2);
    // at() throws when no reply was sent, where an index would read past the end of the list.
    EXPECT_EQ(type_of(sent.at(0)), DHCPNAK);
    // The probe's result outlives the refused request: the address is now blocked for other
    // clients as well.
    EXPECT_EQ(find_lease_by_yiaddr(ip("10.1.0.14"))->state, LEASE_CONFLICT);
}

// No ACK leaves without its record: with a full table the client gets a NAK.
TEST_F(Wdhcpd, NoAckWithoutRecord)
{
    uint8_t host[32];
    name32("h", host);
    // All eight records get live leases, while the pool still has .18 and .19 free. The table is
    // the limit here, not the addresses.
    for (uint32_t i = 0; i < server_config.max_leases; ++i) {
        uint8_t mac[16] = {0x02, 1, 0, 0, 0, uint8_t(i)};
        add_lease(LEASE_ACKED, host, mac, htonl(ntohl(ip("10.1.0.10")) + i), 1000);
    }
    dhcp_packet req = request(DHCPREQUEST, mac_a);
    add_ip(req, DHCP_REQUESTED_IP, "10.1.0.19");
    handle_server_message(&req);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(type_of(sent[0]), DHCPNAK);
    // The failed attempt must not leave a partial record for the client.
    EXPECT_EQ(find_lease_by_chaddr(mac_a), nullptr);

    sent.clear();
    dhcp_packet d = request(DHCPDISCOVER, mac_a);
    handle_server_message(&d);
    // A DISCOVER that cannot be served gets no reply at all, unlike the REQUEST above; only the
    // event log tells about it.
    EXPECT_TRUE(sent.empty());
    EXPECT_NE(events().find("3 DHCPS:lease pool is full, OFFER abandoned"), std::string::npos);
}

TEST_F(Wdhcpd, DeclineReleaseInformUnsupported)
{
    dhcp_packet d = request(DHCPDISCOVER, mac_a);
    handle_server_message(&d);
    // Kept aside because sent is cleared before the comparison further down.
    uint32_t offered = sent.at(0).yiaddr;
    dhcp_packet decline = request(DHCPDECLINE, mac_a);
    // The message names no address, so the server finds the one declined through the client's MAC.
    handle_server_message(&decline);
    wdhcp_lease *blocked = find_lease_by_yiaddr(offered);
    ASSERT_NE(blocked, nullptr);
    // The record stays but loses its owner: the blank MAC keeps the address from being found as
    // this client's lease, and the expiry blocks it for decline_time.
    EXPECT_EQ(memcmp(blocked->chaddr, blank_chaddr, 16), 0);
    EXPECT_NEAR(double(blocked->expires), double(now() + server_config.decline_time), 1.0);
    EXPECT_EQ(find_lease_by_chaddr(mac_a), nullptr);
    sent.clear();
    handle_server_message(&d); // the blocked address is not offered again
    EXPECT_NE(sent.at(0).yiaddr, offered);

    dhcp_packet release = request(DHCPRELEASE, mac_a);
    handle_server_message(&release);
    // After a RELEASE the client's record can no longer be found, so its address is not held for
    // it.
    EXPECT_EQ(find_lease_by_chaddr(mac_a), nullptr);

    sent.clear();
    dhcp_packet inform = request(DHCPINFORM, mac_b);
    // A client that sends INFORM already has its address and states it here; it only wants the
    // other settings.
    inform.ciaddr = ip("10.1.0.77");
    handle_server_message(&inform);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(type_of(sent[0]), DHCPACK);
    // The ACK to an INFORM grants nothing: no address, no lease time and no record, but the
    // configured options such as the router are there.
    EXPECT_EQ(sent[0].yiaddr, 0u);
    uint32_t t;
    EXPECT_FALSE(lease_time_of(sent[0], &t));
    EXPECT_NE(get_option(&sent[0], DHCP_ROUTER), nullptr);
    EXPECT_EQ(find_lease_by_chaddr(mac_b), nullptr);
    // With no relay and no forced broadcast, the reply goes straight to the address the client
    // gave in ciaddr.
    reply_destination dest = server_reply_destination(&sent[0], 0);
    EXPECT_EQ(dotted(dest.ip), "10.1.0.77");

    sent.clear();
    // OFFER is a message that servers send, so the server must not act on it. The warning goes to
    // stdout and not to the event log, hence the capture.
    dhcp_packet offer = request(DHCPOFFER, mac_b);
    std::string log = capture_stdout([&] { handle_server_message(&offer); });
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(log, "warning, unsupported DHCP message (02) -- ignoring\n");
}

TEST_F(Wdhcpd, ReplyDestinations)
{
    // The checks add one field after another to the same packet, so each also proves a rank. A
    // relay address comes first, then a forced broadcast, then ciaddr, then the broadcast flag,
    // and last yiaddr with the client's MAC.
    dhcp_packet p = request(DHCPOFFER, mac_a);
    p.yiaddr = ip("10.1.0.10");
    reply_destination d = server_reply_destination(&p, 0);
    EXPECT_EQ(dotted(d.ip), "10.1.0.10");
    // 68 is the port DHCP clients listen on; a relay is addressed on the server port 67, as the
    // last check shows.
    EXPECT_EQ(d.port, 68);
    EXPECT_EQ(memcmp(d.mac, mac_a, 6), 0);
    p.flags = htons(BROADCAST_FLAG);
    d = server_reply_destination(&p, 0);
    EXPECT_EQ(dotted(d.ip), "255.255.255.255");
    p.ciaddr = ip("10.1.0.33");
    EXPECT_EQ(dotted(server_reply_destination(&p, 0).ip), "10.1.0.33");
    // A forced broadcast wins over ciaddr, which a NAK needs when the client's address is the very
    // thing being refused.
    EXPECT_EQ(dotted(server_reply_destination(&p, 1).ip), "255.255.255.255");
    p.giaddr = ip("10.2.0.1");
    d = server_reply_destination(&p, 1);
    EXPECT_TRUE(d.via_relay);
    EXPECT_EQ(dotted(d.ip), "10.2.0.1");
    EXPECT_EQ(d.port, 67);
}

// Segment 47 in an IPC namespace of the test's own: missing, 272 and 273 leases.
TEST(WdhcpdSegment, AttachRules)
{
    // Creating an IPC namespace needs root rights.
    SANDBOX_NEEDS_ROOT();
    // The namespace starts without segments, so key 47 cannot clash with one in use on the
    // machine. The steps report through the return value, a different number for each failure and
    // 0 for success.
    int rc = sandbox::run(CLONE_NEWIPC, [] {
        memset(&server_config, 0, sizeof server_config);
        server_config.max_leases = 272;
        std::string out = capture_stdout([] {});
        // The server only attaches to a segment and does not create it, so a missing one is an
        // error.
        if (dhcps_shm_init() != -1) {
            fprintf(stderr, "attached a missing segment\n");
            return 1;
        }
        // Created only after the first check, which needs the key to be absent.
        if (shmget(47, 16384, IPC_CREAT | 0600) < 0)
            return 2;
        if (dhcps_shm_init() != 0) {
            fprintf(stderr, "272 refused\n");
            return 3;
        }
        server_config.max_leases = 273;
        out = capture_stdout([] {
            if (dhcps_shm_init() != -1)
                fprintf(stderr, "273 accepted\n");
        });
        // A failed check inside the capture prints to stderr, so it cannot mix with the text
        // compared here. The message must match exactly as it is spelled.
        if (out != "two many clients\n") {
            fprintf(stderr, "got %s\n", out.c_str());
            return 4;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace

// Offers that wait for their probes while the loop goes on: the loop's steps
// with the probe's socket left out (a probe "runs" while probing is set).
namespace {

pending_offer table[4];
// The probe hook receives only an address, so this tells it which waiting offer the search belongs
// to. It must be set before sendOffer runs.
pending_offer *searching;

// Takes the verdict from the table if there is one. Only PROBE_STARTED begins a new probe, and
// setting probing is what makes the other searches pass over that address. The deadline is a fixed
// number so that the test can predict it.
int deferred_probe(uint32_t addr, const uint8_t *)
{
    int verdict = pending_verdict(table, 4, searching, addr);
    if (verdict == PROBE_STARTED) {
        probed.push_back(addr);
        searching->probing = addr;
        searching->deadline = 1000;
    }
    return verdict;
}

// sendOffer with the verdicts had so far; true when it answered.
bool search(pending_offer *offer)
{
    searching = offer;
    lease_deferred_probe = deferred_probe;
    // sendOffer reports through this flag that it stopped to wait for a probe, so an old value
    // must be gone before the call.
    lease_probe_deferred = false;
    // The search starts from the beginning each time; the verdicts learned so far carry it past
    // the addresses already settled.
    sendOffer(&offer->message);
    // Must be read before the flag is reset two lines down.
    bool deferred = lease_probe_deferred;
    lease_deferred_probe = nullptr;
    lease_probe_deferred = false;
    // A search that did not stop for a probe is finished, so its slot can take another client.
    if (!deferred)
        offer->used = false;
    return !deferred;
}

bool end_probe(pending_offer *offer, bool in_use)
{
    uint32_t addr = offer->probing;
    // Cleared before the search runs again; otherwise the address would still count as under
    // probe.
    offer->probing = 0;
    // The conflict goes into the lease table, where all searches see it, while pending_learn keeps
    // the verdict for this offer alone.
    if (in_use)
        record_conflict(addr);
    pending_learn(offer, addr, in_use);
    return search(offer);
}

} // namespace

TEST_F(Wdhcpd, ProbesOfWaitingOffersRunSideBySide)
{
    memset(table, 0, sizeof table);
    const uint8_t mac_c[16] = {0x02, 0, 0, 0, 0, 0xc};
    dhcp_packet a = request(DHCPDISCOVER, mac_a), b = request(DHCPDISCOVER, mac_b);
    dhcp_packet s = request(DHCPDISCOVER, mac_static), c = request(DHCPDISCOVER, mac_c);
    // A transaction number of its own, so that b's answer can be told from those of the other
    // clients.
    b.xid = htonl(0xb);
    add_ip(c, DHCP_REQUESTED_IP, "10.1.0.11"); // what b's probe is asking about
    pending_offer *pa = &table[0], *pb = &table[1], *ps = &table[2], *pc = &table[3];
    pending_start(pa, &a);
    pending_start(pb, &b);
    pending_start(ps, &s);
    pending_start(pc, &c);

    // Each search stops at its first unknown address; none asks about an
    // address another one is probing.
    EXPECT_FALSE(search(pa));
    EXPECT_FALSE(search(pb));
    EXPECT_FALSE(search(ps));
    EXPECT_FALSE(search(pc));
    // The first free pool address goes to a, so b moves on to .11, and the static client probes
    // its reserved .50. c asked for .11, finds it under b's probe and takes .12.
    EXPECT_EQ(dotted(pa->probing), "10.1.0.10");
    EXPECT_EQ(dotted(pb->probing), "10.1.0.11");
    EXPECT_EQ(dotted(ps->probing), "10.1.0.50");
    EXPECT_EQ(dotted(pc->probing), "10.1.0.12");
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(pending_next_deadline(table, 4), 1000);
    // While an offer waits, its address is held only by the pending table and not yet by a lease
    // record.
    EXPECT_EQ(find_lease_by_yiaddr(ip("10.1.0.10")), nullptr);

    // An answer moves a's search on, past the addresses still under probe.
    EXPECT_FALSE(end_probe(pa, true));
    // .10 is now a conflict, and .11 and .12 are being probed by b and c, so .13 is the next one.
    EXPECT_EQ(dotted(pa->probing), "10.1.0.13");
    const wdhcp_lease *conflict = find_lease_by_yiaddr(ip("10.1.0.10"));
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(conflict->state, LEASE_CONFLICT);

    // Silence: answered as a search that had waited.
    EXPECT_TRUE(end_probe(pb, false));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].xid, htonl(0xb));
    EXPECT_EQ(dotted(sent[0].yiaddr), "10.1.0.11");
    // The record appears only together with the answer, as it does without deferred probes.
    EXPECT_EQ(find_lease_by_chaddr(mac_b)->state, LEASE_OFFERED);

    // The static address answers: the static client is offered from the pool,
    // which it probes afresh; the verdict it had is not asked again.
    EXPECT_FALSE(end_probe(ps, true));
    // From the start of the pool: .10 is a conflict, .11 is offered to b, and .12 and .13 are
    // under probe for c and a, which leaves .14.
    EXPECT_EQ(dotted(ps->probing), "10.1.0.14");
    EXPECT_EQ(pending_verdict(table, 4, ps, ip("10.1.0.50")), PROBE_IN_USE);

    // The remaining probes end in silence, in another order than they began, and the replies
    // follow the order in which they end.
    EXPECT_TRUE(end_probe(pc, false));
    EXPECT_TRUE(end_probe(pa, false));
    EXPECT_TRUE(end_probe(ps, false));
    ASSERT_EQ(sent.size(), 4u);
    std::set<uint32_t> offered;
    for (const dhcp_packet &reply : sent)
        offered.insert(reply.yiaddr);
    // A set drops duplicates, so a size of four means that no address was offered twice.
    EXPECT_EQ(offered.size(), 4u);
    EXPECT_EQ(dotted(sent[1].yiaddr), "10.1.0.12");
    EXPECT_EQ(dotted(sent[2].yiaddr), "10.1.0.13");
    EXPECT_EQ(dotted(sent[3].yiaddr), "10.1.0.14");
    // -1 means that no probe is running, so there is no deadline to wait for.
    EXPECT_EQ(pending_next_deadline(table, 4), -1);
    EXPECT_EQ(pending_free_slot(table, 4), &table[0]);
    // .10, .11, .50, .12, .13 and .14: repeating a search must not repeat its probes.
    EXPECT_EQ(probed.size(), 6u); // each address once
}

TEST(PendingOffers, TableKeepsItsLatestVerdictsAndFindsItsClients)
{
    static pending_offer t[2];
    memset(t, 0, sizeof t);
    dhcp_packet d{};
    d.chaddr[5] = 7;
    // The second slot is used on purpose, so that finding the client and finding a free slot must
    // give different results.
    pending_start(&t[1], &d);
    EXPECT_EQ(pending_find(t, 2, d.chaddr), &t[1]);
    EXPECT_EQ(pending_free_slot(t, 2), &t[0]);
    // Two more verdicts than the table holds, so those of addresses 1 and 2 have to give way. Even
    // addresses are learned as in use and odd ones as free.
    for (uint32_t a = 1; a <= PROBE_VERDICTS_MAX + 2; ++a)
        pending_learn(&t[1], a, a % 2 == 0);
    pending_learn(&t[1], PROBE_VERDICTS_MAX + 2, false); // a second verdict replaces the first
    // Replacing a verdict for a known address takes no additional place, and the count never
    // passes the maximum.
    EXPECT_EQ(t[1].verdict_count, PROBE_VERDICTS_MAX);
    // PROBE_STARTED is the answer for an address without a verdict: the caller has to probe it
    // again.
    EXPECT_EQ(pending_verdict(t, 2, &t[1], 1), PROBE_STARTED); // the oldest went
    EXPECT_EQ(pending_verdict(t, 2, &t[1], 4), PROBE_IN_USE);
    EXPECT_EQ(pending_verdict(t, 2, &t[1], 5), PROBE_FREE);
    EXPECT_EQ(pending_verdict(t, 2, &t[1], PROBE_VERDICTS_MAX + 2), PROBE_FREE);
}
