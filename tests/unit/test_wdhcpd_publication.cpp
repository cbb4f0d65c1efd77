// The server's publication timer: its arithmetic must hold on a CPU whose
// long is 32 bits, where uptime plus a large auto_time passes LONG_MAX.
#include <gtest/gtest.h>

#include <cstdint>

#include "dhcp/server.h"

TEST(PublicationTimer, DueTimeAndWait)
{
    struct row {
        const char *name;
        long now;
        uint32_t auto_time;
        long later; // when the wait is asked for
        int64_t due;
        long wait;
    };
    const row rows[] = {
        {"default period", 100, 7200, 100, 7300, 7200},
        {"half way", 100, 7200, 3700, 7300, 3600},
        {"due now", 100, 7200, 7300, 7300, 0},
        {"overdue", 100, 7200, 9000, 7300, 0},
        // Past a 32-bit long: the due time must not wrap into the past, or
        // the loop would publish on every pass.
        {"largest period", 1000, 0xFFFFFFFFu, 1000, 4294968295LL, INT32_MAX},
        {"period past 2^31", 5, 0x80000000u, 5, 2147483653LL, INT32_MAX},
        {"period past 2^31, late in it", 0, 0x80000064u, INT32_MAX, 2147483748LL, 101},
    };
    for (const row &r : rows) {
        int64_t due = next_publication(r.now, r.auto_time);
        EXPECT_EQ(due, r.due) << r.name;
        long wait = publication_wait(due, r.later);
        EXPECT_EQ(wait, r.wait) << r.name;
        EXPECT_GE(wait, 0) << r.name;
    }
}
