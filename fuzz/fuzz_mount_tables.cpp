// Fuzzes the reading of /etc/fstab and /proc/mounts as mount and umount do
// it: each entry the system library splits out, mount -a's choice and the
// entry's options applied to the flags and data text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mntent.h>

#include "utils/mount/mount_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2048)
        return 0;
    FILE *table = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!table)
        return 0;
    mntent entry;
    char buffer[4096];
    while (const mntent *m = getmntent_r(table, &entry, buffer, sizeof buffer)) {
        const bool skipped = fstab_all_skips(m->mnt_opts, m->mnt_type);
        if (has_option_word(m->mnt_opts, "noauto") && !skipped)
            __builtin_trap();
        char *options = strdup(m->mnt_opts);
        char *text = strdup("");
        uint32_t flags = 0;
        parse_mount_options(options, &flags, &text);
        if (strcmp(options, m->mnt_opts) != 0)
            __builtin_trap();
        char line[3 * sizeof buffer];
        snprintf(line, sizeof line, "%s on %s type %s (%s)\n", m->mnt_fsname, m->mnt_dir, m->mnt_type,
                 m->mnt_opts);
        free(options);
        free(text);
    }
    fclose(table);
    return 0;
}
