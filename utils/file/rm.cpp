// rm: removes files, and trees with -r; "." and ".." and the root directory
// are refused, and the rest of the operands still follow.
#include <cstring>
#include <sys/stat.h>

#include "core/applets.h"
#include "lib/libom.h"

namespace {

bool is_root_directory(const char *path)
{
    struct stat root, st;
    return !stat("/", &root) && !lstat(path, &st) && st.st_dev == root.st_dev && st.st_ino == root.st_ino;
}

} // namespace

int rm_main(int argc, char **argv)
{
    om_opt_complementaly = "f-i:i-f";
    uint32_t opts = om_getopt_ulflags(argc, argv, "fiRr");
    int flags = 0;
    if (opts & 1)
        flags |= om_remove_force;
    if (opts & 2)
        flags |= om_remove_interactive;
    if (opts & (4 | 8))
        flags |= om_remove_recursive;
    if (optind >= argc) {
        if (flags & om_remove_force)
            return 0;
        om_show_usage();
    }
    int status = 0;
    for (int i = optind; i < argc; ++i) {
        char *operand = argv[i];
        bool root = is_root_directory(operand);
        const char *last = om_get_last_path_component(operand);
        if (!strcmp(last, ".") || !strcmp(last, "..")) {
            om_error_msg("cannot remove `.' or `..'");
            status = 1;
            continue;
        }
        if (root) {
            om_error_msg("cannot remove the root directory `%s'", operand);
            status = 1;
            continue;
        }
        if (remove_file(operand, flags) < 0)
            status = 1;
    }
    return status;
}
