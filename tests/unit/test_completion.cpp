// Tab completion: finding the word through the shell's quoting, the matches
// found in a fixture tree, and what the first and second Tab show.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "shell/lineedit/cmdedit_internal.h"

namespace {

// One line of input and what the parser must find at its end. The word is stored with its quoting
// removed, while the span counts the characters it takes up in the typed line, which completion
// has to replace. The tests below check this parsing first, then quoting, then matching in a real
// directory tree, and at last the whole path from typed keys to screen output.
struct word_case {
    const char *line;
    int mode;
    const char *word;
    int span;
};

// Short names that keep each table row on one line.
constexpr int C = cmdedit_complete_commands, D = cmdedit_complete_dirs, F = cmdedit_complete_files;

// Separators start a new command, but not inside quotes or after a backslash, and & or | right
// after > belongs to the redirection. A finished backquote pair leaves the word but not the span:
// ab`x`c is "abc" with span 6. An open one starts a command of its own.
const word_case word_cases[] = {
    {"", C, "", 0},
    {"ec", C, "ec", 2},
    {"  ec", C, "ec", 2},
    {"ls; ec", C, "ec", 2},
    {"a && b || ec", C, "ec", 2},
    {"ls | gr", C, "gr", 2},
    {"echo 'a;b' fi", F, "fi", 2},
    {"echo \"a|b\" fi", F, "fi", 2},
    {"echo a\\;b fi", F, "fi", 2},
    {"cd /u", D, "/u", 2},
    {"cdrom x", D, "x", 1},
    {"cd a b", F, "b", 1},
    {"ls >f", F, "f", 1},
    {"ls 2>&1 f", F, "f", 1},
    {"ls >&f", F, "f", 1},
    {"ls >|f", F, "f", 1},
    {"ls a\\ b", F, "a b", 4},
    {"ls \"a b", F, "a b", 4},
    {"ls 'a b", F, "a b", 4},
    {"ls 'it''s", F, "it''s", 6},  // only leading quotes are skipped
    {"echo `ls` fi", F, "fi", 2},
    {"echo `ec", C, "ec", 2},
    {"echo `date` `ec", C, "ec", 2},
    {"ab`x`c", C, "abc", 6},
    {"(ec", C, "ec", 2},
    {"(ls) gr", C, "gr", 2},
    {"{ ls; } f", F, "f", 1},
    {"echo $(ec", C, "ec", 2},
    {"ls //usr", F, "/usr", 5},
    {"ls /~x", F, "~x", 3},
    {"ls a\\", F, "a", 2},  // a lone backslash has nothing to quote
    {"echo \"$HO", F, "$HO", 4},
};

TEST(CompletionWord, QuotingSeparatorsAndRedirectionsFindTheWordAndMode)
{
    for (const auto &c : word_cases) {
        char word[cmdedit_buffer_size];
        // -1 is no valid span, so a call that leaves it unset fails the check.
        int span = -1;
        int mode = cmdedit_completion_word(c.line, static_cast<int>(strlen(c.line)), word, &span);
        EXPECT_EQ(mode, c.mode) << c.line;
        EXPECT_STREQ(word, c.word) << c.line;
        EXPECT_EQ(span, c.span) << c.line;
    }
}

TEST(CompletionWord, OnlyTheTextBeforeTheCursorCounts)
{
    char word[cmdedit_buffer_size];
    int span = 0;
    // Position 5 is just behind "fi". If the rest of the line counted, the word would be "x".
    EXPECT_EQ(cmdedit_completion_word("ls fi; echo x", 5, word, &span), F);
    EXPECT_STREQ(word, "fi");
    EXPECT_EQ(span, 2);
    // The longest line allowed, all one word, must fit the word buffer together with its
    // terminating zero.
    std::string full(cmdedit_max_len, 'a');
    EXPECT_EQ(cmdedit_completion_word(full.c_str(), cmdedit_max_len, word, &span), C);
    EXPECT_EQ(strlen(word), static_cast<size_t>(cmdedit_max_len));
}

TEST(CompletionQuote, EverySpecialCharacterGetsABackslash)
{
    // The result is heap memory that the caller frees. The characters z, ~, ! and ? come through
    // without a backslash.
    char *q = cmdedit_quote_special("a b`\"#$%^&*()=+{}[]:;'|\\<>z~!?");
    EXPECT_STREQ(q, "a\\ b\\`\\\"\\#\\$\\%\\^\\&\\*\\(\\)\\=\\+\\{\\}\\[\\]\\:\\;\\'\\|\\\\\\<\\>z~!?");
    free(q);
}

// A fixture tree in a temporary directory, which becomes the current one.
class Completion : public ::testing::Test {
protected:
    // mkdtemp() writes the final name over the X's, so this must be a writable array.
    char dir[PATH_MAX] = "/tmp/ombrix-complete-XXXXXX";
    char old_cwd[PATH_MAX];
    // open_memstream() keeps this pointer and the size up to date, but they are valid only after a
    // flush or close.
    char *out_data = nullptr;
    size_t out_size = 0;
    char line[4096];
    std::string old_path;
    // Tells an unset PATH from an empty one, so TearDown can restore either.
    bool had_path = false;

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        // The old directory must be read before chdir() leaves it.
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(dir), 0);
        if (const char *p = getenv("PATH")) {
            had_path = true;
            old_path = p;
        }
        // The stream has to exist before cmdedit_begin() starts the line, so that the editor's
        // output lands in memory.
        cmdedit_out = open_memstream(&out_data, &out_size);
        cmdedit_width = 80;
        // Fixed ids make the editor's user independent of who runs the tests. Tests on execute
        // permission change them.
        cmdedit_euid = cmdedit_uid = 1000;
        cmdedit_gid = 1000;
        cmdedit_begin("$ ", line);
    }
    void TearDown() override
    {
        // Close before free: closing still updates out_data. Pointing cmdedit_out back at stdout
        // keeps it from referring to a closed stream.
        fclose(cmdedit_out);
        cmdedit_out = stdout;
        free(out_data);
        cmdedit_tab_complete(nullptr);
        if (had_path)
            setenv("PATH", old_path.c_str(), 1);
        else
            unsetenv("PATH");
        // Leave the tree before deleting it, so the process does not stay in a removed directory.
        ASSERT_EQ(chdir(old_cwd), 0);
        std::string cmd = std::string("rm -rf '") + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // open() applies the umask, so fchmod() sets the exact bits: under umask 022, 0070 would
    // otherwise become 0050.
    void file(const std::string &name, mode_t mode = 0644)
    {
        int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
        ASSERT_GE(fd, 0) << name;
        fchmod(fd, mode);
        close(fd);
    }
    void subdir(const std::string &name) { ASSERT_EQ(mkdir(name.c_str(), 0755), 0) << name; }
    // Copies the matches into strings at once, so the result does not depend on the editor's list,
    // which another collection may replace.
    std::vector<std::string> matches(const char *word, int mode)
    {
        cmdedit_collect_matches(word, mode);
        return {cmdedit_matches, cmdedit_matches + cmdedit_match_count};
    }
    // Returns what was written since the last call. The flush makes out_data and out_size current,
    // and the copy comes before the rewind because later output overwrites the same bytes.
    std::string screen()
    {
        fflush(cmdedit_out);
        std::string s(out_data, out_size);
        fseek(cmdedit_out, 0, SEEK_SET);
        out_size = 0;
        return s;
    }
    // Feeds bytes one at a time as a terminal would. An unfinished sequence gives the pending key
    // and is not passed on. The decoder lives for one call, so a key's bytes must all be in the
    // same string.
    void type(const std::string &bytes)
    {
        cmdedit_decoder decoder;
        for (unsigned char c : bytes) {
            int key = cmdedit_decode(&decoder, c);
            if (key != cmdedit_key_pending)
                cmdedit_key(key);
        }
    }
    // Takes the length from cmdedit_len rather than looking for a terminating zero.
    std::string text() const { return std::string(cmdedit_command, static_cast<size_t>(cmdedit_len)); }
};

using strings = std::vector<std::string>;

TEST_F(Completion, FilesDirectoriesAndCommandsGetTheirEndings)
{
    file("a b");
    file("it's");
    file("back\\slash");
    subdir("d");
    subdir("d/inner");
    file("d/f1");
    file(".hidden");
    // A file ends in a blank, a directory in a slash so that typing can go on below it. Names are
    // quoted and sorted, and .hidden is left out because the word does not begin with a dot.
    EXPECT_EQ(matches("", F), (strings{"a\\ b ", "back\\\\slash ", "d/", "it\\'s "}));
    EXPECT_EQ(matches("", D), (strings{"d/"}));
    EXPECT_EQ(matches(".", F), (strings{".", "..", ".hidden "}));
    // Matches keep the directory part of the word, since they replace all of it.
    EXPECT_EQ(matches("d/", F), (strings{"d/f1 ", "d/inner/"}));
    EXPECT_EQ(matches("d/i", D), (strings{"d/inner/"}));
    EXPECT_EQ(matches("zz", F), strings{});
    EXPECT_EQ(matches("nowhere/", F), strings{});
}

TEST_F(Completion, CommandsComeFromEachPathElementWithABlankWhenRunnable)
{
    subdir("bin1");
    subdir("bin2");
    file("bin1/tool", 0755);
    file("bin2/tool", 0755);  // the same name twice is offered once
    file("bin2/toolkit", 0644);
    file("bin2/mine", 0700);
    file("bin2/group", 0070);
    file("local", 0755);
    // This path has an empty element in the middle and one at the end. Neither makes "local" in
    // the current directory a match, as the "lo" check further down shows.
    std::string path = std::string(dir) + "/bin1::" + dir + "/bin2:";
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(matches("tool", C), (strings{"tool ", "toolkit"}));
    // Owner, group and other execute bits, seen by a user who owns nothing here.
    cmdedit_uid = cmdedit_euid = 4242;
    cmdedit_gid = 4242;
    // Mode 0700 gives nothing to a stranger, so the name is still offered but without the blank.
    EXPECT_EQ(matches("mi", C), (strings{"mine"}));
    cmdedit_uid = getuid();
    EXPECT_EQ(matches("mi", C), (strings{"mine "}));
    // The file has no execute bit for its owner, yet the group bit with a matching group earns the
    // blank.
    cmdedit_gid = getgid();
    EXPECT_EQ(matches("gr", C), (strings{"group "}));
    // With foreign user and group ids, only effective user 0 can explain the blank here.
    cmdedit_euid = 0;
    cmdedit_uid = cmdedit_gid = 4242;
    EXPECT_EQ(matches("gr", C), (strings{"group "}));
    EXPECT_EQ(matches("lo", C), strings{});
    // A path of nothing but empty elements means the current directory, and so does an unset PATH
    // below.
    for (const char *only_here : {":", ""}) {
        setenv("PATH", only_here, 1);
        EXPECT_EQ(matches("lo", C), (strings{"local "})) << only_here;
    }
    unsetenv("PATH");
    EXPECT_EQ(matches("lo", C), (strings{"local "}));
    // An element longer than a path name can be must not stop the search of those after it.
    std::string long_element(5000, 'x');
    setenv("PATH", (long_element + ":" + dir + "/bin1").c_str(), 1);
    EXPECT_EQ(matches("to", C), (strings{"tool "}));
}

TEST_F(Completion, LinksAreJudgedByWhatTheyPointAt)
{
    file("plain");
    file("tool", 0755);
    subdir("realdir");
    ASSERT_EQ(symlink("plain", "lfile"), 0);
    ASSERT_EQ(symlink("tool", "lexec"), 0);
    ASSERT_EQ(symlink("realdir", "ldir"), 0);
    ASSERT_EQ(symlink("nowhere", "ldangle"), 0);  // cannot be examined: never offered
    setenv("PATH", dir, 1);
    cmdedit_uid = getuid();
    const struct {
        const char *word;
        int mode;
        strings expected;
    } cases[] = {
        {"l", F, {"ldir/", "lexec ", "lfile "}},
        {"l", D, {"ldir/"}},
        {"l", C, {"ldir/", "lexec ", "lfile"}},
        {"./l", F, {"./ldir/", "./lexec ", "./lfile "}},
        {"r", D, {"realdir/"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(matches(c.word, c.mode), c.expected) << c.word << " " << c.mode;
}

// A directory that may be read but not searched lists names whose entries
// cannot be examined: none of them is offered.
TEST_F(Completion, NothingIsOfferedFromADirectoryThatCannotBeSearched)
{
    subdir("locked");
    file("locked/a1");
    subdir("locked/sub");
    EXPECT_EQ(matches("locked/", F), (strings{"locked/a1 ", "locked/sub/"}));
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to look as another user";
    ASSERT_EQ(chmod(dir, 0755), 0);
    ASSERT_EQ(chmod("locked", 0744), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        int found = 0;
        for (int mode : {F, D, C}) {
            cmdedit_collect_matches("locked/", mode);
            found += cmdedit_match_count;
        }
        cmdedit_collect_matches("locked/a", F);
        found += cmdedit_match_count;
        _exit(found == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Completion, TheRootDirectoryOffersItself)
{
    strings m = matches("/", D);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0], "/");
    for (const auto &s : m)
        EXPECT_EQ(s.back(), '/');
}

TEST_F(Completion, FirstTabInsertsTheMatchOrTheCommonPrefixSecondTabLists)
{
    file("abc1");
    file("abc2");
    file("xyz");
    type("ls x");
    // Drops the echo of the typed text, so the next call shows the Tab's output alone.
    screen();
    type("\t");
    EXPECT_EQ(text(), "ls xyz ");
    // The cursor steps back over the typed word "x", then the prompt and line are drawn again and
    // the rest of the screen is cleared.
    EXPECT_EQ(screen(), "\b\r$ ls xyz \033[J");
    type("a\t");
    EXPECT_EQ(text(), "ls xyz abc");
    // Two names match, so their common prefix goes in with a bell and no blank.
    EXPECT_EQ(screen(), "a\a\b\r$ ls xyz abc\033[J");
    type("\t");
    // The list replaces the bell. The column is the longest entry with its blank, 5, plus 2, so
    // abc2 starts at column 7.
    EXPECT_EQ(screen(), "\nabc1   abc2 \n\r$ ls xyz abc\033[J");
    type("\t");  // and again
    EXPECT_EQ(screen(), "\nabc1   abc2 \n\r$ ls xyz abc\033[J");
    screen();
    type("1\t");  // another key in between: completes again
    EXPECT_EQ(text(), "ls xyz abc1 ");
    // The word "abc1" is 4 characters, so the step back is written as one cursor sequence instead
    // of a backspace.
    EXPECT_EQ(screen(), "1\033[4D\r$ ls xyz abc1 \033[J");
    type("q\t");
    // Without a match there is a bell and no redraw.
    EXPECT_EQ(screen(), "q\a");
    EXPECT_EQ(text(), "ls xyz abc1 q");
}

TEST_F(Completion, ACompletionInsideTheLineKeepsTheRestAndTheCursor)
{
    file("abc");
    // Byte 0x02 moves one character left. From the end at 11, six of them put the cursor at 5,
    // right behind "ab".
    type("ls ab; date" + std::string(6, 0x02));
    type("\t");
    EXPECT_EQ(text(), "ls abc ; date");
    EXPECT_EQ(cmdedit_cursor, 7);
    std::string s = screen();
    // The tail is 7 characters of text, 3 bytes to clear and 4 to go back 6 columns: 14 in all.
    // That takes the cursor from 13 to 7.
    EXPECT_EQ(s.substr(s.size() - 14), " ; date\033[J\033[6D");
}

TEST_F(Completion, ListingColumnsFollowTheTerminalWidth)
{
    for (int i = 0; i < 7; ++i)
        file("m" + std::to_string(i) + "xxxxx");
    struct layout {
        int width;
        const char *list;
    };
    // An entry is 8 wide with its blank, so a column takes 10. Width 30 holds 3 columns and needs
    // 3 rows for 7 names; 19 holds one. Names run down the columns, not across.
    const layout layouts[] = {
        {80, "m0xxxxx   m1xxxxx   m2xxxxx   m3xxxxx   m4xxxxx   m5xxxxx   m6xxxxx \n"},
        {30, "m0xxxxx   m3xxxxx   m6xxxxx \nm1xxxxx   m4xxxxx \nm2xxxxx   m5xxxxx \n"},
        {20, "m0xxxxx   m4xxxxx \nm1xxxxx   m5xxxxx \nm2xxxxx   m6xxxxx \nm3xxxxx \n"},
        {19, "m0xxxxx \nm1xxxxx \nm2xxxxx \nm3xxxxx \nm4xxxxx \nm5xxxxx \nm6xxxxx \n"},
    };
    for (const auto &l : layouts) {
        cmdedit_width = l.width;
        cmdedit_begin("$ ", line);
        type("ls m\t");
        // The common prefix is the "m" already typed, so the first Tab adds nothing but makes the
        // second one list.
        EXPECT_EQ(text(), "ls m");
        screen();
        type("\t");
        EXPECT_EQ(screen(), std::string("\n") + l.list + "\r$ ls m\033[J") << l.width;
    }
}

TEST_F(Completion, ACompletionThatWouldPassTheLineLimitChangesNothing)
{
    file("abcdefgh");
    // The line is filled to 2 below the limit. Completing to "abcdefgh " would add 6 characters
    // and pass it by 4, so text and length must stay as they are.
    std::string filler(cmdedit_max_len - 6, 'x');
    type(filler + " abc");
    type("\t");
    EXPECT_EQ(cmdedit_len, cmdedit_max_len - 2);
    EXPECT_EQ(text().substr(text().size() - 4), " abc");
}

} // namespace
