// Fuzzes the text-to-number parsers: modes, escapes, signal names, line
// speeds and bounded numbers. The first byte picks the parser.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <sys/stat.h>

#include "fuzz/usage_escape.h"
#include "lib/parse.h"

// Runs one family of text parsers per input, chosen by the first byte modulo 6, on the remaining
// bytes as a terminated string. Rejected text is a normal outcome; a trap means that a parser
// moved its cursor out of bounds or that a conversion did not reverse. The bounded-number parsers
// run under setjmp, so a jump through usage_escape ends that case instead of the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1024)
        return 0;
    char text[1024];
    memcpy(text, data + 1, size - 1);
    text[size - 1] = '\0';

    switch (data[0] % 6) {
    case 0: {
        mode_t mode = S_IFREG | 0644;
        if (om_parse_mode(text, &mode))
            (void)om_mode_string(mode);
        break;
    }
    case 1: {
        const char *p = text;
        while (*p) {
            if (*p++ == '\\') {
                // The cursor is already past the backslash here, so the parser may leave it in
                // place or advance it up to the terminator, but never move it back.
                const char *before = p;
                (void)om_process_escape_sequence(&p);
                if (p < before || p > text + strlen(text))
                    __builtin_trap();
            }
        }
        break;
    }
    case 2: {
        int signo = 0;
        for (int start : {0, 1, -1})
            if (const char *name = u_signal_names(text, &signo, start))
                (void)strlen(name);
        (void)u_signal_names(nullptr, &signo, 0);
        break;
    }
    case 3: {
        unsigned long value;
        (void)safe_strtoul(text, &value);
        long code = om_value_to_baud(value);
        // A negative code means the speed has no match; any other code must convert back to the
        // same number.
        if (code >= 0 && om_baud_to_value(static_cast<unsigned short>(code)) != value)
            __builtin_trap();
        break;
    }
    case 4:
        if (setjmp(usage_escape) == 0)
            (void)om_xgetularg10_bnd(text, 64, 32768);
        break;
    case 5: {
        static const suffix_mult suffixes[] = {{"k", 1024}, {"M", 1048576}, {nullptr, 0}};
        if (setjmp(usage_escape) == 0)
            (void)om_xgetularg_bnd_sfx(text, 0, 0, static_cast<unsigned long>(-1), suffixes);
        break;
    }
    }
    return 0;
}
