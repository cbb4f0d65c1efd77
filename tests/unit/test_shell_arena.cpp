// The shell's arena at its edge numbers (the same on 64- and 32-bit targets),
// word blocks, error reporting and the variable table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "child_output.h"
#include "shell/shell.h"

using namespace msh;

namespace {

// One block serves every test; SetUp lays a new arena over it, so tests never give their cells
// back. The 8-byte unit arithmetic below counts from its start.
alignas(16) char block[ARENA_SIZE];

class ShellArena : public ::testing::Test {
protected:
    // The shell keeps its state in globals, so what an earlier test left there has to be reset by
    // hand. Area 1 is the starting level: cells taken there get tag 1, and a test that wants tag 0
    // must ask for it.
    void SetUp() override {
        arena_setup(block, sizeof block);
        input_reset();
        current_area = 1;
        var_list = nullptr;
        interactive = 0;
        memset(option_flags, 0, sizeof option_flags);
        exit_status = 0;
    }
    // Bytes from the base to the break, including the 8-byte unit that arena_setup itself takes.
    static size_t used() { return static_cast<size_t>(arena_break - arena_base); }
};

TEST_F(ShellArena, FirstCellGrowsTheListBy256UnitsAndSplitsTheRest) {
    // One byte needs a header and one unit of memory, 16 bytes in all. The arena still grows by
    // 256 units, so used() is 8 + 2048 = 2056, and the free rest begins at block + 16.
    char *p = static_cast<char *>(getcell(1));
    EXPECT_EQ(p, block + 8) << "the set-up unit is the first cell's header";
    EXPECT_EQ(used(), 8u + 256 * 8);
    shell_cell *rest = cell_cursor;
    EXPECT_EQ(reinterpret_cast<char *>(rest), block + 16);
    EXPECT_EQ(rest->area, CELL_FREE);
    EXPECT_EQ(cell_top->area, 0);
    EXPECT_EQ(reinterpret_cast<char *>(cell_top) + 8, arena_break);
}

TEST_F(ShellArena, LargeRequestGrowsByExactlyItsUnits) {
    // 2041 is the smallest size that rounds up to 256 units; 2040 bytes would need 255 and, with
    // the header, just fill the usual step.
    getcell(2041);  // 256 units of memory + 1 header: more than the 256-unit step
    EXPECT_EQ(used(), 8u + 257 * 8);
}

TEST_F(ShellArena, RequestEndingExactlyAtTheBlockEndFails) {
    getcell(1);
    size_t left = static_cast<size_t>(arena_end - arena_break);
    ASSERT_EQ(left % 8, 0u);
    // Growth must end below arena_end, not on it. One unit less fits, which also shows that the
    // refused request left the arena usable.
    unsigned exact = static_cast<unsigned>(left - 8);  // header + memory == left
    EXPECT_EQ(getcell(exact), nullptr);
    EXPECT_NE(getcell(exact - 8), nullptr);
}

TEST_F(ShellArena, ExhaustionIsAShellFailureWithItsMessage) {
    // Running out ends the process, so the call is made in a child and judged by its exit status
    // and error text.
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
    // Frees every tag of 2 or more, whatever current_area is; tags 0 and 1 stay.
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
    // After an allocation the cursor stands on the free rest behind the cell. Without this reset
    // the search would begin there and find other memory first.
    cell_cursor = cell_bottom;
    void *again = getcell(64);
    EXPECT_EQ(again, deep) << "a cell tagged 3 counts as free at level 1";
}

// The arena against a plain model: random allocations, area changes, frees,
// re-tags and merges; after every step the circle must be whole and every
// cell the model holds live must be there, with its tag and its bytes, and
// no other cell may be busy.
class ArenaModel {
public:
    explicit ArenaModel(unsigned seed) : rng_(seed) {}

    void step() {
        // The ranges are percentages: 40 allocate, 15 enter, 17 leave, 13 free, 7 re-tag, 4 merge
        // and 4 end the line.
        unsigned op = pick(100);
        if (op < 40) allocate();
        else if (op < 55) enter_area();
        else if (op < 72) leave_area();
        else if (op < 85) free_one();
        else if (op < 92) retag_one();
        else if (op < 96) merge_free_cells();
        else end_command_line();
    }

    // Empty string: the arena agrees with the model.
    std::string check() const {
        std::map<const shell_cell *, const shell_cell *> cells;  // header -> next
        const shell_cell *p = cell_bottom;
        // Links must rise strictly. A cell takes at least 8 bytes, so the count limit stops a walk
        // that has jumped past cell_top.
        for (size_t n = 0; p != cell_top; n++) {
            const shell_cell *q = arena_cell(p->next);
            if (q <= p || n > ARENA_SIZE / 8) return "cells out of address order";
            cells[p] = q;
            p = q;
        }
        if (reinterpret_cast<const char *>(cell_top) + 8 != arena_break) return "top not at the break";
        if (cell_top->area != 0 || arena_cell(cell_top->next) != cell_bottom) return "top not closing";
        // The walk stops before cell_top, so the map lacks it and the cursor may stand there as a
        // separate case.
        if (cell_cursor != cell_top && !cells.count(cell_cursor)) return "cursor inside a cell";
        for (auto &[addr, c] : live_) {
            const shell_cell *h = reinterpret_cast<const shell_cell *>(addr) - 1;
            auto it = cells.find(h);
            if (it == cells.end()) return "live cell lost its header";
            if (h->area != c.area) return "live cell has tag " + std::to_string(h->area);
            // The room is measured up to the next header. It may exceed the size asked for, as a
            // 1-byte request gets at least 8, so only too little is a fault.
            if (reinterpret_cast<const char *>(it->second) - addr < static_cast<long>(c.size))
                return "live cell too small";
            for (unsigned i = 0; i < c.size; i++)
                if (static_cast<unsigned char>(addr[i]) != c.fill) return "live cell overwritten";
        }
        // The reverse direction: a cell that should have been freed but kept its tag is found
        // here, since no live entry accounts for it.
        for (auto &[h, next] : cells) {
            (void)next;
            if (h->area != CELL_FREE && !live_.count(reinterpret_cast<const char *>(h + 1)))
                return "busy cell the model does not hold, tag " + std::to_string(h->area);
        }
        return "";
    }

private:
    struct model_cell {
        unsigned size;
        int area;
        unsigned char fill;
    };

    // Gives 0 to n - 1. n must not be 0, or n - 1 wraps to the largest unsigned value; callers
    // that pass a size check for empty first.
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }
    // Links are 32-bit offsets from arena_base rather than pointers, which keeps a header at 8
    // bytes on either target.
    static const shell_cell *arena_cell(uint32_t off) {
        return reinterpret_cast<const shell_cell *>(arena_base + off);
    }
    const char *any_live() {
        auto it = live_.begin();
        std::advance(it, pick(static_cast<unsigned>(live_.size())));
        return it->first;
    }

    void allocate() {
        // Seven in eight requests are 1 to 120 bytes, the others up to 3000, so that some exceed
        // the 2048-byte growth step.
        unsigned size = pick(8) ? 1 + pick(120) : 1 + pick(3000);
        auto *p = static_cast<char *>(getcell(size));
        // A full arena is an expected outcome: dropping all but the tag 0 cells makes room for the
        // steps that follow.
        if (!p) {
            end_command_line();
            return;
        }
        // Never 0, so a cell that gets cleared by mistake also shows as overwritten.
        auto fill = static_cast<unsigned char>(1 + pick(255));
        memset(p, fill, size);
        live_[p] = {size, current_area, fill};
    }
    void enter_area() {
        // Below level 8 every call goes one deeper, from there on one in four, which keeps the
        // usual nesting shallow.
        if (current_area < 8 || pick(4) == 0) current_area++;
        // Now and then a nesting well past the levels that keep their own records.
        if (current_area < 30 && pick(100) == 0)
            for (int i = 0; i < 70; i++) {
                current_area++;
                // If this allocation fails, the level falls back to 1 and the loop climbs on from
                // there.
                if (pick(3) == 0) allocate();
            }
    }
    void leave_area() {
        if (current_area <= 1) return;
        // Arena and model must drop the same tags before the level changes, or check() would see
        // them disagree.
        free_area_cells(current_area);
        drop_from(current_area);
        current_area--;
    }
    void end_command_line() {
        current_area = 1;
        free_area_cells(1);
        drop_from(1);
        merge_free_cells();
    }
    void free_one() {
        if (live_.empty()) return;
        const char *p = any_live();
        free_cell(const_cast<char *>(p));
        live_.erase(p);
    }
    void retag_one() {
        if (live_.empty()) return;
        const char *p = any_live();
        // Half the re-tags give 0, which outlives every area. The others stay at or below
        // current_area: a higher tag would count as free, and getcell could hand out a cell the
        // model still holds.
        int a = pick(2) ? 0 : static_cast<int>(pick(static_cast<unsigned>(current_area) + 1));
        set_cell_area(const_cast<char *>(p), a);
        live_[p].area = a;
    }
    void drop_from(int a) {
        for (auto it = live_.begin(); it != live_.end();)
            it = it->second.area >= a ? live_.erase(it) : std::next(it);
    }

    std::mt19937 rng_;
    // Keyed by the address getcell returned, one unit past the header.
    std::map<const char *, model_cell> live_;
};

TEST_F(ShellArena, LongRandomSequencesKeepEveryCellAndTag) {
    for (unsigned seed = 1; seed <= 12; seed++) {
        // Each seed starts with an empty model, so busy cells left by the previous seed would be
        // reported as unknown.
        arena_setup(block, sizeof block);
        current_area = 1;
        ArenaModel model(seed);
        for (int i = 0; i < 20000; i++) {
            model.step();
            std::string fault = model.check();
            ASSERT_EQ(fault, "") << "seed " << seed << " step " << i;
        }
    }
}

// The line limit counts characters, a literal one (stored as two bytes) once,
// however the position moves back and forth: checked against a plain count.
TEST_F(ShellArena, LineLimitCountsEachCharacterOnce) {
    std::mt19937 rng(7);
    auto pick = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); };
    std::vector<char *> starts;  // where each stored character begins
    current_env.line_ptr = line_buffer;
    int refused = 0;
    for (int i = 0; i < 200000; i++) {
        unsigned op = pick(10000);
        if (op < 2) {
            current_env.line_ptr = line_buffer;
            starts.clear();
        } else if (op < 40 && !starts.empty()) {
            // Usually steps back among the last 60 characters, rarely to any place. With 500
            // stored, the common case keeps 440 to 499, so the line stays near its limit.
            size_t keep = op < 10 ? pick(static_cast<unsigned>(starts.size()))
                                  : starts.size() - 1 - pick(static_cast<unsigned>(std::min<size_t>(starts.size(), 60)));
            // Going to where character number keep begins leaves exactly keep characters before
            // the position.
            current_env.line_ptr = starts[keep];
            starts.resize(keep);
        } else {
            int c = 1 + static_cast<int>(pick(255));
            if (pick(2)) c |= QUOTE;
            // Taken before the call, because the character may advance the position by one byte or
            // two.
            char *at = current_env.line_ptr;
            bool room = starts.size() < static_cast<size_t>(LINE_LIMIT);
            ASSERT_EQ(store_char(c), room) << "step " << i << " with " << starts.size() << " characters";
            if (room) starts.push_back(at);
            else refused++;
            // Even a line full of two-byte characters must leave 16 bytes of the buffer unused.
            ASSERT_LE(current_env.line_ptr, line_buffer + sizeof line_buffer - 16);
        }
    }
    EXPECT_GT(refused, 1000) << "the sequence must reach the limit often";
}

TEST_F(ShellArena, FreeAndRetagIgnoreForeignPointers) {
    int local = 0;
    free_cell(&local);
    set_cell_area(&local, 0);
    free_cell(nullptr);
    void *p = getcell(8);
    set_cell_area(p, 0);
    // The cell started with tag 1 and would be freed here; the re-tag to 0 is what saves it.
    free_area_cells(1);
    EXPECT_EQ(cell_area_of(p), 0);
}

TEST_F(ShellArena, FullWordBlockDoublesAndFreesTheOldOne) {
    word_block *b = nullptr;
    char w[] = "w";
    // The null block makes add_word create one. Sixteen words fill it and the 17th moves them to a
    // block of 32, so the returned pointer must replace the old one.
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
    EXPECT_STREQ(number_to_text(-1), "4294967295");
    EXPECT_STREQ(number_to_text(0), "0");
    auto quiet = child_output::run([] {
        exit_status = 7;
        // An empty message prints its newline but leaves exit_status at 7; a non-empty one makes
        // it 255 in the low byte.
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
    lookup_var("quiet");
    var_record *never = lookup_var("never_set");
    EXPECT_TRUE(is_unset(never));
    EXPECT_STREQ(never->name, "never_set=");
    char **env = make_environment(0, nullptr);
    // The newest variable comes first, so PATH precedes HOME. The two unmarked, unset names do not
    // appear.
    EXPECT_STREQ(env[0], "PATH=/bin");
    EXPECT_STREQ(env[1], "HOME=/");
    EXPECT_EQ(env[2], nullptr);
    var_record *e = lookup_var("E");
    // An empty value still counts as set; only a variable never given one is unset.
    set_var(e, "");
    EXPECT_FALSE(is_unset(e));
}

TEST_F(ShellArena, ReadOnlyRefusalAndPositionalNames) {
    auto r = child_output::run([] {
        char word[] = "x=1";
        apply_assignment(word, 1);
        var_mark_readonly(lookup_var("x"));
        set_var(lookup_var("x"), "2");
        return 0;
    });
    EXPECT_EQ(r.err, "x is read-only\n");
    EXPECT_EQ(r.status, 255);
    char *params[12];
    char n0[] = "sh";
    params[0] = n0;
    // Four bytes hold "p10" with its terminator; row 0 stays unused because params[0] is the
    // shell's name.
    char texts[11][4];
    for (int i = 1; i <= 10; i++) {
        snprintf(texts[i], sizeof texts[i], "p%d", i);
        params[i] = texts[i];
    }
    params[11] = nullptr;
    pos_params = params;
    pos_count = 10;
    // All digits are read as one number: this is the tenth parameter, not the first followed by 0.
    EXPECT_STREQ(lookup_var("10")->value, "p10");
    EXPECT_TRUE(is_unset(lookup_var("12345")));
    var_record *a = lookup_var("1");
    var_record *b = lookup_var("2");
    // A caller must therefore use or copy a value before the next positional look-up; here a
    // already reads as "p2".
    EXPECT_EQ(a, b) << "positional look-ups share one record";
    EXPECT_STREQ(b->value, "p2");
    option_flags['x' - 'a'] = 1;
    option_flags['e' - 'a'] = 1;
    set_dash_var();
    // Letters come out in alphabetical order, not in the order they were set.
    EXPECT_STREQ(lookup_var("-")->value, "ex");
    EXPECT_EQ(is_assignment("a_1=x"), 1);
    EXPECT_EQ(is_assignment("1a=x"), 0);
    EXPECT_EQ(is_assignment("abc"), 0);
}

TEST_F(ShellArena, PatternsMatchAsTheShellDefines) {
    struct {
        const char *s, *p;
        int m;
    } cases[] = {
        {"ab", "a*b", 1},   {"axxb", "a*b", 1}, {"a", "a*b", 0},   {"bx", "[a-c]x", 1},
        {"bx", "[!a-c]x", 0}, {"]x", "[]]x", 1}, {"a", "[ab", 0},  {"abc", "?b?", 1},
        {"*", "\x01*", 1},  {"a", "\x01*", 0},  {"", "*", 1},     {"", "?", 0},
    };
    // Byte 1 quotes the next pattern character, so "\x01*" matches only a real star. A "]" right
    // after "[" is a member of the set, and a set never closed matches nothing.
    for (auto &c : cases) EXPECT_EQ(pattern_match(c.s, c.p), c.m) << c.s << " " << c.p;
}

}  // namespace
