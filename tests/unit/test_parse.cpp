#include <gtest/gtest.h>
#include "lib/parse.h"
TEST(mode_string, directory) { EXPECT_STREQ(om_mode_string(040755), "drwxr-xr-x"); }
