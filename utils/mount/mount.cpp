// mount: lists the kernel's mount table, mounts a device on a directory or
// entries of /etc/fstab, turns option words into flags and file-system data,
// probes the type for "auto", and hands host:directory devices to the NFS
// mount client.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/applets.h"
#include "lib/libom.h"
#include "utils/mount/mount_options.h"
#include "utils/mount/nfsmount.h"

namespace {

constexpr uint32_t om_ms_rdonly = 0x1;
// The mount(2) magic number that old kernels demanded. It fills the upper sixteen bits while the
// flags in mount_options lie in the lower ones, so OR-ing it in disturbs none of them.
constexpr uint32_t om_ms_mgc_val = 0xC0ED0000;
constexpr size_t name_size = 4096;

// Returns 1 when the mount counts as done and 0 when it failed, with errno left by the last mount
// call for the caller's message. A fake run counts as done without asking the kernel.
int do_mount(const char *device, const char *dir, const char *type, uint32_t flags, const void *data,
             bool fake, bool all)
{
    if (fake)
        return 1;
    int rc = mount(device, dir, type, flags, data);
    // A write-protected medium answers EROFS or, for some drivers, EACCES.
    if (rc != 0 && (errno == EROFS || errno == EACCES)) {
        om_error_msg("%s is write-protected, mounting read-only", device);
        rc = mount(device, dir, type, flags | om_ms_rdonly, data);
    }
    // Under -a a busy target counts as done, so an entry that is already mounted does not fail the
    // run.
    if (rc != 0 && errno == EBUSY && all)
        return 1;
    if (rc == 0)
        return 1;
    // This ends the whole program, so neither a type probe nor a -a run goes on to its next
    // candidate.
    if (errno == EPERM)
        om_error_msg_and_die("%s", om_msg_perm_denied_are_you_root);
    return 0;
}

// host:directory, where the host part holds no '/' (a path with a colon is
// a local name).
bool is_nfs_device(const char *device)
{
    // "srv:/export" is an NFS device; "/dev/a:b" is not, since a '/' comes before its colon.
    const char *colon = strchr(device, ':');
    return colon && !memchr(device, '/', static_cast<size_t>(colon - device));
}

struct mount_run {
    uint32_t flags = 0;
    char *data;
    const char *type = "auto";
    bool type_given = false;
    bool all = false;
    bool fake = false;
};

// Constant-initialised, with the name buffers apart in zeroed memory, so that
// no other applet's start writes (and faults in) these pages.
constinit mount_run run{};
char run_device[name_size];
char run_directory[name_size];

// Names longer than the buffers are refused rather than cut: a cut name
// could name another file.
bool copy_name(char *to, const char *from)
{
    if (strlen(from) >= name_size) {
        om_error_msg("%.64s...: name too long", from);
        return false;
    }
    safe_strncpy(to, from, name_size);
    return true;
}

bool try_types_of_proc()
{
    FILE *list = om_xfopen("/proc/filesystems", "re");
    char line[255];
    bool done = false;
    while (!done && fgets(line, sizeof line, list)) {
        if (line[0] != '\t')
            continue;
        line[strcspn(line, "\n")] = '\0';
        done = do_mount(run_device, run_directory, line + 1, run.flags | om_ms_mgc_val, run.data,
                        run.fake, run.all);
    }
    fclose(list);
    return done;
}

bool probe_and_mount()
{
    FILE *list = fopen("/etc/filesystems", "re");
    if (!list)
        return try_types_of_proc();
    char line[255];
    bool star = false, done = false;
    while (!done && fgets(line, sizeof line, list)) {
        if (line[0] == '*') {
            star = true;
            continue;
        }
        if (line[0] == '#')
            continue;
        line[strcspn(line, " \t\r\n\v\f")] = '\0';
        if (line[0])
            done = do_mount(run_device, run_directory, line, run.flags | om_ms_mgc_val, run.data,
                            run.fake, run.all);
    }
    fclose(list);
    if (!done && star)
        done = try_types_of_proc();
    return done;
}

int mount_one()
{
    int status = 0;
    const void *data = run.data;
    if (is_nfs_device(run_device)) {
        run.type = "nfs";
        const int prepared = nfsmount(run_device, run_directory, &run.flags, run.data, &run.data);
        if (prepared == nfsmount_in_background)
            return 0;
        if (prepared != 0) {
            // The client has said why; errno holds nothing of it.
            om_error_msg("nfsmount failed");
            // Without a record there is nothing the kernel could use.
            return 1;
        }
        data = run.data;
    }
    bool done;
    if (strcmp(run.type, "auto") == 0)
        done = probe_and_mount();
    else
        done = do_mount(run_device, run_directory, run.type, run.flags | om_ms_mgc_val, data, run.fake,
                        run.all);
    if (!done) {
        om_perror_msg("Mounting %s on %s failed", run_device, run_directory);
        status = 1;
    }
    return status;
}

[[noreturn]] void list_mounts()
{
    FILE *table = setmntent(om_path_mtab_file, "r");
    if (!table)
        om_perror_msg_and_die("%s", om_path_mtab_file);
    while (const mntent *m = getmntent(table)) {
        if (strcmp(m->mnt_fsname, "rootfs") == 0)
            continue;
        // When listing, -t acts as a filter on the table.
        if (run.type_given && strcmp(m->mnt_type, run.type) != 0)
            continue;
        const char *device = m->mnt_fsname;
        if (strcmp(device, "/dev/root") == 0)
            device = find_real_root_device_name();
        printf("%s on %s type %s (%s)\n", device, m->mnt_dir, m->mnt_type, m->mnt_opts);
    }
    endmntent(table);
    om_fflush_stdout_and_exit(0);
}

int mount_from_fstab(const char *operand)
{
    FILE *fstab = setmntent("/etc/fstab", "r");
    if (!fstab)
        om_perror_msg_and_die("\nCannot read /etc/fstab");
    uint32_t command_flags = run.flags;
    char *command_data = om_xstrdup(run.data);
    int status = 1;
    bool any_failed = false, found = false;
    while (const mntent *m = getmntent(fstab)) {
        if (run.all) {
            if (fstab_all_skips(m->mnt_opts, m->mnt_type))
                continue;
        } else if (strcmp(m->mnt_fsname, operand) != 0 && strcmp(m->mnt_dir, operand) != 0) {
            continue;
        }
        found = true;
        free(run.data);
        if (run.all || command_flags == 0) {
            run.flags = 0;
            run.data = om_xstrdup("");
            char *options = om_xstrdup(m->mnt_opts);
            parse_mount_options(options, &run.flags, &run.data);
            free(options);
        } else {
            run.flags = command_flags;
            run.data = om_xstrdup(command_data);
        }
        if (!copy_name(run_device, m->mnt_fsname) || !copy_name(run_directory, m->mnt_dir)) {
            status = 1;
        } else {
            run.type = m->mnt_type;
            status = mount_one();
        }
        // A child that went on with a bg mount has done its one entry.
        if (nfsmount_background_child())
            return status;
        any_failed |= status != 0;
        if (!run.all)
            break;
    }
    endmntent(fstab);
    free(command_data);
    if (!run.all && !found) {
        fprintf(stderr, "Can't find %s in /etc/fstab\n", operand);
        return 1;
    }
    // One failed entry fails the whole -a run.
    return found ? (any_failed ? 1 : 0) : 1;
}

} // namespace

int mount_main(int argc, char **argv)
{
    run.data = om_xstrdup("");
    int c;
    while ((c = getopt(argc, argv, "o:rt:wafnv")) != -1) {
        switch (c) {
        case 'o': parse_mount_options(optarg, &run.flags, &run.data); break;
        case 'r': run.flags |= om_ms_rdonly; break;
        case 'w': run.flags &= ~om_ms_rdonly; break;
        case 't':
            run.type = optarg;
            run.type_given = true;
            break;
        case 'a': run.all = true; break;
        case 'f': run.fake = true; break;
        default: break;
        }
    }
    int operands = argc - optind;
    if (operands == 0 && !run.all)
        list_mounts();

    const char *operand = operands > 0 ? argv[optind] : "";
    if (operands > 0) {
        struct stat st;
        char *simple = stat(operand, &st) == 0 ? om_simplify_path(operand) : nullptr;
        if (!copy_name(run_device, simple ? simple : operand))
            return 1;
        free(simple);
    }
    if (operands > 1) {
        char *simple = om_simplify_path(argv[optind + 1]);
        if (!simple || !copy_name(run_directory, simple))
            return 1;
        free(simple);
    }
    if (run.all || operands == 1)
        return mount_from_fstab(run_device);
    return mount_one();
}
