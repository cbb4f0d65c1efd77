// Asks the link whether an address is in use, before the client takes an
// offered address or the server offers a new one.
#include <arpa/inet.h>
#include <net/ethernet.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dhcp/common.h"
#include "lib/messages.h"

// Returns a packet socket that receives ARP frames, or -1 after logging. The caller closes it.
int arp_probe_socket()
{
    int s = socket(PF_PACKET, SOCK_PACKET | SOCK_CLOEXEC, htons(ETH_P_ARP));
    if (s < 0) {
        wdhcp_logging(WDHCP_ERROR, "%s", om_msg_can_not_create_raw_socket);
        return -1;
    }
    int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0) {
        wdhcp_logging(WDHCP_ERROR, "Could not setsocketopt on raw socket");
        close(s);
        return -1;
    }
    return s;
}

bool arp_probe_ask(int s, uint32_t yiaddr, uint32_t ip, const uint8_t *mac, const char *interface)
{
    // The link-level address of SOCK_PACKET names the interface in 14 bytes.
    sockaddr addr {};
    // The name must leave room for a zero byte; addr starts zeroed, so the copied name stays
    // terminated.
    static_assert(WDHCP_IFNAME_MAX < sizeof addr.sa_data);
    if (!wdhcp_interface_name_ok(interface))
        return false;
    memcpy(addr.sa_data, interface, strlen(interface));
    arp_probe_frame frame;
    build_arp_probe(&frame, yiaddr, ip, mac);
    return sendto(s, &frame, sizeof frame, 0, &addr, sizeof addr) >= 0;
}

// Opens the socket and asks once. The caller gets an open socket to wait on and close, or -1 when
// no question went out.
int arp_probe_send(uint32_t yiaddr, uint32_t ip, const uint8_t *mac, const char *interface)
{
    if (!wdhcp_interface_name_ok(interface))
        return -1;
    int s = arp_probe_socket();
    if (s < 0)
        return -1;
    if (!arp_probe_ask(s, yiaddr, ip, mac, interface)) {
        // Nothing was asked, so silence proves nothing either way.
        close(s);
        return -1;
    }
    return s;
}

// Returns the frame's length, 0 when there is nothing to read now, or -1 on a real error.
// MSG_DONTWAIT keeps a false wake-up from blocking past the deadline.
int arp_probe_frame_read(int s, uint8_t *frame, size_t size)
{
    ssize_t n = recv(s, frame, size, MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    return int(n);
}

// 1 means the answer conflicts, 0 means keep waiting, -1 means the read failed.
int arp_probe_read(int s, uint32_t yiaddr, const uint8_t *owner_mac)
{
    uint8_t answer[sizeof(arp_probe_frame)];
    int n = arp_probe_frame_read(s, answer, sizeof answer);
    if (n <= 0)
        return n;
    return arp_answer_conflicts(answer, size_t(n), yiaddr, owner_mac) ? 1 : 0;
}

// Returns 1 when the wait passes quietly, 0 on a conflicting answer or a socket error.
int arp_probe_wait(int s, uint32_t yiaddr, const uint8_t *owner_mac)
{
    // One second from the request, on a clock that other frames cannot cut short.
    int result = 1;
    const int64_t deadline = monotonic_ms() + ARP_PROBE_WAIT_MS;
    for (int64_t remaining = ARP_PROBE_WAIT_MS; remaining > 0; remaining = deadline - monotonic_ms()) {
        // select overwrites the set, so it is rebuilt on each pass.
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(s, &fds);
        // 250 ms left becomes 0 s and 250000 microseconds.
        timeval tv {time_t(remaining / 1000), suseconds_t(remaining % 1000 * 1000)};
        int ready = select(s + 1, &fds, nullptr, nullptr, &tv);
        if (ready < 0) {
            if (errno != EINTR)
                result = 0;
        } else if (ready > 0 && FD_ISSET(s, &fds)) {
            int verdict = arp_probe_read(s, yiaddr, owner_mac);
            if (verdict < 0) {
                result = 0;
            } else if (verdict > 0) {
                result = 0;
                break;
            }
        }
    }
    return result;
}

// Joins send, wait and close: -1 means nothing was asked, 0 taken or failed, 1 no conflict seen.
int arpping(uint32_t yiaddr, const uint8_t *owner_mac, uint32_t ip, const uint8_t *mac,
            const char *interface)
{
    int s = arp_probe_send(yiaddr, ip, mac, interface);
    if (s < 0)
        return -1;
    int result = arp_probe_wait(s, yiaddr, owner_mac);
    close(s);
    return result;
}
