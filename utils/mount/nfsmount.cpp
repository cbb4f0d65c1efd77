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

#if !OMBRIX_WITH_NFS

int nfsmount(const char *, const char *, const uint32_t *, char *, char **)
{
    om_error_msg("NFS mounts are not supported: built without the RPC library");
    return 32;
}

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

constexpr size_t fhsize = 32;
constexpr size_t fhsize3 = 64;
constexpr size_t mnt_pathlen = 1024;
// More flavours than any server offers; a longer list is refused.
constexpr u_int max_flavours = 32;
constexpr u_long mount_program = 100005;
constexpr u_long nfs_program = 100003;
constexpr u_long mountproc_mnt = 1;

struct nfs_mount_record {
    int32_t version;
    int32_t fd;
    uint8_t old_root[fhsize];
    int32_t flags;
    int32_t rsize, wsize, timeo, retrans;
    int32_t acregmin, acregmax, acdirmin, acdirmax;
    uint8_t addr[16];
    char hostname[256];
    int32_t namlen;
    uint32_t bsize;
    uint16_t root_size;
    uint8_t root_data[fhsize3];
    uint16_t reserved;
};
static_assert(sizeof(nfs_mount_record) == 424);
static_assert(offsetof(nfs_mount_record, flags) == 40 && offsetof(nfs_mount_record, addr) == 76);
static_assert(offsetof(nfs_mount_record, namlen) == 348 && offsetof(nfs_mount_record, root_size) == 356);
static_assert(offsetof(nfs_mount_record, root_data) == 358 && offsetof(nfs_mount_record, reserved) == 422);

constexpr int32_t nfs_soft = 0x1, nfs_intr = 0x2, nfs_posix = 0x8, nfs_nocto = 0x10, nfs_noac = 0x20,
                  nfs_tcp = 0x40, nfs_ver3 = 0x80, nfs_nonlm = 0x200;

struct fhstatus {
    u_int status;
    char handle[fhsize];
};
struct fhandle3 {
    u_int length;
    char *data;
};
struct mountres3 {
    enum_t status;
    fhandle3 handle;
    u_int flavour_count;
    int *flavours;
};
union mount_result {
    fhstatus v2;
    mountres3 v3;
};

struct mount_service {
    u_long program, version, protocol, port;
};

int record_version_known = 0;
mount_service chosen_mount_service;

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

bool_t xdr_dirpath(XDR *xdrs, char **path) { return xdr_string(xdrs, path, mnt_pathlen); }

bool_t xdr_fhstatus(XDR *xdrs, fhstatus *reply)
{
    if (!xdr_u_int(xdrs, &reply->status))
        return FALSE;
    return reply->status != 0 || xdr_opaque(xdrs, reply->handle, fhsize);
}

bool_t xdr_mountstat3(XDR *xdrs, enum_t *status) { return xdr_enum(xdrs, status); }

bool_t xdr_fhandle3(XDR *xdrs, fhandle3 *handle)
{
    return xdr_bytes(xdrs, &handle->data, &handle->length, fhsize3);
}

bool_t xdr_mountres3_ok(XDR *xdrs, mountres3 *reply)
{
    return xdr_fhandle3(xdrs, &reply->handle) &&
           xdr_array(xdrs, reinterpret_cast<char **>(&reply->flavours), &reply->flavour_count, max_flavours,
                     sizeof(int), reinterpret_cast<xdrproc_t>(xdr_int));
}

bool_t xdr_mountres3(XDR *xdrs, mountres3 *reply)
{
    if (!xdr_mountstat3(xdrs, &reply->status))
        return FALSE;
    return reply->status != 0 || xdr_mountres3_ok(xdrs, reply);
}

struct status_row {
    int status;
    int error;
};
constexpr status_row status_table[] = {
    {0, 0},        {1, EPERM},      {2, ENOENT},    {5, EIO},        {6, ENXIO},
    {13, EACCES},  {17, EEXIST},    {19, ENODEV},   {20, ENOTDIR},   {21, EISDIR},
    {22, EINVAL},  {27, EFBIG},     {28, ENOSPC},   {30, EROFS},     {63, ENAMETOOLONG},
    {66, ENOTEMPTY}, {69, EDQUOT},  {70, ESTALE},   {10004, EOPNOTSUPP}, {10006, EIO},
    {-1, EIO},
};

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

struct nfs_settings {
    int port = 0, mountport = 0, mountprog = static_cast<int>(mount_program), mountvers = 0;
    int nfsprog = static_cast<int>(nfs_program), nfsvers = 0, retry = 10000;
    bool bg = false, soft = false, intr = false, posix = false, nocto = false, noac = false;
    bool tcp = false, nolock = false;
    char *mounthost = nullptr;
};

bool parse_nfs_options(char *text, nfs_settings &s, nfs_mount_record &rec, int record_version)
{
    for (char *word = strtok(text, ","); word; word = strtok(nullptr, ",")) {
        if (char *eq = strchr(word, '=')) {
            *eq = '\0';
            const char *value_text = eq + 1;
            int val = atoi(value_text);
            struct {
                const char *name;
                int32_t *field;
            } const numbers[] = {{"rsize", &rec.rsize},       {"wsize", &rec.wsize},
                                 {"timeo", &rec.timeo},       {"retrans", &rec.retrans},
                                 {"acregmin", &rec.acregmin}, {"acregmax", &rec.acregmax},
                                 {"acdirmin", &rec.acdirmin}, {"acdirmax", &rec.acdirmax}};
            bool done = false;
            for (const auto &n : numbers)
                if (strcmp(word, n.name) == 0) {
                    *n.field = val;
                    done = true;
                }
            if (done) {
            } else if (strcmp(word, "actimeo") == 0) {
                rec.acregmin = rec.acregmax = rec.acdirmin = rec.acdirmax = val;
            } else if (strcmp(word, "retry") == 0) {
                s.retry = val;
            } else if (strcmp(word, "port") == 0) {
                s.port = val;
            } else if (strcmp(word, "mountport") == 0) {
                s.mountport = val;
            } else if (strcmp(word, "mounthost") == 0) {
                s.mounthost = om_xstrndup(value_text, strcspn(value_text, " \t\n\r,"));
            } else if (strcmp(word, "mountprog") == 0) {
                s.mountprog = val;
            } else if (strcmp(word, "mountvers") == 0) {
                s.mountvers = val;
            } else if (strcmp(word, "nfsprog") == 0) {
                s.nfsprog = val;
            } else if (strcmp(word, "nfsvers") == 0 || strcmp(word, "vers") == 0) {
                s.nfsvers = val;
            } else if (strcmp(word, "proto") == 0) {
                if (strncmp(value_text, "tcp", 3) == 0)
                    s.tcp = true;
                else if (strncmp(value_text, "udp", 3) == 0)
                    s.tcp = false;
                else
                    printf("Warning: Unrecognized proto= option.\n");
            } else if (strcmp(word, "namlen") == 0) {
                if (record_version >= 2)
                    rec.namlen = val;
                else
                    printf("Warning: Option namlen is not supported.\n");
            } else if (strcmp(word, "addr") == 0) {
            } else {
                printf("unknown nfs mount parameter: %s=%d\n", word, val);
                return false;
            }
            continue;
        }
        bool val = true;
        const char *name = word;
        if (strncmp(name, "no", 2) == 0) {
            val = false;
            name += 2;
        }
        if (strcmp(name, "bg") == 0) s.bg = val;
        else if (strcmp(name, "fg") == 0) s.bg = !val;
        else if (strcmp(name, "soft") == 0) s.soft = val;
        else if (strcmp(name, "hard") == 0) s.soft = !val;
        else if (strcmp(name, "intr") == 0) s.intr = val;
        else if (strcmp(name, "posix") == 0) s.posix = val;
        else if (strcmp(name, "cto") == 0) s.nocto = !val;
        else if (strcmp(name, "ac") == 0) s.noac = !val;
        else if (strcmp(name, "tcp") == 0) s.tcp = val;
        else if (strcmp(name, "udp") == 0) s.tcp = !val;
        else if (strcmp(name, "lock") == 0) {
            if (record_version >= 3)
                s.nolock = !val;
            else
                printf("Warning: option nolock is not supported.\n");
        } else {
            printf("unknown nfs mount option: %s%s\n", val ? "" : "no", name);
            return false;
        }
    }
    return true;
}

void choose_mount_service(pmaplist *list, u_long program, u_long version, u_long protocol, u_long port,
                          int max_version)
{
    mount_service &c = chosen_mount_service;
    if (!program)
        program = mount_program;
    if (version > static_cast<u_long>(max_version))
        version = static_cast<u_long>(max_version);
    c = {program, version, protocol, port};
    for (; list; list = list->pml_next) {
        const pmap &m = list->pml_map;
        if (m.pm_prog != program)
            continue;
        if (!version && m.pm_vers < c.version)
            continue;
        if (version > 2 && m.pm_vers != version)
            continue;
        if (version && version <= 2 && m.pm_vers > 2)
            continue;
        if (m.pm_vers > static_cast<u_long>(max_version))
            continue;
        if (protocol && c.protocol && m.pm_prot != protocol)
            continue;
        if (port && m.pm_port != port)
            continue;
        c = {m.pm_prog, m.pm_vers, m.pm_prot, m.pm_port};
    }
    if (!c.version)
        c.version = 1;
    if (!c.port)
        c.port = 635;
    if (!c.protocol)
        c.protocol = IPPROTO_TCP;
}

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

// Whether the portmapper's answer registers the program at all.
bool lists_program(const pmaplist *list, u_long program)
{
    for (; list; list = list->pml_next)
        if (list->pml_map.pm_prog == program)
            return true;
    return false;
}

// Why the MOUNT call could not be made, said once. When the portmapper
// answered without the MOUNT program, that is the cause, not whatever the
// fallback port then did.
void report_mount_failure(bool unregistered, CLIENT *client)
{
    if (unregistered)
        om_error_msg("%s", clnt_sperrno(RPC_PROGNOTREGISTERED));
    else if (client)
        clnt_perror(client, "mount");
    else
        clnt_pcreateerror("mount");
}

// A refused connection shows in the RPC client's own error, not in errno.
bool refused(CLIENT *client, clnt_stat status)
{
    rpc_err err{};
    clnt_geterr(client, &err);
    return (status == RPC_CANTRECV || status == RPC_CANTSEND || status == RPC_SYSTEMERROR) &&
           err.re_errno == ECONNREFUSED;
}

} // namespace

int nfsmount(const char *spec, const char *node, const uint32_t *flags, char *options, char **data)
{
    int record_version = kernel_nfs_record_version();
    int max_nfs_version = record_version == 4 ? 3 : 2;
    CLIENT *client = nullptr;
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
        if (mount_socket >= 0)
            close(mount_socket);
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

    rec.retrans = 3;
    rec.acregmin = 3;
    rec.acregmax = 60;
    rec.acdirmin = 30;
    rec.acdirmax = 60;
    rec.namlen = 255;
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
            if (s.mounthost[0] >= '0' && s.mounthost[0] <= '9')
                mount_server.sin_addr.s_addr = inet_addr(s.mounthost);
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
            if (s.bg && stat(node, &st) != 0) {
                sleep(static_cast<unsigned>(backoff));
                backoff = backoff * 2 > 30 ? 30 : backoff * 2;
            } else {
                if (t - prevt < 30)
                    sleep(30);
                sockaddr_in pm = mount_server;
                pmaplist *list = pmap_getmaps(&pm);
                choose_mount_service(list, static_cast<u_long>(s.mountprog), static_cast<u_long>(s.mountvers),
                                     protocol, static_cast<u_long>(s.mountport), max_nfs_version);
                mount_server.sin_port = htons(static_cast<uint16_t>(chosen_mount_service.port));
                mount_socket = RPC_ANYSOCK;
                const mount_service &c = chosen_mount_service;
                bool unregistered = list && !lists_program(list, c.program);
                xdr_free(reinterpret_cast<xdrproc_t>(xdr_pmaplist), reinterpret_cast<char *>(&list));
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
                    // A refusal is retried in the background; said once when
                    // the mount gives up at once.
                    if (!refused(client, status) || !s.bg) {
                        report_mount_failure(unregistered, client);
                        return fail();
                    }
                    auth_destroy(client->cl_auth);
                    clnt_destroy(client);
                    client = nullptr;
                    if (mount_socket >= 0)
                        close(mount_socket);
                    mount_socket = -1;
                } else {
                    mount_socket = -1;
                    if (!s.bg)
                        report_mount_failure(unregistered, nullptr);
                }
                prevt = t;
            }
            if (!s.bg)
                return fail();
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
            memcpy(rec.root_data, result.v2.handle, fhsize);
            rec.root_size = fhsize;
            memcpy(rec.old_root, result.v2.handle, fhsize);
        } else {
            if (result.v3.status != 0) {
                om_error_msg("%s:%s failed, reason given by server: %s", host, dir,
                             nfs_status_text(result.v3.status));
                return fail();
            }
            u_int length = result.v3.handle.length > fhsize3 ? fhsize3 : result.v3.handle.length;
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
        if (mount_socket >= 0)
            close(mount_socket);
        mount_socket = -1;
    }
    *data = static_cast<char *>(xrealloc(*data, sizeof rec));
    memcpy(*data, &rec, sizeof rec);
    return 0;
}

#endif
