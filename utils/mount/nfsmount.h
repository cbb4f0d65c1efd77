// The NFS mount client: turns host:directory and the NFS option words into
// the kernel's NFS mount record, asking the server's MOUNT daemon for the
// directory's file handle.
#pragma once
#include <cstdint>

// The result in the calling process when a "bg" mount failed its first
// attempt and goes on in a child of its own.
constexpr int nfsmount_in_background = 1;

// 0 when *data now holds the 424-byte record; 32 after a failure (reported);
// nfsmount_in_background. options (the file-system data text) is split in
// place while it is parsed.
int nfsmount(const char *spec, const char *node, const uint32_t *flags, char *options, char **data);

// True in the child that goes on with a "bg" mount: it mounts that one
// file system and ends.
bool nfsmount_background_child();
