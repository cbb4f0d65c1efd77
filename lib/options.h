// Short options to a bit mask, with the complementary-rule language.
#pragma once
#include <cstdint>
#include <getopt.h>

extern const char *om_opt_complementaly;
extern const struct option *om_applet_long_options;

uint32_t om_getopt_ulflags(int argc, char **argv, const char *option_string, ...);
