/*
 * Checks how raw log data becomes clean lines with a priority, and how priorities turn into labels
 * and back. The splitters hand each finished line to a callback; collect appends it to a vector,
 * so a test compares whole results at once. A datagram is split in one call, while kernel text
 * passes through a state that keeps an unfinished line for the next feed.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "system/syslog_text.h"

namespace {

using lines = std::vector<std::pair<int, std::string>>;

void collect(int priority, const char *line, void *user)
{
    static_cast<lines *>(user)->emplace_back(priority, line);
}

lines split(const std::string &datagram)
{
    lines out;
    syslog_split_datagram(datagram.data(), datagram.size(), collect, &out);
    return out;
}

TEST(syslog_split, priorities_cleaning_and_messages)
{
    EXPECT_EQ(split("<30>init: x"), (lines{{30, "init: x"}}));
    EXPECT_EQ(split("plain"), (lines{{13, "plain"}}));
    EXPECT_EQ(split("<999>x"), (lines{{999, "x"}}));
    EXPECT_EQ(split("<4096>x"), (lines{{13, "x"}}));
    EXPECT_EQ(split("<a>rest"), (lines{{0, ">rest"}}));
    EXPECT_EQ(split("<12"), (lines{{12, ""}}));
    EXPECT_EQ(split("x <13> y"), (lines{{13, "x <13> y"}}));
    // The length is given because std::string would otherwise stop at an embedded zero, as in the
    // next case. Tab becomes ^I, newline a space and byte 1 ^A.
    EXPECT_EQ(split(std::string("t\ta\nb\x7f\x01\xc3", 8)), (lines{{13, "t^Ia b\x7f^A\xc3"}}));
    EXPECT_EQ(split(std::string("<11>one\0<12>two", 15)), (lines{{11, "one"}, {12, "two"}}));
    // The 8-bit controls (an 8-bit CSI among them) never reach a reader raw.
    EXPECT_EQ(split("a\x9b""31mb\x80\x9f\xa0\xff"), (lines{{13, "aM-^[31mbM-^@M-^_\xa0\xff"}}));
    EXPECT_EQ(split("<99999999999>x"), (lines{{13, "x"}}));
    EXPECT_TRUE(split("").empty());
}

TEST(syslog_split, long_message_loses_no_character)
{
    // A line holds 1023 characters, so 1500 give 1023 + 477. The remainder carries no prefix of
    // its own and gets the default 13, even when the message began with <3>.
    lines out = split(std::string(1500, 'a'));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].second, std::string(1023, 'a'));
    EXPECT_EQ(out[1], (std::pair<int, std::string>{13, std::string(477, 'a')}));
    out = split("<3>" + std::string(1022, 'a') + "\tb");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (std::pair<int, std::string>{3, std::string(1022, 'a')}));
    EXPECT_EQ(out[1], (std::pair<int, std::string>{13, "^Ib"}));
    // An escape that no longer fits starts the next line whole.
    out = split(std::string(1021, 'a') + "\x9b");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].second, std::string(1021, 'a'));
    EXPECT_EQ(out[1].second, "M-^[");
}

TEST(syslog_names, labels)
{
    // A priority is facility * 8 + severity: 30 = 3 * 8 + 6 is daemon.info. A facility without a
    // name, such as 12, gives the bare number in brackets.
    const std::pair<int, const char *> cases[] = {
        {30, "daemon.info"}, {0, "kern.emerg"}, {13, "user.notice"}, {40, "syslog.emerg"},
        {4 * 8 + 3, "auth.err"}, {23 * 8 + 7, "local7.debug"}, {12 * 8, "<96>"}, {999, "<999>"},
        {24 * 8 + 1, "mark.alert"}, {2 * 8 + 4, "mail.warn"},
    };
    for (auto [priority, label] : cases) {
        char made[20];
        syslog_make_label(priority, made);
        EXPECT_STREQ(made, label) << priority;
    }
    EXPECT_TRUE(syslog_has_stamp("Dec 26 10:00:00 x"));
    // The stamp counts only with the space after it.
    EXPECT_FALSE(syslog_has_stamp("Dec 26 10:00:00"));
    EXPECT_FALSE(syslog_has_stamp("Dec 26 10-00:00 x"));
}

TEST(logger_priority, words_and_numbers)
{
    EXPECT_EQ(logger_priority("local0.err"), 131);
    EXPECT_EQ(logger_priority("LOCAL0.ERR"), 131);
    // A lone word or number is a severity under facility user: 8 + 3 = 11. A numeric facility is
    // already multiplied, so 128.3 is 128 + 3. An unknown facility gives -1, an unknown severity
    // -2.
    EXPECT_EQ(logger_priority("err"), 11);
    EXPECT_EQ(logger_priority("7"), 15);
    EXPECT_EQ(logger_priority("128.3"), 131);
    EXPECT_EQ(logger_priority("bogus.err"), -1);
    EXPECT_EQ(logger_priority("user.bogus"), -2);
    EXPECT_EQ(logger_priority("bogus"), -2);
}

TEST(klog_lines, prefixes_and_carried_rest)
{
    static klog_lines state;
    lines out;
    const std::string first = "<3>disk error\nplain <5> text\n<4>split ";
    // The last piece has no newline, so it is held back with its priority 4 until the next feed
    // completes it. Lines without a prefix get 6.
    klog_feed(&state, first.data(), first.size(), collect, &out);
    EXPECT_EQ(out, (lines{{3, "disk error"}, {6, "plain <5> text"}}));
    klog_feed(&state, "line\n<>x\n", 9, collect, &out);
    EXPECT_EQ(out.size(), 4u);
    EXPECT_EQ(out[2], (std::pair<int, std::string>{4, "split line"}));
    EXPECT_EQ(out[3], (std::pair<int, std::string>{0, "x"}));
    out.clear();
    // A priority of any number of digits is bounded, never overflowing.
    const std::string big = "<99999999999>big\n<1023>top\n<1024>over\n<00000000000000000005>five\n";
    klog_feed(&state, big.data(), big.size(), collect, &out);
    EXPECT_EQ(out, (lines{{6, "big"}, {1023, "top"}, {6, "over"}, {5, "five"}}));
    out.clear();
    std::string huge(5000, 'k');
    huge += "\n";
    klog_feed(&state, huge.data(), huge.size(), collect, &out);
    ASSERT_EQ(out.size(), 2u);
    // Only the total is checked, so the place of the cut stays free.
    EXPECT_EQ(out[0].second.size() + out[1].second.size(), 5000u);
}

} // namespace
