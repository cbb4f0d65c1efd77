"""The whole gateway boots from its staged root file system, as the run
command boots it: process 1 in its own namespaces, its console a pty held
here, its WAN on an ISP namespace running dnsmasq and tftpd-hpa, its LAN
bridge serving a host namespace running ISC dhclient. A login on the console
runs the device's daily work through its own shell, then reboots it. From
the console nothing of the machine can be changed, and the run command
leaves nothing behind whatever signal ends it."""
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from conftest import BIN, IS_MIPS, IS_ROOT, ROOT

sys.path.insert(0, str(ROOT / "scripts"))
from gateway import Gateway, processes_in  # noqa: E402

pytestmark = pytest.mark.skipif(not IS_ROOT, reason="needs root for the gateway's namespaces")

SLOW = 4 if IS_MIPS else 1          # qemu-user runs every applet start through the emulator
PASSWORD = "boot-test-Pa55"
PROMPT = rb"gateway# "

DAILY = r'''
echo "== ls"; ls /etc
echo "== cat"; cat /etc/motd
test -f /etc/inittab && echo "inittab is a file"
[ -x /etc/init.d/rcS ] && echo "rcS is executable"
echo "== ps"; ps
cat /dev/zero > /dev/null &
worker=$!
kill $worker && echo "killed worker"
echo "== df"; df
echo "== mount"; mount
echo "== ifconfig"; ifconfig wan0; ifconfig br0
echo "== route"; route -n
echo "== brctl"; brctl show
echo "== ping lan"; ping -c 2 $1
echo "== ping isp"; ping -c 2 10.0.2.1
echo "== nfs"; mount -t nfs 10.0.2.1:/srv /mnt; echo "nfs-status=$?"
echo "== tftp"; tftp -g -r firmware.bin -l /tmp/firmware.bin 10.0.2.1 && ls -l /tmp/firmware.bin
echo "== logread"; logread
echo "== end of daily work"
'''


@pytest.fixture(scope="module")
def rootfs():
    """The staged root: the build's own install into a temporary directory."""
    build = BIN.parent
    with tempfile.TemporaryDirectory(prefix="ombrix-rootfs-") as d:
        r = subprocess.run(["cmake", "--install", str(build), "--prefix", "/"],
                           env=dict(os.environ, DESTDIR=d), capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
        Path(d, "root/daily.sh").write_text(DAILY)
        cc = "mips-linux-gnu-gcc" if IS_MIPS else "gcc"
        subprocess.run([cc, "-static", "-O1", "-o", f"{d}/root/escape-probe",
                        str(Path(__file__).with_name("escape_probe.c"))], check=True)
        yield Path(d)


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"no {what} within {timeout} s")


def lan_host_lease(gw):
    events = gw.file("lanhost.events")
    found = re.findall(r"^(?:BOUND|REBOOT) (\S+) ", events, re.M)
    return found[-1] if found else None


def wan_lease(gw):
    leases = gw.file("isp.leases").split("\n")
    return leases[0].split()[2] if leases and len(leases[0].split()) > 2 else None


def run_on_console(gw, command, timeout):
    gw.console.send(command + "\n")
    return gw.console.expect(rb"(.*?)" + PROMPT, timeout).group(1).decode(errors="replace")


def leases_published(gw):
    """The lease table the LAN server publishes (shared memory key 47), raw."""
    code = ("import sysv_ipc,sys; m=sysv_ipc.SharedMemory(47); sys.stdout.buffer.write(m.read())")
    r = subprocess.run(["nsenter", "-t", str(gw.pid), "-i", "--", "/usr/bin/python3", "-c", code],
                       capture_output=True)
    return r.stdout


def namespaces_gone(gw, inodes):
    """Processes left in any of the namespaces (empty once they are gone)."""
    return processes_in(set(inodes))


def log_in(gw):
    """From process 1's start to root's prompt on the console."""
    gw.console.expect(rb"init started:", 30 * SLOW)
    gw.console.expect(rb"rcS: gateway up", 60 * SLOW)
    gw.console.expect(rb"gateway login: ", 30 * SLOW)
    to_prompt = time.monotonic() - gw.exec_time
    print(f"exec of process 1 to the login prompt: {to_prompt:.2f} s")

    gw.console.send("root\n")
    gw.console.expect(rb"Password: ", 20 * SLOW)
    gw.console.send(PASSWORD + "\n")
    gw.console.expect(rb"Welcome to the Ombrix home gateway", 20 * SLOW)
    gw.console.expect(PROMPT, 20 * SLOW)


def test_boot_login_daily_work_and_reboot(rootfs):
    gw = Gateway(rootfs, password=PASSWORD)
    try:
        gw.start()
        inodes = {os.readlink(f"/proc/{gw.pid}/ns/pid"), os.readlink(f"/proc/{gw.pid}/ns/net"),
                  os.readlink(f"/proc/{gw.isp.pid}/ns/net"), os.readlink(f"/proc/{gw.lan.pid}/ns/net")}
        log_in(gw)

        wan = wait_for(lambda: wan_lease(gw), 30 * SLOW, "WAN lease in dnsmasq's file")
        wait_for(lambda: "lease up on wan0" in gw.in_gateway(["/sbin/logread"]).stdout, 30 * SLOW,
                 "WAN lease applied by the management daemon")
        lan = wait_for(lambda: lan_host_lease(gw), 40 * SLOW, "LAN lease at the host")
        assert lan.startswith("192.168.1.")

        out = run_on_console(gw, f"sh /root/daily.sh {lan}; echo daily-status=$?", 120 * SLOW)
        sections = dict(re.findall(r"== (.+?)\r?\n(.*?)(?===|\Z)", out, re.S))
        assert "daily-status=0" in out, out
        assert "inittab" in sections["ls"] and "wdhcpd.conf" in sections["ls"]
        assert "Welcome to the Ombrix home gateway" in sections["cat"]
        assert "inittab is a file" in out and "rcS is executable" in out and "killed worker" in out
        for daemon in ("init", "syslogd", "ombr", "wdhcpc", "wdhcpd", "-sh"):  # qemu cuts the lines
            assert daemon in sections["ps"], sections["ps"]
        assert "/proc" in sections["mount"] and "sysfs" in sections["mount"]
        assert f"inet addr:{wan} " in sections["ifconfig"], sections["ifconfig"]
        assert "inet addr:192.168.1.1 " in sections["ifconfig"]
        assert re.search(r"^0\.0\.0\.0\s+10\.0\.2\.1\s+0\.0\.0\.0\s+UG", sections["route"], re.M), sections["route"]
        if not IS_MIPS:  # qemu-user does not translate the bridge ioctls
            assert re.search(r"br0\s.*\n?.*lan1", sections["brctl"]) and "lan2" in sections["brctl"]
        assert "2 packets transmitted, 2 packets received" in sections["ping lan"], sections["ping lan"]
        assert "2 packets transmitted, 2 packets received" in sections["ping isp"], sections["ping isp"]
        # An NFS mount reaches the ISP's portmapper through the device's RPC
        # library (its transports in the staged /etc) and fails as a board's
        # would there: no MOUNT program registered, named, no errno left over.
        assert re.fullmatch(r"mount: RPC: Program not registered\r?\nmount: nfsmount failed\r?\n"
                            r"nfs-status=1\r?\n", sections["nfs"]), sections["nfs"]
        size = len(bytes(range(256)) * 4096 + b"end of image\n")
        assert re.search(rf"\b{size}\b.*firmware\.bin", sections["tftp"]), sections["tftp"]
        log = sections["logread"]
        assert "init started" in log or "klogd started" in log
        assert f"lease up on wan0: {wan}/255.255.255.0 gateway 10.0.2.1" in log, log

        # The LAN lease seen from the gateway: the host's address in the published table.
        run_on_console(gw, "kill -USR1 `cat /var/run/wdhcpd.pid`", 20 * SLOW)
        wait_for(lambda: bytes(map(int, lan.split("."))) in leases_published(gw), 10 * SLOW,
                 "LAN lease in the published table")
        # ... and the WAN lease from the ISP: dnsmasq's file names the gateway.
        assert "gateway" in gw.file("isp.leases")
        # The ISP's portmapper answers at its address.
        rpc = gw.in_isp(["rpcinfo", "-p", "10.0.2.1"])
        assert re.search(r"100000\s+\d\s+udp\s+111\s+portmapper", rpc.stdout), rpc.stdout + rpc.stderr

        gw.console.send("reboot\n")
        gw.console.expect(rb"The system is going down NOW", 30 * SLOW)
        gw.wait(60 * SLOW)
    finally:
        gw.close()
    assert not gw.alive()
    assert namespaces_gone(gw, inodes) == []


def test_boot_survives_broken_table_missing_config_and_silent_isp(rootfs):
    inittab = (rootfs / "etc/inittab").read_text() + "this line is:not valid\n::Respawn:/bin/true\n"
    gw = Gateway(rootfs, password=PASSWORD, isp=False,
                 files={"/etc/inittab": inittab, "/etc/wdhcpd.conf": None})
    try:
        gw.start()
        gw.console.expect(rb"Bad inittab entry: this line is:not valid", 30 * SLOW)
        gw.console.expect(rb"Bad inittab entry: ::Respawn:/bin/true", 10 * SLOW)
        gw.console.expect(rb"no /etc/wdhcpd.conf", 60 * SLOW)
        gw.console.expect(rb"gateway login: ", 60 * SLOW)
        gw.console.send("root\n")
        gw.console.expect(rb"Password: ", 20 * SLOW)
        gw.console.send(PASSWORD + "\n")
        gw.console.expect(PROMPT, 20 * SLOW)
        # The table is read before syslogd runs: its complaints reach the console only.
        log = wait_for(lambda: (lambda t: "no lease on wan0" in t and t)(
            gw.in_gateway(["/sbin/logread"]).stdout), 60 * SLOW, "the WAN client's failure in the log")
        assert "no /etc/wdhcpd.conf: the LAN has no DHCP server" in log
        assert "lease up" not in log
        route = run_on_console(gw, "route -n", 30 * SLOW)
        assert "UG" not in route
    finally:
        gw.close()
    assert not gw.alive()


def snapshot(path):
    st = os.lstat(path)
    content = Path(path).read_bytes() if stat_is_file(st) else b""
    return content, st.st_mode, st.st_uid, st.st_gid, st.st_rdev, st.st_mtime_ns, st.st_ctime_ns


def probe_reached(output):
    """The escape probe's lines that say it reached one of the machine's files."""
    return [ln for ln in output.splitlines() if "reached" in ln and "secret" in ln]


def stat_is_file(st):
    return (st.st_mode & 0o170000) == 0o100000


@pytest.fixture
def machine_files():
    """Files of the machine's own, root's with mode 0600: one in a directory
    the gateway is shown (read-only, as the C library's), one it is not."""
    with tempfile.TemporaryDirectory(prefix="gw-machine-") as d:
        files = []
        for sub in ("shown", "hidden"):
            Path(d, sub).mkdir()
            f = Path(d, sub, "secret")
            f.write_text("the machine's own\n")
            f.chmod(0o600)
            files.append(f)
        yield files


# (console command, what it tries); SHOWN and HIDDEN name the machine's files.
ATTEMPTS = [
    ("cat /proc/self/uid_map /proc/self/gid_map", "no id of the gateway is the machine's root"),
    ("chmod 000 /dev/null /dev/zero", "the device nodes are the gateway's own"),
    ("chmod 666 SHOWN", "mode of a shown file"),
    ("rm -f SHOWN", "removal of a shown file"),
    ("echo escaped >> SHOWN", "writing a shown file"),
    ("mount -o remount,rw SHOWN_DIR", "the shown directory's file system made writable"),
    ("mount -o remount,bind,rw SHOWN_DIR", "the shown directory's mount made writable"),
    ("umount SHOWN_DIR", "what lies below the shown directory's mount"),
    ("/root/escape-probe /dev/null /dev/zero SHOWN HIDDEN", "chroot trick and /proc paths"),
]


def test_console_changes_nothing_of_the_machine(rootfs, machine_files):
    shown, hidden = machine_files
    guarded = [shown, hidden, Path("/dev/null"), Path("/dev/zero")]
    before = {f: snapshot(f) for f in guarded}
    gw = Gateway(rootfs, password=PASSWORD, isp=False, machine_dirs=[shown.parent])
    try:
        gw.start()
        log_in(gw)
        # Never let the console near the machine's own nodes: the gateway's are others.
        for name in ("null", "zero"):
            inside, outside = os.stat(f"{gw.root}/dev/{name}"), os.stat(f"/dev/{name}")
            assert (inside.st_dev, inside.st_ino) != (outside.st_dev, outside.st_ino)
        outputs = {}
        for command, what in ATTEMPTS:
            command = (command.replace("SHOWN_DIR", str(shown.parent)).replace("SHOWN", str(shown))
                       .replace("HIDDEN", str(hidden)))
            outputs[what] = run_on_console(gw, command, 60 * SLOW)
        maps = re.findall(r"^\s*(\d+)\s+(\d+)\s+(\d+)\s*$", outputs[ATTEMPTS[0][1]], re.M)
        assert len(maps) == 2 and all(outside != "0" for _, outside, _ in maps), maps
        probe = outputs["chroot trick and /proc paths"]
        assert "ways out:" in probe, probe
        assert not probe_reached(probe), probe
        mounts = run_on_console(gw, "mount", 30 * SLOW)
        assert re.search(rf" on {re.escape(str(shown.parent))} type \S+ \(ro,", mounts), mounts
        gw.console.send("reboot\n")
        gw.console.expect(rb"Please stand by", 60 * SLOW)
        gw.wait(60 * SLOW)
        shutdown = gw.console.seen[gw.console.seen.rfind(b"# reboot"):].decode(errors="replace")
    finally:
        gw.close()
    assert {f: snapshot(f) for f in guarded} == before
    assert "The system is going down" in shutdown
    assert "sig:" not in shutdown and "devtmpfs" not in shutdown, shutdown


def run_one(rootfs, *argv, stdin=b""):
    return subprocess.run(["/usr/bin/python3", str(ROOT / "scripts/gateway.py"), str(rootfs), "--", *argv],
                          input=stdin, capture_output=True, timeout=120 * SLOW)


def test_one_applet_runs_in_the_same_sandbox(rootfs, machine_files):
    # The run command's one-applet form: the applet's status and its input
    # and output are the run command's, and it can change nothing of the machine.
    shown, hidden = machine_files
    guarded = [shown, hidden, Path("/dev/null"), Path("/dev/zero")]
    before = {f: snapshot(f) for f in guarded}
    script = (f"cat /proc/self/uid_map; chmod 000 /dev/null /dev/zero; rm -f {hidden};"
              f" /root/escape-probe /dev/null /dev/zero {shown} {hidden}; reboot; exit 7")
    r = run_one(rootfs, "sh", "-c", script)
    out = r.stdout.decode(errors="replace")
    assert r.returncode == 7, (out, r.stderr)
    outside = re.findall(r"^\s*\d+\s+(\d+)\s+\d+\s*$", out, re.M)
    assert outside and "0" not in outside, out
    assert "ways out:" in out and not probe_reached(out), out
    assert {f: snapshot(f) for f in guarded} == before
    cases = [  # (argv, input, status, output)
        (["cat"], b"through\n", 0, b"through\n"),
        (["false"], b"", 1, b""),
        (["echo", "a", "b"], b"", 0, b"a b\n"),
    ]
    for argv, given, status, output in cases:
        r = run_one(rootfs, *argv, stdin=given)
        assert (r.returncode, r.stdout) == (status, output), (argv, r)
    r = run_one(rootfs, "no-such-applet")
    assert r.returncode != 0 and b"applet not found" in r.stderr, r


def descendants_namespaces(pid):
    """The namespaces of pid's descendants that this test's process is not in."""
    parents = {}
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            parents[int(p)] = int(Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            pass
    kids, todo = set(), [pid]
    while todo:
        parent = todo.pop()
        for child, pp in parents.items():
            if pp == parent and child not in kids:
                kids.add(child)
                todo.append(child)
    own = {os.readlink(f"/proc/self/ns/{k}") for k in os.listdir("/proc/self/ns")}
    made = set()
    for p in kids:
        try:
            made |= {os.readlink(f"/proc/{p}/ns/{k}") for k in os.listdir(f"/proc/{p}/ns")}
        except OSError:
            pass
    return made - own


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGHUP,
                                 signal.SIGKILL], ids=lambda s: s.name)
def test_run_command_leaves_nothing_behind(rootfs, sig, tmp_path):
    password = tmp_path / "password"
    password.write_text(PASSWORD + "\n")
    temporary = tmp_path / "tmp"     # the run command's TMPDIR: it must stay empty
    temporary.mkdir()
    run = subprocess.Popen(["/usr/bin/python3", str(ROOT / "scripts/gateway.py"), str(rootfs),
                            "--password-file", str(password)],
                           env=dict(os.environ, TMPDIR=str(temporary)),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = b""
    try:
        deadline = time.monotonic() + 90 * SLOW
        while b"gateway login: " not in seen and time.monotonic() < deadline:
            if select.select([run.stdout], [], [], 1)[0]:
                data = os.read(run.stdout.fileno(), 65536)
                if not data:
                    break       # the run command has ended
                seen += data
        assert b"gateway login: " in seen, seen
        made = descendants_namespaces(run.pid)
        assert len(made) >= 8, made      # the gateway's six, the ISP's and the LAN host's
        run.send_signal(sig)
        seen += run.communicate(timeout=60)[0]
        wait_for(lambda: not processes_in(made), 30, "end of every process of the run command")
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    # Its files were on a tmpfs of its own mount namespace, gone with the namespace's processes.
    assert list(temporary.iterdir()) == []
    if sig != signal.SIGKILL:
        assert f"stopped by {sig.name}".encode() in seen, seen[-500:]


@pytest.mark.parametrize("how", ["Ctrl-C", "Ctrl-\\", "hang-up"])
def test_run_command_on_a_terminal_ends_cleanly(rootfs, how):
    import pexpect
    run = pexpect.spawn("/usr/bin/python3", [str(ROOT / "scripts/gateway.py"), str(rootfs)],
                        env=dict(os.environ, OMBRIX_ROOT_PASSWORD=PASSWORD), timeout=90 * SLOW)
    try:
        run.expect("gateway login: ")
        made = descendants_namespaces(run.pid)
        if how == "hang-up":
            run.ptyproc.delayafterclose = 3     # the terminal goes; the run command ends by itself
            run.close()
        else:
            run.send({"Ctrl-C": "\x03", "Ctrl-\\": "\x1c"}[how])
            run.expect("stopped by SIG")
            run.expect(pexpect.EOF)
            run.wait()
        assert run.exitstatus == 0 and run.signalstatus is None
        wait_for(lambda: not processes_in(made), 30, "end of every process of the run command")
    finally:
        run.close(force=True)
