// Stand-in for the device's event log: one line per event, "uptime level
// module text", appended to the file that OMBRIX_MSGLOG_FILE names.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "dhcp/common.h"

extern "C" void msglogd(int level, int module, const char *format, ...)
{
    const char *path = getenv("OMBRIX_MSGLOG_FILE");
    if (!path || !*path)
        return;
    int saved = errno;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    for (char *p = text; *p; ++p)
        if (*p == '\n')
            *p = ' '; // one event, one line

    char line[600];
    int n = snprintf(line, sizeof line, "%ld %d %d %s\n", uptime(), level, module, text);
    if (n > int(sizeof line) - 1)
        n = int(sizeof line) - 1;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line, size_t(n)) < 0) {
            // nothing to tell: the event log never reports back
        }
        close(fd);
    }
    errno = saved;
}
