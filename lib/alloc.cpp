/*
 * Wraps heap allocation, string copies and descriptor I/O so that callers meet few failure cases.
 * The allocators end the program when memory runs out, and the global operator new goes through
 * xmalloc to do the same. The I/O helpers are layered: the safe calls repeat after a signal, the
 * full calls join short transfers, and the copy loop moves blocks through the full calls until its
 * limit or end of file.
 */
#include "lib/alloc.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/ioctl.h>
#include <unistd.h>

#include "lib/messages.h"

namespace {

[[noreturn]] void die_memory_exhausted()
{
    om_error_msg_and_die("%s", om_msg_memory_exhausted);
}

} // namespace

void *xmalloc(size_t size)
{
    void *ptr = malloc(size);
    // malloc(0) may return null without having failed, so only a non-zero request counts as out of
    // memory.
    if (!ptr && size)
        die_memory_exhausted();
    return ptr;
}

void *xrealloc(void *ptr, size_t size)
{
    // Overwriting ptr is harmless on failure, since the program then ends. A size of zero may free
    // the block and give null, which is passed back.
    ptr = realloc(ptr, size);
    if (!ptr && size)
        die_memory_exhausted();
    return ptr;
}

void *xcalloc(size_t count, size_t size)
{
    void *ptr = calloc(count, size);
    if (!ptr && count && size)
        die_memory_exhausted();
    return ptr;
}

char *om_xstrdup(const char *text)
{
    if (!text)
        return nullptr;
    char *copy = strdup(text);
    if (!copy)
        die_memory_exhausted();
    return copy;
}

char *om_xstrndup(const char *text, size_t n)
{
    if (!text)
        om_error_msg_and_die("om_xstrndup bug");
    if (n + 1 == 0) // no block of n + 1 bytes can exist
        die_memory_exhausted();
    // The block has n + 1 bytes even when text is shorter. With "abc" and n = 2 it has three bytes
    // and holds "ab".
    return safe_strncpy(static_cast<char *>(xmalloc(n + 1)), text, n + 1);
}

int om_xasprintf(char **result, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vasprintf(result, format, args);
    va_end(args);
    if (n < 0)
        om_perror_msg_and_die("om_xasprintf");
    return n;
}

// C++ allocation ends the program the same way as xmalloc: there are no
// exceptions to throw.
void *operator new(size_t size) { return xmalloc(size ? size : 1); }
// A zero size is raised to one because operator new must not return null, while xmalloc may do so
// for zero.
void *operator new[](size_t size) { return xmalloc(size ? size : 1); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return xmalloc(size ? size : 1); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return xmalloc(size ? size : 1); }
void operator delete(void *ptr) noexcept { free(ptr); }
void operator delete[](void *ptr) noexcept { free(ptr); }
void operator delete(void *ptr, size_t) noexcept { free(ptr); }
void operator delete[](void *ptr, size_t) noexcept { free(ptr); }

char *safe_strncpy(char *dst, const char *src, size_t size)
{
    if (!size)
        return dst;
    // strncpy adds no terminator when src fills the space, so the last byte is set first. With
    // size 4, "abcdef" becomes "abc"; a shorter src is padded with zeros, so dst must really have
    // size bytes.
    dst[size - 1] = '\0';
    return strncpy(dst, src, size - 1);
}

char *last_char_is(const char *text, int c)
{
    if (!text || !*text)
        return nullptr;
    const char *last = text + strlen(text) - 1;
    return *last == c ? const_cast<char *>(last) : nullptr;
}

char *om_skip_whitespace(const char *text)
{
    while (isspace(static_cast<unsigned char>(*text)))
        ++text;
    return const_cast<char *>(text);
}

size_t om_strlen(const char *text) { return strlen(text); }

llist_node *llist_add_to(llist_node *list, char *data)
{
    auto *node = static_cast<llist_node *>(xmalloc(sizeof(llist_node)));
    node->data = data;
    node->link = list;
    return node;
}

ssize_t safe_read(int fd, void *buffer, size_t count)
{
    ssize_t n;
    do
        n = read(fd, buffer, count);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t safe_write(int fd, const void *buffer, size_t count)
{
    ssize_t n;
    do
        n = write(fd, buffer, count);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t om_full_read(int fd, void *buffer, size_t count)
{
    auto *p = static_cast<char *>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t n = safe_read(fd, p + done, count - done);
        // An error after some bytes have arrived drops the partial count, while end of file
        // returns what was gathered so far.
        if (n < 0)
            return n;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t om_full_write(int fd, const void *buffer, size_t count)
{
    auto *p = static_cast<const char *>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t n = safe_write(fd, p + done, count - done);
        if (n < 0)
            return n;
        if (n == 0) {
            // A write that moves nothing would loop for ever.
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(count);
}

int64_t copy_fd_loop(int src_fd, int dst_fd, uint64_t limit)
{
    if (src_fd < 0)
        return -1;
    char buffer[4096];
    uint64_t total = 0;
    while (!limit || total < limit) {
        size_t chunk = sizeof(buffer);
        // With a limit of 5000 the first pass asks for 4096 bytes and the second for 904, so
        // nothing past the limit is taken from the source.
        if (limit && limit - total < chunk)
            chunk = static_cast<size_t>(limit - total);
        ssize_t n = om_full_read(src_fd, buffer, chunk);
        if (n == 0)
            break;
        if (n < 0)
            return -1;
        // A negative dst_fd skips the write, so the input is read and counted but goes nowhere.
        if (dst_fd >= 0 && om_full_write(dst_fd, buffer, static_cast<size_t>(n)) != n) {
            om_perror_msg("%s", om_msg_write_error);
            return -1;
        }
        total += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(total);
}

int64_t om_copyfd_eof(int src_fd, int dst_fd) { return copy_fd_loop(src_fd, dst_fd, 0); }

int64_t copy_fd_size(int src_fd, int dst_fd, uint64_t size)
{
    // copy_fd_loop takes zero as "no limit", so a size of zero must be answered here or everything
    // up to end of file would be copied.
    return size ? copy_fd_loop(src_fd, dst_fd, size) : 0;
}

void get_terminal_width_height(int fd, int *width, int *height)
{
    struct winsize ws {};
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0)
        ws = {};
    if (width)
        *width = ws.ws_col < 2 ? 80 : ws.ws_col;
    if (height)
        *height = ws.ws_row < 2 ? 24 : ws.ws_row;
}
