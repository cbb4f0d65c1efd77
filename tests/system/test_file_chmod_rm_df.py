"""chmod against coreutils' chmod (modes, -R over the fixture tree), rm's
refusals and prompts, and df on tmpfs, stacked and loop mounts in a private
mount namespace, against coreutils' df."""
import os
import re
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import BIN, IS_MIPS, IS_ROOT, needs_root
from fixtures_files import ENV_C, NOBODY, in_mount_ns, make_tree, run_path, tree  # noqa: F401

MODES = ["644", "0", "7777", "4755", "u+x", "go-r", "a=rw", "u=g", "u=u", "a=g", "a=X", "o=u",
         "+X", "a+X", "u+s,g+s", "+t", "o-t", "=", "u=rwx,g=rx,o=", "ug+w,o-w", "a-x,u+x",
         "g=o,o=u", "-w", "u+rwxst", "=r", "go=u-w"]
STARTS = [0o100755, 0o100644, 0o100000, 0o104711, 0o102750, 0o40755, 0o41777]


def _copies_cleared_class(mode):
    """Whether a clause like u=u or a=g copies a class its "=" cleared: ours
    copies the cleared bits, coreutils the bits from before."""
    for clause in mode.split(","):
        m = re.fullmatch(r"([augo]*)=([ugo])", clause)
        who = m and (m.group(1).replace("a", "ugo") or "ugo")
        if m and m.group(2) in who:
            return True
    return False


def _mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.mark.parametrize("mode", MODES)
def test_modes_match_coreutils(tmp_path, links_dir, mode):
    old = os.umask(0o022)
    try:
        wrong = []
        for i, start in enumerate(STARTS):
            paths = []
            for who in ("ours", "theirs"):
                p = tmp_path / f"{who}{i}"
                if stat.S_ISDIR(start):
                    p.mkdir()
                else:
                    p.touch()
                os.chmod(p, stat.S_IMODE(start))
                paths.append(p)
            a = run_path([links_dir / "chmod", "--", mode, paths[0]])
            b = run_path(["/bin/chmod", "--", mode, paths[1]])
            # Coreutils keeps a directory's set-id bits under short octal modes.
            if stat.S_ISDIR(start) and mode[0].isdigit() and len(mode) < 5:
                continue
            # Coreutils counts the sticky bit as part of "o".
            if start & 0o1000 and ("o=" in mode or "o-t" in mode):
                continue
            if _copies_cleared_class(mode):
                continue
            if (a.status, _mode_of(paths[0])) != (b.status, _mode_of(paths[1])):
                wrong.append((oct(start), oct(_mode_of(paths[0])), oct(_mode_of(paths[1]))))
        assert wrong == []
    finally:
        os.umask(old)


def tree_modes(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = Path(dirpath) / n
            out[str(p.relative_to(root))] = _mode_of(p)
    return out


@pytest.mark.parametrize("mode", ["700", "u-w,+t", "a=X", "g+s"])
def test_recursive_walk_matches_coreutils_and_never_follows_links(links_dir, mode):
    with tempfile.TemporaryDirectory(prefix="ombrix-chmod-") as d:
        d = Path(d)
        outside = d / "outside"
        outside.mkdir()
        (outside / "target").write_text("t")
        os.chmod(outside / "target", 0o640)
        roots = []
        for who in ("ours", "theirs"):
            r = d / who
            r.mkdir()
            make_tree(r)
            os.symlink(outside, r / "dir" / "out-dir")
            os.symlink(outside / "target", r / "dir" / "out-file")
            roots.append(r)
        a = run_path([links_dir / "chmod", "-R", mode, roots[0]])
        b = run_path(["/bin/chmod", "-R", mode, roots[1]])
        assert (a.status, a.stderr) == (b.status, b"")
        assert tree_modes(roots[0]) == tree_modes(roots[1])
        assert (_mode_of(outside), _mode_of(outside / "target")) == (0o755, 0o640)


def test_link_operand_changes_its_target(tree, links_dir):
    assert run_path([links_dir / "chmod", "600", tree / "link"]).status == 0
    assert _mode_of(tree / "reg") == 0o600
    assert _mode_of(tree / "link") == 0o777


USAGE = [["644"], [], ["644", "f", "-x"], ["-Rx", "644", "f"], ["-R"]]


@pytest.mark.parametrize("args", USAGE, ids=repr)
def test_argument_forms_that_print_usage(tmp_path, links_dir, args):
    (tmp_path / "f").touch()
    r = run_path([links_dir / "chmod", *args], cwd=tmp_path)
    assert r.status == 1 and b"Usage: chmod [-R] MODE[,MODE]... FILE..." in r.stderr


def test_argument_forms_that_work(tmp_path, links_dir):
    f, dashed = tmp_path / "f", tmp_path / "-f"
    f.touch(); dashed.touch()
    os.chmod(f, 0o666)
    os.chmod(dashed, 0o600)
    assert run_path([links_dir / "chmod", "-w", "f"], cwd=tmp_path).status == 0
    assert _mode_of(f) == 0o466  # the umask (022) keeps g and o writable
    assert run_path([links_dir / "chmod", "--", "644", "-f"], cwd=tmp_path).status == 0
    assert _mode_of(dashed) == 0o644
    assert run_path([links_dir / "chmod", "700", "f", "-RR"], cwd=tmp_path).status == 0
    assert _mode_of(f) == 0o700


def test_bad_operands_and_bad_modes(tmp_path, links_dir):
    (tmp_path / "f").touch()
    os.chmod(tmp_path / "f", 0o644)
    r = run_path([links_dir / "chmod", "nonsense", "missing", "f"], cwd=tmp_path)
    assert (r.status, r.stderr) == (1, b"chmod: missing: No such file or directory\n"
                                       b"chmod: invalid mode: nonsense\n")
    r = run_path([links_dir / "chmod", "600", "missing", "f"], cwd=tmp_path)
    assert (r.status, _mode_of(tmp_path / "f")) == (1, 0o600)


@pytest.mark.parametrize("text, before, status, after", [
    ("u+x,", 0o644, 1, 0o644),       # an empty clause after the comma
    ("go=g", 0o7777, 0, 0o5700),     # the copy letter reads the bits "=" cleared
    ("u=u", 0o754, 0, 0o054),
])
def test_mode_texts_clause_by_clause(tmp_path, links_dir, text, before, status, after):
    f = tmp_path / "f"
    f.touch()
    os.chmod(f, before)
    r = run_path([links_dir / "chmod", text, "f"], cwd=tmp_path)
    assert (r.status, _mode_of(f)) == (status, after), r
    if status:
        assert r.stderr == f"chmod: invalid mode: {text}\n".encode()


@needs_root
def test_ordinary_user_cannot_change_and_is_told_twice_for_a_directory(tree, links_dir):
    r = run_path([links_dir / "chmod", "-R", "777", tree / "dir", tree / "reg"], user=NOBODY)
    assert r.status == 1
    d, reg = tree / "dir", tree / "reg"
    assert r.stderr == (f"chmod: {d}: Operation not permitted\nchmod: {d}: Operation not permitted\n"
                        f"chmod: {reg}: Operation not permitted\n").encode()
    assert _mode_of(tree / "dir" / "inner") == 0o644


# ---- rm ----

def test_rm_refuses_dot_names_and_goes_on(tmp_path, links_dir):
    d = tmp_path / "d"
    (d / "sub").mkdir(parents=True)
    (tmp_path / "f").touch()
    r = run_path([links_dir / "rm", "-r", ".", "d/..", "d/./", "f", "d/"], cwd=tmp_path)
    assert r.status == 1
    assert r.stderr == b"rm: cannot remove `.' or `..'\n" * 3
    assert list(tmp_path.iterdir()) == []


def test_rm_operands_and_flags(tmp_path, links_dir):
    (tmp_path / "d").mkdir()
    (tmp_path / "a").touch()
    r = run_path([links_dir / "rm", "d", "missing", "a"], cwd=tmp_path)
    assert r.status == 1
    assert r.stderr == b"rm: d: is a directory\nrm: cannot remove `missing': No such file or directory\n"
    assert not (tmp_path / "a").exists()
    assert run_path([links_dir / "rm", "-f"]).status == 0
    r = run_path([links_dir / "rm"])
    assert r.status == 1 and b"Usage: rm [OPTION]... FILE..." in r.stderr
    assert run_path([links_dir / "rm", "-f", "missing"], cwd=tmp_path).status == 0
    # The later of -i and -f wins.
    (tmp_path / "b").touch()
    r = run_path([links_dir / "rm", "-if", "b"], cwd=tmp_path, input=b"n\n")
    assert (r.status, r.stderr, (tmp_path / "b").exists()) == (0, b"", False)
    (tmp_path / "c").touch()
    r = run_path([links_dir / "rm", "-fi", "c"], cwd=tmp_path, input=b"n\n")
    assert (r.status, r.stderr, (tmp_path / "c").exists()) == (0, b"rm: remove `c'? ", True)
    r = run_path([links_dir / "rm", "-fi", "c"], cwd=tmp_path, input=b"y\n")
    assert (tmp_path / "c").exists() is False


def test_rm_removes_the_fixture_tree_without_following_links(links_dir):
    with tempfile.TemporaryDirectory(prefix="ombrix-rm-") as d:
        d = Path(d)
        keep = d / "keep"
        keep.mkdir()
        (keep / "precious").touch()
        victim = make_tree(d / "victim" if (d / "victim").mkdir() is None else None)
        os.symlink(keep, victim / "dir" / "to-keep")
        r = run_path([links_dir / "rm", "-r", victim])
        assert (r.status, r.stderr) == (0, b"")
        assert not victim.exists() and (keep / "precious").exists()


def _chroot_copy(root):
    """The binary and the libraries it needs, under root."""
    (root / "bin").mkdir()
    shutil.copy(BIN, root / "bin" / "ombrix")
    ldd = subprocess.run(["ldd", str(BIN)], capture_output=True, text=True)
    for line in ldd.stdout.splitlines():
        for word in line.split():
            if word.startswith("/") and os.path.exists(word):
                dst = root / word.lstrip("/")
                dst.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy(word, dst)


@needs_root
def test_rm_refuses_the_root_directory_by_identity(tmp_path):
    # Chrooted into a private tmpfs, so a fault could only empty that tmpfs.
    _chroot_copy(tmp_path)
    r = in_mount_ns(
        'r=$(mktemp -d); mount -t tmpfs t "$r"; cp -a "$SRC/." "$r/"; touch "$r/marker"; mkdir "$r/again"; '
        'mount --bind "$r" "$r/again"; '
        'chroot "$r" /bin/ombrix rm -rf / //. /again /again/ /bin/.. || echo "status $?"; '
        'ls "$r"; umount "$r/again"; umount "$r"; rmdir "$r"',
        env={**ENV_C, "SRC": str(tmp_path)})
    assert r.status == 0, r.stderr
    # (a sanitizer build may add its own "==" notes: no /proc in there)
    assert [e for e in r.stderr.decode().splitlines() if e.startswith("rm:")] == [
        "rm: cannot remove the root directory `/'", "rm: cannot remove `.' or `..'",
        "rm: cannot remove the root directory `/again'", "rm: cannot remove the root directory `/again'",
        "rm: cannot remove `.' or `..'"]
    assert r.stdout.decode().split()[:2] == ["status", "1"]
    assert "marker" in r.stdout.decode()


# ---- df ----

HEADER = b"Filesystem           1k-blocks      Used Available Use% Mounted on\n"


def test_df_operands_and_errors(run, tmp_path):
    r = run("df", "-k", "/nonexistent-path")
    assert (r.status, r.stdout, r.stderr) == (1, HEADER, b"df: /nonexistent-path: can't find mount point.\n")
    r = run("df", "-z")
    assert r.status == 1 and b"Usage: df [-k] [FILESYSTEM ...]" in r.stderr


@needs_root
def test_df_on_tmpfs_stacked_and_loop_mounts_matches_coreutils(links_dir):
    if not os.path.exists("/dev/loop-control") or shutil.which("mkfs.ext2") is None:
        pytest.skip("no loop devices or mkfs.ext2 here")
    script = (
        'd=$(mktemp -d); mount -t tmpfs -o size=8m small "$d"; mkdir "$d/a" "$d/b" "$d/c"; '
        'mount -t tmpfs -o size=4m lower "$d/a"; mount -t tmpfs -o size=12m upper "$d/a"; '
        'head -c 3000000 /dev/zero >"$d/a/fill"; mount -t tmpfs -o size=0 -o nr_inodes=0 zero "$d/c" || true; '
        'truncate -s 64m "$d/img"; mkfs.ext2 -q -F "$d/img"; mount -o loop "$d/img" "$d/b"; '
        'echo OURS; "$L/df" "$d" "$d/a" "$d/a/fill" "$d/b"; echo ALL; "$L/df"; '
        'echo THEIRS; df -k --output=size,used,avail,target "$d" "$d/a" "$d/a/fill" "$d/b" | tail -n +2; '
        'umount "$d/b"; umount "$d/a"; umount "$d/a"; umount "$d/c" 2>/dev/null || true; umount "$d"; rmdir "$d"')
    r = in_mount_ns(script, env={**ENV_C, "L": str(links_dir)})
    assert r.status == 0, r.stderr
    text = r.stdout.decode()
    ours = text.split("OURS\n")[1].split("ALL\n")[0].splitlines()
    everything = text.split("ALL\n")[1].split("THEIRS\n")[0].splitlines()
    theirs = text.split("THEIRS\n")[1].splitlines()
    assert ours[0] == HEADER.decode().rstrip("\n")
    rows = [line.split() for line in ours[1:]]
    assert [row[0] for row in rows[:3]] == ["small", "upper", "upper"]
    assert rows[3][0].startswith("/dev/loop")
    assert [row[1:4] + row[5:] for row in rows] == [line.split()[:3] + line.split()[3:] for line in theirs]
    for row in rows:
        total, used, avail, pct = int(row[1]), int(row[2]), int(row[3]), int(row[4].rstrip("%"))
        assert pct == ((used * 100 + (used + avail) // 2) // (used + avail) if used + avail else 0)
    # Without operands the stacked mount's lower layer is listed as it reads.
    assert sum(1 for line in everything if line.startswith("lower ") or line.startswith("upper ")) == 2


def _root_device():
    root = os.stat("/").st_dev
    for name in os.listdir("/dev"):
        try:
            st = os.stat("/dev/" + name)
        except OSError:
            continue
        if stat.S_ISBLK(st.st_mode) and st.st_rdev == root:
            return "/dev/" + name
    return "/dev/root"


@needs_root
def test_df_table_skips_rootfs_and_empty_file_systems(links_dir):
    # A mount table of our own over a private /proc: rootfs and 0-block
    # entries are left out without operands, /dev/root is named by its device.
    script = (
        'd=$(mktemp -d); mount -t tmpfs -o size=400k small "$d"; '
        'mount -t tmpfs fake /proc; mkdir /proc/self; printf "$ENVIRON\\0" >/proc/self/environ; '
        'printf "rootfs / rootfs rw 0 0\\n/dev/root / ext4 rw 0 0\\nsysfs /sys sysfs rw 0 0\\n'
        'small $d tmpfs rw 0 0\\n" >/proc/mounts; '
        '"$L/df"; echo "status $?"; "$L/df" /sys "$d"; echo "status $?"; '
        'umount /proc; umount "$d"; rmdir "$d"')
    # The sanitizer reads its options from /proc/self/environ and its leak
    # checker needs the real /proc: both are off inside the fake one.
    environ = "ASAN_OPTIONS=" + ":".join(filter(None, [ENV_C.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    r = in_mount_ns(script, env={**ENV_C, "L": str(links_dir), "ENVIRON": environ})
    assert r.status == 0, r.stderr
    out = r.stdout.decode().split("status ")
    rows = [line.split() for line in out[0].splitlines()[1:]]
    assert [row[0] for row in rows] == [_root_device(), "small"] and rows[0][5] == "/"
    assert rows[1][:5] == ["small", "400", "0", "400", "0%"]
    assert out[1].startswith("0\n")
    rows = [line.split() for line in out[1].splitlines()[2:]]
    assert [row[0] for row in rows] == ["sysfs", "small"]
    assert rows[0][1:5] == ["0", "0", "0", "0%"]
