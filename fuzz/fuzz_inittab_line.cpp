// Fuzzes init's reading of one /etc/inittab line: the fields split in
// place, the terminal name, and the process turned into the words init
// runs (directly or through the shell).
#include <cstdint>
#include <cstring>

#include "system/init.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // init reads lines into 256 bytes.
    if (size > 255)
        return 0;
    char line[256];
    memcpy(line, data, size);
    line[size] = '\0';
    inittab_line parsed;
    if (!init_parse_line(line, &parsed))
        return 0;
    if (!parsed.kind || !parsed.process || strnlen(parsed.terminal, sizeof parsed.terminal) >= sizeof parsed.terminal)
        __builtin_trap();
    // As the action list keeps it, and as a child gets it to run.
    char text[sizeof(inittab_entry::command)];
    memset(text, 0, sizeof text);
    strncpy(text, parsed.process, sizeof text - 1);
    char argv0[256];
    init_command_argv command;
    if (!init_build_argv(text, argv0, &command))
        return 0;
    size_t words = 0;
    while (command.argv[words]) {
        if (++words > init_max_words)
            __builtin_trap();
    }
    if (!command.program || !words)
        __builtin_trap();
    return 0;
}
