#include "utils/mount/nfs_replies.h"

#if OMBRIX_WITH_NFS

bool_t xdr_dirpath(XDR *xdrs, char **path) { return xdr_string(xdrs, path, nfs_mnt_pathlen); }

bool_t xdr_fhstatus(XDR *xdrs, fhstatus *reply)
{
    if (!xdr_u_int(xdrs, &reply->status))
        return FALSE;
    return reply->status != 0 || xdr_opaque(xdrs, reply->handle, nfs_fhsize);
}

bool_t xdr_mountstat3(XDR *xdrs, enum_t *status) { return xdr_enum(xdrs, status); }

bool_t xdr_fhandle3(XDR *xdrs, fhandle3 *handle)
{
    return xdr_bytes(xdrs, &handle->data, &handle->length, nfs_fhsize3);
}

// The flavour list may be of any length: each is read in turn, without
// an allocation the count could make huge, so the reply's own end bounds it.
bool_t xdr_mountres3_ok(XDR *xdrs, mountres3 *reply)
{
    if (!xdr_fhandle3(xdrs, &reply->handle) || !xdr_u_int(xdrs, &reply->flavour_count))
        return FALSE;
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    for (u_int i = 0; i < reply->flavour_count; ++i) {
        int passed_over = 0;
        if (!xdr_int(xdrs, i < nfs_kept_flavours ? &reply->flavours[i] : &passed_over))
            return FALSE;
    }
    return TRUE;
}

bool_t xdr_mountres3(XDR *xdrs, mountres3 *reply)
{
    if (!xdr_mountstat3(xdrs, &reply->status))
        return FALSE;
    return reply->status != 0 || xdr_mountres3_ok(xdrs, reply);
}

bool_t xdr_portmap_list(XDR *xdrs, portmap_list *list)
{
    if (xdrs->x_op != XDR_DECODE)
        return xdrs->x_op == XDR_FREE;
    // A reply may be decoded more than once (one for another call first).
    list->started = true;
    list->complete = false;
    list->count = 0;
    for (;;) {
        bool_t more;
        if (!xdr_bool(xdrs, &more))
            return FALSE;
        if (!more) {
            list->complete = true;
            return TRUE;
        }
        if (list->count == portmap_max_entries || !xdr_pmap(xdrs, &list->entries[list->count]))
            return FALSE;
        ++list->count;
    }
}

mount_service choose_mount_service(const portmap_list *list, u_long program, u_long version, u_long protocol,
                                   u_long port, int max_version)
{
    if (!program)
        program = static_cast<u_long>(nfs_mount_program);
    if (version > static_cast<u_long>(max_version))
        version = static_cast<u_long>(max_version);
    mount_service c = {program, version, protocol, port};
    for (u_int i = 0; list && list->complete && i < list->count; ++i) {
        const pmap &m = list->entries[i];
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
    return c;
}

#endif
