"""tftp against tftpd-hpa: real transfers, remote and local errors, names."""
import os

import pytest

from fixtures_tftp import PORT, tbox  # noqa: F401

HOST = ("127.0.0.1", PORT)


@pytest.mark.parametrize("size", [0, 512 * 2, 1000, 512 * 65537 + 100], ids=["empty", "512n", "odd", "wraps"])
def test_get_and_put(tbox, size):
    tbox.tftpd()
    content = os.urandom(size)
    (tbox.root / "src").write_bytes(content)
    r = tbox.tftp("-g", "-r", "src", "-l", "got", *HOST)
    assert (r.status, r.stderr) == (0, b""), r
    assert (tbox.cwd / "got").read_bytes() == content
    r = tbox.tftp("-p", "-l", "got", "-r", "back", *HOST)
    assert (r.status, r.stderr) == (0, b""), r
    assert (tbox.root / "back").read_bytes() == content


def test_standard_streams_and_default_names(tbox):
    tbox.tftpd()
    content = os.urandom(3000)
    r = tbox.tftp("-p", "-l", "-", "-r", "from-stdin", *HOST, input=content)
    assert (r.status, r.stderr) == (0, b""), r
    assert (tbox.root / "from-stdin").read_bytes() == content
    r = tbox.tftp("-g", "-l", "-", "-r", "from-stdin", *HOST)
    assert (r.status, r.stdout) == (0, content), r

    (tbox.root / "sub").mkdir()
    (tbox.root / "sub" / "name.txt").write_bytes(b"hello\n")
    r = tbox.tftp("-g", "-r", "sub/name.txt", *HOST)
    assert r.status == 0, r
    assert (tbox.cwd / "name.txt").read_bytes() == b"hello\n"  # the last component, here
    # Only -l: the remote name is the local one; the later of -g and -p counts.
    r = tbox.tftp("-g", "-p", "-l", "name.txt", *HOST)
    assert r.status == 0, r
    assert (tbox.root / "name.txt").read_bytes() == b"hello\n"


@pytest.mark.parametrize("args", [
    ["-g", "127.0.0.1"], ["-r", "x", "127.0.0.1"], ["-g", "-r", "x"], [],
])
def test_usage(tbox, args):
    r = tbox.tftp(*args)
    assert r.status == 1 and b"Usage" in r.stderr, r


@pytest.mark.parametrize("remote", ["sub/..", ".", "dir/"])
def test_no_local_name_in_the_remote_one(tbox, remote):
    r = tbox.tftp("-g", "-r", remote, *HOST)
    assert r.status == 1, r
    assert r.stderr == f"tftp: local file: no file name in {remote}\n".encode()
    assert list(tbox.cwd.iterdir()) == []


def test_remote_and_local_errors(tbox):
    tbox.tftpd()
    (tbox.cwd / "keep").write_bytes(b"precious")
    r = tbox.tftp("-g", "-r", "nosuch", "-l", "keep", *HOST)
    assert (r.status, r.stderr) == (1, b"tftp: server says: File not found\n"), r
    assert (tbox.cwd / "keep").read_bytes() == b"precious"  # untouched
    r = tbox.tftp("-g", "-r", "nosuch", *HOST)
    assert r.status == 1 and not (tbox.cwd / "nosuch").exists(), r

    r = tbox.tftp("-p", "-l", "missing", "-r", "x", *HOST)
    assert (r.status, r.stderr) == (1, b"tftp: local file: No such file or directory\n"), r

    (tbox.root / "src").write_bytes(b"data")
    r = tbox.tftp("-g", "-r", "src", "-l", "no/such/dir/file", *HOST)
    assert (r.status, r.stderr) == (1, b"tftp: local file: No such file or directory\n"), r

    r = tbox.tftp("-g", "-r", "n" * 507, "-l", "x", *HOST)
    assert (r.status, r.stderr) == (1, b"tftp: too long remote-filename\n"), r
    assert not (tbox.cwd / "x").exists()

    r = tbox.tftp("-p", "-l", "keep", "-r", "no/such/dir/file", *HOST)
    assert r.status == 1 and r.stderr.startswith(b"tftp: server says: "), r
