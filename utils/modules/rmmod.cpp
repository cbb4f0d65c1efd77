// rmmod: removes kernel modules by name, or every unused one with -a.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "lib/libom.h"

namespace {

// Removal without waiting for users to go away, and only of a module no one uses.
constexpr unsigned removal_flags = O_NONBLOCK | O_EXCL;

long delete_module(const char *name) { return syscall(SYS_delete_module, name, removal_flags); }

// The module name of an argument: after its last '/', up to its first '.',
// with '-' as '_' (/lib/modules/foo-bar.ko names foo_bar).
void module_name(const char *argument, char *name)
{
    const char *base = strrchr(argument, '/');
    base = base ? base + 1 : argument;
    size_t n = strcspn(base, ".");
    for (size_t i = 0; i < n; ++i)
        name[i] = base[i] == '-' ? '_' : base[i];
    name[n] = '\0';
}

} // namespace

int rmmod_main(int argc, char **argv)
{
    uint32_t flags = om_getopt_ulflags(argc, argv, "a");
    if (flags & 1) {
        // A kernel that takes no NULL name answers EFAULT: nothing was removed.
        if (delete_module(nullptr) != 0)
            om_perror_msg_and_die("rmmod");
        return 0;
    }
    if (optind >= argc)
        om_show_usage();
    int status = 0;
    for (int i = optind; i < argc; ++i) {
        char *name = static_cast<char *>(xmalloc(strlen(argv[i]) + 1));
        module_name(argv[i], name);
        if (delete_module(name) != 0) {
            om_perror_msg("%s", argv[i]);
            status = 1;
        }
        free(name);
    }
    return status;
}
