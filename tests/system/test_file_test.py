"""test and [: every operator, grouping and the argument-count rules, judged
against dash's test built-in and coreutils' test on the same words; the error
messages, which the others word differently, against our own texts."""
import os
import pytest

from conftest import IS_MIPS, IS_ROOT, needs_root
from fixtures_files import NOBODY, in_mount_ns, run_path, tree  # noqa: F401

LONG_BITS = 32 if IS_MIPS else 64
LONG_MAX = 2 ** (LONG_BITS - 1) - 1
LONG_MIN = -(2 ** (LONG_BITS - 1))

# Words whose outcome dash and coreutils agree on; {t} is the fixture tree.
EXPRESSIONS = [
    [], [""], ["x"], ["-f"], ["!"], ["-n"], ["("],
    ["!", "x"], ["!", ""], ["-n", ""], ["-z", ""], ["-n", "a"], ["-z", "a"],
    ["x", "=", "x"], ["x", "!=", "x"], ["a", "<", "b"], ["b", "<", "a"], ["a", ">", "b"],
    ["b", ">", "a"], ["!", "x", "=", "x"], ["!", "x", "=", "y"], ["=", "=", "="],
    ["1", "-o", "", "-a", ""], ["", "-o", "", "-o", "x"],
    ["(", "x", ")"], ["(", "", ")"], ["!", "(", "x", "=", "y", ")"],
    ["(", "a", "=", "b", "-o", "c", ")", "-a", "d"], ["x", "-a", "!", ""],
    ["10", "-gt", "9"], ["010", "-eq", "10"], [" 7 ", "-eq", "7"], ["-3", "-lt", "2"],
    ["5", "-ne", "5"], ["5", "-ge", "5"], ["4", "-le", "3"], ["1", "-eq", "1", "-a", "2", "-lt", "3"],
    [str(LONG_MAX), "-gt", str(LONG_MAX - 1)], [str(LONG_MIN), "-lt", "0"],
    ["-t", "99"],
]

FILE_TESTS = [
    (op, name)
    for op in ["-r", "-w", "-x", "-e", "-f", "-d", "-c", "-b", "-p", "-S", "-s", "-u", "-g",
               "-k", "-h", "-L", "-O", "-G"]
    for name in ["reg", "empty", "sparse", "dir", "fifo", "sock", "link", "dangling", "dirlink",
                 "suid", "sgid", "sticky", "none", "exec", "with blank", "missing"]
]

BINARY_FILES = [
    ["reg", "-ef", "hard"], ["reg", "-ef", "link"], ["reg", "-ef", "empty"], ["reg", "-ef", "missing"],
    ["new", "-nt", "old"], ["old", "-nt", "new"], ["new", "-ot", "old"], ["old", "-ot", "new"],
    ["new", "-nt", "missing"], ["missing", "-ot", "new"], ["missing", "-nt", "missing"],
]


def dash_status(words, cwd=None, user=None):
    return run_path(["dash", "-c", 'test "$@"', "sh", *words], cwd=cwd, user=user).status


def ours(run_kind, words, links_dir, cwd=None, user=None):
    """Our status through `test` and through `[` (which must agree)."""
    a = run_path([links_dir / "test", *words], cwd=cwd, user=user)
    b = run_path([links_dir / "[", *words, "]"], cwd=cwd, user=user)
    assert (a.status, a.stdout, a.stderr) == (b.status, b.stdout, b.stderr.replace(b"[: ", b"test: "))
    return a


@pytest.mark.parametrize("words", EXPRESSIONS, ids=lambda w: " ".join(w) or "none")
def test_expressions_agree_with_dash_and_coreutils(words, links_dir):
    r = ours("test", words, links_dir)
    assert r.stderr == b"" and r.stdout == b""
    assert r.status == dash_status(words)
    theirs = run_path(["/usr/bin/test", *words]).status
    assert theirs == 2 and ("<" in words or ">" in words) or r.status == theirs


def _user_cases():
    yield None
    if IS_ROOT:
        yield NOBODY


@pytest.mark.parametrize("user", list(_user_cases()), ids=lambda u: "root" if u is None else "nobody")
def test_file_operators_agree_with_dash(tree, links_dir, user):
    old, new = tree / "old", tree / "new"
    old.touch(); new.touch()
    os.utime(old, (1_000_000_000, 1_000_000_000))
    os.utime(new, (1_500_000_000, 1_500_000_000))
    wrong = []
    for words in [list(c) for c in FILE_TESTS] + BINARY_FILES:
        got = ours("test", words, links_dir, cwd=tree, user=user).status
        want = dash_status(words, cwd=tree, user=user)
        if got != want:
            wrong.append((words, got, want))
    assert wrong == []


@needs_root
def test_device_operators_in_private_tmpfs(links_dir):
    r = in_mount_ns(
        'd=$(mktemp -d); mount -t tmpfs t "$d"; mknod "$d/c" c 1 3; mknod "$d/b" b 7 0; '
        'for op in -c -b -e -f; do for f in c b; do '
        'a=0; b=0; "$L/test" $op "$d/$f" || a=$?; dash -c "test $op $d/$f" || b=$?; '
        'echo "$op $f $a $b"; done; done; '
        'umount "$d"; rmdir "$d"',
        env={**os.environ, "L": str(links_dir)})
    assert r.status == 0, r.stderr
    rows = [line.split() for line in r.stdout.decode().splitlines()]
    assert len(rows) == 8 and all(row[2] == row[3] for row in rows)
    assert {tuple(row[:3]) for row in rows if row[2] == "0"} == {("-c", "c", "0"), ("-b", "b", "0"),
                                                                   ("-e", "c", "0"), ("-e", "b", "0")}


def test_root_reads_and_writes_anything_but_executes_only_with_a_bit(tree, links_dir):
    if not IS_ROOT:
        pytest.skip("needs root")
    assert ours("test", ["-r", tree / "none"], links_dir).status == 0
    assert ours("test", ["-w", tree / "none"], links_dir).status == 0
    assert ours("test", ["-x", tree / "none"], links_dir).status == 1
    assert ours("test", ["-x", tree / "exec"], links_dir).status == 0


# Errors: our wording after the applet name, status 1.
ERRORS = [
    (["x", "-a"], "argument expected"),
    (["x", "="], "=: argument expected"),
    (["!", "-f"], None),
    (["x", "y"], "y: unknown operand"),
    (["(", "x"], "closing paren expected"),
    (["x", "-o", "-z"], "-z: argument expected"),
    (["5x", "-eq", "5"], "5x: bad number"),
    (["5", "-eq", "5 x"], "5 x: bad number"),
    ([str(LONG_MAX + 1), "-eq", "1"], f"{LONG_MAX + 1}: out of range"),
    (["1", "-eq", str(LONG_MIN - 1)], f"{LONG_MIN - 1}: out of range"),
    (["-t", "x"], "x: bad number"),
]


@pytest.mark.parametrize("words,message", ERRORS, ids=lambda v: repr(v))
def test_errors_are_reported_once_and_fail(words, message, links_dir):
    r = ours("test", words, links_dir)
    if message is None:
        assert r.status == 1 and r.stderr == b""
        return
    assert (r.status, r.stdout, r.stderr) == (1, b"", f"test: {message}\n".encode())


def test_negation_covers_one_primary_only(run):
    # "!" before a four-word expression negates its first primary alone.
    assert run("test", "!", "", "-a", "").status == 1
    assert run("test", "!", "x", "-a", "").status == 1
    assert run("test", "!", "", "-o", "").status == 0


def test_empty_number_is_zero_and_help_is_an_operand(run):
    assert run("test", "", "-eq", "0").status == 0
    assert run("test", "--help").status == 0
    assert run("test", "--help").stderr == b""
    assert run("[", "--help", "=", "--help", "]").status == 0


@pytest.mark.parametrize("args,stderr", [
    ([], b"[: missing ]\n"), (["x"], b"[: missing ]\n"), (["x", "]", "y"], b"[: missing ]\n"),
])
def test_bracket_needs_its_closing_word(run, args, stderr):
    r = run("[", *args)
    assert (r.status, r.stderr) == (1, stderr)
    assert run("[", "]").status == 1
