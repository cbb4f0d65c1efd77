// The option parser: bit masks, values, the rule language and the usage exit,
// with the option strings and rules of the applets that use it.
#include <gtest/gtest.h>

#include <getopt.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "child_output.h"
#include "core/applets.h"
#include "lib/alloc.h"
#include "lib/messages.h"
#include "lib/options.h"

namespace {

// Up to four value slots, handed to the parser in order; a slot marked as a
// list receives an llist_node head instead of a text.
struct parsed {
    uint32_t mask;
    int optind_after;
    const char *values[4];
    std::vector<std::string> list; // slot 0 as a list, front first
};

parsed parse(std::initializer_list<const char *> args, const char *option_string, const char *rules,
             bool slot0_is_list = false)
{
    std::vector<std::string> store(args.begin(), args.end());
    static std::vector<std::vector<char>> keep; // getopt may keep pointers into argv
    std::vector<char *> argv;
    for (auto &s : store) {
        keep.emplace_back(s.begin(), s.end());
        keep.back().push_back('\0');
        argv.push_back(keep.back().data());
    }
    argv.push_back(nullptr);
    parsed p{};
    const char *preset = "preset";
    for (auto &v : p.values)
        v = preset;
    llist_node *head = nullptr;
    void *slot0 = slot0_is_list ? static_cast<void *>(&head) : static_cast<void *>(&p.values[0]);
    optind = 0; // a fresh scan for every call
    om_opt_complementaly = rules;
    p.mask = om_getopt_ulflags(static_cast<int>(store.size()), argv.data(), option_string, slot0,
                               static_cast<void *>(&p.values[1]), static_cast<void *>(&p.values[2]),
                               static_cast<void *>(&p.values[3]));
    om_opt_complementaly = nullptr;
    p.optind_after = optind;
    while (llist_node *n = head) {
        p.list.push_back(n->data);
        head = n->link;
        free(n);
    }
    return p;
}

constexpr uint32_t conflict = 1u << 31;

struct mask_case {
    const char *what;
    std::initializer_list<const char *> args;
    const char *option_string;
    const char *rules;
    uint32_t mask;
    int optind_after;
};

} // namespace

TEST(option_parser, masks_of_the_callers)
{
    // date: R 1, s 2, u 4, d 8, r 16; rm: f 1, i 2, R 4, r 8; route: A 1, n 2, e 4.
    const char *date = "Rs:ud:r:", *date_rules = "d~ds:s~ds";
    const char *rm = "fiRr", *rm_rules = "f-i:i-f";
    const char *ls = "Cadil1gnsxAkcetuSXrvLT:w:";
    const mask_case cases[] = {
        {"date -R -u", {"date", "-R", "-u"}, date, date_rules, 1 | 4, 3},
        {"date -d once", {"date", "-d", "now"}, date, date_rules, 8, 3},
        {"date -d twice", {"date", "-d", "a", "-d", "b"}, date, date_rules, 8 | conflict, 5},
        {"date -d then -s", {"date", "-d", "a", "-s", "b"}, date, date_rules, 8 | 2 | conflict, 5},
        {"date -s then -d", {"date", "-sb", "-da"}, date, date_rules, 8 | 2 | conflict, 3},
        {"date -s once, -u", {"date", "-u", "-s", "b"}, date, date_rules, 2 | 4, 4},
        {"date -r -u no conflict", {"date", "-r", "f", "-u"}, date, date_rules, 16 | 4, 4},
        {"rm -f -i: i wins", {"rm", "-f", "-i", "x"}, rm, rm_rules, 2, 3},
        {"rm -i -f: f wins", {"rm", "-i", "-f", "x"}, rm, rm_rules, 1, 3},
        {"rm -fi grouped", {"rm", "-fi"}, rm, rm_rules, 2, 2},
        {"rm -rR", {"rm", "-rR", "--", "-f"}, rm, rm_rules, 4 | 8, 3},
        {"rm without rules: both", {"rm", "-f", "-i"}, rm, nullptr, 1 | 2, 3},
        {"route -n -e", {"route", "-ne"}, "A:ne", nullptr, 2 | 4, 2},
        {"route -A inet", {"route", "-A", "inet", "add"}, "A:ne", nullptr, 1, 3},
        {"ls -l -a", {"ls", "-la", "dir"}, ls, nullptr, 1u << 4 | 1u << 1, 2},
        {"ls last options", {"ls", "-w", "80", "-T4"}, ls, nullptr, 1u << 22 | 1u << 21, 4},
        {"cat -u", {"cat", "-u", "file"}, "u", nullptr, 1, 2},
        {"df, no options", {"df", "/"}, "k", nullptr, 0, 1},
        {"reboot -d", {"reboot", "-d5"}, "d:", nullptr, 1, 2},
        // A leading '+' gets no bit and stops the scan at the first operand.
        {"leading +", {"x", "-a", "operand", "-b"}, "+ab", nullptr, 1, 2},
        {"two colons count as one", {"x", "-vval", "-q"}, "v::q", nullptr, 1 | 2, 3},
        // A rule may pull in what earlier groups made another option set.
        {"set rules chain", {"x", "-c"}, "abc", "ab:ca", 1 | 2 | 4, 2},
        {"clear rule", {"x", "-a", "-b", "-c"}, "abc", "c-ab", 4, 4},
        {"empty and lone groups", {"x", "-a"}, "ab", "::a:", 1, 2},
        {"rule for a non-option", {"x", "-a"}, "ab", "zab:a-z", 1, 2},
        {"conflict sees only earlier options", {"x", "-a", "-b"}, "ab", "b~a", 1 | 2 | conflict, 3},
        {"conflict, other order", {"x", "-b", "-a"}, "ab", "b~a", 1 | 2, 3},
    };
    for (const auto &c : cases) {
        parsed p = parse(c.args, c.option_string, c.rules);
        EXPECT_EQ(p.mask, c.mask) << c.what;
        EXPECT_EQ(p.optind_after, c.optind_after) << c.what;
    }
}

TEST(option_parser, values_land_in_order)
{
    // date: s, d, r in option-string order.
    parsed p = parse({"date", "-r", "file", "-s", "12:00"}, "Rs:ud:r:", "d~ds:s~ds");
    EXPECT_STREQ(p.values[0], "12:00");
    EXPECT_STREQ(p.values[1], "preset"); // -d absent: the caller's preset stays
    EXPECT_STREQ(p.values[2], "file");

    p = parse({"ls", "-T", "8"}, "Cadil1gnsxAkcetuSXrvLT:w:", nullptr);
    EXPECT_STREQ(p.values[0], "8");
    EXPECT_STREQ(p.values[1], "preset");

    p = parse({"route", "-A", "x", "-A", "inet"}, "A:ne", nullptr);
    EXPECT_STREQ(p.values[0], "inet"); // a repeated option keeps the last value

    p = parse({"x", "-vval", "-q"}, "v::q", nullptr);
    EXPECT_STREQ(p.values[0], "val");

    // '*' collects every value, newest first.
    p = parse({"x", "-o", "one", "-q", "-otwo", "-o", "three"}, "o:q", "o*", true);
    EXPECT_EQ(p.mask, 1u | 2u);
    EXPECT_EQ(p.list, (std::vector<std::string>{"three", "two", "one"}));

    // '*' on an option without a value stores nothing.
    p = parse({"x", "-q", "-q"}, "qo:", "q*");
    EXPECT_EQ(p.mask, 1u);
    EXPECT_STREQ(p.values[0], "preset");
}

TEST(option_parser, thirty_two_options)
{
    const char *all = "abcdefghijklmnopqrstuvwxyzABCDEFG"; // 33 characters
    EXPECT_EQ(parse({"x", "-a"}, all, nullptr).mask, 1u);
    EXPECT_EQ(parse({"x", "-F"}, all, nullptr).mask, 1u << 31);
    // The 33rd has no record: giving it is bad usage.
    auto r = child_output::run([&] {
        parse({"x", "-G"}, all, nullptr);
        return 0;
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No help available."), std::string::npos) << r.err;
}

TEST(option_parser, unknown_option_shows_usage)
{
    const struct {
        const char *what;
        const char *applet; // running applet; NULL for none
        std::initializer_list<const char *> args;
        const char *option_string;
        const char *diagnostic;
        const char *usage_start;
    } cases[] = {
        {"df -z", "df", {"df", "-z"}, "k", "invalid option -- 'z'",
         "Ombrix v1.01 (2010.05.27-08:19+0000) multi-call binary\n\nUsage: df [-k] [FILESYSTEM ...]\n"},
        {"missing value", "reboot", {"reboot", "-d"}, "d:", "option requires an argument -- 'd'",
         "Ombrix v1.01 (2010.05.27-08:19+0000) multi-call binary\n\nUsage: reboot [-d<delay>]\n"},
        {"no running applet", nullptr, {"x", "-z"}, "k", "invalid option -- 'z'",
         "Ombrix v1.01 (2010.05.27-08:19+0000) multi-call binary\n\nNo help available.\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = child_output::run([&] {
            running_applet = c.applet ? find_applet_by_name(c.applet) : nullptr;
            parse(c.args, c.option_string, nullptr);
            return 0;
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.diagnostic), std::string::npos) << r.err;
        size_t usage = r.err.find("Ombrix v1.01");
        ASSERT_NE(usage, std::string::npos) << r.err;
        EXPECT_GT(usage, r.err.find(c.diagnostic)); // the library's word comes first
        EXPECT_EQ(r.err.compare(usage, strlen(c.usage_start), c.usage_start), 0) << r.err;
    }
}
