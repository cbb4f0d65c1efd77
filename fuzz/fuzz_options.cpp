// Fuzzes the option parser: the input is split at NUL bytes into an option
// string, a rule text and the arguments.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "fuzz/usage_escape.h"
#include "lib/alloc.h"
#include "lib/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    char text[4098];
    memcpy(text, data, size);
    text[size] = text[size + 1] = '\0';

    char *fields[40];
    int count = 0;
    for (char *p = text; p <= text + size && count < 40; p += strlen(p) + 1)
        fields[count++] = p;
    if (count < 2)
        return 0;
    const char *option_string = fields[0];
    om_opt_complementaly = *fields[1] ? fields[1] : nullptr;

    char *argv[40];
    int argc = 0;
    argv[argc++] = const_cast<char *>("fuzz");
    for (int i = 2; i < count; ++i)
        argv[argc++] = fields[i];
    argv[argc] = nullptr;

    // One pointer slot per option that may take a value (at most 32 are read).
    char *values[33] = {};
    optind = 0;
    opterr = 0;
    if (setjmp(usage_escape) == 0) {
        uint32_t mask = om_getopt_ulflags(argc, argv, option_string,
            &values[0], &values[1], &values[2], &values[3], &values[4], &values[5], &values[6],
            &values[7], &values[8], &values[9], &values[10], &values[11], &values[12], &values[13],
            &values[14], &values[15], &values[16], &values[17], &values[18], &values[19],
            &values[20], &values[21], &values[22], &values[23], &values[24], &values[25],
            &values[26], &values[27], &values[28], &values[29], &values[30], &values[31]);
        (void)mask;
    }
    // A value is a text inside the arguments, or (for an option its rule
    // makes collect a list) the head of a list of such texts, which is freed.
    for (char *v : values) {
        if (!v)
            continue;
        if (v >= text && v <= text + size) {
            (void)strlen(v);
            continue;
        }
        for (auto *node = reinterpret_cast<llist_node *>(v); node;) {
            if (node->data) // an optional value that was not given
                (void)strlen(node->data);
            llist_node *next = node->link;
            free(node);
            node = next;
        }
    }
    return 0;
}
