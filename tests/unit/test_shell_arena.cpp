// The shell's arena at its edge numbers (the same on 64- and 32-bit targets),
// word blocks, error reporting and the variable table.
#include <gtest/gtest.h>

#include <cstring>

#include "child_output.h"
#include "shell/shell.h"

using namespace msh;

namespace {

// The alignment pins down where cells fall, so tests can compare returned pointers with fixed
// offsets such as block + 8 and block + 16.
alignas(16) char block[ARENA_SIZE];

class ShellArena : public ::testing::Test {
protected:
    // The shell keeps its state in globals and the tests share one block, so the arena is laid out
    // afresh before each test. Area 1 is the level at which new cells are tagged unless a test
    // changes it.
    void SetUp() override {
        arena_setup(block, sizeof block);
        input_reset();
        current_area = 1;
        var_list = nullptr;
        interactive = 0;
        memset(option_flags, 0, sizeof option_flags);
        exit_status = 0;
    }
    // Counts bytes from the arena's base to its current break, including the 8-byte unit laid down
    // at set-up.
    static size_t used() { return static_cast<size_t>(arena_break - arena_base); }
};

TEST_F(ShellArena, FirstCellGrowsTheListBy256UnitsAndSplitsTheRest) {
    char *p = static_cast<char *>(getcell(1));
    EXPECT_EQ(p, block + 8) << "the set-up unit is the first cell's header";
    // The list grows by 256 units of 8 bytes on top of the set-up unit: 8 + 2048 = 2056.
    EXPECT_EQ(used(), 8u + 256 * 8);
    // One byte takes one whole unit. The header sits at block, the memory at block + 8, so the
    // free remainder starts at block + 16.
    shell_cell *rest = cell_cursor;
    EXPECT_EQ(reinterpret_cast<char *>(rest), block + 16);
    EXPECT_EQ(rest->area, CELL_FREE);
    EXPECT_EQ(cell_top->area, 0);
    // The top cell is a bare header in the last unit, so 8 bytes past it is the break.
    EXPECT_EQ(reinterpret_cast<char *>(cell_top) + 8, arena_break);
}

TEST_F(ShellArena, LargeRequestGrowsByExactlyItsUnits) {
    // 255 units hold 2040 bytes, so one byte more needs a 256th; with the header that makes 257.
    getcell(2041);  // 256 units of memory + 1 header: more than the 256-unit step
    EXPECT_EQ(used(), 8u + 257 * 8);
}

TEST_F(ShellArena, RequestEndingExactlyAtTheBlockEndFails) {
    getcell(1);
    size_t left = static_cast<size_t>(arena_end - arena_break);
    ASSERT_EQ(left % 8, 0u);
    // Growth has to stop short of arena_end: a cell that would end exactly there is refused with
    // null, and one unit less succeeds.
    unsigned exact = static_cast<unsigned>(left - 8);  // header + memory == left
    EXPECT_EQ(getcell(exact), nullptr);
    EXPECT_NE(getcell(exact - 8), nullptr);
}

TEST_F(ShellArena, ExhaustionIsAShellFailureWithItsMessage) {
    // The failure ends the process, so it runs in a child. Had the call returned, the status would
    // be 0 rather than 255.
    auto r = child_output::run([] {
        alloc_string_space(ARENA_SIZE);
        return 0;
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "out of string space\n");
}

TEST_F(ShellArena, AreasFreeTheirOwnCellsAndDeeperOnes) {
    current_area = 0;
    void *a0 = getcell(8);
    current_area = 1;
    void *a1 = getcell(8);
    current_area = 2;
    void *a2 = getcell(8);
    current_area = 3;
    void *a3 = getcell(8);
    // The argument is a lower bound: tags 2 and 3 become free, while 0 and 1 keep their cells.
    free_area_cells(2);
    EXPECT_EQ(cell_area_of(a0), 0);
    EXPECT_EQ(cell_area_of(a1), 1);
    EXPECT_EQ(cell_area_of(a2), CELL_FREE);
    EXPECT_EQ(cell_area_of(a3), CELL_FREE);
}

TEST_F(ShellArena, CellsOfAFinishedDeeperAreaAreReused) {
    current_area = 3;
    void *deep = getcell(64);
    current_area = 1;
    // The search starts at the cursor, so it is put back to the bottom to make the first suitable
    // cell the old one.
    cell_cursor = cell_bottom;
    void *again = getcell(64);
    EXPECT_EQ(again, deep) << "a cell tagged 3 counts as free at level 1";
}

TEST_F(ShellArena, FreeAndRetagIgnoreForeignPointers) {
    int local = 0;
    // Neither a stack address nor null belongs to the arena, so these calls must leave the cell
    // list alone.
    free_cell(&local);
    set_cell_area(&local, 0);
    free_cell(nullptr);
    void *p = getcell(8);
    // Retagging to 0 takes the cell out of reach of free_area_cells(1), which is how the new tag
    // is shown to count.
    set_cell_area(p, 0);
    free_area_cells(1);
    EXPECT_EQ(cell_area_of(p), 0);
}

TEST_F(ShellArena, FullWordBlockDoublesAndFreesTheOldOne) {
    word_block *b = nullptr;
    char w[] = "w";
    // The result must be assigned back, because adding to a full block moves the words to another
    // one. Word 17 turns capacity 16 into 32.
    for (int i = 0; i < 16; i++) b = add_word(w, b);
    EXPECT_EQ(b->capacity, 16);
    word_block *old = b;
    b = add_word(w, b);
    EXPECT_EQ(b->capacity, 32);
    EXPECT_EQ(b->count, 17);
    EXPECT_EQ(cell_area_of(old), CELL_FREE);
    EXPECT_EQ(word_block_to_array(new_word_block(4)), nullptr);
}

TEST_F(ShellArena, NumbersAndWarnings) {
    // The argument is taken as unsigned, so -1 prints as 2^32 - 1.
    EXPECT_STREQ(number_to_text(-1), "4294967295");
    EXPECT_STREQ(number_to_text(0), "0");
    auto quiet = child_output::run([] {
        exit_status = 7;
        // An empty message prints just the newline and leaves exit_status at 7; a real message
        // changes it to a value whose low byte is 255.
        shell_warn("");
        return exit_status;
    });
    EXPECT_EQ(quiet.err, "\n");
    EXPECT_EQ(quiet.status, 7);
    auto loud = child_output::run([] {
        shell_warn("x");
        return exit_status & 0xff;
    });
    EXPECT_EQ(loud.err, "x\n");
    EXPECT_EQ(loud.status, 255);
}

TEST_F(ShellArena, EnvironmentFramesRestoreTheReadingPosition) {
    char *before = current_env.line_ptr;
    pending_error_point = nullptr;
    ASSERT_EQ(push_env_frame(0), 0);
    // Moves the position inside the pushed frame, so the pop has something to undo.
    current_env.line_ptr = line_buffer + 100;
    pop_env_frame();
    EXPECT_EQ(current_env.line_ptr, before);
    EXPECT_EQ(current_env.previous, nullptr);
}

TEST_F(ShellArena, VariablesMarksAndEnvironment) {
    home_var = lookup_var("HOME");
    set_var(home_var, "/");
    var_mark_export(home_var);
    path_var = lookup_var("PATH");
    set_var(path_var, "/bin");
    var_mark_export(path_var);
    // Looking a name up creates a record without a value or an export mark, so it must not show up
    // in the environment.
    lookup_var("quiet");
    var_record *never = lookup_var("never_set");
    EXPECT_TRUE(is_unset(never));
    EXPECT_STREQ(never->name, "never_set=");
    char **env = make_environment(0, nullptr);
    // Exported variables come out newest first: PATH was looked up after HOME.
    EXPECT_STREQ(env[0], "PATH=/bin");
    EXPECT_STREQ(env[1], "HOME=/");
    EXPECT_EQ(env[2], nullptr);
    var_record *e = lookup_var("E");
    // An empty value still counts as set, unlike a record that was merely looked up.
    set_var(e, "");
    EXPECT_FALSE(is_unset(e));
}

TEST_F(ShellArena, ReadOnlyRefusalAndPositionalNames) {
    auto r = child_output::run([] {
        char word[] = "x=1";
        apply_assignment(word, 1);
        var_mark_readonly(lookup_var("x"));
        // The refused assignment ends the child with 255, so the return below is not reached.
        set_var(lookup_var("x"), "2");
        return 0;
    });
    EXPECT_EQ(r.err, "x is read-only\n");
    EXPECT_EQ(r.status, 255);
    char *params[12];
    char n0[] = "sh";
    params[0] = n0;
    // Four bytes hold the longest text, "p10", with its NUL.
    char texts[11][4];
    for (int i = 1; i <= 10; i++) {
        snprintf(texts[i], sizeof texts[i], "p%d", i);
        params[i] = texts[i];
    }
    params[11] = nullptr;
    pos_params = params;
    pos_count = 10;
    // Several digits are read as one number, so "10" is the tenth parameter and not the first
    // followed by a zero. A number beyond pos_count gives an unset variable.
    EXPECT_STREQ(lookup_var("10")->value, "p10");
    EXPECT_TRUE(is_unset(lookup_var("12345")));
    var_record *a = lookup_var("1");
    var_record *b = lookup_var("2");
    EXPECT_EQ(a, b) << "positional look-ups share one record";
    // The second look-up has overwritten the first, so a positional value must be used or copied
    // before the next one is looked up.
    EXPECT_STREQ(b->value, "p2");
    option_flags['x' - 'a'] = 1;
    option_flags['e' - 'a'] = 1;
    set_dash_var();
    // The letters come out in alphabetical order, not in the order the flags were set.
    EXPECT_STREQ(lookup_var("-")->value, "ex");
    EXPECT_EQ(is_assignment("a_1=x"), 1);
    EXPECT_EQ(is_assignment("1a=x"), 0);
    EXPECT_EQ(is_assignment("abc"), 0);
}

TEST_F(ShellArena, PatternsMatchAsTheShellDefines) {
    struct {
        const char *s, *p;
        // The byte \x01 makes the next pattern character literal, so "\x01*" matches a star and
        // not "a". A ] placed first in a class is a member of it, and a class that is never closed
        // matches nothing here.
        int m;
    } cases[] = {
        {"ab", "a*b", 1},   {"axxb", "a*b", 1}, {"a", "a*b", 0},   {"bx", "[a-c]x", 1},
        {"bx", "[!a-c]x", 0}, {"]x", "[]]x", 1}, {"a", "[ab", 0},  {"abc", "?b?", 1},
        {"*", "\x01*", 1},  {"a", "\x01*", 0},  {"", "*", 1},     {"", "?", 0},
    };
    for (auto &c : cases) EXPECT_EQ(pattern_match(c.s, c.p), c.m) << c.s << " " << c.p;
}

}  // namespace
