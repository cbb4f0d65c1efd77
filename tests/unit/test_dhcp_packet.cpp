// Frames of the packet socket and ARP probes, built and checked in memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dhcp/common.h"
#include "dhcp_test_util.h"

namespace {

using dhcp_test::logged;

// Takes the high byte first, so a header field reads the same on hosts of either byte order.
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// The base packet that the raw frame tests build on. Addresses and xid are stored in network
// order, while the value for add_simple_option is passed in host order, hence the ntohl.
dhcp_packet offer()
{
    dhcp_packet p;
    init_header(&p, DHCPOFFER);
    p.xid = htonl(0x12345678);
    p.yiaddr = inet_addr("10.0.0.7");
    add_simple_option(p.options, DHCP_SERVER_ID, ntohl(inet_addr("10.0.0.1")));
    return p;
}

// A frame as a server would send it to the client port.
std::vector<uint8_t> frame_bytes(const dhcp_packet &p)
{
    // The struct is longer than what goes on the wire, so the vector takes RAW_FRAME_SENT bytes
    // and leaves the tail of the options array behind.
    ip_udp_dhcp_frame frame;
    build_raw_frame(&frame, &p, inet_addr("10.0.0.1"), SERVER_PORT, INADDR_BROADCAST, CLIENT_PORT, 0x4242);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&frame);
    return std::vector<uint8_t>(b, b + RAW_FRAME_SENT);
}

// Needed after a change to the first 20 bytes when a test wants the parser to get past the IP
// checksum, which has its own result, -1. The field is zeroed before summing because the sum
// covers it, and the result is stored high byte first.
void fix_ip_checksum(std::vector<uint8_t> &f)
{
    f[10] = f[11] = 0;
    uint16_t c = checksum(f.data(), 20);
    f[10] = uint8_t(c >> 8);
    f[11] = uint8_t(c);
}

// Offsets follow from 20 bytes of IP header and 8 of UDP header, so the DHCP payload starts at 28.
// The total length of 576 leaves 576 - 20 = 556 for the UDP length.
TEST(DhcpRawFrame, BuiltHeaders)
{
    std::vector<uint8_t> f = frame_bytes(offer());
    EXPECT_EQ(f[0], 0x45);
    EXPECT_EQ(f[1], 0);
    EXPECT_EQ(be16(&f[2]), 576);
    EXPECT_EQ(be16(&f[4]), 0x4242);
    EXPECT_EQ(be16(&f[6]), 0);
    EXPECT_EQ(f[8], 64);
    EXPECT_EQ(f[9], 17);
    EXPECT_EQ(checksum(f.data(), 20), 0); // a valid header sums to all ones
    EXPECT_EQ(be16(&f[20]), 67);
    EXPECT_EQ(be16(&f[22]), 68);
    EXPECT_EQ(be16(&f[24]), 556);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 12, f.begin() + 16), (std::vector<uint8_t>{10, 0, 0, 1}));
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 16, f.begin() + 20), (std::vector<uint8_t>{255, 255, 255, 255}));
    // The magic cookie sits behind the 236 bytes of fixed DHCP fields, directly before the
    // options.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 28 + 236, f.begin() + 28 + 240), (std::vector<uint8_t>{99, 130, 83, 99}));
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 28 + 4, f.begin() + 28 + 8), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));

    // UDP checksum over pseudo-header, UDP header and payload.
    std::vector<uint8_t> pseudo(f);
    // The 20 bytes of the IP header are reused as room for the pseudo-header. The one's complement
    // sum does not depend on the order of 16-bit words, so the parts may lie anywhere in it as
    // long as each byte keeps its high or low position: the protocol goes to the low byte at 9,
    // the UDP length to 2 and 3, and the addresses return to 12 to 19.
    memset(pseudo.data(), 0, 20);
    pseudo[9] = 17;
    memcpy(&pseudo[12], &f[12], 8);
    pseudo[2] = f[24];
    pseudo[3] = f[25];
    EXPECT_EQ(checksum(pseudo.data(), 576), 0);
}

TEST(DhcpRawFrame, AcceptsOwnFrameAndZeroUdpChecksum)
{
    dhcp_packet sent = offer();
    std::vector<uint8_t> f = frame_bytes(sent);
    dhcp_packet got;
    // A visible fill pattern, so that bytes the parser fails to overwrite show up below.
    memset(&got, 0x55, sizeof got);
    // The result is the payload size, 576 - 28 = 548, not the frame size.
    EXPECT_EQ(parse_raw_frame(&got, f.data(), f.size()), 548);
    EXPECT_EQ(memcmp(&got, &sent, 548), 0);
    EXPECT_EQ(got.options[700], 0); // nothing of the old content stays

    // In UDP over IPv4 a zero checksum field means that the sender computed none, so the frame
    // must pass without the check.
    f[26] = f[27] = 0;
    EXPECT_EQ(parse_raw_frame(&got, f.data(), f.size()), 548);
    // Extra bytes after the datagram (Ethernet padding) do not matter.
    f.resize(600, 0);
    EXPECT_EQ(parse_raw_frame(&got, f.data(), f.size()), 548);
}

// One way to damage a good frame and the answer expected for it. A failed IP header checksum gives
// -1 and the other rejections give -2; bad_magic marks the cases that must also log a message, the
// rest being dropped silently.
struct reject_case {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> spoil;
    int result;
    bool bad_magic;
};

TEST(DhcpRawFrame, RejectRules)
{
    // Cases that alter the IP header mostly repair its checksum, since otherwise they could end in
    // -1 before reaching the rule under test. The oversized case also keeps its lengths
    // consistent: 0x0401 is 1025, one over the limit, and 0x03ed is 1005, which is 1025 - 20. The
    // headers-only case has valid lengths of 28 and 8 but no payload, so it fails at the magic.
    const reject_case cases[] = {
        {"fewer than 28 bytes", [](auto &f) { f.resize(27); }, -2, false},
        {"fewer bytes than total length", [](auto &f) { f.resize(575); }, -2, false},
        {"not UDP", [](auto &f) { f[9] = 6; fix_ip_checksum(f); }, -2, false},
        {"IP options", [](auto &f) { f[0] = 0x46; fix_ip_checksum(f); }, -2, false},
        {"IPv6 version", [](auto &f) { f[0] = 0x65; fix_ip_checksum(f); }, -2, false},
        {"server port", [](auto &f) { f[23] = 67; }, -2, false},
        {"total length over 1024", [](auto &f) { f.resize(1100); f[2] = 0x04; f[3] = 0x01; f[24] = 0x03; f[25] = 0xed; fix_ip_checksum(f); }, -2, false},
        {"total length below 28", [](auto &f) { f[2] = 0; f[3] = 20; fix_ip_checksum(f); }, -2, false},
        {"UDP length mismatch", [](auto &f) { f[25] += 1; }, -2, false},
        {"bad IP checksum", [](auto &f) { f[11] ^= 1; }, -1, false},
        {"bad UDP checksum", [](auto &f) { f[27] ^= 1; }, -2, false},
        {"payload changed", [](auto &f) { f[28 + 100] ^= 0x10; }, -2, false},
        {"bad magic", [](auto &f) { f[28 + 236] = 0; f[26] = f[27] = 0; }, -2, true},
        {"headers only", [](auto &f) { f.resize(28); f[2] = 0; f[3] = 28; f[24] = 0; f[25] = 8; f[26] = f[27] = 0; fix_ip_checksum(f); }, -2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, because spoil edits the frame in place and may resize it.
        std::vector<uint8_t> f = frame_bytes(offer());
        c.spoil(f);
        dhcp_packet got;
        int result = 0;
        std::string out = logged([&] { result = parse_raw_frame(&got, f.data(), f.size()); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, c.bad_magic ? "error, received bogus message (bad magic) -- ignoring\n" : "");
    }
}

TEST(DhcpRawFrame, ShortDatagramPayloadIsZeroFilled)
{
    dhcp_packet sent = offer();
    std::vector<uint8_t> f = frame_bytes(sent);
    // A 300-byte payload: lengths and checksums made to match.
    f.resize(328);
    // 328 is 28 bytes of headers plus 300 of payload, and the UDP length of 308 counts its own
    // 8-byte header.
    f[2] = 328 >> 8; f[3] = 328 & 0xff;
    f[24] = 308 >> 8; f[25] = 308 & 0xff;
    f[26] = f[27] = 0;
    fix_ip_checksum(f);
    dhcp_packet got;
    memset(&got, 0x77, sizeof got);
    EXPECT_EQ(parse_raw_frame(&got, f.data(), f.size()), 300);
    EXPECT_EQ(memcmp(&got, &sent, 300), 0);
    // Option scans may run to the end of the array, so leftovers of an earlier packet there could
    // be taken for options of this one.
    for (size_t i = 300; i < sizeof got; ++i)
        ASSERT_EQ(reinterpret_cast<uint8_t *>(&got)[i], 0) << i;
}

// The flag is set for a vendor text that matches in full, and just in requests: one character more
// or less, or the same text in a reply, leaves it clear.
TEST(DhcpKernelPacket, VendorMsft98GetsBroadcast)
{
    struct { const char *vendor; uint8_t op; bool broadcast; } cases[] = {
        {"MSFT 98", BOOTREQUEST, true},
        {"MSFT 98x", BOOTREQUEST, false},
        {"MSFT 9", BOOTREQUEST, false},
        {"MSFT 5.0", BOOTREQUEST, false},
        {"MSFT 98", BOOTREPLY, false},
        {nullptr, BOOTREQUEST, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vendor ? c.vendor : "(none)");
        dhcp_packet p;
        init_header(&p, DHCPDISCOVER);
        p.op = c.op;
        if (c.vendor) {
            // An option is its code, a length and the text without a terminating NUL. The longest
            // vendor here has 8 characters, so 10 of the 16 bytes are used.
            uint8_t item[16] = {DHCP_VENDOR, uint8_t(strlen(c.vendor))};
            memcpy(item + 2, c.vendor, strlen(c.vendor));
            add_option_string(p.options, item);
        }
        EXPECT_EQ(accept_kernel_packet(&p, 300), 300);
        EXPECT_EQ(ntohs(p.flags) == BROADCAST_FLAG, c.broadcast);
    }
    // An all-zero packet lacks the cookie. This path words its message differently from the raw
    // frame path, which adds "(bad magic)".
    dhcp_packet p {};
    std::string out = logged([&] { EXPECT_EQ(accept_kernel_packet(&p, 300), -2); });
    EXPECT_EQ(out, "error, received bogus message, ignoring\n");
}

TEST(DhcpArp, ProbeFrameLayout)
{
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    arp_probe_frame frame;
    // The non-zero fill proves that build_arp_probe clears the target MAC and the padding itself.
    memset(&frame, 0xee, sizeof frame);
    build_arp_probe(&frame, inet_addr("10.0.0.9"), inet_addr("10.0.0.1"), mac);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&frame);
    // 14 bytes of Ethernet header and 28 of ARP make 42, and zeros pad the frame to 60, the
    // Ethernet minimum without the trailing checksum. The target MAC is zero because it is what
    // the probe asks for.
    std::vector<uint8_t> want = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 1, 0x08, 0x06,
                                 0, 1, 0x08, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 1, 10, 0, 0, 1,
                                 0, 0, 0, 0, 0, 0, 10, 0, 0, 9};
    want.resize(60, 0);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 60), want);
}

TEST(DhcpArp, WhichAnswersConflict)
{
    const uint8_t owner[6] = {0x02, 0, 0, 0, 0, 0x22};
    const uint8_t other[6] = {0x02, 0, 0, 0, 0, 0x33};
    // Fields not set here stay zero, so the rows expecting a conflict also show that the decision
    // rests on operation, sender address and sender MAC.
    auto answer = [](uint16_t op, const char *sender_ip, const uint8_t *sender_mac) {
        arp_probe_frame f {};
        f.operation[1] = uint8_t(op);
        uint32_t ip = inet_addr(sender_ip);
        memcpy(f.sender_ip, &ip, 4);
        memcpy(f.sender_mac, sender_mac, 6);
        return f;
    };
    const uint32_t target = inet_addr("10.0.0.9");
    // A reply from the target address is a conflict unless its MAC is that of the given owner; a
    // null owner excuses nobody. The sender address occupies bytes 28 to 31, so a length of 31
    // lacks its last byte and the frame must be ignored.
    struct { const char *what; arp_probe_frame f; const uint8_t *owner; size_t len; bool conflict; } cases[] = {
        {"answer from target", answer(2, "10.0.0.9", other), nullptr, 60, true},
        {"answer from target, owner given, other MAC", answer(2, "10.0.0.9", other), owner, 60, true},
        {"answer from the owner itself", answer(2, "10.0.0.9", owner), owner, 60, false},
        {"owner's MAC without owner given", answer(2, "10.0.0.9", owner), nullptr, 60, true},
        {"answer for another address", answer(2, "10.0.0.8", other), nullptr, 60, false},
        {"request for target", answer(1, "10.0.0.9", other), nullptr, 60, false},
        {"truncated frame", answer(2, "10.0.0.9", other), nullptr, 31, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(arp_answer_conflicts(reinterpret_cast<const uint8_t *>(&c.f), c.len, target, c.owner),
                  c.conflict);
    }
}

} // namespace

namespace {

// An ACK whose options are the given bytes, received as `count` bytes
// through the kernel socket path.
dhcp_packet received_ack(const std::vector<uint8_t> &options, size_t count, std::string *log)
{
    dhcp_packet p;
    memset(&p, 0, sizeof p);
    p.op = BOOTREPLY;
    p.cookie = htonl(DHCP_MAGIC);
    memcpy(p.options, options.data(), options.size());
    // What the socket did not deliver is zero, as after a read.
    memset(reinterpret_cast<uint8_t *>(&p) + count, 0, sizeof p - count);
    *log = logged([&] { EXPECT_EQ(accept_kernel_packet(&p, ssize_t(count)), ssize_t(count)); });
    return p;
}

} // namespace

TEST(DhcpReceivedOptions, ReadsStopWhereTheDatagramEnds)
{
    const std::vector<uint8_t> head = {53, 1, 5, 54, 4, 10, 0, 0, 1};
    struct row {
        const char *name;
        std::vector<uint8_t> tail; // after head
        size_t cut;                // bytes of tail that arrive
        int code;
        bool found;
        bool bogus;
    } rows[] = {
        {"mask cut in its value", {1, 4, 255, 255, 255, 0, 255}, 4, DHCP_SUBNET, false, true},
        {"mask length byte missing", {1, 4, 255, 255, 255, 0, 255}, 1, DHCP_SUBNET, false, true},
        {"routes cut", {121, 16, 24, 192, 168, 2, 10, 77, 0, 1, 0, 10, 77, 0, 1, 8, 10, 1, 255}, 9, DHCP_CSR,
         false, true},
        {"whole mask, no end mark", {1, 4, 255, 255, 255, 0}, 6, DHCP_SUBNET, true, false},
        {"whole mask and end mark", {1, 4, 255, 255, 255, 0, 255}, 7, DHCP_SUBNET, true, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> options = head;
        options.insert(options.end(), r.tail.begin(), r.tail.end());
        std::string log;
        // The count starts at the head of the packet, so with options at offset 240 the first row
        // receives 240 + 9 + 4 = 253 bytes: code, length and two of the four mask bytes.
        dhcp_packet p = received_ack(options, offsetof(dhcp_packet, options) + head.size() + r.cut, &log);
        // An option running past the received bytes is reported as bogus. A missing end mark alone
        // is not, as the fifth option byte row by row shows: the zeros that follow a whole mask
        // count as padding.
        EXPECT_EQ(log.find("bogus packet") != std::string::npos, r.bogus) << log;
        EXPECT_EQ(get_option(&p, r.code) != nullptr, r.found);
        uint8_t type = 0;
        // A cut option does not cost the packet the options before it.
        EXPECT_TRUE(get_option_u8(&p, DHCP_MESSAGE_TYPE, &type));
        EXPECT_EQ(type, DHCPACK);
        // Nothing past the datagram is found either.
        EXPECT_EQ(get_option(&p, DHCP_ROUTER), nullptr);
    }
}

TEST(DhcpReceivedOptions, RawFramePathIsBoundedToo)
{
    dhcp_packet sent = offer();
    uint8_t mask[] = {DHCP_SUBNET, 4, 255, 255, 255, 0};
    add_option_string(sent.options, mask);
    // The mask was added last, so its value ends right where the end mark stands, and taking two
    // bytes off cuts it in half.
    size_t end = size_t(end_option(sent.options));
    std::vector<uint8_t> f = frame_bytes(sent);
    // The datagram ends two bytes into the mask's value.
    size_t payload = offsetof(dhcp_packet, options) + end - 2;
    size_t total = 28 + payload;
    f.resize(total);
    f[2] = uint8_t(total >> 8); f[3] = uint8_t(total);
    f[24] = uint8_t((payload + 8) >> 8); f[25] = uint8_t(payload + 8);
    // With no UDP checksum to verify, the shortened payload needs no new sum.
    f[26] = f[27] = 0;
    fix_ip_checksum(f);
    dhcp_packet got;
    std::string out = logged([&] { EXPECT_EQ(parse_raw_frame(&got, f.data(), f.size()), int(payload)); });
    EXPECT_NE(out.find("bogus packet"), std::string::npos);
    uint32_t value;
    EXPECT_FALSE(get_option_ip(&got, DHCP_SUBNET, &value));
    EXPECT_TRUE(get_option_ip(&got, DHCP_SERVER_ID, &value));
}

TEST(DhcpRawFrame, UnfilledChecksumOfAnOffloadingSenderIsAccepted)
{
    // As a packet socket sees a local sender's frame on veth: the UDP
    // checksum field holds only the pseudo-header's partial sum.
    std::vector<uint8_t> f = frame_bytes(offer());
    // Makes the UDP checksum wrong without making it absent. The last argument of parse_raw_frame
    // tells whether it has to be right, and leaving the argument out acts like true.
    f[26] ^= 0x5a;
    dhcp_packet got;
    EXPECT_EQ(parse_raw_frame(&got, f.data(), f.size(), false), 548);
    EXPECT_EQ(parse_raw_frame(&got, f.data(), f.size(), true), -2);
    EXPECT_EQ(parse_raw_frame(&got, f.data(), f.size()), -2);
    // The IP header checksum is still checked.
    f[10] ^= 1;
    EXPECT_EQ(parse_raw_frame(&got, f.data(), f.size(), false), -1);
}
