// Fuzzes what the NFS mount client decodes: the MOUNT daemon's replies of
// versions 1/2 and 3 and the portmapper's list, and the choice of the MOUNT
// service from that list. The first byte picks the reply and what is wanted.
#include <cstdint>
#include <cstring>

#include "utils/mount/nfs_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const uint8_t pick = data[0];
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(const_cast<uint8_t *>(data + 1)), static_cast<u_int>(size - 1),
                  XDR_DECODE);
    switch (pick % 3) {
    case 0: {
        fhstatus reply{};
        xdr_fhstatus(&x, &reply);
        break;
    }
    case 1: {
        mountres3 reply{};
        if (xdr_mountres3(&x, &reply) && reply.status == 0) {
            if (reply.handle.length > nfs_fhsize3 || (reply.handle.length && !reply.handle.data))
                __builtin_trap();
            // What the reply carries bounds the flavour count.
            if (reply.flavour_count > (size - 1) / 4)
                __builtin_trap();
        }
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_mountres3), reinterpret_cast<char *>(&reply));
        break;
    }
    default: {
        static portmap_list list;
        const bool ok = xdr_portmap_list(&x, &list);
        if (list.count > portmap_max_entries || (ok && !list.complete) || (list.complete && !ok))
            __builtin_trap();
        const u_long version = (pick >> 2) & 3, protocol = (pick & 0x10) ? IPPROTO_UDP : 0;
        const u_long port = (pick & 0x20) ? list.entries[0].pm_port : 0;
        const int max_version = (pick & 0x40) ? 3 : 2;
        const mount_service c = choose_mount_service(&list, 0, version, protocol, port, max_version);
        if (!c.version || !c.port || !c.protocol || c.version > static_cast<u_long>(max_version))
            __builtin_trap();
        break;
    }
    }
    xdr_destroy(&x);
    return 0;
}
