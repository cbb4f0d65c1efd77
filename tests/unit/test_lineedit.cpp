// The line editor's keys, display arithmetic and history, driven through the
// same key function the terminal loop uses, with output into a memory stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/lineedit/cmdedit_internal.h"

namespace {

// The editor keeps its state in globals (output stream, width, line, history), so what one test
// changes would reach the next unless SetUp and TearDown put it back. SetUp opens the stream
// before start(), whose prompt is written to it. A test then sends keys with type() and looks at
// the screen output with taken().
class Editor : public ::testing::Test {
protected:
    char *out_data = nullptr;
    size_t out_size = 0;
    char line[4096];

    void SetUp() override
    {
        cmdedit_out = open_memstream(&out_data, &out_size);
        cmdedit_width = 80;
        start("$ ");
    }
    void TearDown() override
    {
        // The stream may still move its buffer until it is closed; after fclose the buffer belongs
        // to the caller and can be freed.
        fclose(cmdedit_out);
        cmdedit_out = stdout;
        free(out_data);
        cmdedit_tab_complete(nullptr);
        // History outlives a test, so the slots are freed and nulled and the counts zeroed for the
        // next one.
        for (auto &slot : cmdedit_history) {
            free(slot);
            slot = nullptr;
        }
        cmdedit_history_count = cmdedit_history_pos = 0;
    }
    void start(const char *prompt)
    {
        cmdedit_begin(prompt, line);
        // Throws the prompt away, so that the next taken() holds just what the keys wrote.
        taken();
    }
    // Feeds bytes through the decoder and the key table; the last outcome.
    cmdedit_outcome type(const std::string &bytes)
    {
        // The decoder lives for one call, so an escape sequence has to be passed whole in one
        // string.
        cmdedit_decoder decoder;
        cmdedit_outcome last = cmdedit_go_on;
        // unsigned char keeps 0xE9 at 233; a signed char would make it negative.
        for (unsigned char c : bytes) {
            int key = cmdedit_decode(&decoder, c);
            if (key != cmdedit_key_pending)
                last = cmdedit_key(key);
        }
        return last;
    }
    // What was written since the last call.
    std::string taken()
    {
        // open_memstream brings out_data and out_size up to date on a flush; without it they could
        // be stale.
        fflush(cmdedit_out);
        std::string all(out_data, out_size);
        std::string fresh = all.substr(seen);
        seen = all.size();
        return fresh;
    }
    std::string text() const { return std::string(cmdedit_command, static_cast<size_t>(cmdedit_len)); }
    std::string accept(const std::string &bytes)
    {
        // The carriage return is the Enter key. The finished line, newline included in n, is
        // copied to got before start() hands the same buffer to the editor again.
        EXPECT_EQ(type(bytes + "\r"), cmdedit_accept);
        cmdedit_goto_new_line();
        int n = cmdedit_finish_line();
        std::string got(line, static_cast<size_t>(n));
        start("$ ");
        return got;
    }

private:
    size_t seen = 0;
};

// Keeps the low five bits: 'B' is 0x42, so ctrl('B') is 2.
constexpr char ctrl(char c) { return static_cast<char>(c & 0x1F); }
const std::string esc = "\033";

TEST_F(Editor, MovesPrintBackspacesOrOneSequenceAndTheCharactersPassed)
{
    type("abcdefgh");
    taken();
    type(std::string(3, ctrl('B')));
    EXPECT_EQ(taken(), "\b\b\b");
    EXPECT_EQ(cmdedit_cursor, 5);
    type(std::string(1, ctrl('A')));
    EXPECT_EQ(taken(), "\033[5D");
    type(std::string(2, ctrl('F')) + esc + "[C");
    EXPECT_EQ(taken(), "abc");
    type(std::string(1, ctrl('E')));
    EXPECT_EQ(taken(), "defgh");
    // The arrow goes from 8 to 7 with one backspace; Home then has 7 columns to cross and uses one
    // sequence.
    type(esc + "[D" + esc + "[1~");
    EXPECT_EQ(taken(), "\b\033[7D");
    type(esc + "[4~" + esc + "OH" + esc + "[F");
    EXPECT_EQ(cmdedit_cursor, 8);
    type(std::string(1, ctrl('F')));
    EXPECT_EQ(taken().back(), 'h');  // at the end: nothing moves further
    EXPECT_EQ(cmdedit_cursor, 8);
}

TEST_F(Editor, InsertsAndDeletesAtStartMiddleAndEnd)
{
    type("acd");
    type(std::string(2, ctrl('B')));
    taken();
    type("b");
    EXPECT_EQ(taken(), "bcd\b\b");  // the rest reprinted, cursor back after the insert
    EXPECT_EQ(text(), "abcd");
    // The cursor is before c. Deleting it reprints d, blanks the column the line no longer
    // reaches, and steps back over both.
    type(std::string(1, ctrl('D')));
    EXPECT_EQ(taken(), "d \b\b");
    EXPECT_EQ(text(), "abd");
    type(esc + "[3~");
    EXPECT_EQ(text(), "ab");
    type(std::string(1, ctrl('A')) + std::string(1, ctrl('H')));  // at the start: nothing
    EXPECT_EQ(text(), "ab");
    type(std::string(1, ctrl('E')) + "\x7f" + "\b");
    EXPECT_EQ(text(), "");
    EXPECT_EQ(cmdedit_x, 2);
}

TEST_F(Editor, ControlKeysThatCutAndRedraw)
{
    type("one two  three");
    type(std::string(3, ctrl('B')));
    taken();
    type(std::string(1, ctrl('K')));
    EXPECT_EQ(text(), "one two  th");
    EXPECT_EQ(taken(), "\033[J");
    type(std::string(1, ctrl('W')));
    EXPECT_EQ(text(), "one two  ");
    // The blanks before the cursor go first, then the word: both spaces and "two" are cut in one
    // stroke.
    type(std::string(1, ctrl('W')));
    EXPECT_EQ(text(), "one ");
    type("x" + std::string(1, ctrl('B')));
    taken();
    type(std::string(1, ctrl('U')));
    EXPECT_EQ(text(), "x");
    EXPECT_EQ(cmdedit_cursor, 0);
    EXPECT_EQ(taken(), "\r$ x\033[J\b");
    type(std::string(1, ctrl('U')));  // at the start: nothing
    EXPECT_EQ(taken(), "");
    type(std::string(1, ctrl('L')));
    EXPECT_EQ(taken(), "\033[H\r$ x\033[J\b");
}

TEST_F(Editor, ControlCStartsAFreshLineAndControlDEndsOnlyAnEmptyOne)
{
    type("abc" + std::string(1, ctrl('B')));
    taken();
    EXPECT_EQ(type(std::string(1, ctrl('C'))), cmdedit_go_on);
    // The cursor stood on c, so c is printed again to reach the end of the line before the
    // newline.
    EXPECT_EQ(taken(), "c\n$ ");
    EXPECT_EQ(text(), "");
    EXPECT_EQ(type(std::string(1, ctrl('D'))), cmdedit_end_input);
}

TEST_F(Editor, IgnoredControlBytesAndUnknownSequences)
{
    type(std::string("\x07\x12\x1f") + "\x9b");
    EXPECT_EQ(taken(), "");
    EXPECT_EQ(text(), "");
    for (const char *seq : {"[2~", "[5~", "[Z", "[3x", "q"}) {
        type(esc + seq);
        EXPECT_EQ(taken(), "\a") << seq;
    }
    EXPECT_EQ(text(), "");
    type("\xe9");  // bytes above 0x7F are text
    EXPECT_EQ(text(), "\xe9");
}

TEST_F(Editor, EscapeSequencesAreReadWholeAndControlBytesCutThemShort)
{
    const std::string left = esc + "[D";
    // Each case gives the keys, then the line, cursor and number of bells they must leave. An
    // unknown sequence rings once and is swallowed up to its final byte: 300 digits and m cost one
    // bell, and just z is text. A control byte inside a sequence drops it silently and still acts
    // itself: after "ab", escape and Ctrl-A, the cursor is at the start, so c gives "cab".
    struct {
        std::string keys;
        const char *line;
        int cursor;
        int bells;
    } cases[] = {
        {"ab" + esc + "[1;5D", "ab", 2, 1},  // Ctrl-Left: nothing of it enters the line
        {esc + "[200~x" + esc + "[201~", "x", 1, 2},  // a bracketed paste
        {esc + "[?2004h" + esc + "[ q" + esc + "[12~" + esc + "[1;5~", "", 0, 4},
        {esc + "O5A" + esc + "Ox", "", 0, 2},
        {esc + "[[A" + esc + "[[E", "", 0, 2},  // function keys of the Linux console
        {esc + "[" + std::string(300, '1') + "mz", "z", 1, 1},
        {"ab" + left + esc + "[3~", "a", 1, 0},
        {"ab" + left + esc + "O3~", "a", 1, 0},
        {"ab" + left + esc + "[1~c", "cab", 1, 0},
        {"ab" + esc + esc + "[D" + "c", "acb", 2, 0},  // an escape, then a whole sequence
        {"ab" + esc + std::string(1, ctrl('A')) + "c", "cab", 1, 0},
        {"ab" + left + left + esc + "[1" + std::string(1, ctrl('E')) + "c", "abc", 3, 0},
        {"ab" + esc + "[\x7f", "a", 1, 0},
        {"a" + esc + "\xe9", "a\xe9", 2, 0},
        {"ab" + esc + "x", "ab", 2, 1},  // an escaped letter means nothing
    };
    for (const auto &c : cases) {
        start("$ ");
        type(c.keys);
        std::string out = taken();
        EXPECT_EQ(text(), c.line) << c.keys;
        EXPECT_EQ(cmdedit_cursor, c.cursor) << c.keys;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\a'), c.bells) << c.keys;
    }
    cmdedit_decoder d;
    EXPECT_EQ(cmdedit_decode(&d, 0x1B), cmdedit_key_pending);
    EXPECT_TRUE(cmdedit_decode_pending(d));
    EXPECT_EQ(cmdedit_decode(&d, '['), cmdedit_key_pending);
    EXPECT_EQ(cmdedit_decode(&d, '1'), cmdedit_key_pending);
    EXPECT_TRUE(cmdedit_decode_pending(d));
    EXPECT_EQ(cmdedit_decode(&d, '~'), cmdedit_key_home);
    EXPECT_FALSE(cmdedit_decode_pending(d));
}

TEST_F(Editor, LongLinesWrapAndMoveAcrossRows)
{
    cmdedit_width = 10;
    start("$ ");
    type("abcdefg");
    taken();
    type("h");  // fills the row: the next column is forced onto the next row
    // Prompt and text fill 2 + 8 = 10 columns. The blank and backspace make the terminal really
    // wrap, so that its cursor agrees with row 1, column 0.
    EXPECT_EQ(taken(), "h \b");
    EXPECT_EQ(cmdedit_y, 1);
    EXPECT_EQ(cmdedit_x, 0);
    type("ijklmnopqr");  // 18 characters: the cursor again in column 0, two rows down
    EXPECT_EQ(cmdedit_y, 2);
    EXPECT_EQ(cmdedit_x, 0);
    taken();
    // Exactly one row back: the row above, column 0.
    cmdedit_backward(10);
    EXPECT_EQ(taken(), "\033[1A");
    EXPECT_EQ(cmdedit_y, 1);
    EXPECT_EQ(cmdedit_x, 0);
    // The cursor goes from 8 to 5; with the 2 prompt columns that is column 7 of row 0.
    cmdedit_backward(3);
    EXPECT_EQ(taken(), "\033[1A\033[7C");
    EXPECT_EQ(cmdedit_y, 0);
    EXPECT_EQ(cmdedit_x, 7);
    EXPECT_EQ(cmdedit_cursor, 5);
    cmdedit_put_till_end();
    cmdedit_backward(18);
    std::string moved = taken();
    EXPECT_EQ(moved.substr(moved.size() - 8), "\033[2A\033[2C");
    EXPECT_EQ(cmdedit_y, 0);
    EXPECT_EQ(cmdedit_x, 2);
    // From mid-row: back to column 0 first, then the rows.
    type(std::string(1, ctrl('E')) + std::string(1, ctrl('B')) + std::string(1, ctrl('B')));
    taken();
    // Cursor 16 stands at 2 + 16 = 18, row 1, column 8. Nine back is cursor 7, at 9: row 0, column
    // 9.
    cmdedit_backward(9);
    EXPECT_EQ(taken(), "\r\033[1A\033[9C");
    EXPECT_EQ(cmdedit_x, 9);
    EXPECT_EQ(cmdedit_y, 0);
}

TEST_F(Editor, APromptAsWideAsTheTerminalStartsTheLineOnTheNextRow)
{
    cmdedit_width = 4;
    start("1234");
    EXPECT_EQ(cmdedit_x, 0);
    EXPECT_EQ(cmdedit_y, 1);
    type("ab");
    taken();
    // The first argument is the number of rows to climb to the prompt, the second the steps back
    // from the end of the line.
    cmdedit_redraw(cmdedit_y, 2);
    EXPECT_EQ(taken(), "\033[1A\r1234ab\033[J\b\b");
}

TEST_F(Editor, ResizeRedrawsFromThePromptRow)
{
    cmdedit_width = 10;
    start("$ ");
    type("abcdefghijkl");  // two rows at 10 columns
    // Changed after typing, so cmdedit_y is still 1 from the 10-column layout. The redraw must
    // climb by that old row before it works out the new place: 2 + 12 = 14 fits row 0.
    cmdedit_width = 20;
    taken();
    cmdedit_resize_redraw();
    EXPECT_EQ(taken(), "\033[1A\r$ abcdefghijkl\033[J");
    EXPECT_EQ(cmdedit_y, 0);
    EXPECT_EQ(cmdedit_x, 14);
}

TEST_F(Editor, TheLineStopsAt4094Characters)
{
    type(std::string(5000, 'x'));
    EXPECT_EQ(cmdedit_len, cmdedit_max_len);
    taken();
    type("y");
    EXPECT_EQ(taken(), "");  // no bell either
    // A full line refuses an insert at its start as well as at its end.
    type(std::string(1, ctrl('A')) + "z");
    EXPECT_EQ(cmdedit_len, cmdedit_max_len);
    std::string got = accept("");
    EXPECT_EQ(got.size(), 4095u);
    EXPECT_EQ(got.back(), '\n');
}

TEST_F(Editor, HistoryKeepsTenLinesAndRingsAtBothEnds)
{
    for (int i = 1; i <= 12; ++i)
        EXPECT_EQ(accept("line" + std::to_string(i)), "line" + std::to_string(i) + "\n");
    accept("");  // empty lines are not stored
    EXPECT_EQ(cmdedit_history_count, 10);
    EXPECT_STREQ(cmdedit_history[0], "line3");
    EXPECT_STREQ(cmdedit_history[9], "line12");
    taken();
    type(std::string(1, ctrl('N')));
    EXPECT_EQ(taken(), "\a");
    type("part");
    type(std::string(10, ctrl('P')));
    EXPECT_EQ(text(), "line3");
    taken();
    type(esc + "[A");
    EXPECT_EQ(taken(), "\a");
    type(esc + "OB");
    EXPECT_EQ(text(), "line4");
    // Eight steps lead from line4 to line12; the ninth brings back the unfinished "part", which
    // was kept while browsing.
    type(std::string(9, ctrl('N')));
    EXPECT_EQ(text(), "part");
    EXPECT_EQ(cmdedit_cursor, 4);
    // An edited entry replaces the stored one when the user moves on.
    type(std::string(1, ctrl('P')) + "X" + std::string(1, ctrl('N')) + std::string(1, ctrl('P')));
    EXPECT_EQ(text(), "line12X");
    EXPECT_EQ(accept(""), "line12X\n");
    // Accepting stores the line as a new newest entry, so the edited old one moves to slot 8. Slot
    // 10, behind the ten entries, is null again once the line is accepted.
    EXPECT_STREQ(cmdedit_history[9], "line12X");
    EXPECT_STREQ(cmdedit_history[8], "line12X");
    EXPECT_EQ(cmdedit_history[10], nullptr);
    type(std::string(1, ctrl('P')));
    EXPECT_EQ(text(), "line12X");
}

TEST_F(Editor, AnEmptyLineAfterBrowsingStartsTheNextBrowseAtTheNewestEntry)
{
    accept("a");
    accept("b");
    // Two steps up reach "a", then the line is emptied. The empty line is not stored, yet
    // accepting it must move the position back to 2, behind the newest entry.
    type(std::string(2, ctrl('P')) + std::string(1, ctrl('U')));
    accept("");
    EXPECT_EQ(cmdedit_history_pos, 2);
    type(std::string(1, ctrl('P')));
    EXPECT_EQ(text(), "b");
}

} // namespace
