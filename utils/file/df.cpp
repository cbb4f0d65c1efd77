// df: space of the mounted file systems (all, or those holding the operands)
// in units of 1024 bytes. Counts are 64-bit throughout, so large file
// systems are shown as they are.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <sys/statfs.h>

#include "core/applets.h"
#include "lib/libom.h"

namespace {

// count blocks of block_size bytes, in KiB rounded to nearest; split so the
// product cannot overflow for any real block size.
uint64_t df_scale_to_kib(uint64_t count, uint64_t block_size)
{
    return count * (block_size / 1024) + (count * (block_size % 1024) + 512) / 1024;
}

unsigned percent_used(uint64_t used, uint64_t available)
{
    uint64_t sum = used + available;
    return sum ? static_cast<unsigned>((used * 100 + sum / 2) / sum) : 0;
}

// One row; false when the file system could not be read.
bool show_row(const struct mntent *entry, bool from_operand)
{
    if (!strcmp(entry->mnt_fsname, "rootfs"))
        return true;
    struct statfs64 s;
    if (statfs64(entry->mnt_dir, &s)) {
        om_perror_msg("%s", entry->mnt_dir);
        return false;
    }
    if (s.f_blocks == 0 && !from_operand)
        return true;
    const char *device = entry->mnt_fsname;
    char *real = nullptr;
    if (!strcmp(device, "/dev/root"))
        device = real = find_real_root_device_name();
    uint64_t bsize = static_cast<uint64_t>(s.f_bsize);
    uint64_t used = s.f_blocks >= s.f_bfree ? s.f_blocks - s.f_bfree : 0;
    om_printf("%-21s%9llu %9llu %9llu %3u%% %s\n", device,
              static_cast<unsigned long long>(df_scale_to_kib(s.f_blocks, bsize)),
              static_cast<unsigned long long>(df_scale_to_kib(used, bsize)),
              static_cast<unsigned long long>(df_scale_to_kib(s.f_bavail, bsize)),
              percent_used(used, s.f_bavail), entry->mnt_dir);
    free(real);
    return true;
}

} // namespace

int df_main(int argc, char **argv)
{
    om_getopt_ulflags(argc, argv, "k");
    om_printf("Filesystem%11s%-15sUsed Available Use%% Mounted on\n", "", "1k-blocks");
    int status = 0;
    if (optind >= argc) {
        FILE *table = setmntent(om_path_mtab_file, "r");
        if (!table)
            om_perror_msg_and_die("%s", om_path_mtab_file);
        while (struct mntent *entry = getmntent(table))
            if (!show_row(entry, false))
                status = 1;
        endmntent(table);
    }
    for (int i = optind; i < argc; ++i) {
        struct mntent *entry = find_mount_point(argv[i], om_path_mtab_file);
        if (!entry) {
            om_error_msg("%s: can't find mount point.", argv[i]);
            status = 1;
        } else if (!show_row(entry, true)) {
            status = 1;
        }
    }
    om_fflush_stdout_and_exit(status);
}
