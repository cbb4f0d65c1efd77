"""echo and cat against coreutils' echo -e and cat on the same input; the
escapes where echo keeps its own rules are golden cases."""
import subprocess

import pytest

from conftest import IS_MIPS
from fixtures_files import SPARSE_SIZE, run_path, tree  # noqa: F401

# Arguments that coreutils' echo -e prints the same way.
SAME_AS_ECHO_E = [
    [], [""], ["a", "b"], ["  spaced  ", "x"], ["a\\cb", "c"], ["\\0101"], ["x\\"], ["a\\tb\\n"],
    ["\\a\\b\\f\\r\\v\\\\"], ["\\x41\\x4g\\xz"], ["\\x"], ["\\0"], ["\\08"], ["\\q"], ["\\012\\0"],
]

# Our own rules: no options, "\1".."\7" stay as typed, no "\e", octal stops below 256.
GOLDEN = [
    (["-n", "x"], b"-n x\n"),
    (["-e", "-E", "a"], b"-e -E a\n"),
    (["\\101"], b"\\101\n"),
    (["\\7\\1"], b"\\7\\1\n"),
    (["\\e"], b"\\e\n"),
    (["\\0777"], b"?7\n"),
    (["a", "b\\c", "never"], b"a b"),
]


@pytest.mark.parametrize("args", SAME_AS_ECHO_E, ids=repr)
def test_echo_matches_coreutils_with_escapes(run, args):
    r = run("echo", *args)
    assert (r.status, r.stderr) == (0, b"")
    assert r.stdout == run_path(["/bin/echo", "-e", *args]).stdout


@pytest.mark.parametrize("args,out", GOLDEN, ids=repr)
def test_echo_golden(run, args, out):
    r = run("echo", *args)
    assert (r.status, r.stdout, r.stderr) == (0, out, b"")


def test_echo_to_a_full_device_fails(links_dir):
    with open("/dev/full", "wb") as full:
        p = subprocess.run([links_dir / "echo", "x"], stdout=full, stderr=subprocess.PIPE, timeout=10)
    assert p.returncode == 1


def test_cat_copies_operands_and_goes_on_past_failures(run, tree):
    (tree / "a").write_bytes(b"first\n")
    (tree / "b").write_bytes(bytes(range(256)) * 1000)
    for args, stdin in [([], b"from stdin"), (["-"], b"dash"), (["a", "-", "b"], b"mid"),
                        (["a", "missing", "b"], b""), (["dir", "a"], b""), (["-u", "a"], b""),
                        (["a", "a"], b"")]:
        ours = run("cat", *args, input=stdin, cwd=tree)
        theirs = run_path(["/bin/cat", *args], input=stdin, cwd=tree)
        assert ours.stdout == theirs.stdout, args
        assert ours.status == theirs.status, args
        assert ours.stderr == theirs.stderr.replace(b"/bin/cat:", b"cat:"), args


def test_cat_unknown_option_prints_usage(run):
    r = run("cat", "-z")
    assert r.status == 1 and b"Usage: cat [-u] [FILE]..." in r.stderr


def test_cat_copies_past_4_gib(links_dir, tree):
    # A sparse file with a marker at its end: every byte must reach the pipe.
    with open(tree / "sparse", "r+b") as f:
        f.seek(SPARSE_SIZE - 6)
        f.write(b"marker")
    r = run_path(["bash", "-o", "pipefail", "-c", '"$0" "$1" | cmp - "$1"', links_dir / "cat",
                  tree / "sparse"], timeout=600 if IS_MIPS else 120)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")


def test_cat_reports_a_failed_write(links_dir, tree):
    with open("/dev/full", "wb") as full:
        p = subprocess.run([links_dir / "cat", tree / "reg"], stdout=full, stderr=subprocess.PIPE,
                           timeout=10)
    assert p.returncode == 1
    assert p.stderr == b"cat: Write Error: No space left on device\n"
