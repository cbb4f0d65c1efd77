// insmod: hands a module file and its parameters to the kernel, which loads
// and links it itself.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/applets.h"
#include "lib/libom.h"

namespace {

// The kernel's parameter text: each argument followed by a blank, one that
// holds a blank between double quotes.
char *parameter_text(char **args)
{
    char *text = om_xstrdup("");
    size_t length = 0;
    for (; *args; ++args) {
        size_t add = strlen(*args);
        text = static_cast<char *>(xrealloc(text, length + add + 4));
        bool quote = strchr(*args, ' ') != nullptr;
        if (quote)
            text[length++] = '"';
        memcpy(text + length, *args, add);
        length += add;
        if (quote)
            text[length++] = '"';
        text[length++] = ' ';
        text[length] = '\0';
    }
    return text;
}

const char *refusal_reason(int error)
{
    switch (error) {
    case ENOEXEC:
        return "Invalid module format";
    case ENOENT:
        return "Unknown symbol in module";
    case ESRCH:
        return "Module has wrong symbol version";
    case EINVAL:
        return "Invalid parameters";
    default:
        return strerror(error);
    }
}

} // namespace

int insmod_main(int argc, char **argv)
{
    if (argc < 2)
        om_show_usage();
    const char *file = argv[1];
    char *options = parameter_text(argv + 2);

    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        om_perror_msg_and_die("cannot open module `%s'", file);
    struct stat st;
    void *image = MAP_FAILED;
    if (fstat(fd, &st) == 0)
        image = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (image == MAP_FAILED)
        om_perror_msg_and_die("cannot mmap `%s'", file);

    long result = syscall(SYS_init_module, image, static_cast<unsigned long>(st.st_size), options);
    if (result == 0)
        return 0;
    om_perror_msg_and_die("cannot insert `%s': %s (%li)", file, refusal_reason(errno), result);
}
