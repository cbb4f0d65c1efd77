// mount's option words and its choice of /etc/fstab entries, free of system
// calls so that tests and fuzzers reach them.
#pragma once
#include <cstdint>

// Applies a comma-separated option text to the mount flags; words that are
// not flags go, comma-separated, into the heap text *data. The text is
// split in place and restored.
void parse_mount_options(char *text, uint32_t *flags, char **data);

// Whether word is one whole option of the comma-separated text.
bool has_option_word(const char *options, const char *word);

// Whether "mount -a" passes over an entry with these options and type.
bool fstab_all_skips(const char *options, const char *type);
