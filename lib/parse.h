// Text <-> number converters: modes, escapes, signal names, line speeds,
// bounded numbers; and the running kernel's release as one number.
#pragma once
#include <sys/types.h>

const char *om_mode_string(mode_t mode);
int om_parse_mode(const char *text, mode_t *mode);
char om_process_escape_sequence(const char **ptr);
const char *u_signal_names(const char *text, int *signo, int start);
unsigned long om_baud_to_value(unsigned short code);
long om_value_to_baud(unsigned long rate);

struct suffix_mult {
    const char *suffix;
    unsigned long mult;
};
unsigned long om_xgetularg_bnd_sfx(const char *text, int base, unsigned long lower,
                                   unsigned long upper, const suffix_mult *suffixes);
unsigned long om_xgetularg_bnd(const char *text, int base, unsigned long lower, unsigned long upper);
unsigned long om_xgetularg10_bnd(const char *text, unsigned long lower, unsigned long upper);
unsigned long om_xgetularg10(const char *text);
int safe_strtoul(const char *text, unsigned long *value);
// "a.b.c..." as a * 65536 + b * 256 + c, each part read up to its first
// non-digit, missing parts 0, parts above 255 taken as 255.
int om_parse_kernel_release(const char *release);
int get_kernel_revision();
