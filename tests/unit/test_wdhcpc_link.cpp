// The management-daemon link of the WAN client: route option decoding, the
// lease record, the queue header and the command checks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dhcp/mgmt_link.h"

namespace {

uint32_t ip(const char *text) { return inet_addr(text); }

std::string dotted(uint32_t a)
{
    in_addr in{a};
    // inet_ntoa reuses one static buffer. Returning a string copies the text at once, so several
    // results can be joined in one expression, as route_text does.
    return inet_ntoa(in);
}

// A reply message whose options area holds the given raw bytes.
struct message {
    dhcp_packet p;
    size_t at = 0;
    message()
    {
        init_header(&p, DHCPACK);
        // The position of the end mark is where the next option goes.
        at = size_t(end_option(p.options));
        p.yiaddr = ip("10.77.0.50");
    }
    // Appends one option by overwriting the end mark and writing a new one after the value, so the
    // message is complete after each call. Returning the object allows chaining. The value must
    // fit a one-byte length and the space left in the options area.
    message &opt(uint8_t code, const std::vector<uint8_t> &value)
    {
        p.options[at++] = code;
        p.options[at++] = uint8_t(value.size());
        memcpy(p.options + at, value.data(), value.size());
        at += value.size();
        p.options[at] = DHCP_END;
        return *this;
    }
};

std::string route_text(const wdhcp_route &r)
{
    return dotted(r.dest) + "/" + dotted(r.mask) + " via " + dotted(r.gateway) + " flag " +
           std::to_string(r.flag);
}

// Sends the event messages of the code under test to a private temporary file, named through the
// environment, for as long as the object lives. It must be created before the call whose messages
// are wanted. The destructor also runs when an assertion leaves the test early.
struct event_log {
    std::string path;
    event_log()
    {
        // mkstemp writes the chosen name into its argument, so this must be a writable array.
        char tmpl[] = "/tmp/wdhcpc-events-XXXXXX";
        int fd = mkstemp(tmpl);
        // The file just has to exist; it is later opened by name.
        close(fd);
        path = tmpl;
        setenv("OMBRIX_MSGLOG_FILE", path.c_str(), 1);
    }
    ~event_log()
    {
        unsetenv("OMBRIX_MSGLOG_FILE");
        unlink(path.c_str());
    }
    std::string text()
    {
        // Opens the file anew, so the text includes everything written up to this call.
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST(WdhcpcRoutes, ClasslessEntries)
{
    struct row {
        // An entry is a prefix width, as many destination bytes as the width needs, and four
        // router bytes. Width 20 needs 3 bytes, and width 0 needs none, so a default route takes 5
        // bytes in total.
        std::vector<uint8_t> bytes;
        int count;
        std::vector<std::string> routes;
    } rows[] = {
        {{24, 192, 168, 2, 10, 0, 0, 1}, 1, {"192.168.2.0/255.255.255.0 via 10.0.0.1 flag 1"}},
        {{0, 10, 0, 0, 1}, 1, {"0.0.0.0/0.0.0.0 via 10.0.0.1 flag 1"}},
        {{32, 10, 1, 2, 3, 10, 0, 0, 9, 8, 10, 10, 0, 0, 2},
         2,
         {"10.1.2.3/255.255.255.255 via 10.0.0.9 flag 1", "10.0.0.0/255.0.0.0 via 10.0.0.2 flag 1"}},
        {{20, 172, 16, 16, 10, 0, 0, 1}, 1, {"172.16.16.0/255.255.240.0 via 10.0.0.1 flag 1"}},
        {{33, 10, 0, 0, 0, 0, 10, 0, 0, 1}, -1, {}},       // width above 32
        {{24, 192, 168, 2, 10, 0, 0}, -1, {}},             // router cut short
        {{24, 192, 168, 2, 10, 0, 0, 1, 16}, -1, {}},      // trailing partial entry
        {{}, -1, {}},                                      // empty option
    };
    for (const row &r : rows) {
        wdhcp_route routes[WDHCP_MAX_ROUTES] = {};
        int n = decode_classless_routes(r.bytes.data(), unsigned(r.bytes.size()), routes, WDHCP_MAX_ROUTES);
        EXPECT_EQ(n, r.count) << "entry of " << r.bytes.size() << " bytes";
        // With -1 there are no routes to compare, and the guard on n skips the loop.
        for (size_t i = 0; n > 0 && i < r.routes.size(); ++i)
            EXPECT_EQ(route_text(routes[i]), r.routes[i]);
    }
}

TEST(WdhcpcRoutes, ClasslessStopsAtFreeEntries)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 5; ++i)
        bytes.insert(bytes.end(), {8, uint8_t(10 + i), 10, 0, 0, 1});
    wdhcp_route routes[3] = {};
    EXPECT_EQ(decode_classless_routes(bytes.data(), unsigned(bytes.size()), routes, 3), 3);
    EXPECT_EQ(route_text(routes[2]), "12.0.0.0/255.0.0.0 via 10.0.0.1 flag 1");
    EXPECT_EQ(decode_classless_routes(bytes.data(), unsigned(bytes.size()), routes, 0), -1);
}

TEST(WdhcpcRoutes, StaticRouteMasks)
{
    struct row {
        const char *dest, *mask;
    } rows[] = {
        {"10.0.0.0", "255.0.0.0"},     {"192.168.1.0", "255.255.255.0"}, {"10.0.1.0", "255.255.255.0"},
        {"10.1.2.3", "255.255.255.255"}, {"0.0.0.0", "0.0.0.0"},         {"172.16.0.0", "255.255.0.0"},
    };
    for (const row &r : rows)
        EXPECT_EQ(dotted(static_route_mask(ip(r.dest))), r.mask) << r.dest;

    // Entries are 8 bytes, destination then router. A length of 12 is not a whole number of
    // entries and is refused, as are an empty option and a full table.
    std::vector<uint8_t> two = {10, 20, 0, 0, 10, 0, 0, 1, 192, 168, 9, 0, 10, 0, 0, 2};
    wdhcp_route routes[4] = {};
    ASSERT_EQ(decode_static_routes(two.data(), 16, routes, 4), 2);
    EXPECT_EQ(route_text(routes[0]), "10.20.0.0/255.255.0.0 via 10.0.0.1 flag 1");
    EXPECT_EQ(route_text(routes[1]), "192.168.9.0/255.255.255.0 via 10.0.0.2 flag 1");
    EXPECT_EQ(decode_static_routes(two.data(), 12, routes, 4), -1);
    EXPECT_EQ(decode_static_routes(two.data(), 0, routes, 4), -1);
    EXPECT_EQ(decode_static_routes(two.data(), 16, routes, 0), -1);
}

TEST(WdhcpcRecord, EventStatusAndEmptyRecords)
{
    struct row {
        const char *event;
        uint8_t status;
    } rows[] = {{"bound", 0}, {"renew", 0}, {"deconfig", 1}, {"nak", 1}, {"leasefail", 2}, {"release", 2}};
    message m;
    m.opt(DHCP_SUBNET, {255, 255, 255, 0});
    for (const row &r : rows) {
        EXPECT_EQ(lease_event_status(r.event), r.status) << r.event;
        wdhcp_lease_info info;
        // A record is filled in only for a status 0 event that comes with a message. The rows
        // leave out one or the other, so both paths must give the bare 28-byte record with zero
        // addresses.
        size_t len = build_lease_info(&info, r.status == 0 ? nullptr : &m.p, r.event);
        EXPECT_EQ(len, 28u) << r.event;
        EXPECT_EQ(info.status, r.status);
        EXPECT_EQ(info.ip, 0u);
        EXPECT_EQ(info.mask, 0u);
        EXPECT_EQ(info.route_count, 0u);
    }
}

TEST(WdhcpcRecord, BoundRecordTakesAllRouteOptionsInOrder)
{
    event_log log;
    message m;
    // Two routers are offered and the record has room for one, so the first is expected. The route
    // options are added in the order 121, 249, 33, and the record must list them in that order.
    m.opt(DHCP_SUBNET, {255, 255, 255, 0})
        .opt(DHCP_ROUTER, {10, 77, 0, 1, 10, 77, 0, 2})
        .opt(DHCP_DNS_SERVER, {10, 77, 0, 53, 10, 77, 0, 54, 10, 77, 0, 55})
        .opt(DHCP_CSR, {24, 192, 168, 2, 10, 77, 0, 1, 0, 10, 77, 0, 1})
        .opt(DHCP_MSCSR, {16, 172, 16, 10, 77, 0, 3})
        .opt(DHCP_STATIC_ROUTE, {10, 20, 0, 0, 10, 77, 0, 4});
    wdhcp_lease_info info;
    size_t len = build_lease_info(&info, &m.p, "bound");
    // The length covers the used routes, not the whole table: 28 + 4 * 32 = 156 bytes.
    EXPECT_EQ(len, 28u + 4 * 32);
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(dotted(info.ip), "10.77.0.50");
    EXPECT_EQ(dotted(info.mask), "255.255.255.0");
    EXPECT_EQ(dotted(info.gateway), "10.77.0.1");
    EXPECT_EQ(dotted(info.dns1), "10.77.0.53");
    EXPECT_EQ(dotted(info.dns2), "10.77.0.54"); // the third is dropped
    ASSERT_EQ(info.route_count, 4u);
    EXPECT_EQ(route_text(info.routes[0]), "192.168.2.0/255.255.255.0 via 10.77.0.1 flag 1");
    EXPECT_EQ(route_text(info.routes[1]), "0.0.0.0/0.0.0.0 via 10.77.0.1 flag 1");
    EXPECT_EQ(route_text(info.routes[2]), "172.16.0.0/255.255.0.0 via 10.77.0.3 flag 1");
    EXPECT_EQ(route_text(info.routes[3]), "10.20.0.0/255.255.0.0 via 10.77.0.4 flag 1");
    std::string events = log.text();
    EXPECT_NE(events.find(" 5 2 DHCPC: get 2 static route from classless static route option(121)\n"),
              std::string::npos) << events;
    EXPECT_NE(events.find("DHCPC: get 1 static route from Microsoft classless static route option(249)\n"),
              std::string::npos);
    EXPECT_NE(events.find("DHCPC: get 1 static route from static route option(33)\n"), std::string::npos);
    char expect[160];
    // The addresses are printed as raw integers. Building the expected text from the same ip()
    // values keeps the test independent of the machine's byte order.
    snprintf(expect, sizeof expect, "DHCPC:GET ip:%x mask:%x gateway:%x dns1:%x dns2:%x static route:4\n",
             ip("10.77.0.50"), ip("255.255.255.0"), ip("10.77.0.1"), ip("10.77.0.53"), ip("10.77.0.54"));
    EXPECT_NE(events.find(expect), std::string::npos) << events;
}

TEST(WdhcpcRecord, BadOptionAddsNothingAndOthersStillCount)
{
    event_log log;
    message m;
    m.opt(DHCP_DNS_SERVER, {10, 77, 0, 53})
        .opt(DHCP_CSR, {24, 192, 168, 2, 10, 77, 0, 1, 33, 1, 2, 3, 4, 5, 6, 7, 8})
        .opt(DHCP_MSCSR, {8, 10, 10, 77, 0, 3})
        .opt(DHCP_STATIC_ROUTE, {10, 20, 0, 0, 10, 77, 0, 4, 1, 2, 3, 4});
    wdhcp_lease_info info;
    EXPECT_EQ(build_lease_info(&info, &m.p, "renew"), 28u + 32);
    EXPECT_EQ(dotted(info.dns1), "10.77.0.53");
    EXPECT_EQ(info.dns2, 0u);
    ASSERT_EQ(info.route_count, 1u);
    EXPECT_EQ(route_text(info.routes[0]), "10.0.0.0/255.0.0.0 via 10.77.0.3 flag 1");
    EXPECT_EQ(info.routes[1].dest, 0u); // the half-decoded 121 entry is gone
    std::string events = log.text();
    EXPECT_NE(events.find("DHCPC: parse classless static route option error\n"), std::string::npos);
    EXPECT_NE(events.find("DHCPC: parse static route option error\n"), std::string::npos);
}

TEST(WdhcpcRecord, FortyRoutesAreCutToThirtyTwo)
{
    event_log log;
    message m;
    std::vector<uint8_t> csr;
    for (int i = 0; i < 40; ++i)
        csr.insert(csr.end(), {8, uint8_t(i + 1), 10, 77, 0, 1});
    // 40 entries of 6 bytes make 240, which still fits one option. They fill the 32 places, so the
    // static route option that follows finds none free and is reported as an error.
    m.opt(DHCP_CSR, csr).opt(DHCP_STATIC_ROUTE, {10, 20, 0, 0, 10, 77, 0, 4});
    wdhcp_lease_info info;
    // 32 routes of 32 bytes make 1024, which gives the largest record: 1052 bytes.
    EXPECT_EQ(build_lease_info(&info, &m.p, "bound"), 28u + 1024);
    EXPECT_EQ(info.route_count, 32u);
    EXPECT_EQ(route_text(info.routes[31]), "32.0.0.0/255.0.0.0 via 10.77.0.1 flag 1");
    std::string events = log.text();
    EXPECT_NE(events.find("option(121)"), std::string::npos);
    EXPECT_NE(events.find("get 32 static route"), std::string::npos);
    EXPECT_NE(events.find("DHCPC: parse static route option error"), std::string::npos);
}

TEST(WdhcpcQueue, HeaderAndCommandChecks)
{
    mgmt_msg msg;
    memset(&msg, 0, sizeof msg);
    fill_mgmt_header(&msg, MGMT_MODULE_DAEMON, MGMT_CMD_LEASE_INFO);
    EXPECT_EQ(msg.mtype, 1);
    EXPECT_EQ(msg.magic, 0xBABEFACEu);
    EXPECT_EQ(msg.version, 16u);
    EXPECT_EQ(msg.dest_id, 1u);
    EXPECT_EQ(msg.src_id, 6u);
    EXPECT_EQ(msg.command, 3u);

    // Builds one valid command message; the rows below alter copies of it.
    fill_mgmt_header(&msg, MGMT_MODULE_DHCPC, 0);
    msg.payload[0] = 4;
    struct row {
        // A member pointer lets a row overwrite a single header field. Rows that test just the
        // length write 0 to reserved, which leaves the header acceptable.
        uint32_t mgmt_msg::*field;
        uint32_t value;
        ssize_t count;
        int result;
    } rows[] = {
        {&mgmt_msg::reserved, 0, 25, 4},
        {&mgmt_msg::reserved, 0, 2048, 4},
        {&mgmt_msg::reserved, 0, 24, -5}, // no command byte
        {&mgmt_msg::reserved, 0, 8, -5},
        {&mgmt_msg::dest_id, 1, 25, -2},
        {&mgmt_msg::magic, 0xFACEBABE, 25, -3},
        {&mgmt_msg::version, 15, 25, -4},
    };
    for (const row &r : rows) {
        mgmt_msg m = msg;
        m.*r.field = r.value;
        testing::internal::CaptureStdout();
        EXPECT_EQ(parse_mgmt_command(&m, r.count), r.result) << r.count;
        testing::internal::GetCapturedStdout();
    }
}

} // namespace

TEST(WdhcpcRecord, MaskWithHolesCountsAsAbsent)
{
    struct row {
        std::vector<uint8_t> mask;
        const char *reported;
    } rows[] = {
        {{255, 255, 255, 0}, "255.255.255.0"}, {{255, 255, 255, 255}, "255.255.255.255"},
        {{0, 0, 0, 0}, "0.0.0.0"},             {{255, 0, 255, 0}, "0.0.0.0"},
        {{255, 255, 255, 1}, "0.0.0.0"},       {{0, 255, 255, 255}, "0.0.0.0"},
    };
    for (const row &r : rows) {
        event_log log;
        message m;
        m.opt(DHCP_SUBNET, r.mask);
        wdhcp_lease_info info;
        build_lease_info(&info, &m.p, "bound");
        EXPECT_EQ(dotted(info.mask), r.reported);
    }
}
