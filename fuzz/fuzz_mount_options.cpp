// Fuzzes mount's option words and the NFS client's option words with one
// text: the local parser puts the text back as it was and keeps every word
// that is no flag; the NFS parser takes only numbers within their ranges.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "utils/mount/mount_options.h"
#include "utils/mount/nfs_options.h"

namespace {

void check_local(const char *text)
{
    char *copy = strdup(text);
    char *data = strdup("");
    uint32_t flags = 0;
    parse_mount_options(copy, &flags, &data);
    if (strcmp(copy, text) != 0 || strlen(data) > strlen(text))
        __builtin_trap();
    if (flags & ~(0x1u | 0x2u | 0x4u | 0x8u | 0x10u | 0x20u | 0x400u | 0x800u | 0x1000u | 0x2000u))
        __builtin_trap();
    // Each of the first words of the text is one whole option of it.
    int words = 0;
    for (const char *p = text; words < 8; ++p, ++words) {
        size_t n = strcspn(p, ",");
        char *word = strndup(p, n);
        if (!has_option_word(text, word))
            __builtin_trap();
        free(word);
        p += n;
        if (!*p)
            break;
    }
    fstab_all_skips(text, text);
    free(copy);
    free(data);
}

void check_nfs(const char *text, int record_version)
{
    char *copy = strdup(text);
    nfs_mount_record rec;
    nfs_record_defaults(rec);
    nfs_settings s;
    if (parse_nfs_options(copy, s, rec, record_version)) {
        if (rec.rsize < 0 || rec.rsize > 1048576 || rec.wsize < 0 || rec.wsize > 1048576)
            __builtin_trap();
        if (rec.timeo < 0 || rec.timeo > 6000 || rec.retrans < 0 || rec.namlen < 1 || rec.namlen > 255)
            __builtin_trap();
        if (s.port < 0 || s.port > 65535 || s.mountport < 0 || s.mountport > 65535 || s.retry < 0)
            __builtin_trap();
        if (rec.acregmin < 0 || rec.acregmax < 0 || rec.acdirmin < 0 || rec.acdirmax < 0)
            __builtin_trap();
    }
    free(s.mounthost);
    free(copy);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1024)
        return 0;
    // The first byte picks the record version, the rest is the option text.
    char *text = strndup(reinterpret_cast<const char *>(data + 1), size - 1);
    check_local(text);
    check_nfs(text, 1 + data[0] % 4);
    free(text);
    return 0;
}
