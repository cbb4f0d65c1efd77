// The NFS mount client's option words and the kernel's NFS mount record,
// free of system calls so that tests and fuzzers reach them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

constexpr size_t nfs_fhsize = 32;
constexpr size_t nfs_fhsize3 = 64;
constexpr int nfs_mount_program = 100005;
constexpr int nfs_program = 100003;

struct nfs_mount_record {
    int32_t version;
    int32_t fd;
    uint8_t old_root[nfs_fhsize];
    int32_t flags;
    int32_t rsize, wsize, timeo, retrans;
    int32_t acregmin, acregmax, acdirmin, acdirmax;
    uint8_t addr[16];
    char hostname[256];
    int32_t namlen;
    uint32_t bsize;
    uint16_t root_size;
    uint8_t root_data[nfs_fhsize3];
    uint16_t reserved;
};
static_assert(sizeof(nfs_mount_record) == 424);
static_assert(offsetof(nfs_mount_record, flags) == 40 && offsetof(nfs_mount_record, addr) == 76);
static_assert(offsetof(nfs_mount_record, namlen) == 348 && offsetof(nfs_mount_record, root_size) == 356);
static_assert(offsetof(nfs_mount_record, root_data) == 358 && offsetof(nfs_mount_record, reserved) == 422);

constexpr int32_t nfs_soft = 0x1, nfs_intr = 0x2, nfs_posix = 0x8, nfs_nocto = 0x10, nfs_noac = 0x20,
                  nfs_tcp = 0x40, nfs_ver3 = 0x80, nfs_nonlm = 0x200;

struct nfs_settings {
    int port = 0, mountport = 0, mountprog = nfs_mount_program, mountvers = 0;
    int nfsprog = nfs_program, nfsvers = 0, retry = 10000;
    bool bg = false, soft = false, intr = false, posix = false, nocto = false, noac = false;
    bool tcp = false, nolock = false;
    char *mounthost = nullptr;     // heap copy; null: the NFS host
    bool mounthost_numeric = false; // mounthost was a dotted address, now in mounthost_address
    in_addr mounthost_address{};
};

// The record's defaults before any option.
void nfs_record_defaults(nfs_mount_record &rec);

// Applies the comma-separated NFS option words (split in place). False,
// reported, for an unknown word or a value out of range or not a number.
bool parse_nfs_options(char *text, nfs_settings &s, nfs_mount_record &rec, int record_version);
