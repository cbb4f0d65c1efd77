"""ls: names and their order against coreutils' ls -1 on the fixture tree; the
long format against the files' own status (every file type and mode bit,
dates old, new and in the future, in a summer-time zone); the column layout,
errors and option precedence as golden cases."""
import os
import stat
import time

import pytest

from conftest import IS_ROOT, needs_root
from fixtures_files import ENV_C, NOBODY, SUMMER_TZ, in_mount_ns, run_path, tree  # noqa: F401

BERLIN = {**ENV_C, "TZ": SUMMER_TZ}


def set_times(root):
    """Distinct access and modification times, so time sorts have no ties."""
    names = sorted(p.name for p in root.iterdir())
    for i, name in enumerate(names):
        t = 1_600_000_000 + 7919 * ((i * 37) % len(names))
        os.utime(root / name, (t + 3 * i, t), follow_symlinks=False)


SAME_AS_COREUTILS = [
    [], ["-a"], ["-A"], ["-r"], ["-S"], ["-Sr"], ["-t"], ["-tr"], ["-u"], ["-d", "."],
    ["-d", "dir", "reg", "."], ["reg", "dir"], ["dir", "sock", "empty"],
    ["dir", "-a"], ["-L", "dirlink"], ["-r", "dir", "reg", "link"], ["-1"], ["missing", "reg"],
]


@pytest.mark.parametrize("args", SAME_AS_COREUTILS, ids=lambda a: " ".join(a) or "none")
def test_names_and_order_match_coreutils(tree, links_dir, args):
    set_times(tree)
    ours = run_path([links_dir / "ls", *args], cwd=tree)
    theirs = run_path(["/bin/ls", "-1", *args], cwd=tree)
    assert ours.stdout == theirs.stdout
    assert ours.status == (1 if theirs.status else 0)
    assert ours.stderr.replace(b"ls: ", b"") == theirs.stderr.replace(b"/bin/ls: cannot access '", b"") \
        .replace(b"': ", b": ")


def expected_long_line(path, name, numeric_pair=True, now=None):
    st = os.lstat(path)
    line = f"{stat.filemode(st.st_mode):<10} {st.st_nlink:4} "
    if numeric_pair:
        line += f"{st.st_uid:<8} {st.st_gid:<8}"
    if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
        line += f"{os.major(st.st_rdev):4}, {os.minor(st.st_rdev):3} "
    else:
        line += f"{st.st_size:9} "
    tm = time.localtime(st.st_mtime)
    age = (now or time.time()) - st.st_mtime
    line += time.strftime("%b %e", tm) + " "
    recent = -899 <= age <= 15767999
    line += time.strftime("%H:%M", tm) + " " if recent else " " + time.strftime("%Y", tm) + " "
    line += name
    if stat.S_ISLNK(st.st_mode):
        line += " -> " + os.readlink(path)
    return line


@pytest.fixture
def berlin():
    old = os.environ.get("TZ")
    os.environ["TZ"] = SUMMER_TZ
    time.tzset()
    yield
    if old is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = old
    time.tzset()


def _users():
    return [None, NOBODY] if IS_ROOT else [None]


@pytest.mark.parametrize("user", _users(), ids=lambda u: "root" if u is None else "nobody")
def test_long_format_of_every_file_kind(tree, links_dir, berlin, user):
    now = time.time()
    # Winter and summer dates, recent and old, and the edges of "recent".
    for name, age in [("reg", 3600), ("empty", 200 * 86400), ("sparse", 15767990), ("suid", 15768010),
                      ("sgid", -600), ("sticky", -1200), ("none", 40 * 365 * 86400)]:
        os.utime(tree / name, (now - age, now - age))
    r = run_path([links_dir / "ls", "-l"], cwd=tree, env=BERLIN, user=user)
    assert r.status == 0 and r.stderr == b""
    names = sorted(p.name for p in tree.iterdir() if not p.name.startswith("."))
    want = [expected_long_line(tree / n, n, now=now) for n in names]
    assert r.stdout.decode().splitlines() == want


@needs_root
def test_long_format_of_device_nodes_and_their_sizes_in_private_tmpfs(links_dir):
    r = in_mount_ns(
        'd=$(mktemp -d); mount -t tmpfs t "$d"; cd "$d"; mknod c c 4 64; mknod b b 259 1048575; '
        'mknod big c 4095 255; touch -d @1700000000 c b big; "$L/ls" -l; "$L/ls" -le c; '
        'cd /; umount "$d"; rmdir "$d"',
        env={**ENV_C, "L": str(links_dir)})
    assert r.status == 0, r.stderr
    ids = "0        0       "
    assert r.stdout.decode().splitlines() == [
        f"brw-r--r--    1 {ids} 259, 1048575 Nov 14  2023 b",
        f"crw-r--r--    1 {ids}4095, 255 Nov 14  2023 big",
        f"crw-r--r--    1 {ids}   4,  64 Nov 14  2023 c",
        f"crw-r--r--    1 {ids}   4,  64 Tue Nov 14 22:13:20 2023 c",
    ]
    assert os.path.exists("/dev/null") and stat.S_ISCHR(os.stat("/dev/null").st_mode)


def test_long_forms_ids_inodes_and_blocks(tree, links_dir):
    st = os.lstat(tree / "sparse")
    r = run_path([links_dir / "ls", "-lnis", "sparse"], cwd=tree)
    # The ids appear once even with -n; 64-bit inode, block and size counts.
    assert r.stdout.decode() == f"{st.st_ino:7} {st.st_blocks // 2:4} " + \
        expected_long_line(tree / "sparse", "sparse") + "\n"
    one = run_path([links_dir / "ls", "-l", "-1", "reg"], cwd=tree).stdout.decode()
    assert one.startswith("-rw-r--r--    2         6 ") and one.endswith(" reg\n")
    assert run_path([links_dir / "ls", "-C", "-l", "reg"], cwd=tree).stdout == \
        run_path([links_dir / "ls", "-l", "reg"], cwd=tree).stdout


COLUMNS = [
    (["-w", "20"], "a     ccc   e\nbb    dddd\n"),
    (["-w", "20", "-x"], "a     bb    ccc\ndddd  e\n"),
    (["-w", "20", "-T", "0"], "a   bb  ccc dddde\n"),
    (["-w", "12"], "a     dddd\nbb    e\nccc\n"),
    (["-w", "11"], "a\nbb\nccc\ndddd\ne\n"),
    (["-w", "0"], "a\nbb\nccc\ndddd\ne\n"),
    (["-w", "80", "-T", "60"], "a\nbb\nccc\ndddd\ne\n"),
    (["-w", "40", "-T", "65536"], "a   bb  ccc dddde\n"),
]


@pytest.mark.parametrize("args,out", COLUMNS, ids=lambda v: repr(v))
def test_columns_at_several_widths(tmp_path, links_dir, args, out):
    for n in ["a", "bb", "ccc", "dddd", "e"]:
        (tmp_path / n).touch()
    r = run_path([links_dir / "ls", "-C", *args], cwd=tmp_path)
    assert (r.status, r.stdout.decode(), r.stderr) == (0, out, b"")


def test_columns_with_inodes_wider_than_estimated_stay_separated(tmp_path, links_dir):
    for n in ["a", "b", "c"]:
        (tmp_path / n).touch()
    out = run_path([links_dir / "ls", "-C", "-i", "-w", "200"], cwd=tmp_path).stdout.decode()
    assert len(out.splitlines()) == 1
    assert [w for w in out.split() if not w.isdigit()] == ["a", "b", "c"]


PRECEDENCE = [
    # -x clears what -d set; -a with -x hides dot names, -A with -x shows them.
    (["-d", "-x", "dir"], "inner\n"),
    (["-a", "-x", "dir"], "inner\n"),
    (["-A", "-x", "dir"], ".hidden\ninner\n"),
    (["-d", "dir"], "dir\n"),
    (["-S", "-X", "s"], "a.z\nb.a\n"),
    (["-t", "-v", "s"], "a.z\nb.a\n"),
    (["-t", "-S", "s"], "b.a\na.z\n"),
    (["-c", "-S", "s"], "a.z\nb.a\n"),
    (["-u", "-c", "s"], "b.a\na.z\n"),
]


@pytest.mark.parametrize("args,out", PRECEDENCE, ids=lambda v: repr(v))
def test_option_precedence(tree, links_dir, args, out):
    s = tree / "s"
    s.mkdir()
    (s / "a.z").write_bytes(b"1")
    (s / "b.a").write_bytes(b"22")
    os.utime(s / "a.z", (1_000_000_000, 1_600_000_000))
    os.utime(s / "b.a", (1_600_000_000, 1_000_000_000))
    r = run_path([links_dir / "ls", *args], cwd=tree)
    assert (r.status, r.stdout.decode(), r.stderr) == (0, out, b"")


def test_symlinked_directory_operand_is_a_link_unless_followed(tree, links_dir):
    assert run_path([links_dir / "ls", "dirlink"], cwd=tree).stdout == b"dirlink\n"
    assert run_path([links_dir / "ls", "-L", "dirlink"], cwd=tree).stdout == b"inner\n"


def test_errors_leave_the_rest_listed(tree, links_dir):
    r = run_path([links_dir / "ls", "missing", "reg", "dir"], cwd=tree)
    assert r.status == 1
    assert r.stderr == b"ls: missing: No such file or directory\n"
    assert r.stdout == b"reg\n\ndir:\ninner\n"
    r = run_path([links_dir / "ls", "-l", "-L", "dangling"], cwd=tree)
    assert (r.status, r.stdout) == (1, b"")
    for bad in ["-R", "-z"]:
        r = run_path([links_dir / "ls", bad], cwd=tree)
        assert r.status == 1 and b"Usage: ls [-1AacCdeilnLrSsTtuvwxXk]" in r.stderr


@needs_root
def test_unreadable_directory_as_an_ordinary_user(tree, links_dir):
    os.chmod(tree / "dir", 0o700)
    r = run_path([links_dir / "ls", "dir", "reg"], cwd=tree, user=NOBODY)
    assert r.status == 1
    assert r.stderr == b"ls: dir: Permission denied\n"
    assert r.stdout == b"reg\n\ndir:\n"


def test_terminal_gets_columns_sized_to_its_width(tmp_path, links_dir):
    import fcntl
    import pty
    import struct
    import subprocess
    import termios
    for n in ["a", "bb", "ccc", "dddd", "e"]:
        (tmp_path / n).touch()
    master, slave = pty.openpty()
    try:
        # 21 columns: one is kept free, so 20 are used: three 6-wide columns.
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 21, 0, 0))
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.ONLCR
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        p = subprocess.run([links_dir / "ls"], cwd=tmp_path, stdout=slave, stderr=subprocess.PIPE,
                           env=ENV_C, timeout=20)
        os.close(slave)
        slave = -1
        out = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)
    assert (p.returncode, p.stderr, out) == (0, b"", b"a     ccc   e\nbb    dddd\n")
