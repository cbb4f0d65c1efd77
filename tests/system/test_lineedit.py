"""The interactive line editor on a real pseudo terminal: keys, the bytes they
write and the screen they leave, history, long lines and resizing, Tab
completion over a fixture tree, and the ways out of a read."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import termios
from pathlib import Path

import pytest

from conftest import IS_MIPS, IS_ROOT, needs_root
from fixtures_pty import LINEEDIT_DRIVER, TIMEOUT, EditorSession

NOBODY = 65534
LEFT, RIGHT, UP, DOWN = b"\x1b[D", b"\x1b[C", b"\x1b[A", b"\x1b[B"
HOME, END, DELETE = b"\x1b[H", b"\x1b[F", b"\x1b[3~"


def ctrl(c):
    return bytes([ord(c) & 0x1F])


@pytest.fixture
def session(tmp_path):
    made = []

    def _start(**kw):
        s = EditorSession(tmp_path, **kw)
        made.append(s)
        return s
    yield _start
    for s in made:
        s.close()


def wrapped(text, cols):
    """The rows a text fills on a terminal of cols columns."""
    return [text[i:i + cols] for i in range(0, max(len(text), 1), cols)]


# keys typed on one line -> the line returned
EDIT_CASES = [
    (b"hello" + ctrl("A") + b"X" + ctrl("E") + b"Y", b"XhelloY"),
    (b"abc" + LEFT + LEFT + b"Z", b"aZbc"),
    (b"abc" + ctrl("B") + ctrl("B") + ctrl("F") + b"Z", b"abZc"),
    (b"abc" + ctrl("A") + ctrl("D"), b"bc"),
    (b"abc" + LEFT + ctrl("D"), b"ab"),
    (b"abc" + ctrl("D"), b"abc"),
    (b"abc" + ctrl("A") + DELETE + RIGHT + DELETE, b"b"),
    (b"abc" + b"\x7f", b"ab"),
    (b"abc" + LEFT + ctrl("H"), b"ac"),
    (b"abc" + HOME + b"\x7f" + END + b"d", b"abcd"),
    (b"abc" + b"\x1bOH" + b"1" + b"\x1b[4~" + b"2" + b"\x1b[1~" + b"0", b"01abc2"),
    (b"one two  " + ctrl("W"), b"one "),
    (b"one two" + LEFT + LEFT + ctrl("W"), b"one wo"),
    (b"abc def" + LEFT * 3 + ctrl("U"), b"def"),
    (b"abc def" + ctrl("U") + b"x", b"x"),
    (b"abc def" + LEFT * 3 + ctrl("K"), b"abc "),
    (b"a\x1b[2~\x1b[5~b\x07\x12c", b"abc"),
]


def test_keys_edit_at_start_middle_and_end_and_the_screen_shows_the_line(session):
    s = session()
    for keys, expected in EDIT_CASES:
        got = s.line(keys)
        assert got == expected + b"\n", keys
        row = s.cursor()[0] - 1
        assert s.display()[row] == ("$ " + expected.decode()).rstrip(), keys
    assert s.cursor() == (len(EDIT_CASES), 2)


# Escape sequences the editor does not know are read whole and ring the bell
# once; control bytes cut a sequence short and act on their own.
# keys typed on one line -> the line returned, the bells rung
SEQUENCE_CASES = [
    (b"ab\x1b[1;5Dc", b"abc", 1),                           # Ctrl-Left
    (b"a\x1b[1;5C\x1b[1;2A\x1bO5Db", b"ab", 3),              # Ctrl-Right, Shift-Up, old Ctrl-Left
    (b"\x1b[200~pasted\x1b[201~", b"pasted", 2),             # bracketed paste
    (b"a\x1b[?25h\x1b[ qb\x1b[12~", b"ab", 3),               # private, intermediate, two digits
    (b"ab\x1b\x1b[Dc", b"acb", 0),                           # an escape that a sequence follows
    (b"ab\x1b" + ctrl("A") + b"c", b"cab", 0),                 # an escape that a control key follows
    (b"ab" + LEFT + LEFT + b"\x1b[1" + ctrl("E") + b"c", b"abc", 0),
    (b"ab" + LEFT + b"\x1bO3~", b"a", 0),
    (b"ab\x1bxc", b"abc", 1),                                 # ESC x means nothing
]


def test_escape_sequences_are_read_whole(session):
    s = session()
    for keys, expected, bells in SEQUENCE_CASES:
        before = len(s.output)
        assert s.line(keys) == expected + b"\n", keys
        assert s.output[before:].count(b"\x07") == bells, keys


def test_an_escape_on_its_own_is_dropped_and_the_next_key_counts(session):
    s = session()
    s.send(b"ab\x1b")
    s.wait_for(lambda: s.display()[0] == "$ ab")
    time.sleep(1.0 if IS_MIPS else 0.5)  # longer than any pause inside a terminal's sequence
    assert s.line(b"c[D") == b"abc[D\n"


def test_moves_write_backspaces_or_one_sequence(session):
    s = session()
    s.send(b"abcdefgh")
    s.wait_for(lambda: s.display()[0] == "$ abcdefgh")
    assert s.keys(ctrl("B") * 3) == b"\b\b\b"
    assert s.keys(ctrl("A")) == b"\x1b[5D"
    assert s.keys(b"\x1b[5~") == b"\x07"
    assert s.keys(ctrl("E")) == b"abcdefgh"
    assert s.keys(b"\r") == b"\r\n$ "


def test_ctrl_l_redraws_the_line_at_the_top(session):
    s = session()
    for i in range(3):
        s.line(b"filler%d" % i)
    s.send(b"abcd" + LEFT)
    s.wait_for(lambda: s.display()[3] == "$ abcd")
    s.send(ctrl("L"))
    s.wait_for(lambda: s.display()[0] == "$ abcd" and s.cursor() == (0, 5))
    assert s.display()[1:] == [""] * 23
    assert s.line(b"e") == b"abced\n"


def test_ctrl_c_keeps_the_old_line_and_starts_a_new_one_without_a_signal(session):
    s = session()
    s.send(b"abc" + LEFT)
    s.send(ctrl("C"))
    s.wait_for(lambda: s.display()[:2] == ["$ abc", "$"])
    assert s.child.isalive()
    assert s.line(b"x") == b"x\n"


@pytest.mark.parametrize("prompt, tail", [("$ ", b"exit\r\n"), ("", b"exit")])
def test_ctrl_d_on_an_empty_line_prints_exit_and_ends_with_status_0(session, prompt, tail):
    s = session(prompt=prompt)
    assert not s.termios_lflag() & termios.ECHO  # raw while reading
    s.line(b"first")
    s.send(b"x" + ctrl("D"))  # on a line with text: deletes, does not end
    s.send(ctrl("A") + ctrl("D"))
    s.send(ctrl("D"))
    assert s.finish() == (0, None)
    assert s.output.endswith(b"\b \b" + tail)
    lflag = s.final_lflag
    assert lflag & termios.ECHO and lflag & termios.ICANON and lflag & termios.ISIG


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_a_signal_that_ends_the_program_restores_the_terminal_first(session, sig):
    s = session()
    s.send(b"half a line")
    s.wait_for(lambda: "half a line" in s.display()[0])
    assert not s.termios_lflag() & termios.ICANON
    os.kill(s.pid, sig)
    assert s.finish() == (None, sig)
    lflag = s.final_lflag
    assert lflag & termios.ECHO and lflag & termios.ICANON


def test_a_read_left_from_a_signal_handler_keeps_the_settings_found_first(session):
    s = session(extra=("jump",))
    s.send(b"abandoned")
    s.wait_for(lambda: "abandoned" in s.display()[0])
    os.kill(s.pid, signal.SIGUSR1)  # leaves the read in raw mode
    s.wait_for(lambda: s.lines() == [b""], "the jump")
    assert not s.termios_lflag() & termios.ECHO
    assert s.line(b"next") == b"next\n"
    s.send(ctrl("D"))
    assert s.finish() == (0, None)
    lflag = s.final_lflag
    assert lflag & termios.ECHO and lflag & termios.ICANON


EOF = ctrl("D")  # the terminal's end-of-file key in its line settings
# keys typed ahead while the caller works (the terminal in its line settings),
# the echo that shows the terminal has them all, the lines then returned, and
# the keys typed after them with the lines those give (None: the input ends)
AHEAD_CASES = [
    (b"one\r" + EOF + b"z", b"z", [b"one\n"], None),
    (EOF + b"z", b"z", [], None),
    (b"ab" + ctrl("A") + EOF + b"c\r", b"c\r\n", [b"cb\n"], (b"d\r", b"d\n")),
    (b"one\rtw", b"tw", [b"one\n"], (b"o\r", b"two\n")),
    (b"ab" + LEFT + b"X\r", b"X\r\n", [b"aXb\n"], (b"e\r", b"e\n")),
]


@pytest.mark.parametrize("ahead, echo, lines, after", AHEAD_CASES)
def test_keys_typed_ahead_act_as_if_typed_at_the_prompt(session, ahead, echo, lines, after):
    s = session()
    assert s.line(b"pause") == b"pause\n"
    s.wait_for(lambda: s.termios_lflag() & termios.ICANON, "the line settings")
    start = len(s.output)
    s.send(ahead)
    s.wait_for(lambda: s.output[start:].endswith(echo), "the echo of the typed keys")
    os.kill(s.pid, signal.SIGUSR2)
    if after is None:
        assert s.finish() == (0, None)
        assert s.lines()[1:] == lines
        return
    s.wait_for(lambda: len(s.lines()) == 1 + len(lines) and not s.termios_lflag() & termios.ICANON,
               "the lines typed ahead")
    assert s.lines()[1:] == lines
    keys, line = after
    assert s.line(keys) == line


def test_history_keeps_ten_lines_rings_at_both_ends_and_restores_the_typed_line(session):
    s = session()
    for i in range(1, 13):
        s.line(b"cmd%d" % i)
    assert s.keys(DOWN) == b"\x07"
    s.send(b"partial")
    s.send(UP * 10)
    s.wait_for(lambda: s.display()[s.cursor()[0]] == "$ cmd3")
    assert s.keys(ctrl("P")) == b"\x07"
    s.send(b"\x1bOB" + ctrl("N"))
    s.wait_for(lambda: s.display()[s.cursor()[0]] == "$ cmd5")
    s.send(DOWN * 8)
    s.wait_for(lambda: s.display()[s.cursor()[0]] == "$ partial")
    assert s.keys(DOWN) == b"\x07"
    assert s.line(b"!") == b"partial!\n"
    assert s.line(UP + UP) == b"cmd12\n"


def test_long_lines_wrap_and_the_cursor_crosses_rows(session):
    cols = 10
    s = session(cols=cols)
    text = "abcdefghijklmnopqr"  # with the prompt exactly two rows
    s.send(text.encode())
    s.wait_for(lambda: s.display()[:3] == wrapped("$ " + text, cols) + [""])
    assert s.cursor() == (2, 0)
    s.send(ctrl("B") * 10)  # a whole row back
    s.wait_for(lambda: s.cursor() == (1, 0))
    s.send(b"Z")
    line = "abcdefghZijklmnopqr"
    s.wait_for(lambda: s.display()[:3] == wrapped("$ " + line, cols))
    assert s.cursor() == (1, 1)
    s.send(ctrl("A"))
    s.wait_for(lambda: s.cursor() == (0, 2))
    s.send(ctrl("E") + ctrl("B") * 12 + b"Y")
    line = "abcdefgYhZijklmnopqr"
    s.wait_for(lambda: s.display()[:3] == wrapped("$ " + line, cols))
    assert s.cursor() == (1, 0)
    assert s.line(b"") == line.encode() + b"\n"


def test_a_resize_redraws_at_once_at_the_new_width(session):
    s = session(cols=20)
    text = "0123456789" * 4 + "abcde"
    s.send(text.encode())
    s.wait_for(lambda: s.display()[:3] == wrapped("$ " + text, 20))
    s.settle()
    s.resize(24, 30)  # no key follows
    s.wait_for(lambda: s.display()[:2] == wrapped("$ " + text, 30) and s.display()[2] == "",
               "the redraw at 30 columns")
    assert s.cursor() == (1, 17)
    s.send(ctrl("A") + b"X")
    s.wait_for(lambda: s.display()[:2] == wrapped("$ X" + text, 30))
    assert s.line(b"") == b"X" + text.encode() + b"\n"


def test_the_line_stops_at_4094_characters(session):
    s = session(cols=200, rows=30)
    chunk = b"x" * 512
    for _ in range(8):
        s.send(chunk)
        s.settle()
    s.send(b"yy" + ctrl("A") + b"z")
    assert s.line(b"") == b"x" * 4094 + b"\n"


@pytest.fixture
def open_dir():
    """A temporary directory that an unprivileged user can reach too."""
    d = Path(tempfile.mkdtemp(prefix="ombrix-lineedit-"))
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def tree(open_dir):
    """Commands along a private PATH, directories and awkward file names."""
    root = open_dir
    bindir = root / "bin"
    bindir.mkdir(parents=True)
    for name, mode in [("echo2", 0o755), ("rootonly", 0o744), ("tool1", 0o755), ("tool2", 0o755)]:
        (bindir / name).write_text("#!/bin/sh\n")
        os.chmod(bindir / name, mode)
    work = root / "work"
    (work / "sub").mkdir(parents=True)
    (work / "sub" / "deep").mkdir()
    for name in ["a b", "it's", 'say"hi', "back\\slash", "sfile", "abc1", "abc2", ".hidden"]:
        (work / name).write_text("")
    (work / "sub" / "inner").write_text("")
    for p in [root, bindir, work, work / "sub"]:
        os.chmod(p, 0o755)
    env = {"PATH": str(bindir), "LC_ALL": "C", "HOME": str(work)}
    return work, env


# typed before Tab -> the line after one Tab
COMPLETE_CASES = [
    (b"ec", b"echo2 "),
    (b"ls; ec", b"ls; echo2 "),
    (b"echo `ec", b"echo `echo2 "),
    (b"x && ec", b"x && echo2 "),
    (b"cd s", b"cd sub/"),
    (b"cd sub/", b"cd sub/deep/"),
    (b"cat s", b"cat s"),            # sfile and sub/: the prefix is all they share
    (b"cat sf", b"cat sfile "),
    (b"cat a\\ ", b"cat a\\ b "),
    (b'cat "a ', b"cat a\\ b "),
    (b"cat it", b"cat it\\'s "),
    (b"cat say", b'cat say\\"hi '),
    (b"cat back", b"cat back\\\\slash "),
    (b"echo 'a;b' sf", b"echo 'a;b' sfile "),
    (b"cat sub/in", b"cat sub/inner "),
    (b"cat >sf", b"cat >sfile "),
    (b"cat 2>&1 sf", b"cat 2>&1 sfile "),
    (b"cat .h", b"cat .hidden "),
    (b"cat ab", b"cat abc"),
    (b"zz", b"zz"),
]


def test_tab_completes_commands_directories_and_files(session, tree):
    work, env = tree
    s = session(env=env, cwd=work)
    for typed, expected in COMPLETE_CASES:
        assert s.line(typed + b"\t") == expected + b"\n", typed
        assert s.display()[s.cursor()[0] - 1] == ("$ " + expected.decode()).rstrip(), typed


def test_a_second_tab_lists_the_matches_and_redraws_the_line(session, tree):
    work, env = tree
    s = session(env=env, cwd=work)
    s.send(b"cat ab")
    s.wait_for(lambda: s.display()[0] == "$ cat ab")
    assert s.keys(b"\t") == b"\x07\b\b\r$ cat abc\x1b[J"
    assert s.keys(b"\t") == b"\r\nabc1   abc2 \r\n\r$ cat abc\x1b[J"
    assert s.display()[:3] == ["$ cat abc", "abc1   abc2", "$ cat abc"]
    assert s.line(b"2\t") == b"cat abc2 \n"


@pytest.mark.parametrize("cols, rows", [(80, 3), (40, 5), (20, 10)])
def test_the_listing_fills_columns_down_then_across(session, tmp_path, cols, rows):
    work = tmp_path / "many"
    work.mkdir()
    names = ["m%02dxxxx" % i for i in range(20)]  # 8 wide with the blank: columns of 10
    for n in names:
        (work / n).write_text("")
    s = session(cwd=work, cols=cols)
    s.send(b"cat m\t\t")
    s.wait_for(lambda: s.display()[rows + 1] == "$ cat m")
    per_row = -(-len(names) // rows)
    listing = s.display()[1:rows + 1]
    for r in range(rows):
        expected = [names[r + c * rows] for c in range(per_row) if r + c * rows < len(names)]
        assert listing[r].split() == expected


@needs_root
def test_commands_runnable_only_by_their_owner_get_no_blank_for_others(tree, open_dir):
    work, env = tree
    s = EditorSession(open_dir, env=env, cwd=work)
    assert s.line(b"rooto\t") == b"rootonly \n"
    s.close()
    setpriv = shutil.which("setpriv") or "/usr/bin/setpriv"
    logs = open_dir / "nobody"
    logs.mkdir()
    os.chmod(logs, 0o777)
    u = EditorSession(logs, env=env, cwd=work, wrapper=(setpriv, "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                                            "--clear-groups", "--"))
    try:
        assert u.line(b"rooto\t") == b"rootonly\n"
        assert u.line(b"too\t") == b"tool\n"
    finally:
        u.close()


def test_a_stdin_that_is_no_terminal_is_read_as_plain_lines(tmp_path):
    log = tmp_path / "plain.log"
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    proc = subprocess.run([str(LINEEDIT_DRIVER), str(log), "> "], input=b"abc\n\x01\tdef\nlast",
                          capture_output=True, env=env, timeout=TIMEOUT)
    assert proc.returncode == 0
    assert proc.stdout == b"> > > > exit\n"
    assert log.read_bytes().split(b"\n", 1)[1] == b"4:abc\n6:\x01\tdef\n5:last\n"
