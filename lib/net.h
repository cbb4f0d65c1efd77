// IPv4 name and address conversions and the raw ICMP socket of the network
// tools.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>

// The name of the address 0.0.0.0 in both directions.
extern const char om_INET_default[];

// Flag bits of INET_rresolve's numeric argument.
constexpr int om_rresolve_numeric = 0x0FFF;     // dotted quads, no lookups
constexpr int om_rresolve_host = 0x4000;        // look up as a host even without a host part
constexpr int om_rresolve_default = 0x8000;     // 0.0.0.0 reads "default" instead of "*"

// A raw ICMP socket; afterwards the process runs with its real user and
// group ids only. Fatal when either step fails.
int create_icmp_socket();

// 0 = a host address, 1 = a network number or "default", -1 = not found
// (errno holds the resolver's code).
int INET_resolve(const char *name, struct sockaddr_in *sin, int hostfirst);
// 0 with the text in name; -1 (EAFNOSUPPORT) for a family other than AF_INET.
// netmask is in network byte order.
int INET_rresolve(char *name, size_t len, const struct sockaddr_in *sin, int numeric, uint32_t netmask);

// The port in network byte order: the number, the service's port, or the
// default (given in host order). errno is left as it was.
uint16_t om_lookup_port(const char *port, const char *protocol, uint16_t default_port);

struct hostent *xgethostbyname(const char *name);
void fill_host_address(struct sockaddr_in *sin, const char *name);
int connect_or_die(const struct sockaddr_in *sin);
