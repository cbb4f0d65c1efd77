// What the NFS mount client decodes from the network: the MOUNT daemon's
// replies and the portmapper's list, as XDR procedures over any stream, and
// the choice of the MOUNT service from that list; free of system calls so
// that tests and fuzzers reach them.
#pragma once
#if OMBRIX_WITH_NFS
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>

#include "utils/mount/nfs_options.h"

constexpr u_int nfs_mnt_pathlen = 1024;
// Flavours kept of the reply's list; the rest are read and passed over.
constexpr u_int nfs_kept_flavours = 32;
// Entries of the portmapper's list taken; a longer list is refused, so the
// list read is at most 4 + 20 x 512 bytes.
constexpr u_int portmap_max_entries = 512;

struct fhstatus {
    u_int status;
    char handle[nfs_fhsize];
};
struct fhandle3 {
    u_int length;
    char *data; // allocated while decoding; xdr_free releases it
};
struct mountres3 {
    enum_t status;
    fhandle3 handle;
    u_int flavour_count;
    int flavours[nfs_kept_flavours];
};
union mount_result {
    fhstatus v2;
    mountres3 v3;
};

bool_t xdr_dirpath(XDR *xdrs, char **path);
bool_t xdr_fhstatus(XDR *xdrs, fhstatus *reply);
bool_t xdr_mountstat3(XDR *xdrs, enum_t *status);
bool_t xdr_fhandle3(XDR *xdrs, fhandle3 *handle);
bool_t xdr_mountres3_ok(XDR *xdrs, mountres3 *reply);
bool_t xdr_mountres3(XDR *xdrs, mountres3 *reply);

struct portmap_list {
    bool started;  // some reply reached the decoder
    bool complete; // the list's end was read
    u_int count;
    pmap entries[portmap_max_entries];
};
// Decodes only; a list longer than portmap_max_entries fails.
bool_t xdr_portmap_list(XDR *xdrs, portmap_list *list);

struct mount_service {
    u_long program, version, protocol, port;
};
// The MOUNT service to ask from what is wanted (0: any) and the list
// (null: no answer).
mount_service choose_mount_service(const portmap_list *list, u_long program, u_long version, u_long protocol,
                                   u_long port, int max_version);
#endif
