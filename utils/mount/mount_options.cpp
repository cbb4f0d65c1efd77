#include "utils/mount/mount_options.h"

#include <cstring>
#include <strings.h>

#include "lib/alloc.h"

namespace {

struct mount_option_row {
    const char *name;
    uint32_t and_mask;
    uint32_t or_mask;
};

constexpr mount_option_row mount_options[] = {
    {"async", ~0x10u, 0},      {"atime", ~0x400u, 0},    {"defaults", ~0u, 0},
    {"noauto", ~0u, 0},        {"dev", ~0x4u, 0},        {"diratime", ~0x800u, 0},
    {"exec", ~0x8u, 0},        {"noatime", ~0u, 0x400},  {"nodev", ~0u, 0x4},
    {"nodiratime", ~0u, 0x800}, {"noexec", ~0u, 0x8},    {"nosuid", ~0u, 0x2},
    {"remount", ~0u, 0x20},    {"ro", ~0u, 0x1},         {"rw", ~0x1u, 0},
    {"suid", ~0x2u, 0},        {"sync", ~0u, 0x10},      {"bind", ~0u, 0x1000},
    {"move", ~0u, 0x2000},
};
static_assert(sizeof mount_options / sizeof mount_options[0] == 19);

void append_option_text(char **data, const char *word)
{
    size_t old = strlen(*data), add = strlen(word);
    *data = static_cast<char *>(xrealloc(*data, old + add + 1));
    memcpy(*data + old, word, add + 1);
}

} // namespace

void parse_mount_options(char *text, uint32_t *flags, char **data)
{
    if (!text || !*text)
        return;
    for (;;) {
        char *comma = strchr(text, ',');
        if (comma)
            *comma = '\0';
        const mount_option_row *hit = nullptr;
        for (const mount_option_row &row : mount_options)
            if (strcasecmp(text, row.name) == 0) {
                hit = &row;
                break;
            }
        if (hit) {
            *flags = (*flags & hit->and_mask) | hit->or_mask;
        } else {
            if (**data)
                append_option_text(data, ",");
            append_option_text(data, text);
        }
        if (!comma)
            break;
        *comma = ',';
        text = comma + 1;
    }
}

bool has_option_word(const char *options, const char *word)
{
    const size_t length = strlen(word);
    for (const char *p = options;; ++p) {
        const size_t here = strcspn(p, ",");
        if (here == length && memcmp(p, word, length) == 0)
            return true;
        p += here;
        if (!*p)
            return false;
    }
}

bool fstab_all_skips(const char *options, const char *type)
{
    return has_option_word(options, "noauto") || strstr(type, "swap");
}
