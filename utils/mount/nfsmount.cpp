// The NFS mount client: parses the NFS option words, asks the server's
// portmapper for the MOUNT service, obtains the directory's file handle over
// ONC RPC and fills the kernel's NFS mount record. Without the RPC library
// the build refuses every NFS mount, so that no mount call is ever made
// without a file handle.
#include "utils/mount/nfsmount.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/libom.h"
#include "utils/mount/nfs_options.h"
#include "utils/mount/nfs_replies.h"

#if !OMBRIX_WITH_NFS

int nfsmount(const char *, const char *, const uint32_t *, char *, char **)
{
    om_error_msg("NFS mounts are not supported: built without the RPC library");
    return 32;
}

bool nfsmount_background_child() { return false; }

#else

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/pmap_prot.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>

namespace {

constexpr u_long mountproc_mnt = 1;
// What a silent portmapper is given for its list.
constexpr timeval portmap_timeout = {60, 0};

int record_version_known = 0;
mount_service chosen_mount_service;
bool in_background_child = false;

// Maps the kernel revision to a record version of 1, 3 or 4: 0x020100 gives 1, 0x020200 gives 3,
// 0x020212 gives 4, 0x020350 gives 3 again and 0x020363 gives 4. A revision of 0 is taken as 4 but
// not cached, so the next call asks again.
int kernel_nfs_record_version()
{
    if (record_version_known)
        return record_version_known;
    int r = get_kernel_revision();
    int v = 4;
    if (r) {
        if (r < 0x020120)
            v = 1;
        else if (r < 0x020212)
            v = 3;
        else if (r >= 0x020300 && r < 0x020363)
            v = 3;
        record_version_known = v;
    }
    return v;
}

struct status_row {
    int status;
    int error;
};
// The numbers on the wire are fixed by the protocol and can differ from the local errno values: 70
// means ESTALE, whatever number ESTALE has here. The -1 row ends the search and must stay last.
constexpr status_row status_table[] = {
    {0, 0},        {1, EPERM},      {2, ENOENT},    {5, EIO},        {6, ENXIO},
    {13, EACCES},  {17, EEXIST},    {19, ENODEV},   {20, ENOTDIR},   {21, EISDIR},
    {22, EINVAL},  {27, EFBIG},     {28, ENOSPC},   {30, EROFS},     {63, ENAMETOOLONG},
    {66, ENOTEMPTY}, {69, EDQUOT},  {70, ESTALE},   {10004, EOPNOTSUPP}, {10006, EIO},
    {-1, EIO},
};

// An unlisted status is written into a static buffer that the next such call overwrites. The
// longest text, 33 characters plus an eleven-character number, fits in its 48 bytes.
const char *nfs_status_text(int status)
{
    static char text[48];
    for (const status_row &row : status_table) {
        if (row.status == -1)
            break;
        if (row.status == status)
            return strerror(row.error);
    }
    snprintf(text, sizeof text, "unknown nfs status return value: %d", status);
    return text;
}

bool_t xdr_no_arguments(XDR *, void *) { return TRUE; }

// The portmapper's whole list over TCP. False, reported, when an answer
// came but is cut or longer than the bound: no port of it may be used.
// No answer at all leaves the list empty (not complete).
bool ask_portmap_list(sockaddr_in address, portmap_list *list)
{
    list->started = list->complete = false;
    list->count = 0;
    address.sin_port = htons(PMAPPORT);
    int sock = RPC_ANYSOCK;
    CLIENT *client = clnttcp_create(&address, PMAPPROG, PMAPVERS, &sock, 50, 500);
    if (!client)
        return true;
    clnt_stat status = clnt_call(client, PMAPPROC_DUMP, reinterpret_cast<xdrproc_t>(xdr_no_arguments), nullptr,
                                 reinterpret_cast<xdrproc_t>(xdr_portmap_list), reinterpret_cast<char *>(list),
                                 portmap_timeout);
    clnt_destroy(client);
    if (status == RPC_SUCCESS || !list->started)
        return true;
    list->complete = false;
    om_error_msg("the portmapper's list is cut or longer than %u entries", portmap_max_entries);
    return false;
}

// Dotted addresses are taken directly, without a name lookup. A failed lookup is reported here, so
// callers need not add a message.
bool resolve(const char *host, in_addr *address, const char *bad_length)
{
    if (inet_aton(host, address))
        return true;
    const hostent *hp = gethostbyname(host);
    if (!hp) {
        om_herror_msg("%s", host);
        return false;
    }
    if (hp->h_length > 4)
        om_error_msg("%s", bad_length);
    memcpy(address, hp->h_addr_list[0], 4);
    return true;
}

// A refused connection shows in the RPC client's own error, not in errno.
bool refused(CLIENT *client, clnt_stat status)
{
    rpc_err err{};
    // The error is kept in the client handle, so this must run before clnt_destroy.
    clnt_geterr(client, &err);
    return (status == RPC_CANTRECV || status == RPC_CANTSEND || status == RPC_SYSTEMERROR) &&
           err.re_errno == ECONNREFUSED;
}

} // namespace

bool nfsmount_background_child() { return in_background_child; }

int nfsmount(const char *spec, const char *node, const uint32_t *flags, char *options, char **data)
{
    int record_version = kernel_nfs_record_version();
    int max_nfs_version = record_version == 4 ? 3 : 2;
    CLIENT *client = nullptr;
    // The RPC client owns the socket it makes: destroying the client
    // closes it.
    int mount_socket = RPC_ANYSOCK;
    int nfs_socket = -1;
    mount_result result;
    bool have_result = false;
    xdrproc_t decoder = nullptr;

    auto fail = [&]() {
        if (have_result)
            xdr_free(decoder, reinterpret_cast<char *>(&result));
        if (client) {
            auth_destroy(client->cl_auth);
            clnt_destroy(client);
        }
        if (nfs_socket >= 0)
            close(nfs_socket);
        return 32;
    };

    if (strlen(spec) >= 1024) {
        om_error_msg("excessively long host:dir argument");
        return fail();
    }
    char hostdir[1024];
    safe_strncpy(hostdir, spec, sizeof hostdir);
    char *colon = strchr(hostdir, ':');
    if (!colon) {
        om_error_msg("directory to mount not in host:dir format");
        return fail();
    }
    *colon = '\0';
    char *host = hostdir;
    char *dir = colon + 1;
    if (char *comma = strchr(host, ',')) {
        *comma = '\0';
        om_error_msg("warning: multiple hostnames not supported");
    }
    nfs_mount_record rec{};
    // The record holds the host name whole or not at all.
    if (strlen(host) >= sizeof rec.hostname) {
        om_error_msg("%.64s...: host name too long", host);
        return fail();
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    if (!resolve(host, &server.sin_addr, "got bad hp->h_length"))
        return fail();
    sockaddr_in mount_server = server;
    if (strlen(options ? options : "") + strlen(inet_ntoa(server.sin_addr)) + 10 >= 1024) {
        om_error_msg("excessively long option argument");
        return fail();
    }

    nfs_record_defaults(rec);
    nfs_settings s;
    if (options && !parse_nfs_options(options, s, rec, record_version))
        return fail();

    u_long protocol = s.tcp ? IPPROTO_TCP : IPPROTO_UDP;
    rec.flags = (s.soft ? nfs_soft : 0) | (s.intr ? nfs_intr : 0) | (s.posix ? nfs_posix : 0) |
                (s.nocto ? nfs_nocto : 0) | (s.noac ? nfs_noac : 0);
    if (record_version >= 2 && s.tcp)
        rec.flags |= nfs_tcp;
    if (record_version >= 3 && s.nolock)
        rec.flags |= nfs_nonlm;
    if (s.nfsvers > max_nfs_version || s.mountvers > max_nfs_version) {
        om_error_msg("NFSv%d not supported!", s.nfsvers);
        return fail();
    }
    if (s.nfsvers && !s.mountvers)
        s.mountvers = s.nfsvers <= 2 ? 1 : s.nfsvers;
    if (s.nfsvers && s.nfsvers < s.mountvers)
        s.mountvers = s.nfsvers;
    if (rec.timeo == 0)
        rec.timeo = s.tcp ? 70 : 7;
    rec.version = record_version;

    if (!(*flags & 0x20u)) {
        if (s.mounthost) {
            if (s.mounthost_numeric)
                mount_server.sin_addr = s.mounthost_address;
            else if (!resolve(s.mounthost, &mount_server.sin_addr, "got bad hp->h_length?"))
                return fail();
        }
        timeval retry_timeout{3, 0};
        timeval total_timeout{20, 0};
        time_t deadline = time(nullptr) + 60L * s.retry;
        time_t t = 30, prevt = 0;
        int backoff = 1;
        for (;;) {
            struct stat st;
            const bool point_missing = s.bg && stat(node, &st) != 0;
            if (!point_missing) {
                if (t - prevt < 30)
                    sleep(30);
                static portmap_list list;
                if (!ask_portmap_list(mount_server, &list))
                    return fail();
                chosen_mount_service =
                    choose_mount_service(&list, static_cast<u_long>(s.mountprog), static_cast<u_long>(s.mountvers),
                                         protocol, static_cast<u_long>(s.mountport), max_nfs_version);
                mount_server.sin_port = htons(static_cast<uint16_t>(chosen_mount_service.port));
                mount_socket = RPC_ANYSOCK;
                const mount_service &c = chosen_mount_service;
                if (c.protocol == IPPROTO_TCP) {
                    client = clnttcp_create(&mount_server, c.program, c.version, &mount_socket, 0, 0);
                } else if (c.protocol == IPPROTO_UDP) {
                    client = clntudp_create(&mount_server, c.program, c.version, retry_timeout, &mount_socket);
                    if (!client) {
                        mount_socket = RPC_ANYSOCK;
                        client = clnttcp_create(&mount_server, c.program, c.version, &mount_socket, 0, 0);
                    }
                }
                if (client) {
                    client->cl_auth = authunix_create_default();
                    memset(&result, 0, sizeof result);
                    decoder = c.version == 3 ? reinterpret_cast<xdrproc_t>(xdr_mountres3)
                                             : reinterpret_cast<xdrproc_t>(xdr_fhstatus);
                    clnt_stat status = clnt_call(client, mountproc_mnt, reinterpret_cast<xdrproc_t>(xdr_dirpath),
                                                 reinterpret_cast<char *>(&dir), decoder,
                                                 reinterpret_cast<char *>(&result), total_timeout);
                    if (status == RPC_SUCCESS) {
                        have_result = true;
                        break;
                    }
                    if (!refused(client, status)) {
                        clnt_perror(client, "mount");
                        return fail();
                    }
                    auth_destroy(client->cl_auth);
                    clnt_destroy(client);
                    client = nullptr;
                }
                prevt = t;
            }
            if (!s.bg)
                return fail();
            // bg: after the first failed attempt the retries go on in a
            // child, and the mount command goes on with its work.
            if (!in_background_child) {
                fflush(nullptr);
                pid_t child = fork();
                if (child < 0) {
                    om_perror_msg("fork");
                    return fail();
                }
                if (child > 0) {
                    om_error_msg("%s: retrying in the background", spec);
                    return nfsmount_in_background;
                }
                in_background_child = true;
            }
            if (point_missing) {
                sleep(static_cast<unsigned>(backoff));
                backoff = backoff * 2 > 30 ? 30 : backoff * 2;
            }
            t = time(nullptr);
            if (t >= deadline)
                return fail();
        }

        int version = static_cast<int>(chosen_mount_service.version);
        s.nfsvers = version < 2 ? 2 : version;
        if (s.nfsvers == 2) {
            if (result.v2.status != 0) {
                om_error_msg("%s:%s failed, reason given by server: %s", host, dir,
                             nfs_status_text(static_cast<int>(result.v2.status)));
                return fail();
            }
            memcpy(rec.root_data, result.v2.handle, nfs_fhsize);
            rec.root_size = nfs_fhsize;
            memcpy(rec.old_root, result.v2.handle, nfs_fhsize);
        } else {
            if (result.v3.status != 0) {
                om_error_msg("%s:%s failed, reason given by server: %s", host, dir,
                             nfs_status_text(result.v3.status));
                return fail();
            }
            // The decoder allows at most 64 bytes; none is no handle at all.
            const u_int length = result.v3.handle.length;
            if (length == 0 || !result.v3.handle.data) {
                om_error_msg("%s:%s failed: the server gave an empty file handle", host, dir);
                return fail();
            }
            rec.root_size = static_cast<uint16_t>(length);
            memcpy(rec.root_data, result.v3.handle.data, length);
            rec.flags |= nfs_ver3;
        }

        if (s.tcp) {
            if (record_version < 3) {
                printf("NFS over TCP is not supported.\n");
                return fail();
            }
            nfs_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        } else {
            nfs_socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        }
        if (nfs_socket < 0) {
            perror("nfs socket");
            return fail();
        }
        if (bindresvport(nfs_socket, nullptr) < 0) {
            perror("nfs bindresvport");
            return fail();
        }
        int port = s.port;
        if (!port) {
            sockaddr_in pm = server;
            port = pmap_getport(&pm, static_cast<u_long>(s.nfsprog), static_cast<u_long>(s.nfsvers),
                                s.tcp ? IPPROTO_TCP : IPPROTO_UDP);
            if (!port)
                port = 2049;
        }
        server.sin_port = htons(static_cast<uint16_t>(port));
        if (get_kernel_revision() <= 0x01030a &&
            connect(nfs_socket, reinterpret_cast<sockaddr *>(&server), sizeof server) < 0) {
            perror("nfs connect");
            return fail();
        }
        rec.fd = nfs_socket;
        memcpy(rec.addr, &server, sizeof rec.addr);
        memcpy(rec.hostname, host, strlen(host) + 1); // fits: checked above

        xdr_free(decoder, reinterpret_cast<char *>(&result));
        have_result = false;
        auth_destroy(client->cl_auth);
        clnt_destroy(client);
        client = nullptr;
    }
    *data = static_cast<char *>(xrealloc(*data, sizeof rec));
    memcpy(*data, &rec, sizeof rec);
    return 0;
}

#endif
