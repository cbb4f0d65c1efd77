// The transports: packet sockets before the host has an address, the kernel's
// UDP stack afterwards, and the interface queries.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <net/ethernet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "dhcp/common.h"

bool wdhcp_interface_name_ok(const char *interface)
{
    if (interface && strlen(interface) <= WDHCP_IFNAME_MAX)
        return true;
    wdhcp_logging(WDHCP_ERROR, "interface name too long: %s", interface ? interface : "");
    return false;
}

namespace {

// ip (network order) and port as a socket address.
sockaddr_in inet_address(uint32_t ip, int port)
{
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = ip;
    return addr;
}

// Copies a name into a kernel name field, refusing one that would not be terminated.
bool copy_ifname(char *field, size_t size, const char *interface)
{
    size_t n = strlen(interface);
    if (n >= size)
        return false;
    memset(field, 0, size);
    memcpy(field, interface, n);
    return true;
}

// The kernel's auxiliary record of a packet socket (its tpacket_auxdata, which
// the C library's headers do not declare), in host byte order.
struct packet_auxdata {
    uint32_t status;
    uint32_t len;
    uint32_t snaplen;
    uint16_t mac;
    uint16_t net;
    uint16_t vlan_tci;
    uint16_t vlan_tpid;
};
static_assert(sizeof(packet_auxdata) == 20);
constexpr uint32_t STATUS_CSUMNOTREADY = 1u << 3;

// Every frame leaves through one packet socket, kept for the process's
// life: closing a packet socket waits for the kernel's network grace period
// (tens of milliseconds), which a server answering a burst of new clients
// would pay per answer. Bound to no protocol, it never receives a frame.
int send_socket = -1;

} // namespace

int raw_socket(int ifindex)
{
    // Opened for no protocol and bound once to IP on one interface: it sees
    // no other interface's frames in between, and the bind does not have to
    // take a receiver down first (which waits as a close does).
    int fd = socket(PF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The auxiliary data tells which frames left a local sender before their
    // UDP checksum was filled (checksum offload on veth, virtio, containers).
    // Where it is refused, every frame's checksum is checked.
    int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one);
    sockaddr_ll where {};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_IP);
    where.sll_ifindex = ifindex;
    if (bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int get_raw_packet(dhcp_packet *payload, int fd)
{
    uint8_t frame[sizeof(ip_udp_dhcp_frame)] = {};
    iovec iov{frame, sizeof frame};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(packet_auxdata))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) {
        // The interface may be down: keep the caller from spinning.
        usleep(500000);
        return -1;
    }
    bool checksum_ready = true;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
            c->cmsg_len >= CMSG_LEN(sizeof(packet_auxdata))) {
            packet_auxdata aux;
            memcpy(&aux, CMSG_DATA(c), sizeof aux);
            checksum_ready = !(aux.status & STATUS_CSUMNOTREADY);
        }
    }
    return parse_raw_frame(payload, frame, size_t(n), checksum_ready);
}

int get_packet(dhcp_packet *packet, int fd, int flags)
{
    memset(packet, 0, sizeof *packet);
    ssize_t n = recv(fd, packet, sizeof *packet, flags);
    if (n < 0)
        return -1;
    return accept_kernel_packet(packet, n);
}

int raw_packet(const dhcp_packet *payload, uint32_t source_ip, int source_port, uint32_t dest_ip,
               int dest_port, const uint8_t *dest_arp, int ifindex)
{
    if (send_socket < 0 && (send_socket = socket(PF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) < 0)
        return -1;
    sockaddr_ll dest {};
    dest.sll_family = AF_PACKET;
    dest.sll_protocol = htons(ETH_P_IP);
    dest.sll_ifindex = ifindex;
    dest.sll_halen = 6;
    memcpy(dest.sll_addr, dest_arp, 6);
    ip_udp_dhcp_frame frame;
    build_raw_frame(&frame, payload, source_ip, source_port, dest_ip, dest_port,
                    uint16_t(wdhcp_random()));
    return int(sendto(send_socket, &frame, RAW_FRAME_SENT, 0, reinterpret_cast<sockaddr *>(&dest),
                      sizeof dest));
}

int kernel_packet(const dhcp_packet *payload, uint32_t source_ip, int source_port, uint32_t dest_ip,
                  int dest_port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return -1;
    int one = 1;
    sockaddr_in client = inet_address(source_ip, source_port);
    sockaddr_in server = inet_address(dest_ip, dest_port);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&client), sizeof client) < 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) < 0) {
        close(fd);
        return -1;
    }
    int result = int(write(fd, payload, DHCP_SENT_SIZE));
    close(fd);
    return result;
}

int listener_packet(int fd, const dhcp_packet *payload, uint32_t source_ip, uint32_t dest_ip, int dest_port)
{
    sockaddr_in dest = inet_address(dest_ip, dest_port);
    iovec iov{const_cast<dhcp_packet *>(payload), DHCP_SENT_SIZE};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof dest;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = source_ip;
    memcpy(CMSG_DATA(c), &info, sizeof info);
    return int(sendmsg(fd, &msg, 0));
}

int listen_socket(uint32_t ip, int port, const char *inf)
{
    ifreq ifr {};
    if (!copy_ifname(ifr.ifr_name, IFNAMSIZ, inf))
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return -1;
    int one = 1;
    sockaddr_in addr = inet_address(ip, port);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifr.ifr_name, IFNAMSIZ) < 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int read_interface(const char *interface, int *ifindex, uint32_t *addr, uint8_t *arp)
{
    ifreq ifr {};
    if (!wdhcp_interface_name_ok(interface) || !copy_ifname(ifr.ifr_name, IFNAMSIZ, interface))
        return -1;
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) {
        wdhcp_logging(WDHCP_ERROR, "socket failed!: %m");
        return -1;
    }
    int result = -1;
    if (addr) {
        ifr.ifr_addr.sa_family = AF_INET;
        if (ioctl(fd, SIOCGIFADDR, &ifr) != 0) {
            wdhcp_logging(WDHCP_ERROR, "SIOCGIFADDR failed, is the interface up and configured?: %m");
            goto out;
        }
        sockaddr_in in;
        memcpy(&in, &ifr.ifr_addr, sizeof in);
        *addr = in.sin_addr.s_addr;
    }
    if (ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
        wdhcp_logging(WDHCP_ERROR, "SIOCGIFINDEX failed!: %m");
        goto out;
    }
    *ifindex = ifr.ifr_ifindex;
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) {
        wdhcp_logging(WDHCP_ERROR, "SIOCGIFHWADDR failed!: %m");
        goto out;
    }
    memcpy(arp, ifr.ifr_hwaddr.sa_data, 6);
    result = 0;
out:
    close(fd);
    return result;
}
