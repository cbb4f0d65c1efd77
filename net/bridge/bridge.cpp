// The bridge layer's kernel half: the control socket, the two ioctl forms
// and the snapshot of bridges and ports.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "net/bridge/bridge.h"

// Every ioctl here goes through this one descriptor. Until br_init has opened it the value is -1,
// and commands fail with EBADF.
int br_socket_fd = -1;
// Owns the bridge records, and through them their ports. br_rebuild_bridge_list frees them all, so
// pointers from br_find_bridge or br_find_port must not be kept across it.
bridge_record *bridge_list = nullptr;

namespace {

// Command numbers of the kernel's bridge interface.
enum : unsigned long {
    cmd_get_version = 0,
    cmd_get_bridges = 1,
    cmd_add_bridge = 2,
    cmd_del_bridge = 3,
    cmd_add_if = 4,
    cmd_del_if = 5,
    cmd_get_bridge_info = 6,
    cmd_get_port_list = 7,
    cmd_set_forward_delay = 8,
    cmd_set_hello_time = 9,
    cmd_set_max_age = 10,
    cmd_set_ageing_time = 11,
    cmd_set_gc_interval = 12,
    cmd_get_port_info = 13,
    cmd_set_stp_state = 14,
    cmd_set_bridge_priority = 15,
    cmd_set_port_priority = 16,
    cmd_set_path_cost = 17,
    cmd_get_fdb = 18,
};

// The form for commands that address no particular bridge: three words, command first. It returns
// what ioctl returns, which is a count or version for some commands and -1 with errno on failure.
int br_ioctl(unsigned long command, unsigned long arg1, unsigned long arg2)
{
    unsigned long args[3] = {command, arg1, arg2};
    return ioctl(br_socket_fd, SIOCGIFBR, args);
}

int br_device_ioctl32(bridge_record *bridge, unsigned long command, unsigned long arg1, unsigned long arg2,
                      unsigned long arg3)
{
    unsigned long args[4] = {command, arg1, arg2, arg3};
    ifreq request{};
    // The name selects the bridge device, so ifname must be filled in before any per-bridge
    // command. All IFNAMSIZ bytes are copied, terminator included.
    std::memcpy(request.ifr_name, bridge->ifname, IFNAMSIZ);
    // The kernel reaches the four words through this pointer, so args has to live until ioctl
    // returns.
    request.ifr_data = reinterpret_cast<char *>(args);
    return ioctl(br_socket_fd, SIOCDEVPRIVATE, &request);
}

int br_device_ioctl(bridge_record *bridge, unsigned long command, unsigned long arg1, unsigned long arg2,
                    unsigned long arg3)
{
    return br_device_ioctl32(bridge, command, arg1, arg2, arg3);
}

// Command arguments are plain words, so buffers travel as numbers. The caller keeps the buffer
// alive during the call.
unsigned long address_of(const void *p)
{
    return reinterpret_cast<unsigned long>(p);
}

// 0 or errno of a command whose only result is success.
int status_of(int result)
{
    // errno is read directly after the ioctl, with no call in between that could change it.
    return result < 0 ? errno : 0;
}

int name_command(unsigned long command, const char *name)
{
    // With IFNAMSIZ at 16 the longest accepted name has 15 characters, which leaves room for the
    // terminator.
    if (std::strlen(name) >= IFNAMSIZ)
        return ENAMETOOLONG;
    // The kernel copies a full IFNAMSIZ bytes, so a short name is placed in a zeroed block;
    // otherwise the copy would run past the end of the caller's string.
    char block[IFNAMSIZ] = {};
    std::memcpy(block, name, std::strlen(name));
    return status_of(br_ioctl(command, address_of(block), 0));
}

int set_time(bridge_record *bridge, unsigned long command, const timeval *time)
{
    // Times go out as hundredths of a second, rounded down: 2.5 s is sent as 250.
    return status_of(br_device_ioctl(bridge, command, __tv_to_jiffies(time), 0, 0));
}

void free_bridges(bridge_record *list)
{
    while (list) {
        // The link is read first because br_nuke_bridge frees the record that holds it.
        bridge_record *next = list->next;
        br_nuke_bridge(list);
        list = next;
    }
}

}  // namespace

int br_init()
{
    // No traffic passes over this socket; it only gives the ioctls a descriptor.
    br_socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (br_socket_fd < 0)
        return errno;
    // A failed version query returns -1 and so ends up as br_bad_version as well. The check comes
    // before the list is built, since the record layouts are those of version 1.
    if (br_get_version() != 1)
        return br_bad_version;
    return br_make_bridge_list();
}

int br_get_version()
{
    return br_ioctl(cmd_get_version, 0, 0);
}

bridge_record *br_find_bridge(const char *name)
{
    for (bridge_record *b = bridge_list; b; b = b->next)
        if (std::strcmp(b->ifname, name) == 0)
            return b;
    return nullptr;
}

port_record *br_find_port(bridge_record *bridge, const char *name)
{
    // The name is resolved now, but the ports come from the snapshot, so they are matched by
    // index. Null means either no such interface or one that isn't in this bridge.
    unsigned index = if_nametoindex(name);
    if (index == 0)
        return nullptr;
    for (port_record *p = bridge->first_port; p; p = p->next)
        if (p->ifindex == int(index))
            return p;
    return nullptr;
}

int br_make_bridge_list()
{
    // Static keeps 1024 ints off the stack; each call overwrites them.
    static int indexes[br_max_bridges];
    int count = br_ioctl(cmd_get_bridges, address_of(indexes), br_max_bridges);
    if (count < 0)
        return errno;
    if (count > br_max_bridges)
        count = br_max_bridges;
    // The old records are not freed here. To refresh an existing snapshot, call
    // br_rebuild_bridge_list, which frees them first.
    bridge_list = nullptr;
    for (int i = 0; i < count; i++) {
        auto *bridge = static_cast<bridge_record *>(xcalloc(1, sizeof(bridge_record)));
        bridge->ifindex = indexes[i];
        // Linked in before it is filled, so the failure path below frees this record along with
        // the earlier ones.
        bridge->next = bridge_list;
        bridge_list = bridge;
        // Must come before br_make_port_list: it sets ifname, which the port list command needs to
        // address the bridge.
        int result = br_read_info(bridge);
        if (result == 0)
            result = br_make_port_list(bridge);
        // The snapshot is all or nothing: one unreadable bridge or port empties the list.
        if (result != 0) {
            free_bridges(bridge_list);
            bridge_list = nullptr;
            return result;
        }
    }
    return 0;
}

int br_rebuild_bridge_list()
{
    free_bridges(bridge_list);
    // br_make_bridge_list can fail before it touches the head, which would otherwise still point
    // at freed records.
    bridge_list = nullptr;
    return br_make_bridge_list();
}

int br_make_port_list(bridge_record *bridge)
{
    int slots[br_max_ports] = {};
    if (br_device_ioctl(bridge, cmd_get_port_list, address_of(slots), br_max_ports, 0) < 0)
        return errno;
    for (int slot = br_max_ports - 1; slot >= 0; slot--) {
        if (slots[slot] == 0)
            continue;
        auto *port = static_cast<port_record *>(xcalloc(1, sizeof(port_record)));
        port->port_no = slot;
        port->ifindex = slots[slot];
        port->bridge = bridge;
        bridge->ports[slot] = port;
        port->next = bridge->first_port;
        bridge->first_port = port;
        if (int result = br_read_port_info(port))
            return result;
    }
    return 0;
}

void br_nuke_bridge(bridge_record *bridge)
{
    // The ports array points at the same records as the list, so freeing along the list alone
    // releases each one once.
    port_record *p = bridge->first_port;
    while (p) {
        port_record *next = p->next;
        std::free(p);
        p = next;
    }
    std::free(bridge);
}

int br_add_bridge(const char *name)
{
    return name_command(cmd_add_bridge, name);
}

int br_del_bridge(const char *name)
{
    return name_command(cmd_del_bridge, name);
}

int br_add_interface(bridge_record *bridge, int ifindex)
{
    return status_of(br_device_ioctl(bridge, cmd_add_if, unsigned(ifindex), 0, 0));
}

int br_del_interface(bridge_record *bridge, int ifindex)
{
    return status_of(br_device_ioctl(bridge, cmd_del_if, unsigned(ifindex), 0, 0));
}

int br_read_info(bridge_record *bridge)
{
    // Goes first because the information command finds the device by this name.
    if (!if_indextoname(unsigned(bridge->ifindex), bridge->ifname))
        return 1;
    uint8_t record[br_bridge_info_size] = {};
    if (br_device_ioctl(bridge, cmd_get_bridge_info, address_of(record), 0, 0) < 0)
        return 1;
    br_decode_bridge_info(record, &bridge->info);
    return 0;
}

int br_read_port_info(port_record *port)
{
    uint8_t record[br_port_info_size] = {};
    // The port number says which port of the bridge is meant, so both port->bridge and
    // port->port_no must be set beforehand.
    if (br_device_ioctl(port->bridge, cmd_get_port_info, address_of(record), unsigned(port->port_no), 0) < 0)
        return errno;
    br_decode_port_info(record, &port->info);
    return 0;
}

int br_set_bridge_forward_delay(bridge_record *bridge, const timeval *time)
{
    return set_time(bridge, cmd_set_forward_delay, time);
}

int br_set_bridge_hello_time(bridge_record *bridge, const timeval *time)
{
    return set_time(bridge, cmd_set_hello_time, time);
}

int br_set_bridge_max_age(bridge_record *bridge, const timeval *time)
{
    return set_time(bridge, cmd_set_max_age, time);
}

int br_set_ageing_time(bridge_record *bridge, const timeval *time)
{
    return set_time(bridge, cmd_set_ageing_time, time);
}

int br_set_gc_interval(bridge_record *bridge, const timeval *time)
{
    return set_time(bridge, cmd_set_gc_interval, time);
}

int br_set_stp_state(bridge_record *bridge, int state)
{
    return status_of(br_device_ioctl(bridge, cmd_set_stp_state, static_cast<unsigned long>(state), 0, 0));
}

int br_set_bridge_priority(bridge_record *bridge, int priority)
{
    return status_of(br_device_ioctl(bridge, cmd_set_bridge_priority, static_cast<unsigned long>(priority), 0, 0));
}

// Sent to the bridge that owns the port, with the port number as first argument and the value as
// second.
int br_set_port_priority(port_record *port, int priority)
{
    return status_of(
        br_device_ioctl(port->bridge, cmd_set_port_priority, unsigned(port->port_no), static_cast<unsigned long>(priority), 0));
}

int br_set_path_cost(port_record *port, int cost)
{
    return status_of(br_device_ioctl(port->bridge, cmd_set_path_cost, unsigned(port->port_no), static_cast<unsigned long>(cost), 0));
}

int br_read_fdb(bridge_record *bridge, fdb_record *rows, int first, int count)
{
    if (count <= 0)
        return 0;
    // The kernel fills packed 16-byte entries, which are converted into rows afterwards; rows must
    // have space for count records.
    auto *entries = static_cast<uint8_t *>(xcalloc(size_t(count), br_fdb_entry_size));
    int got = br_device_ioctl(bridge, cmd_get_fdb, address_of(entries), unsigned(count), unsigned(first));
    if (got < 0) {
        // free may change errno, and the caller is promised the ioctl's value.
        int saved = errno;
        std::free(entries);
        errno = saved;
        return -1;
    }
    // Keeps the loop inside both buffers, whatever count comes back.
    if (got > count)
        got = count;
    for (int i = 0; i < got; i++)
        __copy_fdb(&rows[i], std::span<const uint8_t, br_fdb_entry_size>(entries + size_t(i) * br_fdb_entry_size,
                                                                       br_fdb_entry_size));
    std::free(entries);
    return got;
}
