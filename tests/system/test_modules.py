"""insmod, lsmod and rmmod. This kernel loads no modules, so the module
system calls are watched and answered by strace (results injected); lsmod
reads a /proc/modules fixture on a tmpfs over /proc in a private mount
namespace."""
import os
import re
import shutil
import subprocess

import pytest

from conftest import IS_MIPS, _clean_env, needs_root

pytestmark = needs_root
injected = pytest.mark.skipif(IS_MIPS, reason="qemu-user answers the module system calls itself (ENOSYS), "
                                              "so strace cannot see or answer them")


# O_NONBLOCK | O_EXCL as strace shows delete_module's flags (it has no name for O_EXCL there).
FLAGS = f"O_NONBLOCK|{os.O_EXCL:#x}"


@pytest.fixture(autouse=True)
def _strace():
    if not shutil.which("strace"):
        pytest.skip("strace is not installed (scripts/setup.sh installs it)")


def no_leak_check_env():
    """The leak checker cannot run under ptrace; the other sanitizers still do."""
    env = _clean_env()
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    return env


def traced(links_dir, name, *args, inject=(), cwd=None):
    """Runs an applet under strace; (status, stderr text, module calls as strace shows them)."""
    log = os.path.join(cwd or "/tmp", f"strace-{os.getpid()}-{name}.log")
    argv = ["strace", "-f", "-qq", "-s", "256", "-o", log, "-e", "trace=init_module,delete_module"]
    for rule in inject:
        argv += ["-e", "inject=" + rule]
    argv += [str(links_dir / name), *map(str, args)]
    p = subprocess.run(argv, capture_output=True, env=no_leak_check_env(), timeout=20, cwd=cwd)
    with open(log) as f:
        calls = [re.sub(r"^\d+\s+", "", line.rstrip("\n")) for line in f if "_module(" in line]
    os.unlink(log)
    return p.returncode, p.stderr.decode(), calls


@pytest.fixture
def module(tmp_path):
    path = tmp_path / "m.ko"
    path.write_bytes(b"\x7fELF" + bytes(range(256)) * 4)
    return path


@injected
def test_insmod_passes_image_and_parameters(links_dir, module):
    size = module.stat().st_size
    status, err, calls = traced(links_dir, "insmod", module, "x=1", "y=a b", "-f",
                                inject=["init_module:retval=0"])
    assert (status, err) == (0, "")
    [call] = calls
    m = re.match(r'init_module\((0x[0-9a-f]+), (\d+), "(.*)"\) = 0 \(INJECTED\)$', call)
    assert m, call
    assert int(m.group(2)) == size
    assert m.group(3) == r'x=1 \"y=a b\" -f '
    status, err, calls = traced(links_dir, "insmod", module, inject=["init_module:retval=0"])
    assert status == 0 and re.search(r', ""\) = 0', calls[0])


@injected
@pytest.mark.parametrize("error,reason", [
    ("ENOEXEC", "Invalid module format"), ("ENOENT", "Unknown symbol in module"),
    ("ESRCH", "Module has wrong symbol version"), ("EINVAL", "Invalid parameters"),
    ("EEXIST", "File exists"), ("EPERM", "Operation not permitted"),
])
def test_insmod_refusals(links_dir, module, error, reason):
    status, err, calls = traced(links_dir, "insmod", module, inject=[f"init_module:error={error}"])
    system = os.strerror(getattr(__import__("errno"), error))
    assert status == 1
    assert err == f"insmod: cannot insert `{module}': {reason} (-1): {system}\n"


def test_insmod_file_failures_and_usage(links_dir, tmp_path, run):
    status, err, calls = traced(links_dir, "insmod", "-f", "m.ko", cwd=tmp_path)
    assert (status, calls) == (1, []) and err == "insmod: cannot open module `-f': No such file or directory\n"
    empty = tmp_path / "empty.ko"
    empty.write_bytes(b"")
    status, err, calls = traced(links_dir, "insmod", empty)
    assert status == 1 and calls == [] and err.startswith(f"insmod: cannot mmap `{empty}': ")
    r = run("insmod")
    assert r.status == 1 and b"Usage: insmod" in r.stderr


@injected
def test_rmmod_names_flags_and_results(links_dir, run):
    status, err, calls = traced(links_dir, "rmmod", "foo-bar.ko", "/x/foo-bar.o", "foo_bar", ".hidden",
                                inject=["delete_module:retval=0"])
    assert (status, err) == (0, "")
    assert calls == [f'delete_module("{n}", {FLAGS}) = 0 (INJECTED)' for n in ("foo_bar", "foo_bar", "foo_bar", "")]
    # The first fails (the kernel's own answer), the second is still removed, the status tells.
    status, err, calls = traced(links_dir, "rmmod", "a", "b", inject=["delete_module:retval=0:when=2+"])
    assert status == 1 and err.startswith("rmmod: a: ") and err.count("\n") == 1, err
    assert [c.split(",")[0] for c in calls] == ['delete_module("a"', 'delete_module("b"']
    assert calls[1].endswith("= 0 (INJECTED)")
    status, err, calls = traced(links_dir, "rmmod", "a", inject=["delete_module:error=EBUSY"])
    assert (status, err) == (1, "rmmod: a: Device or resource busy\n")
    r = run("rmmod")
    assert r.status == 1 and b"Usage: rmmod" in r.stderr
    r = run("rmmod", "-z", "a")
    assert r.status == 1 and b"Usage: rmmod" in r.stderr


@injected
@pytest.mark.parametrize("inject,status,err", [
    ("delete_module:retval=0", 0, ""),
    # A kernel that refuses the NULL name removed nothing: that is no success.
    ("delete_module:error=EFAULT", 1, "rmmod: rmmod: Bad address\n"),
    ("delete_module:error=EPERM", 1, "rmmod: rmmod: Operation not permitted\n"),
])
def test_rmmod_all(links_dir, inject, status, err):
    got_status, got_err, calls = traced(links_dir, "rmmod", "-a", "foo", inject=[inject])
    assert (got_status, got_err) == (status, err)
    assert len(calls) == 1 and calls[0].startswith(f"delete_module(NULL, {FLAGS})")


MODULES = ("nf_nat 49152 2 nft_chain_nat,xt_MASQUERADE, Live 0x0000000000000000\n"
           "bridge 311296 0 - Live 0x0000000000000000\n")


def in_proc_fixture(links_dir, modules):
    """lsmod with a tmpfs over /proc in a private mount namespace holding the fixture."""
    # The process's own entries stay reachable (the sanitizers read them).
    setup = ("mount -t tmpfs tmpfs /proc && mkdir /proc/.real && mount -t proc proc /proc/.real && "
             "ln -s .real/self /proc/self && ln -s .real/thread-self /proc/thread-self && ln -s .real/$$ /proc/$$")
    if modules is not None:
        setup += f" && printf '%s' '{modules}' > /proc/modules"
    p = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                        f'{setup} && exec "$0"', str(links_dir / "lsmod")],
                       capture_output=True, env=_clean_env(), timeout=20)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def test_lsmod_prints_the_list_under_its_header(links_dir):
    assert in_proc_fixture(links_dir, MODULES) == (0, "Module                  Size  Used by\n" + MODULES, "")
    status, out, err = in_proc_fixture(links_dir, None)
    assert (status, out) == (1, "Module                  Size  Used by\n")
    assert err == "lsmod: /proc/modules: No such file or directory\n"
