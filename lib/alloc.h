// Allocation that ends the program on failure, terminated string copies,
// the string list and descriptor I/O that survives EINTR.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

void *xmalloc(size_t size);
void *xrealloc(void *ptr, size_t size);
void *xcalloc(size_t count, size_t size);
char *om_xstrdup(const char *text);
char *om_xstrndup(const char *text, size_t n);
int om_xasprintf(char **result, const char *format, ...) __attribute__((format(printf, 2, 3)));

char *safe_strncpy(char *dst, const char *src, size_t size);
char *last_char_is(const char *text, int c);
char *om_skip_whitespace(const char *text);
size_t om_strlen(const char *text);

struct llist_node {
    char *data;
    llist_node *link;
};
llist_node *llist_add_to(llist_node *list, char *data);

ssize_t safe_read(int fd, void *buffer, size_t count);
ssize_t safe_write(int fd, const void *buffer, size_t count);
ssize_t om_full_read(int fd, void *buffer, size_t count);
ssize_t om_full_write(int fd, const void *buffer, size_t count);

// Copies up to limit bytes (0: to end of file). Returns the bytes copied, or
// -1 after any read or write failure ("Write Error" is reported for writes).
int64_t copy_fd_loop(int src_fd, int dst_fd, uint64_t limit);
int64_t om_copyfd_eof(int src_fd, int dst_fd);
int64_t copy_fd_size(int src_fd, int dst_fd, uint64_t size);

void get_terminal_width_height(int fd, int *width, int *height);
