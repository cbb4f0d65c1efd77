/*
 * Converts between IPv4 names and addresses through the system resolver, and opens sockets for the
 * network tools. INET_resolve turns a name into an address, and INET_rresolve does the reverse
 * through a cache that it fills as it goes. Addresses and ports are stored in network byte order,
 * so values that the network database handles in host order are swapped on the way. The resolver
 * hands out static storage, so results are copied before the next lookup.
 */
#include "lib/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/login.h"
#include "lib/messages.h"

const char om_INET_default[] = "default";

namespace {

// Fills only the address, and only from a non-empty IPv4 answer, so the copy cannot exceed
// sin_addr.
bool lookup_host(const char *name, sockaddr_in *sin)
{
    const hostent *host = gethostbyname(name);
    if (!host || host->h_addrtype != AF_INET || host->h_length != sizeof sin->sin_addr || !host->h_addr_list[0])
        return false;
    memcpy(&sin->sin_addr, host->h_addr_list[0], sizeof sin->sin_addr);
    return true;
}

// Reverse lookups already made, newest first; lives as long as the process.
struct rresolve_entry {
    // Only sin_addr is compared; together with host it forms the cache key, since one address can
    // have both a host and a network name.
    sockaddr_in address;
    char *name;
    int host;
    rresolve_entry *next;
};
rresolve_entry *rresolve_cache;

} // namespace

int create_icmp_socket()
{
    const protoent *proto = getprotobyname("icmp");
    // Protocol number 1 is ICMP, used when the protocols database has no entry.
    int sock = socket(AF_INET, SOCK_RAW, proto ? proto->p_proto : 1);
    if (sock < 0) {
        if (errno == EPERM)
            om_error_msg_and_die("%s", om_msg_perm_denied_are_you_root);
        om_perror_msg_and_die("%s", om_msg_can_not_create_raw_socket);
    }
    om_xdrop_to_real_ids(); // a set-uid ping keeps its privilege only until the socket exists
    return sock;
}

int INET_resolve(const char *name, struct sockaddr_in *sin, int hostfirst)
{
    sin->sin_family = AF_INET;
    sin->sin_port = 0;
    if (strcmp(name, om_INET_default) == 0) {
        sin->sin_addr.s_addr = htonl(INADDR_ANY);
        return 1;
    }
    if (inet_aton(name, &sin->sin_addr))
        return 0;
    if (hostfirst && lookup_host(name, sin))
        return 0;
    if (const netent *net = getnetbyname(name)) {
        sin->sin_addr.s_addr = htonl(net->n_net);
        return 1;
    }
    if (!hostfirst && lookup_host(name, sin))
        return 0;
    errno = h_errno;
    return -1;
}

int INET_rresolve(char *name, size_t len, const struct sockaddr_in *sin, int numeric, uint32_t netmask)
{
    if (sin->sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    uint32_t address = sin->sin_addr.s_addr;
    if (address == htonl(INADDR_ANY) && !(numeric & om_rresolve_numeric)) {
        safe_strncpy(name, numeric & om_rresolve_default ? om_INET_default : "*", len);
        return 0;
    }
    if (numeric & om_rresolve_numeric) {
        safe_strncpy(name, inet_ntoa(sin->sin_addr), len);
        return 0;
    }

    int host = (address & ~netmask) != 0 || (numeric & om_rresolve_host) ? 1 : 0;
    for (const rresolve_entry *entry = rresolve_cache; entry; entry = entry->next) {
        if (entry->address.sin_addr.s_addr == address && entry->host == host) {
            safe_strncpy(name, entry->name, len);
            return 0;
        }
    }

    const char *found = nullptr;
    if (host) {
        if (const hostent *ent = gethostbyaddr(&sin->sin_addr, sizeof sin->sin_addr, AF_INET))
            found = ent->h_name;
    } else if (const netent *ent = getnetbyaddr(ntohl(address), AF_INET)) {
        found = ent->n_name;
    }
    // The numeric text is cached too, so an address without a name is not looked up again.
    if (!found)
        found = inet_ntoa(sin->sin_addr);

    auto *entry = static_cast<rresolve_entry *>(xmalloc(sizeof(rresolve_entry)));
    entry->address = *sin;
    // found points into static storage of the library, so the cache keeps its own copy.
    entry->name = om_xstrdup(found);
    entry->host = host;
    entry->next = rresolve_cache;
    rresolve_cache = entry;
    safe_strncpy(name, entry->name, len);
    return 0;
}

uint16_t om_lookup_port(const char *port, const char *protocol, uint16_t default_port)
{
    if (!port)
        return htons(default_port);
    int saved_errno = errno;
    uint16_t result = htons(default_port);
    char *end;
    errno = 0;
    long value = strtol(port, &end, 10);
    // "80" is taken as a number. "http" fails the test and is tried as a service, as is "70000",
    // which is out of range and ends as the default if no such service exists.
    if (errno == 0 && end != port && *end == '\0' && value >= 0 && value <= 65535) {
        result = htons(static_cast<uint16_t>(value));
    } else if (const servent *service = getservbyname(port, protocol)) {
        // Already in network byte order.
        result = static_cast<uint16_t>(service->s_port);
    }
    errno = saved_errno;
    return result;
}

struct hostent *xgethostbyname(const char *name)
{
    hostent *host = gethostbyname(name);
    if (!host)
        om_herror_msg_and_die("%s", name);
    return host;
}

void fill_host_address(struct sockaddr_in *sin, const char *name)
{
    const hostent *host = xgethostbyname(name);
    // Clears the port as well; the caller sets it before connecting.
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr, host->h_addr_list[0], sizeof sin->sin_addr);
}

int connect_or_die(const struct sockaddr_in *sin)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    // A failed socket call skips connect, so errno still belongs to the step that failed. On
    // success the caller owns the descriptor.
    if (sock < 0 || connect(sock, reinterpret_cast<const sockaddr *>(sin), sizeof *sin) != 0)
        om_perror_msg_and_die("Unable to connect to remote host (%s)", inet_ntoa(sin->sin_addr));
    return sock;
}
