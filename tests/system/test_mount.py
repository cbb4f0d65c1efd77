"""mount and umount in a root of their own: the listing, option words and
their flags and data, /etc/fstab, type probing, the kernel's answers, and
umount by directory, device, -a, -r and -f. strace shows the calls made
(and fakes the kernel's answers where a real one cannot be had here)."""
import re

import pytest

from conftest import IS_MIPS, needs_root
from fixtures_mount import in_sandbox

pytestmark = needs_root

TRACE = "strace -f -o /tmp/trace -e trace=mount,umount2"


def calls(out, name="mount"):
    return [line for line in out.splitlines() if line.startswith(name + "(")]


def run(script, files=None):
    status, out, err = in_sandbox(script, files)
    return status, out, err


def test_listing_with_and_without_type():
    status, out, err = run("mkdir /mnt/a; /om/mount -t tmpfs -o size=1m tmpfs /mnt/a; echo rc=$?;"
                           " /om/mount; echo ---; /om/mount -t tmpfs; echo ---; cat /proc/mounts")
    listed, only_tmpfs, table = out.split("---\n")
    assert listed.startswith("rc=0\n")
    expected = [f"{d} on {m} type {t} ({o})" for d, m, t, o, *_ in
                (line.split() for line in table.splitlines())]
    assert listed.splitlines()[1:] == expected
    assert only_tmpfs.splitlines() == [e for e in expected if " type tmpfs " in e]
    assert "tmpfs on /mnt/a type tmpfs (rw,relatime,size=1024k)" in expected


@pytest.mark.parametrize("options, flags, data", [
    ("-o ro,noatime,size=4m,mode=755", "MS_MGC_VAL|MS_RDONLY|MS_NOATIME", '"size=4m,mode=755"'),
    ("-o RO", "MS_MGC_VAL|MS_RDONLY", '""'),
    ("-o noatime,atime", "MS_MGC_VAL", '""'),
    ("-o ro -w", "MS_MGC_VAL", '""'),
    ("-o rw -r", "MS_MGC_VAL|MS_RDONLY", '""'),
    ("-o nosuid,nodev,noexec,sync,nodiratime -o mode=700,,uid=0",
     "MS_MGC_VAL|MS_NOSUID|MS_NODEV|MS_NOEXEC|MS_SYNCHRONOUS|MS_NODIRATIME", '"mode=700,,uid=0"'),
    ("-o sync,async,defaults,noauto,exec,dev,suid,diratime", "MS_MGC_VAL", '""'),
])
def test_option_words_give_flags_and_data(options, flags, data):
    status, out, err = run(f"mkdir /mnt/a; {TRACE} /om/mount -t tmpfs {options} tmpfs /mnt/a; echo rc=$?;"
                           " cat /tmp/trace")
    assert "rc=0" in out, err
    assert calls("\n".join(traced(out))) == [f'mount("tmpfs", "/mnt/a", "tmpfs", {flags}, {data}) = 0']


def traced(out):
    """strace's lines without pids and padding."""
    return [re.sub(r"\)\s+= ", ") = ", re.sub(r"^\d+ +", "", line)) for line in out.splitlines()]


FSTAB = """# device  dir  type  options
tmpfs /mnt/a tmpfs size=1m,nosuid 0 0
tmpfs /mnt/b tmpfs noauto,ro 0 0

/dev/swap none swap sw 0 0
tmpfs /mnt/c tmpfs ro,mode=700 0 0
"""


def test_fstab_all_skips_noauto_and_swap():
    status, out, err = run(f"mkdir /mnt/a /mnt/b /mnt/c; {TRACE} /om/mount -a; echo rc=$?; cat /tmp/trace",
                           {"/etc/fstab": FSTAB})
    assert "rc=0" in out, err
    assert calls("\n".join(traced(out))) == [
        'mount("tmpfs", "/mnt/a", "tmpfs", MS_MGC_VAL|MS_NOSUID, "size=1m") = 0',
        'mount("tmpfs", "/mnt/c", "tmpfs", MS_MGC_VAL|MS_RDONLY, "mode=700") = 0']


def test_fstab_all_skips_only_the_whole_option_noauto():
    fstab = ("a /mnt/a tmpfs x-noautomount 0 0\nb /mnt/b tmpfs ro,noauto 0 0\n"
             "c /mnt/c tmpfs NOAUTO 0 0\nd /mnt/d tmpfs noauto=1,auto 0 0\n")
    status, out, err = run(f"mkdir /mnt/a /mnt/b /mnt/c /mnt/d; {TRACE} -e inject=mount:retval=0 /om/mount -a;"
                           " echo rc=$?; cat /tmp/trace", {"/etc/fstab": fstab})
    assert "rc=0" in out, err
    assert [re.match(r'mount\("(\w)"', c).group(1) for c in calls("\n".join(traced(out)))] == ["a", "c", "d"]


def test_fstab_all_fails_when_any_entry_fails_and_passes_busy():
    fstab = "tmpfs /mnt/missing tmpfs defaults 0 0\ntmpfs /mnt/a tmpfs defaults 0 0\n"
    status, out, err = run("mkdir /mnt/a; /om/mount -a; echo rc=$?", {"/etc/fstab": fstab})
    assert "rc=1" in out
    assert "mount: Mounting tmpfs on /mnt/missing failed: No such file or directory" in err
    # An entry the kernel calls busy (already mounted) passes silently.
    status, out, err = run("mkdir /mnt/a; strace -o /dev/null -e inject=mount:error=EBUSY /om/mount -a;"
                           " echo rc=$?", {"/etc/fstab": fstab.splitlines()[1] + "\n"})
    assert "rc=0" in out and err == ""


@pytest.mark.parametrize("command, expected, rc", [
    ("/om/mount /mnt/b", 'mount("tmpfs", "/mnt/b", "tmpfs", MS_MGC_VAL|MS_RDONLY, "") = 0', 0),
    ("/om/mount -r /mnt/a", 'mount("tmpfs", "/mnt/a", "tmpfs", MS_MGC_VAL|MS_RDONLY, "") = 0', 0),
    # no flag on the command line: the entry's own options, the command's data dropped
    ("/om/mount -o mode=711 /mnt/c", 'mount("tmpfs", "/mnt/c", "tmpfs", MS_MGC_VAL|MS_RDONLY, "mode=700") = 0', 0),
    ("/om/mount /mnt/zz", None, 1),
])
def test_fstab_one_entry(command, expected, rc):
    status, out, err = run(f"mkdir /mnt/a /mnt/b /mnt/c; {TRACE} {command}; echo rc=$?; cat /tmp/trace",
                           {"/etc/fstab": FSTAB})
    assert f"rc={rc}" in out, err
    if expected:
        assert calls("\n".join(traced(out))) == [expected]
    else:
        assert err == "Can't find /mnt/zz in /etc/fstab\n"


def test_auto_probes_the_listed_types():
    files = {"/etc/filesystems": "ext2\n#vfat\n*\n"}
    status, out, err = run(f"mkdir /mnt/a; strace -f -o /tmp/trace -e trace=mount -e inject=mount:error=ENODEV"
                           " /om/mount tmpfs /mnt/a; echo rc=$?; cat /tmp/trace; echo ---; cat /proc/filesystems",
                           files)
    assert "rc=1" in out
    trace, proc = out.split("---\n")
    tried = [re.search(r'"tmpfs", "/mnt/a", "([^"]+)"', c).group(1) for c in calls("\n".join(traced(trace)))]
    expected = ["ext2"] + [line[1:] for line in proc.splitlines() if line.startswith("\t")]
    assert tried == expected
    assert err == "mount: Mounting tmpfs on /mnt/a failed: No such device\n"
    status, out, err = run("mkdir /mnt/a; /om/mount none /mnt/a; echo rc=$?; findmnt -no FSTYPE /mnt/a",
                           {"/etc/filesystems": "# only these\nramfs extra words\ntmpfs\n"})
    assert out == "rc=0\nramfs\n", err


@pytest.mark.parametrize("script, rc, message", [
    ("/om/mount -t tmpfs tmpfs /mnt/none", 1, "mount: Mounting tmpfs on /mnt/none failed: No such file or directory\n"),
    ("/om/mount -t nosuchfs none /mnt/a", 1, "mount: Mounting none on /mnt/a failed: No such device\n"),
    ("truncate -s 1m /tmp/img; /om/mount -t ext2 /tmp/img /mnt/a", 1,
     "mount: permission denied. (are you root?)\n"),
    (f"/om/mount -t tmpfs tmpfs /mnt/{'x' * 5000}", 1, None),
])
def test_mount_errors(script, rc, message):
    status, out, err = run(f"mkdir /mnt/a; {script}; echo rc=$?")
    got = int(out.split("rc=")[1])
    assert got == rc
    if message:
        assert err == message
    else:
        assert "name too long" in err


@pytest.mark.parametrize("error", ["EROFS", "EACCES"])
def test_write_protected_retries_read_only(error):
    status, out, err = run(f"mkdir /mnt/a; strace -o /dev/null -e inject=mount:error={error}:when=1"
                           " /om/mount -t tmpfs tmpfs /mnt/a; echo rc=$?; findmnt -no VFS-OPTIONS /mnt/a")
    assert err == "mount: tmpfs is write-protected, mounting read-only\n"
    assert out.startswith("rc=0\nro,")


def test_fake_makes_no_call_and_colon_paths_are_local():
    status, out, err = run(f"mkdir /mnt/a /tmp/x:y; {TRACE} /om/mount -f -t tmpfs tmpfs /mnt/a; echo rc=$?;"
                           " /om/mount -o bind /tmp/x:y /mnt/a; echo rc=$?; findmnt -no SOURCE,TARGET /mnt/a;"
                           " cat /tmp/trace")
    assert out.startswith("rc=0\nrc=0\n")
    assert calls("\n".join(traced(out))) == []
    assert "/mnt/a" in out.splitlines()[2]


def test_umount_by_directory_and_device_and_counts_failures():
    status, out, err = run(
        "mkdir /mnt/a /mnt/b; touch /tmp/mydev; /om/mount -t tmpfs /tmp/mydev /mnt/a;"
        " /om/mount -t tmpfs other /mnt/b;"
        f" {TRACE} /om/umount /tmp/mydev; echo rc=$?; /om/umount /mnt/b /nonexistent /tmp; echo rc=$?;"
        " cat /tmp/trace; findmnt -no TARGET /mnt/a /mnt/b; true")
    lines = traced(out)
    assert lines[0] == "rc=0" and lines[1] == "rc=2"
    assert calls("\n".join(lines), "umount2") == ['umount2("/mnt/a", 0) = 0']
    assert "umount: /nonexistent: No such file or directory" in err
    assert "umount: /tmp: Invalid argument" in err
    assert "/mnt/a" not in lines[2:] and "/mnt/b" not in lines[2:]


def test_umount_of_a_mount_point_that_a_newer_mount_names_as_its_device():
    status, out, err = run(
        "mkdir /mnt/a /mnt/b; /om/mount -t tmpfs older /mnt/a; /om/mount -t tmpfs /mnt/a /mnt/b;"
        f" {TRACE} /om/umount /mnt/a; echo rc=$?; cat /tmp/trace; findmnt -no SOURCE,TARGET /mnt/b; true")
    lines = traced(out)
    assert lines[0] == "rc=0", err
    assert calls("\n".join(lines), "umount2") == ['umount2("/mnt/a", 0) = 0']
    assert "/mnt/a /mnt/b" in lines


def test_umount_all_newest_first_never_proc():
    status, out, err = run(
        "mkdir -p /mnt/x /mnt/p/proc-like; /om/mount -t tmpfs a /mnt/x; mkdir /mnt/x/y;"
        " /om/mount -t tmpfs b /mnt/x/y; /om/mount -t tmpfs c /mnt/p/proc-like;"
        f" {TRACE} /om/umount -a; echo rc=$?; cat /tmp/trace")
    lines = traced(out)
    assert "rc=1" in lines  # the root and the running tools stay busy
    points = [re.match(r'umount2\("([^"]+)"', c).group(1) for c in calls("\n".join(lines), "umount2")]
    assert points.index("/mnt/x/y") < points.index("/mnt/x")
    assert not any("proc" in p for p in points)


def test_umount_busy_remounts_read_only_and_force_acts_on_the_mount_point():
    status, out, err = run(
        "mkdir /mnt/a /mnt/b; /om/mount -t tmpfs busydev /mnt/a; /om/mount -t tmpfs forced /mnt/b;"
        " (cd /mnt/a && exec sleep 3) & sleep 0.3;"
        " /om/umount -r /mnt/a; echo rc=$?; findmnt -no VFS-OPTIONS /mnt/a;"
        " strace -o /tmp/trace -e trace=umount2 -e inject=umount2:error=EBUSY:when=1 /om/umount -f /mnt/b;"
        " echo rc=$?; cat /tmp/trace")
    lines = out.splitlines()
    assert lines[0] == "rc=0" and lines[1].startswith("ro,")
    assert "umount: busydev busy - remounted read-only" in err
    assert lines[2] == "rc=0"
    assert calls("\n".join(traced(out)), "umount2")[-1] == 'umount2("/mnt/b", MNT_FORCE) = 0'


def test_usage():
    status, out, err = run("/om/umount; echo rc=$?; /om/umount -x /mnt; echo rc=$?")
    assert out == "rc=1\nrc=1\n" and err.count("Usage: umount") == 2


def test_nfs_devices_go_through_the_nfs_client():
    """host:dir (no '/' before the colon) is NFS; a failed preparation makes no mount call."""
    status, out, err = run(
        f"mkdir /mnt/a; {TRACE} /om/mount -o foo=1 127.0.0.1:/x /mnt/a; echo rc=$?;"
        " /om/mount -o vers=4 127.0.0.1:/x /mnt/a; echo rc=$?; cat /tmp/trace")
    lines = traced(out)
    assert calls("\n".join(lines)) == []
    assert lines[:3] == ["unknown nfs mount parameter: foo=1", "rc=1", "rc=1"]
    assert "mount: NFSv4 not supported!\n" in err and err.count("mount: nfsmount failed\n") == 2


def test_nfs_record_reaches_the_kernel_which_refuses():
    # A remount needs no server: the record goes to the kernel with type nfs.
    status, out, err = run(f"mkdir /mnt/a; {TRACE} /om/mount -o remount,soft 127.0.0.1:/x /mnt/a; echo rc=$?;"
                           " cat /tmp/trace")
    lines = traced(out)
    assert lines[0] == "rc=1"
    made = calls("\n".join(lines))
    # (strace leaves out the type of a remount; the data starts with the record's version 4)
    record = r'""' if IS_MIPS else r'"\\4"'  # version 4 in the binary's byte order
    assert len(made) == 1 and re.match(r'mount\("127.0.0.1:/x", "/mnt/a", \S+, MS_MGC_VAL\|MS_REMOUNT, ' + record + r'\) = -1 EINVAL',
                                       made[0]), made
    assert err == "mount: Mounting 127.0.0.1:/x on /mnt/a failed: Invalid argument\n"


@pytest.mark.parametrize("option", ["port=99999", "rsize=99999999999", "wsize=2147483648", "timeo=-5",
                                    "retrans=-1", "mounthost=1.2.3.4.5", "mountport=65536", "rsize=8k",
                                    "namlen=256", "port="])
def test_nfs_numbers_out_of_range_or_malformed_mount_nothing(option):
    # A remount asks no server: without the check the record would reach the kernel.
    status, out, err = run(f"mkdir /mnt/a; {TRACE} /om/mount -o remount,{option} 127.0.0.1:/x /mnt/a; echo rc=$?;"
                           " cat /tmp/trace")
    lines = traced(out)
    assert lines[0] == "rc=1" and calls("\n".join(lines)) == []
    name, value = option.split("=")
    assert f"mount: bad value for NFS option {name}: {value}\n" in err


def test_nfs_numbers_at_their_limits_are_taken():
    status, out, err = run(f"mkdir /mnt/a; {TRACE} /om/mount -o remount,port=65535,rsize=1048576,timeo=6000,"
                           "mounthost=10.1.2.3,retrans=0 127.0.0.1:/x /mnt/a; echo rc=$?; cat /tmp/trace")
    assert len(calls("\n".join(traced(out)))) == 1, err


def test_nfs_bg_retries_in_a_child_and_mount_goes_on():
    # Nobody answers on 127.0.0.1: the first attempt is refused, or the mount point is missing.
    # (Under qemu-user a process's command line starts with the emulator's own words.)
    fstab = ("127.0.0.1:/x /mnt/a nfs bg,retry=1,mountport=9,port=2049 0 0\n"
             "127.0.0.1:/y /mnt/missing nfs bg,retry=1,mountport=9,port=2049 0 0\n"
             "tmpfs /mnt/b tmpfs defaults 0 0\n")
    status, out, err = run(
        "mkdir /mnt/a /mnt/b; timeout 8 /om/mount -a >/tmp/out 2>&1; echo rc=$?; findmnt -no TARGET /mnt/b;"
        " for p in /proc/[0-9]*; do tr '\\0' ' ' <$p/cmdline; echo; done | grep -c '/om/mount -a $'; cat /tmp/out",
        {"/etc/fstab": fstab})
    lines = out.splitlines()
    assert lines[:3] == ["rc=0", "/mnt/b", "2"], (out, err)
    assert "mount: 127.0.0.1:/x: retrying in the background" in out
    assert "mount: 127.0.0.1:/y: retrying in the background" in out


def test_nfs_failed_attempt_closes_each_descriptor_once():
    # The RPC client owns its socket: nothing is closed a second time, so the
    # failure is not reported as a bad descriptor.
    files = {"/etc/netconfig": open("/etc/netconfig").read()}
    status, out, err = run("mkdir /mnt/a; strace -f -o /tmp/trace -e trace=close"
                           " /om/mount -o mountport=9,port=2049 127.0.0.1:/x /mnt/a; echo rc=$?;"
                           " grep -c EBADF /tmp/trace", files)
    assert out.splitlines() == ["rc=1", "0"], (out, err)
    assert "Bad file descriptor" not in err
