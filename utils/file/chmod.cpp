// chmod: sets permission bits from an octal or symbolic mode, optionally
// through a directory tree. Links named as operands are changed through;
// links met inside a -R walk are left alone.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/applets.h"
#include "lib/libom.h"

namespace {

// The operand being walked: the walk hands back this very pointer for it.
const char *current_operand;

int chmod_file_action(const char *path, struct stat *status, void *user_data)
{
    const char *mode_text = static_cast<const char *>(user_data);
    bool operand = path == current_operand;
    struct stat target;
    if (S_ISLNK(status->st_mode)) {
        if (!operand)
            return 1;
        if (stat(path, &target)) {
            om_perror_msg("%s", path);
            return 0;
        }
        status = &target;
    }
    mode_t mode = status->st_mode;
    if (!om_parse_mode(mode_text, &mode))
        om_error_msg_and_die("invalid mode: %s", mode_text);
    mode &= 07777;
    // Inside the walk the final name is never followed, so an entry swapped
    // for a link after it was examined cannot redirect the change.
    int failed = operand ? chmod(path, mode) : fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW);
    if (failed) {
        om_perror_msg("%s", path);
        return 0;
    }
    return 1;
}

} // namespace

int chmod_main(int argc, char **argv)
{
    bool recurse = false, options_over = false;
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        char *arg = argv[i];
        if (!options_over && arg[0] == '-') {
            if (!strcmp(arg, "--")) {
                options_over = true;
                continue;
            }
            if (arg[1] == 'R') {
                if (arg[strspn(arg + 1, "R") + 1])
                    om_show_usage();
                recurse = true;
                continue;
            }
            if (count > 0)
                om_show_usage();
        }
        argv[1 + count++] = arg;
    }
    if (count < 2)
        om_show_usage();
    char *mode_text = argv[1];
    int status = 0;
    for (int i = 2; i <= count; ++i) {
        current_operand = argv[i];
        if (!recursive_action(argv[i], recurse, 0, 0, chmod_file_action, chmod_file_action, mode_text))
            status = 1;
    }
    return status;
}
