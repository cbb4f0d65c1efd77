// The server's keyword file: defaults, readers, failures and sanity rules.
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/wdhcpd_test_util.h"

using namespace wdhcpd_test;

namespace {

// Builds the exact text the parser prints for a rejected line. The number counts real lines from
// 1, and the closing newline lets a test add several of these together in line order.
const std::string parse_failure(int line) { return "error, Failure parsing line " + std::to_string(line) + " of test.conf\n"; }

// The plain settings of a record, one per line, so that a whole record
// compares at once; texts are quoted, a missing one is NULL.
std::string settings(const server_config_t &c)
{
    // The quotes keep an empty text and a text that spells NULL apart from a null pointer.
    auto text = [](const char *s) { return s ? "\"" + std::string(s) + "\"" : std::string("NULL"); };
    // The order and spelling of these lines must match the literals in the two tests that compare
    // whole records. The option and static lease lists are not part of the text, so those tests
    // check them on their own.
    return "start " + dotted(c.start) + "\nend " + dotted(c.end) + "\ninterface " + text(c.interface) +
           "\nmax_leases " + std::to_string(c.max_leases) + "\nremaining " + std::to_string(c.remaining) +
           "\nauto_time " + std::to_string(c.auto_time) + "\ndecline_time " + std::to_string(c.decline_time) +
           "\nconflict_time " + std::to_string(c.conflict_time) + "\noffer_time " + std::to_string(c.offer_time) +
           "\nmin_lease " + std::to_string(c.min_lease) + "\nlease_file " + text(c.lease_file) + "\npidfile " +
           text(c.pidfile) + "\nnotify_file " + text(c.notify_file) + "\nsiaddr " + dotted(c.siaddr) +
           "\nsname " + text(c.sname) + "\nboot_file " + text(c.boot_file) + "\n";
}

TEST(WdhcpdConf, DefaultsOfEveryKeyword)
{
    // Empty input has no line to read, so everything in the record comes from the defaults.
    parsed p = parse("");
    EXPECT_EQ(settings(p.cfg), "start 192.168.1.100\n"
                               "end 192.168.1.199\n"
                               "interface \"eth0\"\n"
                               "max_leases 254\n"
                               "remaining 1\n"
                               "auto_time 7200\n"
                               "decline_time 3600\n"
                               "conflict_time 3600\n"
                               "offer_time 60\n"
                               "min_lease 60\n"
                               "lease_file \"/var/lib/misc/wdhcpd.leases\"\n"
                               "pidfile \"/var/run/wdhcpd.pid\"\n"
                               "notify_file NULL\n"
                               "siaddr 0.0.0.0\n"
                               "sname NULL\n"
                               "boot_file NULL\n");
    // Neither list has a default entry: both stay null until a line adds to them.
    EXPECT_EQ(p.cfg.options, nullptr);
    EXPECT_EQ(p.cfg.static_leases, nullptr);
    // A keyword that is missing from the file is no failure and leaves no message.
    EXPECT_EQ(p.log, "");
}

TEST(WdhcpdConf, EveryKeywordReadsItsValue)
{
    // The lines differ in form on purpose: a keyword in capitals, an equals sign with blanks after
    // the value, a tab as separator, and hexadecimal, where 0x20 must read as 32. The text "boot
    // server" has to keep its inner blank.
    parsed p = parse("START 10.0.0.10\n"
                     "end = 10.0.0.20   \n"
                     "interface\tlan0\n"
                     "max_leases 0x20\n"
                     "remaining NO\n"
                     "auto_time 010\n" // leading 0: octal
                     "decline_time 11\n"
                     "conflict_time 12\n"
                     "offer_time 13\n"
                     "min_lease 14\n"
                     "lease_file /tmp/l\n"
                     "pidfile /tmp/p.pid\n"
                     "notify_file /tmp/n\n"
                     "siaddr 10.0.0.1\n"
                     "sname boot server\n"
                     "boot_file pxelinux.0\n"
                     "static_lease 00:11:22:33:44:55 10.0.0.50\n");
    // A reference into p, valid only as long as p itself, which holds the strings and lists.
    const server_config_t &c = p.cfg;
    EXPECT_EQ(p.log, "");
    EXPECT_EQ(settings(c), "start 10.0.0.10\n"
                           "end 10.0.0.20\n"
                           "interface \"lan0\"\n"
                           "max_leases 32\n"
                           "remaining 0\n"
                           "auto_time 8\n"
                           "decline_time 11\n"
                           "conflict_time 12\n"
                           "offer_time 13\n"
                           "min_lease 14\n"
                           "lease_file \"/tmp/l\"\n"
                           "pidfile \"/tmp/p.pid\"\n"
                           "notify_file \"/tmp/n\"\n"
                           "siaddr 10.0.0.1\n"
                           "sname \"boot server\"\n"
                           "boot_file \"pxelinux.0\"\n");
    ASSERT_NE(c.static_leases, nullptr);
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(getIpByMac(c.static_leases, mac), ip("10.0.0.50"));
    // reservedIp searches the same list by address instead of by MAC, and answers 1 or 0.
    EXPECT_EQ(reservedIp(c.static_leases, ip("10.0.0.50")), 1);
    EXPECT_EQ(reservedIp(c.static_leases, ip("10.0.0.51")), 0);
}

TEST(WdhcpdConf, HostNamesResolve)
{
    // An address keyword takes a name as well as a dotted address; the name goes through a
    // resolver before it is stored.
    parsed p = parse("siaddr localhost\n");
    EXPECT_EQ(dotted(p.cfg.siaddr), "127.0.0.1");
    // The system resolver finds it in the hosts file.
    uint32_t addr = 0;
    // The resolver is also called directly: it answers 1 on success and writes the address in the
    // same byte order that the record uses.
    ASSERT_EQ(system_resolver("localhost", &addr), 1);
    EXPECT_EQ(dotted(addr), "127.0.0.1");
}

// Bad values: the parsing message with the line number, then the default.
TEST(WdhcpdConf, BadValuesFallBackToTheDefault)
{
    struct row {
        const char *line;
        // A pointer to member lets one table cover different keywords, since all the fields tested
        // here are uint32_t; it is applied below as p.cfg.*r.field.
        uint32_t server_config_t::*field;
        uint32_t expected;
    } rows[] = {
        {"max_leases 12abc", &server_config_t::max_leases, 254},
        {"max_leases -1", &server_config_t::max_leases, 254},
        {"max_leases 4294967296", &server_config_t::max_leases, 254},
        {"max_leases 99999999999999999999999", &server_config_t::max_leases, 254},
        {"auto_time 0x", &server_config_t::auto_time, 7200},
        {"offer_time  ", &server_config_t::offer_time, 60},
        {"start 300.1.1.1", &server_config_t::start, ip("192.168.1.100")},
        {"end no-such-host.invalid", &server_config_t::end, ip("192.168.1.199")},
    };
    for (const row &r : rows) {
        parsed p = parse(std::string("# comment\n") + r.line + "\n");
        EXPECT_EQ(p.cfg.*r.field, r.expected) << r.line;
        // Exactly one message is expected, also for "offer_time" followed only by blanks. A
        // keyword with nothing at all behind it is skipped silently instead, as IgnoredLines
        // shows.
        EXPECT_EQ(p.log, parse_failure(2)) << r.line;
    }
    // 4294967295 is the largest value 32 bits hold and must be accepted; the row above with
    // 4294967296 is the first one refused.
    parsed big = parse("max_leases 4294967295\n");
    EXPECT_EQ(big.cfg.max_leases, 4294967295u);

    // The first line sets remaining to 0 and the second fails. The result is 1, so a bad value
    // puts the default back and does not keep what an earlier line had set.
    parsed yn = parse("remaining no\nremaining maybe\n");
    EXPECT_EQ(yn.cfg.remaining, 1);
    EXPECT_EQ(yn.log, parse_failure(2));
}

TEST(WdhcpdConf, IgnoredLines)
{
    // In order: a commented keyword, an empty line, a line of blanks, an unknown word, a keyword
    // without a value, and a value followed by a comment. Only the last one changes the record,
    // and none of them is reported.
    parsed p = parse("# start 1.2.3.4\n\n   \nunknown_word 5\nstart\nmax_leases 7 # seven\n");
    EXPECT_EQ(p.log, "");
    EXPECT_EQ(dotted(p.cfg.start), "192.168.1.100");
    EXPECT_EQ(p.cfg.max_leases, 7u);
}

// A long line is one line: its tail is never read as a keyword of its own.
TEST(WdhcpdConf, LongLinesAreReadWhole)
{
    // A plain long value comes first, to show that all 100 characters are kept.
    std::string line = "sname " + std::string(100, 'x') + "\n";
    // "notify_file " has 12 characters, so with 67 more the text "max_leases 5" starts at offset
    // 79. A reader that took 79 bytes at a time would see it as the start of a fresh line and set
    // max_leases to 5.
    std::string smuggled = "notify_file " + std::string(67, 'y') + "max_leases 5\n";
    // The bad third line is there for its number: had the long lines been counted in pieces, the
    // message would name a line after 3.
    parsed p = parse(line + smuggled + "offer_time x\n");
    EXPECT_EQ(std::string(p.cfg.sname), std::string(100, 'x'));
    EXPECT_EQ(p.cfg.max_leases, 254u);
    EXPECT_EQ(strlen(p.cfg.notify_file), 67u + strlen("max_leases 5")); // 79 bytes before the tail
    EXPECT_EQ(p.log, parse_failure(3)); // counted in real lines
}

TEST(WdhcpdConf, Options)
{
    struct row {
        const char *line;
        uint8_t code;
        // The value alone, without the option's code and length bytes. Rows with zero bytes give
        // the length explicitly, because a string built from a plain literal would end at the
        // first zero.
        std::string bytes;
    } rows[] = {
        {"option dns 192.168.1.1, 192.168.1.2", 6, std::string("\xc0\xa8\x01\x01\xc0\xa8\x01\x02", 8)},
        {"opt dns=192.168.1.1", 6, std::string("\xc0\xa8\x01\x01", 4)},
        {"option router 10.0.0.1 10.0.0.2,10.0.0.3", 3, std::string("\x0a\0\0\x01\x0a\0\0\x02\x0a\0\0\x03", 12)},
        {"option lease 3600", 51, std::string("\0\0\x0e\x10", 4)},
        {"option lease 3600 7200", 51, std::string("\0\0\x0e\x10", 4)},
        {"option message hello world", 56, "hello"},
        {"option domain lan", 15, "lan"},
        {"option mscsrouter 24,192,168,2,10,0,0,1", 249, std::string("\x18\xc0\xa8\x02\x0a\0\0\x01", 8)},
        {"option CSROUTER 24,192,168,2,10,0,0,1", 121, std::string("\x18\xc0\xa8\x02\x0a\0\0\x01", 8)},
        {"option mtu 1500", 26, std::string("\x05\xdc", 2)},
        {"option timezone -3600", 2, std::string("\xff\xff\xf1\xf0", 4)},
        {"option ipttl 0x40", 23, "\x40"},
        {"option subnet 255.255.255.0", 1, std::string("\xff\xff\xff\0", 4)},
        {"option srouter 10,0,0,0,10,0,0,1", 33, std::string("\x0a\0\0\0\x0a\0\0\x01", 8)},
    };
    // Each row gets a configuration of its own; in a shared one, lines for the same list option
    // would join.
    for (const row &r : rows) {
        parsed p = parse(std::string(r.line) + "\n");
        // Surplus words are no failure: "lease 3600 7200" keeps 3600, which is 0x0e10, and
        // "message hello world" keeps "hello", both without a message.
        EXPECT_EQ(p.log, "") << r.line;
        EXPECT_EQ(option_bytes(p.cfg, r.code), r.bytes) << r.line;
    }

    // A text longer than an option may carry is cut to 254 bytes and still stored.
    std::string long_text(300, 't');
    parsed t = parse("option message " + long_text + "\n");
    EXPECT_EQ(option_bytes(t.cfg, 56), std::string(254, 't'));

    // Several lines of one list option join; options stay in code order.
    parsed joined = parse("option dns 1.1.1.1\noption lease 60\noption subnet 255.0.0.0\noption dns 2.2.2.2\n");
    // The two dns lines are separated by other options, yet their addresses end up in one value,
    // in file order.
    EXPECT_EQ(option_bytes(joined.cfg, 6), std::string("\x01\x01\x01\x01\x02\x02\x02\x02", 8));
    std::string codes;
    // data[0] is the option's code. Four lines give three nodes, because the second dns line
    // extends the first, and the order is 1, 6, 51 although the file began with 6.
    for (configured_option *o = joined.cfg.options; o; o = o->next)
        codes += std::to_string(o->data[0]) + " ";
    EXPECT_EQ(codes, "1 6 51 ");
}

TEST(WdhcpdConf, BadOptionsAreRefused)
{
    // The number rows sit just outside their types: 256 and -1 for 8 bits, 4294967296 for unsigned
    // 32 bits, and 2147483648, one above the signed 32-bit maximum. Such values are refused, not
    // cut down to fit.
    const char *lines[] = {
        "option",                        // value missing: the line is ignored, no message
        "option nosuch 1",
        "option dns",
        "option dns 1.2.3.4 bogus",      // second value of a list fails the line
        "option mtu 70000",              // too wide for 16 bits
        "option ipttl 256",
        "option ipttl -1",
        "option lease 4294967296",
        "option timezone 2147483648",
        "option mtu 15x",
    };
    for (const char *line : lines) {
        parsed p = parse(std::string(line) + "\n");
        std::string expected = strcmp(line, "option") == 0 ? "" : parse_failure(1);
        EXPECT_EQ(p.log, expected) << line;
    }
    // The first value of a list stays when a later one fails.
    parsed p = parse("option dns 1.2.3.4 bogus\n");
    // A failed line is not rolled back: it is reported, but the addresses read before the bad word
    // remain configured.
    EXPECT_EQ(option_bytes(p.cfg, 6), std::string("\x01\x02\x03\x04", 4));
}

TEST(WdhcpdConf, StaticLeases)
{
    // Three good lines, one repeating a MAC and one using a tab, are followed by a bad MAC, a
    // missing address and a bad address.
    parsed p = parse("static_lease 00:11:22:33:44:55 10.0.0.5\n"
                     "static_lease 00:11:22:33:44:55 10.0.0.6\n"
                     "static_lease aa:bb:cc:dd:ee:ff\t10.0.0.7\n"
                     "static_lease zz:11:22:33:44:55 10.0.0.8\n"
                     "static_lease 00:11:22:33:44:66\n"
                     "static_lease 00:11:22:33:44:77 999.1.1.1\n");
    EXPECT_EQ(p.log, parse_failure(4) + parse_failure(5) + parse_failure(6));
    int count = 0;
    for (static_lease_entry *e = p.cfg.static_leases; e; e = e->next)
        ++count;
    // The repeated MAC is stored as an entry of its own and does not replace the first.
    EXPECT_EQ(count, 3);
    const uint8_t first[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint8_t second[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const uint8_t other[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
    EXPECT_EQ(getIpByMac(p.cfg.static_leases, first), ip("10.0.0.5")); // the first entry counts
    EXPECT_EQ(getIpByMac(p.cfg.static_leases, second), ip("10.0.0.7"));
    // Address 0 means that no entry has this MAC; the line that named it was refused whole.
    EXPECT_EQ(getIpByMac(p.cfg.static_leases, other), 0u);
    // The second entry of the repeated MAC never wins a lookup by MAC, but its address is still
    // kept reserved.
    EXPECT_EQ(reservedIp(p.cfg.static_leases, ip("10.0.0.6")), 1);
    EXPECT_EQ(reservedIp(p.cfg.static_leases, ip("10.0.0.8")), 0);
}

TEST(WdhcpdConf, MacsOfSixOctetsOnlyAndAtLeastOneLease)
{
    parsed p = parse("static_lease 00:11:22:33:44:55:66 10.0.0.5\n"
                     "static_lease 00:11:22:33:44 10.0.0.6\n"
                     "static_lease 0:1:2:3:4:5 10.0.0.7\n"
                     "static_lease 00:11:22:33:44:555 10.0.0.8\n"
                     "static_lease 00:11:22:33:44:55: 10.0.0.9\n"
                     "max_leases 0\n"
                     "max_leases 7\n");
    EXPECT_EQ(p.log, parse_failure(1) + parse_failure(2) + parse_failure(4) + parse_failure(5) + parse_failure(6));
    ASSERT_NE(p.cfg.static_leases, nullptr);
    // One entry in all: a refused line leaves nothing behind in the list.
    EXPECT_EQ(p.cfg.static_leases->next, nullptr);
    const uint8_t short_form[6] = {0, 1, 2, 3, 4, 5};
    EXPECT_EQ(getIpByMac(p.cfg.static_leases, short_form), ip("10.0.0.7"));
    // A later good line still takes effect after a failed one for the same keyword.
    EXPECT_EQ(p.cfg.max_leases, 7u);
    parsed zero = parse("max_leases 0\n");
    EXPECT_EQ(zero.cfg.max_leases, 254u); // the default, after the failure
}

TEST(WdhcpdConf, SanityRules)
{
    // The limits are given in the wrong order and must be exchanged before the pool is counted.
    // Both ends belong to it, so 100 to 200 makes 101 addresses, and the default of 254 leases is
    // cut to that.
    parsed p = parse("start 192.168.1.200\nend 192.168.1.100\n");
    std::string log = capture_stdout([&] { apply_config_sanity(&p.cfg); });
    EXPECT_EQ(dotted(p.cfg.start), "192.168.1.100");
    EXPECT_EQ(dotted(p.cfg.end), "192.168.1.200");
    EXPECT_EQ(p.cfg.max_leases, 101u);
    // Without a lease option the lease time is 864000 seconds, which is ten days.
    EXPECT_EQ(p.cfg.lease, 864000u);
    EXPECT_EQ(log, "error, max_leases value (254) not sane, setting to 101 instead\n");

    // The lease time is now taken from option 51, and 5 leases fit the default pool of 100
    // addresses, so nothing is changed or printed.
    parsed q = parse("option lease 3600\nmax_leases 5\n");
    log = capture_stdout([&] { apply_config_sanity(&q.cfg); });
    EXPECT_EQ(q.cfg.lease, 3600u);
    EXPECT_EQ(q.cfg.max_leases, 5u);
    EXPECT_EQ(log, "");
    // Reading the lease time does not take the option out of the list.
    EXPECT_NE(find_option(q.cfg.options, 51), nullptr);

    // The whole address space is a pool of 2^32 addresses, not of 0.
    parsed all = parse("start 0.0.0.0\nend 255.255.255.255\nmax_leases 4294967295\n");
    log = capture_stdout([&] { apply_config_sanity(&all.cfg); });
    // 4294967296 does not fit in 32 bits, so the size needs a wider type. Wrapped to 0 it would
    // make every max_leases look too large.
    EXPECT_EQ(pool_size(all.cfg.start, all.cfg.end), 4294967296ull);
    EXPECT_EQ(all.cfg.max_leases, 4294967295u);
    EXPECT_EQ(log, "");
}

TEST(WdhcpdConf, MissingFile)
{
    server_config_t cfg{};
    // Starts at 1 so that the 0 checked below must have come from read_config.
    int result = 1;
    std::string log = capture_stdout([&] { result = read_config("/nonexistent/wdhcpd.conf", &cfg); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(log, "error, unable to open config file: /nonexistent/wdhcpd.conf\n");
    EXPECT_EQ(cfg.max_leases, 254u); // defaults are set all the same
    // The record is released after a failed read too, since the defaults have been filled in by
    // then.
    free_config(cfg);

    // A directory is reported like a file that cannot be read.
    server_config_t dir{};
    // On Linux a directory can be opened for reading and only the read itself fails, so checking
    // the open alone would miss this case.
    log = capture_stdout([&] { result = read_config("/", &dir); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(log, "error, unable to open config file: /\n");
    free_config(dir);
}

} // namespace
