// umount: detaches the named file systems, or all mounted ones (the most
// recent first), with a forced variant and a fall-back to a read-only
// remount when a file system is busy.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <sys/mount.h>
#include <unistd.h>

#include "core/applets.h"
#include "lib/libom.h"

namespace {

// Works from a private copy of the mount table, kept as a linked list in the shared run state.
// umount_main sets the option flags, then fills the list, and only then detaches anything, because
// lookups consult the copy and never the live table. Both the named and the all-entries path go
// through do_umount, which returns 1 on success and 0 on failure, and its callers then read errno.
constexpr unsigned long om_ms_mgc_val = 0xC0ED0000;

struct mtab_entry {
    char *device;
    char *mount_point;
    mtab_entry *next;
};

enum class lookup_kind { mount_point, device };

struct umount_run {
    bool unmount_all = false;
    bool force_unmount = false;
    bool remount_read_only = false;
    mtab_entry *mount_table_copy = nullptr;
};

umount_run run;

void read_mount_table()
{
    FILE *table = setmntent(om_path_mtab_file, "r");
    if (!table) {
        om_error_msg("Cannot open %s", om_path_mtab_file);
        return;
    }
    while (const mntent *m = getmntent(table)) {
        auto *entry = static_cast<mtab_entry *>(xmalloc(sizeof(mtab_entry)));
        // getmntent reuses its storage on the next call, so the strings must be duplicated to
        // outlive this iteration.
        entry->device = om_xstrdup(m->mnt_fsname);
        entry->mount_point = om_xstrdup(m->mnt_dir);
        // Prepending reverses the table: with / listed before /usr, the walk meets /usr first, so
        // a nested mount goes before its parent.
        entry->next = run.mount_table_copy;
        run.mount_table_copy = entry;
    }
    endmntent(table);
}

// The entries whose mount point is the name come before those whose device
// is: a mount point named is the one meant, even when a newer mount shows
// the same text as its device.
const char *mtab_lookup(const char *name, lookup_kind kind)
{
    for (int pass = 0; pass < 2; ++pass) {
        const bool by_mount_point = pass == 0;
        for (mtab_entry *e = run.mount_table_copy; e; e = e->next) {
            if (strcmp(by_mount_point ? e->mount_point : e->device, name) != 0)
                continue;
            if (kind == lookup_kind::mount_point)
                return e->mount_point;
            if (strcmp(e->device, "rootfs") == 0)
                continue;
            if (strcmp(e->device, "/dev/root") == 0) {
                free(e->device);
                e->device = find_real_root_device_name();
            }
            return e->device;
        }
    }
    return nullptr;
}

int do_umount(const char *name)
{
    const char *device = mtab_lookup(name, lookup_kind::device);
    // Equality means the caller gave a device: /dev/sda1 mounted on /mnt yields itself here, and
    // the second lookup turns name into /mnt. Given /mnt, the device differs and name stays as it
    // is.
    if (device && strcmp(device, name) == 0) {
        const char *point = mtab_lookup(device, lookup_kind::mount_point);
        if (point)
            name = point;
    }
    const char *shown = device ? device : name;
    if (umount(name) == 0)
        return 1;
    if (run.force_unmount) {
        // Forcing acts on the mount point: that is what umount2 detaches.
        if (umount2(name, MNT_FORCE) == 0)
            return 1;
        om_error_msg_and_die("forced umount of %s failed!", shown);
    }
    // errno must still be the one set by umount() above, so no call that could change it may come
    // between.
    if (run.remount_read_only && errno == EBUSY) {
        if (mount(shown, name, nullptr, om_ms_mgc_val | MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
            om_error_msg("%s busy - remounted read-only", shown);
            return 1;
        }
        om_error_msg("Cannot remount %s read-only", shown);
    }
    return 0;
}

int umount_all()
{
    bool failed = false;
    for (mtab_entry *e = run.mount_table_copy; e; e = e->next) {
        const char *point = e->mount_point;
        if (strstr(point, "proc"))
            continue;
        if (do_umount(point))
            continue;
        if (errno == EBUSY) {
            om_perror_msg("%s", point);
            failed = true;
        } else if (!do_umount(point)) {
            const char *device = mtab_lookup(point, lookup_kind::device);
            printf("Couldn't umount %s on %s: %s\n", point, device ? device : "(unknown)", strerror(errno));
            failed = true;
        }
    }
    return failed ? 1 : 0;
}

} // namespace

int umount_main(int argc, char **argv)
{
    if (argc < 2)
        om_show_usage();
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        for (const char *p = argv[i] + 1; *p; ++p) {
            switch (*p) {
            case 'a': run.unmount_all = true; break;
            case 'f': run.force_unmount = true; break;
            case 'r': run.remount_read_only = true; break;
            case 'v': break;
            default: om_show_usage();
            }
        }
    }
    read_mount_table();
    if (run.unmount_all)
        return umount_all();

    int failures = 0;
    do {
        const char *name = i < argc ? argv[i] : "";
        char resolved[PATH_MAX];
        // Table entries are compared as plain strings, so relative paths and symlinks are resolved
        // to an absolute path first.
        if (!realpath(name, resolved)) {
            om_perror_msg("%s", name);
            ++failures;
        } else if (!do_umount(resolved)) {
            om_perror_msg("%s", resolved);
            ++failures;
        }
    } while (++i < argc);
    // An exit status holds 8 bits: 256 failures must not read as success.
    return failures > 255 ? 255 : failures;
}
