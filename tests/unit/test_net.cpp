/*
 * Exercises name, address and port lookup, connecting and raw ICMP sockets against small known
 * databases, in namespaces of their own where files or network matter. A sandboxed test hands a
 * lambda to sandbox::run and expects 0 back; the lambda returns its number of failed checks, or a
 * code from 100 up when the setup failed. CHILD_EXPECT does the counting and prints the reason, in
 * place of the usual test macros. Calls that are meant to end the process run one level deeper, in
 * a death test or through child_io::run.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "child_io.h"
#include "fixture_etc.h"
#include "lib/messages.h"
#include "lib/net.h"
#include "sandbox.h"

namespace {

// Several entries exist to force a choice. "twin" is both a host and a network, with different
// addresses; "12ab" and "70000" are service names that look like numbers; "www" is listed for tcp
// only. Changing an entry changes what the tables below prove.
const std::vector<fixture::file> net_files = {
    {"hosts", "127.0.0.1 localhost\n"
              "192.168.1.5 gateway.lan gateway\n"
              "10.1.2.3 alpha.example alpha\n"
              "10.9.9.9 twin\n"},
    {"networks", "lan 192.168.1.0\n"
                 "labnet 10.1.0.0\n"
                 "twin 10.9.0.0\n"},
    {"services", "tftp 69/udp\n"
                 "www 80/tcp\n"
                 "12ab 1234/udp\n"
                 "70000 7000/udp\n"},
    {"protocols", "ip 0 IP\nicmp 1 ICMP\n"},
};

// The braces zero the port and the padding as well, which the memcmp in XGetHostByName relies on.
sockaddr_in inet(const char *dotted)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &sin.sin_addr);
    return sin;
}

// The mask stays in network byte order, as s_addr holds it.
uint32_t mask(const char *dotted) { return inet(dotted).sin_addr.s_addr; }

std::string dotted(const sockaddr_in &sin)
{
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
}

// Reports a failed check of a sandbox child on its standard error.
#define CHILD_EXPECT(cond, ...)                                         \
    do {                                                                \
        if (!(cond)) {                                                  \
            fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond);  \
            fprintf(stderr, __VA_ARGS__);                               \
            fputc('\n', stderr);                                        \
            failures++;                                                 \
        }                                                               \
    } while (0)

} // namespace

// The result tells what was found: 0 for a host or a dotted address, 1 for a network or "default",
// -1 for nothing.
TEST(InetResolve, NamesAddressesAndNetworks)
{
    SANDBOX_NEEDS_ROOT();
    int rc = sandbox::run(CLONE_NEWNS, [] {
        // 100 marks a failed setup and is far above the number of checks that could fail here.
        if (!fixture::etc(net_files))
            return 100;
        struct Case {
            const char *name;
            int hostfirst;
            int result;
            const char *address;
        };
        // Besides "twin", the rows show the fallback in both directions: "alpha" is found although
        // networks are asked first, and "lan" although hosts are.
        const Case cases[] = {
            {"default", 0, 1, "0.0.0.0"},
            {"10.20.30.40", 0, 0, "10.20.30.40"},
            {"alpha", 0, 0, "10.1.2.3"},
            {"gateway.lan", 1, 0, "192.168.1.5"},
            {"lan", 0, 1, "192.168.1.0"},
            {"lan", 1, 1, "192.168.1.0"},
            {"twin", 1, 0, "10.9.9.9"},  // the host wins when asked first
            {"twin", 0, 1, "10.9.0.0"},  // else the network
        };
        // CHILD_EXPECT adds to a variable of exactly this name, so it must be declared before the
        // first check.
        int failures = 0;
        for (const Case &c : cases) {
            sockaddr_in sin;
            // Filled with a nonzero pattern, so the zero port and the family can only come from
            // INET_resolve itself.
            memset(&sin, 0xA5, sizeof sin);
            int got = INET_resolve(c.name, &sin, c.hostfirst);
            CHILD_EXPECT(got == c.result && sin.sin_family == AF_INET && sin.sin_port == 0 &&
                             dotted(sin) == c.address,
                         "%s/%d: result %d address %s", c.name, c.hostfirst, got, dotted(sin).c_str());
        }
        sockaddr_in sin;
        // Cleared so that the code seen afterwards comes from this call. It is a resolver code
        // such as HOST_NOT_FOUND that is expected in errno, so compare it with the h_errno
        // constants.
        errno = 0;
        int got = INET_resolve("nosuch", &sin, 1);
        CHILD_EXPECT(got == -1 && errno == HOST_NOT_FOUND, "nosuch: result %d errno %d", got, errno);
        return failures;
    });
    EXPECT_EQ(rc, 0);
}

// For the all-zero address, numeric 0 gives "*" and 0x8000 gives "default". The low bit asks for
// digits and wins over 0x8000, as the 0x8001 row shows.
TEST(InetRresolve, SpecialAddressesAndFamilies)
{
    // No lookups happen here, so no fixture is needed.
    struct Case {
        const char *address;
        int numeric;
        const char *text;
    };
    const Case cases[] = {
        {"0.0.0.0", 0, "*"},
        {"0.0.0.0", 0x8000, "default"},
        {"0.0.0.0", 1, "0.0.0.0"},
        {"0.0.0.0", 0x8001, "0.0.0.0"},
        {"192.168.1.5", 0x0800, "192.168.1.5"},
    };
    for (const Case &c : cases) {
        // Starts with other text, so a call that returns 0 without writing the name is noticed.
        char name[32] = "junk";
        sockaddr_in sin = inet(c.address);
        EXPECT_EQ(INET_rresolve(name, sizeof name, &sin, c.numeric, mask("255.255.255.0")), 0);
        EXPECT_STREQ(name, c.text) << c.address << " numeric " << c.numeric;
    }
    char name[32];
    sockaddr_in sin = inet("10.0.0.1");
    // An address family other than AF_INET is refused with -1 and EAFNOSUPPORT, even though the
    // address itself is valid.
    sin.sin_family = AF_INET6;
    errno = 0;
    EXPECT_EQ(INET_rresolve(name, sizeof name, &sin, 0, 0), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    // The text is cut to the buffer and always terminated.
    sin = inet("192.168.100.200");
    EXPECT_EQ(INET_rresolve(name, 8, &sin, 1, 0), 0);
    EXPECT_STREQ(name, "192.168");
}

// Answers are remembered by address and by kind, host or network. The rows run once to fill the
// cache, then the databases are replaced and the same rows must give the same texts.
TEST(InetRresolve, LooksUpHostsAndNetworksOnceEach)
{
    SANDBOX_NEEDS_ROOT();
    int rc = sandbox::run(CLONE_NEWNS, [] {
        if (!fixture::etc(net_files))
            return 100;
        struct Case {
            const char *address;
            const char *netmask;
            int numeric;
            const char *text;
        };
        const Case first[] = {
            {"192.168.1.0", "255.255.255.0", 0, "lan"},           // no host part: a network
            {"192.168.1.5", "255.255.255.0", 0, "gateway.lan"},   // host part: a host
            {"192.168.1.0", "255.255.255.0", 0x4000, "192.168.1.0"}, // forced host lookup, none
            {"10.1.0.0", "255.255.0.0", 0, "labnet"},
            {"10.7.7.7", "255.0.0.0", 0, "10.7.7.7"},             // unknown host
            {"10.3.0.0", "255.255.0.0", 0, "10.3.0.0"},           // unknown network
        };
        int failures = 0;
        // The wanted text is a separate argument; the three single checks at the end leave the
        // text field empty.
        auto check = [&](const Case &c, const char *expected) {
            char name[64] = "";
            sockaddr_in sin = inet(c.address);
            int got = INET_rresolve(name, sizeof name, &sin, c.numeric, mask(c.netmask));
            CHILD_EXPECT(got == 0 && strcmp(name, expected) == 0, "%s/%s %#x: %d '%s', want '%s'", c.address,
                         c.netmask, c.numeric, got, name, expected);
        };
        for (const Case &c : first)
            check(c, c.text);
        // New databases: every address and kind already asked for, failures
        // included, is answered from the cache; a new kind is looked up.
        if (!fixture::write_file("/etc/hosts", "192.168.1.5 other\n10.7.7.7 late\n192.168.1.0 netbase\n") ||
            !fixture::write_file("/etc/networks", "changed 192.168.1.0\nchanged2 10.1.0.0\nlate 10.3.0.0\nsevens 10.7.7.7\n"))
            return 100;
        // With fresh lookups the first three rows would now read "changed", "other" and "netbase",
        // so unchanged texts prove that the cache answered.
        for (const Case &c : first)
            check(c, c.text);
        // The first pass asked for this address as a host and found none, so the new hosts entry
        // "late" must not appear.
        check({"10.7.7.7", "255.0.0.0", 0x4000, ""}, "10.7.7.7");         // host kind: cached failure
        // A mask of all ones leaves no host part, so this is a network question, not yet asked for
        // this address. It therefore sees the new file.
        check({"10.7.7.7", "255.255.255.255", 0, ""}, "sevens");           // network kind: new lookup
        // The mask alone would make this a network question. 0x4000 turns it back into the host
        // question already answered, hence the old name and not "other".
        check({"192.168.1.5", "255.255.255.255", 0x4000, ""}, "gateway.lan");
        return failures;
    });
    EXPECT_EQ(rc, 0);
}

// A whole number from 0 to 65535 is used directly, and anything else is looked up as a service
// name for the given protocol. 4711, the last argument, comes back when there is no port text or
// no entry; "0" is a real port and does not select it.
TEST(LookupPort, NumbersServicesAndDefaults)
{
    SANDBOX_NEEDS_ROOT();
    int rc = sandbox::run(CLONE_NEWNS, [] {
        if (!fixture::etc(net_files))
            return 100;
        struct Case {
            const char *port;
            const char *protocol;
            uint16_t expected; // host order
        };
        const Case cases[] = {
            {nullptr, "udp", 4711},
            {"69", "udp", 69},
            {"0", "udp", 0},
            {"65535", "tcp", 65535},
            {"tftp", "udp", 69},
            {"www", "tcp", 80},
            {"www", "udp", 4711},   // listed for another protocol only
            {"70000", "udp", 7000}, // out of range: the database decides
            {"70001", "udp", 4711},
            {"12ab", "udp", 1234},  // not a whole number: the database
            {"69x", "udp", 4711},
            {"-1", "udp", 4711},
            {"", "udp", 4711},
        };
        int failures = 0;
        for (const Case &c : cases) {
            // EDOM serves as a marker: the function must leave errno as it was, also after a
            // lookup that found nothing.
            errno = EDOM;
            uint16_t got = om_lookup_port(c.port, c.protocol, 4711);
            // The port comes back in network byte order, so the table's value is converted before
            // comparing.
            CHILD_EXPECT(got == htons(c.expected) && errno == EDOM, "%s/%s: %u (errno %d), want %u",
                         c.port ? c.port : "NULL", c.protocol, ntohs(got), errno, c.expected);
        }
        return failures;
    });
    EXPECT_EQ(rc, 0);
}

TEST(XGetHostByName, ResolvesOrDies)
{
    SANDBOX_NEEDS_ROOT();
    int rc = sandbox::run(CLONE_NEWNS, [] {
        if (!fixture::etc(net_files))
            return 100;
        int failures = 0;
        // Asked by its alias, the host comes back under its first name in the hosts file,
        // alpha.example.
        hostent *host = xgethostbyname("alpha");
        CHILD_EXPECT(host && host->h_addrtype == AF_INET && strcmp(host->h_name, "alpha.example") == 0,
                     "alpha");
        sockaddr_in sin;
        // The whole structure is compared below, so fill_host_address has to clear the port and
        // padding too, not just set the family and address.
        memset(&sin, 0xA5, sizeof sin);
        fill_host_address(&sin, "gateway");
        sockaddr_in want = inet("192.168.1.5");
        CHILD_EXPECT(memcmp(&sin, &want, sizeof sin) == 0, "fill_host_address: %s", dotted(sin).c_str());
        return failures;
    });
    EXPECT_EQ(rc, 0);
}

TEST(XGetHostByNameDeathTest, UnknownNameIsFatal)
{
    SANDBOX_NEEDS_ROOT();
    // The fast style forks and goes straight on with the statement, without starting the test
    // program again.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The order matters: first a new mount namespace, then its mounts made private so that nothing
    // spreads back to the parent, and only then the fixture. A failure exits with 100, which does
    // not match the expected status.
    auto in_fixture = [](auto body) {
        // The death test's child makes its own namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            !fixture::etc(net_files))
            _exit(100);
        om_applet_name = "tftp";
        body();
        // Reached only if body returned, and a status of 0 then fails the test.
        _exit(0);
    };
    EXPECT_EXIT(in_fixture([] { xgethostbyname("nosuch.invalid"); }),
                testing::ExitedWithCode(om_default_error_retval), "^tftp: nosuch.invalid: Unknown host\n$");
    EXPECT_EXIT(in_fixture([] {
                    sockaddr_in sin;
                    fill_host_address(&sin, "gateway.invalid");
                }),
                testing::ExitedWithCode(om_default_error_retval), "^tftp: gateway.invalid: Unknown host\n$");
}

TEST(ConnectOrDie, ConnectsOrReportsTheAddress)
{
    SANDBOX_NEEDS_ROOT();
    // A network namespace of its own means that no other program can hold port 4242.
    int rc = sandbox::run(CLONE_NEWNS | CLONE_NEWNET, [] {
        int failures = 0;
        if (!sandbox::loopback_up())
            return 100;
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin = inet("127.0.0.1");
        sin.sin_port = htons(4242);
        if (bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(listener, 1) != 0)
            return 101;
        // Succeeds without an accept, because the kernel completes connections for a listening
        // socket by itself.
        int sock = connect_or_die(&sin);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        CHILD_EXPECT(sock >= 0 && getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
                         peer.sin_port == sin.sin_port,
                     "connected");
        close(sock);
        // With the listener gone nothing answers on the port, so the same address is now refused.
        close(listener);
        om_applet_name = "ombrix";
        // This call ends its process, so it gets a child whose status and error text can be read.
        // The message names the address but not the port.
        child_io::result refused = child_io::run([&] { connect_or_die(&sin); return 0; });
        CHILD_EXPECT(refused.status == om_default_error_retval &&
                         refused.err == "ombrix: Unable to connect to remote host (127.0.0.1): Connection refused\n",
                     "status %d '%s'", refused.status, refused.err.c_str());
        return failures;
    });
    EXPECT_EQ(rc, 0);
}

TEST(IcmpSocket, RootGetsRawSocketFromTheProtocolDatabase)
{
    SANDBOX_NEEDS_ROOT();
    struct Case {
        const char *protocols;
        int protocol;
    };
    // The number comes from the database; 1 when "icmp" is not listed.
    const Case cases[] = {{"icmp 1 ICMP\n", 1}, {"igmp 2 IGMP\n", 1}, {"icmp 2 ICMP\n", 2}};
    // The "igmp" row shows that the entry is found by name and not by position, and "icmp 2" that
    // the listed number is really used. Each row has its own sandbox, so no protocols file carries
    // over.
    for (const Case &c : cases) {
        int rc = sandbox::run(CLONE_NEWNS | CLONE_NEWNET, [&] {
            if (!fixture::etc({{"protocols", c.protocols}}))
                return 100;
            int failures = 0;
            int sock = create_icmp_socket();
            // Zero matches neither SOCK_RAW nor an expected protocol, so a getsockopt that fails
            // cannot pass the check.
            int type = 0, protocol = 0;
            socklen_t len = sizeof type;
            getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len);
            // getsockopt writes the length back through this variable, so it is set again before
            // the second call.
            len = sizeof protocol;
            getsockopt(sock, SOL_SOCKET, SO_PROTOCOL, &protocol, &len);
            CHILD_EXPECT(type == SOCK_RAW && protocol == c.protocol, "type %d protocol %d", type, protocol);
            CHILD_EXPECT(getuid() == 0 && geteuid() == 0, "still root");
            return failures;
        });
        EXPECT_EQ(rc, 0) << c.protocols;
    }
}

TEST(IcmpSocket, SetUidCallerDropsEveryId)
{
    SANDBOX_NEEDS_ROOT();
    // Real ids of an ordinary user, effective and saved ids 0: a set-uid
    // and set-gid root installation.
    int rc = sandbox::run(CLONE_NEWNET, [] {
        int failures = 0;
        if (setresgid(65534, 0, 0) != 0 || setresuid(65534, 0, 0) != 0)
            return 100;
        // Opening the raw socket needs the privilege, so it has to happen before the ids are
        // dropped.
        int sock = create_icmp_socket();
        uid_t r, e, s;
        gid_t rg, eg, sg;
        // The saved ids are read as well: getuid and geteuid would not show a saved id of 0, from
        // which root could be taken up again.
        getresuid(&r, &e, &s);
        getresgid(&rg, &eg, &sg);
        CHILD_EXPECT(sock >= 0, "socket");
        CHILD_EXPECT(r == 65534 && e == 65534 && s == 65534, "uids %u %u %u", r, e, s);
        CHILD_EXPECT(rg == 65534 && eg == 65534 && sg == 65534, "gids %u %u %u", rg, eg, sg);
        return failures;
    });
    EXPECT_EQ(rc, 0);
}

TEST(IcmpSocket, UnprivilegedUserIsRefused)
{
    SANDBOX_NEEDS_ROOT();
    int rc = sandbox::run(CLONE_NEWNET, [] {
        int failures = 0;
        // Datagram ICMP sockets allowed for everyone in this namespace: the
        // raw socket still needs the privilege.
        if (!fixture::write_file("/proc/sys/net/ipv4/ping_group_range", "0 2147483647\n"))
            return 100;
        child_io::result run = child_io::run([] {
            // Groups go first, because after giving up user id 0 the process may no longer change
            // its group ids.
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                return 100;
            om_applet_name = "ping";
            create_icmp_socket();
            // Reached only if the call returned, which the status check below reports as a
            // failure.
            return 0;
        });
        CHILD_EXPECT(run.status == om_default_error_retval && run.out.empty() &&
                         run.err == "ping: permission denied. (are you root?)\n",
                     "status %d '%s'", run.status, run.err.c_str());
        return failures;
    });
    EXPECT_EQ(rc, 0);
}
