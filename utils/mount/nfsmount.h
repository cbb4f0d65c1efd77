// The NFS mount client: turns host:directory and the NFS option words into
// the kernel's NFS mount record, asking the server's MOUNT daemon for the
// directory's file handle.
#pragma once
#include <cstdint>

// 0 when *data now holds the 424-byte record; 32 after a failure (reported).
// options (the file-system data text) is split in place while it is parsed.
int nfsmount(const char *spec, const char *node, const uint32_t *flags, char *options, char **data);
