// The NFS mount client against a MOUNT daemon played by the test (libtirpc's
// server side, in a child, inside a network namespace of the test's own):
// the 424-byte record it hands to the mount call, field by field, and its
// failures. The NFS port comes from the port option and the MOUNT port from
// mountport, so no portmapper is needed.
#include <gtest/gtest.h>

#if OMBRIX_WITH_NFS
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <cstring>
#include <string>

#include "child_output.h"
#include "sandbox.h"
#include "utils/mount/nfsmount.h"

namespace {

// Plays the server side in forked children and checks what nfsmount returns inside a private
// network namespace. A test that needs a server sets the reply globals, starts the peer, calls
// mount_record and compares the record with expected values by byte offset. The globals must be
// set before the fork, because the child answers from its own copy of them. What the child was
// asked comes back through asked_path, a page that both processes share. A test body yields an
// int, and IN_NET_SANDBOX expects the resulting status to be 0.
constexpr uint32_t ms_remount = 0x20;

// Holds a copy of the record, so it can be read after mount_record has freed the original. bytes
// stays empty until a mount has succeeded, and the readers do no bounds check: with 424 bytes the
// last valid offset is 420 for i32 and 422 for u16.
struct record_view {
    std::string bytes;
    // memcpy lets the field be read at any offset, without the alignment and aliasing trouble of a
    // cast pointer.
    int32_t i32(size_t off) const
    {
        int32_t v;
        memcpy(&v, bytes.data() + off, 4);
        return v;
    }
    uint16_t u16(size_t off) const
    {
        uint16_t v;
        memcpy(&v, bytes.data() + off, 2);
        return v;
    }
};

// The peer's reply: status, and the handle bytes 0xA0.. of the given length.
int reply_status = 0;
// Used by put_v3 only, where 64 is the largest length that can be encoded; a version 1 handle has
// a fixed 32 bytes.
unsigned reply_length = 32;
// Count of flavours after the version 3 handle; put_v3 can encode at most 100.
unsigned reply_flavours = 2;

// Encodes the version 1 style reply from the globals, ignoring the result pointer, which is why
// svc_sendreply can be given nullptr. A non-zero status ends the reply, with no handle after it.
bool_t put_v1(XDR *x, char *)
{
    u_int status = static_cast<u_int>(reply_status);
    char handle[32];
    // The bytes run from 0xA0 to 0xBF, so a test can recognise both ends of the handle in the
    // record.
    for (int i = 0; i < 32; ++i)
        handle[i] = static_cast<char>(0xA0 + i);
    return xdr_u_int(x, &status) && (status != 0 || xdr_opaque(x, handle, 32));
}

bool_t put_v3(XDR *x, char *)
{
    enum_t status = reply_status;
    char handle[64];
    for (int i = 0; i < 64; ++i)
        handle[i] = static_cast<char>(0xA0 + i);
    // xdr_bytes and xdr_array want the address of a pointer, which an array cannot give, hence p
    // and fp.
    char *p = handle;
    u_int len = reply_length;
    int flavours[100] = {1, 0};
    int *fp = flavours;
    u_int count = reply_flavours;
    // The order is the wire order: status, counted handle, counted flavours. The && chain stops
    // after a non-zero status, and also at the first part that fails to encode.
    return xdr_enum(x, &status) &&
           (status != 0 || (xdr_bytes(x, &p, &len, 64) &&
                            xdr_array(x, reinterpret_cast<char **>(&fp), &count, 100, sizeof(int),
                                      reinterpret_cast<xdrproc_t>(xdr_int))));
}

// Shared with the peer child, so the test sees the path it was asked for.
char *asked_path = static_cast<char *>(
    mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));

// Answers one mount call and then ends the child, so the waitpid in the test returns. A call to
// another procedure gets an error reply and leaves the child waiting for the next one.
void serve(svc_req *request, SVCXPRT *xprt)
{
    char *path = nullptr;
    if (request->rq_proc != 1) {
        svcerr_noproc(xprt);
        return;
    }
    // path starts as null so that the decoder allocates the string; if decoding leaves it null, an
    // empty path is recorded.
    svc_getargs(xprt, reinterpret_cast<xdrproc_t>(xdr_wrapstring), reinterpret_cast<char *>(&path));
    snprintf(asked_path, 4096, "%s", path ? path : "");
    svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(request->rq_vers == 3 ? put_v3 : put_v1), nullptr);
    // _exit skips the exit handlers and stream flushing that the forked copy inherited from the
    // test process.
    _exit(0);
}

// Starts the peer for MOUNT version vers over UDP on 127.0.0.1; its port.
int start_peer(int vers, pid_t *pid)
{
    // The socket is bound before the fork, so a request that arrives before the child is ready
    // waits in the socket's queue and the caller needs no delay.
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    // The bind asked for port 0, so the kernel picked the number and getsockname has to fetch it.
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *pid = fork();
    if (*pid == 0) {
        // Bounds the child's life: if no call ever arrives, SIGALRM ends it after 10 seconds and
        // waitpid does not hang.
        alarm(10);
        SVCXPRT *xprt = svcudp_create(fd);
        // Protocol 0 registers the handler in this process only, without contacting a portmapper.
        if (!xprt || !svc_register(xprt, 100005, static_cast<u_long>(vers), serve, 0))
            _exit(3);
        svc_run();
        _exit(4);
    }
    // The child has its own descriptor; the parent needs just the port number.
    close(fd);
    return ntohs(a.sin_port);
}

// Runs nfsmount in this (sandboxed) process; the record or the result code.
int mount_record(const std::string &spec, std::string options, uint32_t flags, record_view *view)
{
    char *opts = strdup(options.c_str());
    // data goes in as a copy of the option text. On success it is read as a 424-byte record, so by
    // then nfsmount must have pointed it at one.
    char *data = strdup(opts);
    int rc = nfsmount(spec.c_str(), "/", &flags, opts, &data);
    // On failure the view keeps its earlier contents, so fields mean something only after a result
    // of 0.
    if (rc == 0)
        view->bytes.assign(data, 424);
    // Both buffers are released here on success and on failure; data is freed through whatever
    // pointer nfsmount left in it.
    free(opts);
    free(data);
    return rc;
}

// Runs body as a lambda that returns int: 90 means loopback did not come up, 1 comes from a failed
// CHECK, 0 is success. The macro has a single parameter, so a comma in body outside parentheses
// would split it into two arguments; declare one variable per statement there.
#define IN_NET_SANDBOX(body) \
    do { \
        SANDBOX_NEEDS_ROOT(); \
        auto r = child_output::run([&] { \
            return sandbox::run(CLONE_NEWNET, [&]() -> int { \
                if (!sandbox::loopback_up()) return 90; \
                body; \
                return 0; \
            }); \
        }); \
        EXPECT_EQ(r.status, 0) << r.out << r.err; \
    } while (0)

// Leaves the enclosing function with 1 at the first failure, so it fits only where an int is
// returned. The text goes to stderr, which IN_NET_SANDBOX prints when the status is wrong.
#define CHECK(cond) do { if (!(cond)) { fprintf(stderr, "failed: %s (line %d)\n", #cond, __LINE__); return 1; } } while (0)

// Five option words set five bits, 0x1 + 0x2 + 0x10 + 0x20 + 0x200 = 0x233, and actimeo=9 fills
// the four fields at 60 to 72. The 7 at 52 and the 3 at 56 are defaults, as no option names them.
// The handle appears twice: at 8, and at 358 behind its length at 356. Nothing listens on port
// 2049, so success does not depend on an NFS server answering.
TEST(NfsMount, Version1HandleAddressAndOptionsFillTheRecord)
{
    IN_NET_SANDBOX({
        pid_t peer;
        int port = start_peer(1, &peer);
        CHECK(port > 0);
        record_view rec;
        std::string opts = "mountport=" + std::to_string(port) +
                           ",port=2049,vers=2,soft,intr,nocto,noac,nolock,rsize=8192,wsize=4096,actimeo=9";
        CHECK(mount_record("127.0.0.1:/export/home", opts, 0, &rec) == 0);
        CHECK(strcmp(asked_path, "/export/home") == 0);
        CHECK(rec.i32(0) == 4);                       // record version
        CHECK(rec.i32(4) > 2);                        // the NFS socket
        CHECK(static_cast<unsigned char>(rec.bytes[8]) == 0xA0 && static_cast<unsigned char>(rec.bytes[39]) == 0xBF);
        CHECK(rec.i32(40) == (0x1 | 0x2 | 0x10 | 0x20 | 0x200));
        CHECK(rec.i32(44) == 8192 && rec.i32(48) == 4096 && rec.i32(52) == 7 && rec.i32(56) == 3);
        CHECK(rec.i32(60) == 9 && rec.i32(64) == 9 && rec.i32(68) == 9 && rec.i32(72) == 9);
        sockaddr_in addr;
        memcpy(&addr, rec.bytes.data() + 76, 16);
        CHECK(addr.sin_family == AF_INET && ntohs(addr.sin_port) == 2049);
        CHECK(addr.sin_addr.s_addr == htonl(INADDR_LOOPBACK));
        CHECK(strcmp(rec.bytes.data() + 92, "127.0.0.1") == 0);
        CHECK(rec.i32(348) == 255 && rec.i32(352) == 0);
        CHECK(rec.u16(356) == 32 && memcmp(rec.bytes.data() + 358, rec.bytes.data() + 8, 32) == 0);
        CHECK(rec.u16(422) == 0);
        int st;
        waitpid(peer, &st, 0);
    });
}

// A 20-byte handle fills offsets 358 to 377, so the byte at 378 must be zero. The 32 bytes at
// offset 8, which carry a version 1 handle, stay zero here, and bit 0x80 marks version 3.
TEST(NfsMount, Version3HandleLengthAndFlag)
{
    IN_NET_SANDBOX({
        pid_t peer;
        reply_length = 20;
        int port = start_peer(3, &peer);
        CHECK(port > 0);
        record_view rec;
        std::string opts = "mountport=" + std::to_string(port) + ",port=2049,vers=3,proto=udp";
        CHECK(mount_record("127.0.0.1:/v3", opts, 0, &rec) == 0);
        CHECK(rec.i32(40) == 0x80);
        CHECK(rec.u16(356) == 20);
        CHECK(static_cast<unsigned char>(rec.bytes[358]) == 0xA0 && rec.bytes[358 + 20] == 0);
        CHECK(std::string(rec.bytes.data() + 8, 32) == std::string(32, '\0'));
        int st;
        waitpid(peer, &st, 0);
    });
}

// The reply's handle length and flavour count: what a server may send.
TEST(NfsMount, Version3HandleMustNotBeEmptyAndFlavoursMayBeMany)
{
    // An empty handle must give 32, while lengths 1 and 64, the two ends of the accepted range,
    // pass. Flavour counts of 0, 33 and 100 must not turn a good handle into a failure.
    struct {
        unsigned length, flavours;
        int result;
    } const cases[] = {{0, 2, 32}, {1, 2, 0}, {64, 0, 0}, {20, 33, 0}, {20, 100, 0}};
    for (const auto &c : cases) {
        IN_NET_SANDBOX({
            pid_t peer;
            reply_status = 0;
            reply_length = c.length;
            reply_flavours = c.flavours;
            int port = start_peer(3, &peer);
            CHECK(port > 0);
            record_view rec;
            std::string opts = "mountport=" + std::to_string(port) + ",port=2049,vers=3";
            CHECK(mount_record("127.0.0.1:/v3", opts, 0, &rec) == c.result);
            CHECK(c.result != 0 || rec.u16(356) == c.length);
            int st;
            waitpid(peer, &st, 0);
        });
    }
    // The reply globals outlive a test, so the default is put back for those that follow.
    reply_flavours = 2;
}

// A refusal by the server and a port without a listener give the same result, 32. With status 13
// the reply carries no handle at all.
TEST(NfsMount, ServerRefusalAndClosedPortFail)
{
    IN_NET_SANDBOX({
        pid_t peer;
        reply_status = 13;
        int port = start_peer(1, &peer);
        record_view rec;
        CHECK(mount_record("127.0.0.1:/secret", "mountport=" + std::to_string(port) + ",port=2049", 0, &rec) == 32);
        int st;
        waitpid(peer, &st, 0);
        // Nobody listens: the refusal ends a foreground mount at once.
        CHECK(mount_record("127.0.0.1:/x", "mountport=9,port=2049", 0, &rec) == 32);
    });
}

// No peer is started and the socket field is 0, so these results come from the options alone.
// nohard sets the same bit 0x1 as soft, and tcp adds 0x40. timeo=0 falls back to 70, the TCP
// default, while timeo=5 is kept. The 300-character host cannot fit the 256 bytes between offsets
// 92 and 348; unknown options are refused with or without a leading no.
TEST(NfsMount, RemountHandsBackOptionsWithoutAsking)
{
    IN_NET_SANDBOX({
        record_view rec;
        CHECK(mount_record("10.0.0.1:/x", "proto=tcp,nohard,timeo=0", ms_remount, &rec) == 0);
        CHECK(rec.i32(0) == 4 && rec.i32(4) == 0);
        CHECK(rec.i32(40) == (0x40 | 0x1));
        CHECK(rec.i32(52) == 70);
        CHECK(rec.u16(356) == 0 && rec.bytes[92] == 0);
        CHECK(mount_record("10.0.0.1:/x", "proto=tcp,timeo=5", ms_remount, &rec) == 0 && rec.i32(52) == 5);
        CHECK(mount_record("10.0.0.1:/x", "vers=4", ms_remount, &rec) == 32);
        CHECK(mount_record("10.0.0.1:/x", "foo=1", ms_remount, &rec) == 32);
        CHECK(mount_record("10.0.0.1:/x", "nofoo", ms_remount, &rec) == 32);
        CHECK(mount_record(std::string(300, 'h') + ":/x", "", ms_remount, &rec) == 32);
        CHECK(mount_record(std::string(1024, 'h') + ":/x", "", ms_remount, &rec) == 32);
        CHECK(mount_record("10.0.0.1,10.0.0.2:/x", "", ms_remount, &rec) == 0);
    });
}


// A portmapper on port 111 (TCP for the list, UDP for port lookups) beside
// the MOUNT daemon, which answers versions 1 to 3 over UDP and TCP.
constexpr int nfs_port_answer = 20490;
// Head of the list sent for a dump; serve_portmap passes its address because xdr_pmaplist works on
// a pointer to the head.
pmaplist *portmap_list = nullptr;

// Answers the two portmapper calls differently on purpose: the list gives 2049 for program 100003,
// while a port lookup gives 20490. The port found in the record therefore tells which answer the
// client used.
void serve_portmap(svc_req *request, SVCXPRT *xprt)
{
    if (request->rq_proc == PMAPPROC_DUMP) {
        svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(xdr_pmaplist), reinterpret_cast<char *>(&portmap_list));
    } else if (request->rq_proc == PMAPPROC_GETPORT) {
        pmap asked{};
        svc_getargs(xprt, reinterpret_cast<xdrproc_t>(xdr_pmap), reinterpret_cast<char *>(&asked));
        // Port 0 is the portmapper's way of saying that a program is not registered.
        u_int port = asked.pm_prog == 100003 ? nfs_port_answer : 0;
        svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(xdr_u_int), reinterpret_cast<char *>(&port));
    } else {
        svcerr_noproc(xprt);
    }
}

// Stays alive after a reply, unlike serve, so one child can take several mounts. It also records
// the version, for example "/export v3", which shows which list entry the client followed.
void serve_mount_forever(svc_req *request, SVCXPRT *xprt)
{
    if (request->rq_proc != 1) {
        svcerr_noproc(xprt);
        return;
    }
    char *path = nullptr;
    svc_getargs(xprt, reinterpret_cast<xdrproc_t>(xdr_wrapstring), reinterpret_cast<char *>(&path));
    snprintf(asked_path, 4096, "%s v%lu", path ? path : "", static_cast<unsigned long>(request->rq_vers));
    svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(request->rq_vers == 3 ? put_v3 : put_v1), nullptr);
}

// Returns a loopback socket ready for svcudp_create or svctcp_create, or -1 when the bind fails.
// Port 0 lets the kernel choose; socket_port then tells the number.
int bound_socket(int type, int port)
{
    int fd = socket(AF_INET, type, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    // Listening before the fork lets the kernel queue connections until the child starts to accept
    // them.
    if (type == SOCK_STREAM)
        listen(fd, 4);
    return fd;
}

int socket_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Returns the child's pid, or -1 when a socket could not be bound. The child serves until it is
// killed or its 15-second alarm fires, so the caller has to end it and wait for it.
pid_t start_portmap_and_mount()
{
    int pm_tcp = bound_socket(SOCK_STREAM, 111), pm_udp = bound_socket(SOCK_DGRAM, 111);
    int m_udp = bound_socket(SOCK_DGRAM, 0), m_tcp = bound_socket(SOCK_STREAM, 0);
    if (pm_tcp < 0 || pm_udp < 0 || m_udp < 0 || m_tcp < 0)
        return -1;
    // Listed in this order: MOUNT 1, 3 and 2 over UDP, then 3 over TCP.
    static pmaplist entries[5];
    // Version 3 stands between 1 and 2, so a client that took just the first or the last UDP entry
    // would pick the wrong version.
    const pmap maps[5] = {{100005, 1, IPPROTO_UDP, static_cast<u_long>(socket_port(m_udp))},
                          {100005, 3, IPPROTO_UDP, static_cast<u_long>(socket_port(m_udp))},
                          {100005, 2, IPPROTO_UDP, static_cast<u_long>(socket_port(m_udp))},
                          {100005, 3, IPPROTO_TCP, static_cast<u_long>(socket_port(m_tcp))},
                          {100003, 3, IPPROTO_UDP, 2049}};
    for (int i = 0; i < 5; ++i) {
        entries[i].pml_map = maps[i];
        entries[i].pml_next = i < 4 ? &entries[i + 1] : nullptr;
    }
    // Set before the fork, so the child inherits a list that is already linked.
    portmap_list = entries;
    pid_t pid = fork();
    if (pid == 0) {
        alarm(15);
        SVCXPRT *t = svctcp_create(pm_tcp, 0, 0), *u = svcudp_create(pm_udp);
        SVCXPRT *mu = svcudp_create(m_udp), *mt = svctcp_create(m_tcp, 0, 0);
        if (!t || !u || !mu || !mt || !svc_register(t, PMAPPROG, PMAPVERS, serve_portmap, 0) ||
            !svc_register(u, PMAPPROG, PMAPVERS, serve_portmap, 0))
            _exit(3);
        // One handler serves versions 1 to 3 on both transports and tells them apart by rq_vers.
        for (u_long v = 1; v <= 3; ++v)
            if (!svc_register(mu, 100005, v, serve_mount_forever, 0) ||
                !svc_register(mt, 100005, v, serve_mount_forever, 0))
                _exit(3);
        svc_run();
        _exit(4);
    }
    close(pm_tcp);
    close(pm_udp);
    close(m_udp);
    close(m_tcp);
    return pid;
}

// With no options the client must take version 3 over UDP: bit 0x80, the 28-byte handle and a
// timeo of 7. With mountvers=2 the handle has the fixed 32 bytes and no flag is set. With
// proto=tcp the flags are 0x80 + 0x40, timeo is 70 and the NFS socket is a stream. The peer serves
// all three mounts and is then killed.
TEST(NfsMount, PortmapperListChoosesTheHighestMountVersionAndNamesTheNfsPort)
{
    IN_NET_SANDBOX({
        reply_status = 0;
        reply_length = 28;
        pid_t peer = start_portmap_and_mount();
        CHECK(peer > 0);
        usleep(100000);
        record_view rec;
        CHECK(mount_record("127.0.0.1:/export", "", 0, &rec) == 0);
        CHECK(strncmp(asked_path, "/export v3", 10) == 0);
        CHECK(rec.i32(40) == 0x80 && rec.u16(356) == 28 && rec.i32(52) == 7);
        sockaddr_in addr;
        memcpy(&addr, rec.bytes.data() + 76, 16);
        CHECK(ntohs(addr.sin_port) == nfs_port_answer);
        int type = 0;
        socklen_t len = sizeof type;
        getsockopt(rec.i32(4), SOL_SOCKET, SO_TYPE, &type, &len);
        CHECK(type == SOCK_DGRAM);

        // A MOUNT version 1 or 2 wanted: never a version 3 entry; the last 2 wins.
        CHECK(mount_record("127.0.0.1:/old", "nfsvers=2,mountvers=2", 0, &rec) == 0);
        CHECK(strncmp(asked_path, "/old v2", 7) == 0);
        CHECK(rec.i32(40) == 0 && rec.u16(356) == 32);

        // Over TCP: the TCP entry, a stream socket for NFS, the tcp flag, timeo 70.
        CHECK(mount_record("127.0.0.1:/t", "proto=tcp", 0, &rec) == 0);
        CHECK(strncmp(asked_path, "/t v3", 5) == 0);
        CHECK(rec.i32(40) == (0x80 | 0x40) && rec.i32(52) == 70);
        getsockopt(rec.i32(4), SOL_SOCKET, SO_TYPE, &type, &len);
        CHECK(type == SOCK_STREAM);
        kill(peer, SIGKILL);
        int st;
        waitpid(peer, &st, 0);
    });
}

// A portmapper whose list is longer than the bound (still ended properly),
// or cut: the connection closes after some entries. Its MOUNT entry (first)
// names a live MOUNT daemon, which must never be asked.
unsigned hostile_entries = 0;
// When set, the list is sent without its closing FALSE and the connection ends.
bool hostile_cut = false;
int hostile_mount_port = 0;

// Writes the list straight to the stream: TRUE before each entry, FALSE after the last. With
// hostile_entries at 3 the programs are 100005, 400001 and 400002, so just the first one is of use
// to the client.
bool_t put_hostile_list(XDR *x, char *)
{
    for (unsigned i = 0; i < hostile_entries; ++i) {
        bool_t more = TRUE;
        pmap m = {i == 0 ? 100005ul : 400000ul + i, 3, IPPROTO_UDP, static_cast<u_long>(hostile_mount_port)};
        if (!xdr_bool(x, &more) || !xdr_pmap(x, &m))
            return FALSE;
    }
    bool_t more = FALSE;
    // Returning false for a cut list makes the encoding end as failed, without the end marker.
    return !hostile_cut && xdr_bool(x, &more);
}

void serve_hostile_portmap(svc_req *request, SVCXPRT *xprt)
{
    if (request->rq_proc != PMAPPROC_DUMP) {
        svcerr_noproc(xprt);
        return;
    }
    svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(put_hostile_list), nullptr);
    if (hostile_cut)
        _exit(0); // what was sent so far is all the client gets
}

// One hostile portmapper case inside the sandbox: 0 when the client did right.
int hostile_portmap_case(unsigned entries, bool cut)
{
    // The page is shared across forks and would still hold the path of an earlier case, so it is
    // emptied first. An empty text afterwards means that the MOUNT daemon was never asked.
    asked_path[0] = '\0';
    int pm_tcp = bound_socket(SOCK_STREAM, 111);
    int m_udp = bound_socket(SOCK_DGRAM, 0);
    CHECK(pm_tcp >= 0 && m_udp >= 0);
    // These globals have to be in place before the fork below, as the child builds its list from
    // them.
    hostile_entries = entries;
    hostile_cut = cut;
    hostile_mount_port = socket_port(m_udp);
    reply_status = 0;
    reply_length = 32;
    pid_t peer = fork();
    if (peer == 0) {
        alarm(15);
        SVCXPRT *t = svctcp_create(pm_tcp, 0, 0);
        SVCXPRT *mu = svcudp_create(m_udp);
        if (!t || !mu || !svc_register(t, PMAPPROG, PMAPVERS, serve_hostile_portmap, 0) ||
            !svc_register(mu, 100005, 3, serve_mount_forever, 0))
            _exit(3);
        svc_run();
        _exit(4);
    }
    close(pm_tcp);
    close(m_udp);
    record_view rec;
    // 512 entries are the most the client may accept, and only with a proper end: 512 passes, 513
    // fails, and 400 cut short fails as well.
    const bool usable = entries <= 512 && !cut;
    const int rc = mount_record("127.0.0.1:/export", "port=2049", 0, &rec);
    // The peer never exits by itself after a mount, so it is killed and reaped before the checks,
    // which may return early.
    kill(peer, SIGKILL);
    int st;
    waitpid(peer, &st, 0);
    CHECK(rc == (usable ? 0 : 32));
    // Checks both directions: a usable list must lead to a mount call, and an unusable one must
    // cause none, even though its first entry was valid.
    CHECK((asked_path[0] != '\0') == usable);
    return 0;
}

TEST(NfsMount, PortmapperListTooLongOrCutIsNeverUsed)
{
    struct {
        unsigned entries;
        bool cut;
    } const cases[] = {{513, false}, {5000, false}, {400, true}, {3, false}, {512, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.entries) + (c.cut ? " cut" : ""));
        IN_NET_SANDBOX({ return hostile_portmap_case(c.entries, c.cut); });
    }
}

} // namespace
#endif
