// The applet table's lookup, the argument shift of the tool-box applet's
// re-dispatch, and the usage forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "child_output.h"
#include "core/applets.h"
#include "lib/messages.h"

TEST(applet_table, lookup_finds_every_row_and_nothing_else)
{
    for (int i = 0; i < OM_NUM_APPLETS; ++i)
        EXPECT_EQ(find_applet_by_name(applets[i].name), &applets[i]) << applets[i].name;
    EXPECT_EQ(applets[OM_NUM_APPLETS].name, nullptr);
    for (const char *miss : {"", "LS", "l", "lsx", "zzz", "ombrix ", "-ls", "/bin/ls", "\x7f"})
        EXPECT_EQ(find_applet_by_name(miss), nullptr) << miss;
    // Policies: login requires root, ombrix and ping keep the ids, the rest drop.
    for (int i = 0; i < OM_NUM_APPLETS; ++i) {
        std::string name = applets[i].name;
        uint32_t want = name == "login" ? OM_SUID_REQUIRE_ROOT
                        : (name == "ombrix" || name == "ping") ? OM_SUID_KEEP
                                                               : OM_SUID_DROP;
        EXPECT_EQ(applets[i].flags, om_suid_flags(want)) << name;
    }
}

namespace {

// An argument block as the kernel lays it out: texts back to back.
struct arg_block {
    std::vector<char> bytes;
    std::vector<char *> argv;

    explicit arg_block(std::initializer_list<const char *> args)
    {
        for (const char *a : args)
            bytes.insert(bytes.end(), a, a + strlen(a) + 1);
        char *p = bytes.data();
        for (const char *a : args) {
            argv.push_back(p);
            p += strlen(a) + 1;
        }
        argv.push_back(nullptr);
    }
};

} // namespace

TEST(drop_first_argument, contiguous_texts_move_down)
{
    arg_block b({"/usr/bin/ombrix", "ls", "-l", "/tmp"});
    const std::vector<char> before = b.bytes;
    om_drop_first_argument(4, b.argv.data());
    const std::string expected("ls\0-l\0/tmp\0", 11);
    EXPECT_EQ(std::string(b.bytes.data(), 11), expected);
    // The rest of the block, as long as the old first text, is zeroed.
    for (size_t i = 11; i < b.bytes.size(); ++i)
        EXPECT_EQ(b.bytes[i], '\0') << i;
    EXPECT_EQ(b.bytes.size(), before.size());
    ASSERT_EQ(b.argv[3], nullptr);
    EXPECT_EQ(b.argv[0], b.bytes.data());
    EXPECT_STREQ(b.argv[0], "ls");
    EXPECT_STREQ(b.argv[1], "-l");
    EXPECT_STREQ(b.argv[2], "/tmp");
    EXPECT_EQ(b.argv[2], b.bytes.data() + 6);
}

TEST(drop_first_argument, two_texts)
{
    arg_block b({"x", "true"});
    om_drop_first_argument(2, b.argv.data());
    EXPECT_EQ(std::string(b.bytes.data(), b.bytes.size()), std::string("true\0\0\0", 7));
    EXPECT_STREQ(b.argv[0], "true");
    EXPECT_EQ(b.argv[1], nullptr);
}

TEST(drop_first_argument, scattered_texts_stay_where_they_are)
{
    // The texts are not back to back (as after a program built its own argv):
    // only the pointers move, and no byte outside the texts is written.
    char first[] = "ombrix", gap1[] = "GAP", second[] = "echo", gap2[] = "GAP", third[] = "hi";
    char *argv[] = {first, second, third, nullptr};
    om_drop_first_argument(3, argv);
    EXPECT_EQ(argv[0], second);
    EXPECT_EQ(argv[1], third);
    EXPECT_EQ(argv[2], nullptr);
    EXPECT_STREQ(first, "ombrix");
    EXPECT_STREQ(second, "echo");
    EXPECT_STREQ(third, "hi");
    EXPECT_STREQ(gap1, "GAP");
    EXPECT_STREQ(gap2, "GAP");

    // Contiguous except for the last text.
    arg_block b({"ombrix", "cat", "a"});
    char elsewhere[] = "b";
    char *argv2[] = {b.argv[0], b.argv[1], b.argv[2], elsewhere, nullptr};
    const std::vector<char> before = b.bytes;
    om_drop_first_argument(4, argv2);
    EXPECT_EQ(b.bytes, before);
    EXPECT_STREQ(argv2[0], "cat");
    EXPECT_STREQ(argv2[1], "a");
    EXPECT_EQ(argv2[2], elsewhere);
    EXPECT_EQ(argv2[3], nullptr);
}

TEST(show_usage, forms)
{
    const struct {
        const char *applet; // NULL: no running applet
        const char *err;
    } cases[] = {
        {nullptr, "Ombrix v1.01 (2010.05.27-08:19+0000) multi-call binary\n\nNo help available.\n\n"},
        {"msh", "Ombrix v1.01 (2010.05.27-08:19+0000) multi-call binary\n\nNo help available.\n\n"},
        {"true", "Ombrix v1.01 (2010.05.27-08:19+0000) multi-call binary\n\nUsage: true \n\n"
                 "Return an exit code of TRUE (0).\n\n"},
        {"wdhcpd", "Ombrix v1.01 (2010.05.27-08:19+0000) multi-call binary\n\nUsage: wdhcpd [configfile]\n\n\n\n\n"},
    };
    for (const auto &c : cases) {
        auto r = child_output::run([&]() -> int {
            running_applet = c.applet ? find_applet_by_name(c.applet) : nullptr;
            om_show_usage();
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err) << (c.applet ? c.applet : "NULL");
    }
}
