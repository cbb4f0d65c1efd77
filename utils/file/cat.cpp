// cat: copies each operand ("-" or none: standard input) to descriptor 1,
// going on past operands that fail.
#include <fcntl.h>
#include <cstdio>
#include <unistd.h>

#include "core/applets.h"
#include "lib/libom.h"

namespace {

// Large enough that a big file costs few system calls; counted in 64 bits,
// so files of 4 GiB and more are copied whole. A failed read is reported with
// the operand's name, a failed write as the shared write error.
bool copy_to_stdout(int fd, const char *name)
{
    alignas(4096) static char buffer[128 * 1024];
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
        ssize_t n = safe_read(fd, buffer, sizeof(buffer));
        if (n == 0)
            return true;
        if (n < 0) {
            om_perror_msg("%s", name);
            return false;
        }
        if (om_full_write(STDOUT_FILENO, buffer, static_cast<size_t>(n)) != n) {
            om_perror_msg("%s", om_msg_write_error);
            return false;
        }
    }
}

} // namespace

int cat_main(int argc, char **argv)
{
    om_getopt_ulflags(argc, argv, "u");
    static char stdin_name[] = "-";
    static char *only_stdin[] = {stdin_name, nullptr};
    char **operands = optind < argc ? argv + optind : only_stdin;
    int status = 0;
    for (; *operands; ++operands) {
        FILE *stream = om_wfopen_input(*operands);
        if (!stream) {
            status = 1;
            continue;
        }
        bool is_stdin = stream == stdin;
        if (!copy_to_stdout(fileno(stream), is_stdin ? om_msg_standard_input : *operands))
            status = 1;
        om_fclose_nonstdin(stream);
    }
    return status;
}
