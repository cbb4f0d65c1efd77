"""Fixtures of the dispatcher's suite: the usage texts, the applet list, runs
on a pseudo terminal, and set-uid copies of the binary run by an ordinary
user with a process held in a blocked write so that its ids can be read."""
import fcntl
import os
import pty
import shutil
import struct
import subprocess
import tempfile
import termios
import time
from pathlib import Path

import pytest

from conftest import APPLETS, BIN, Result, _clean_env

BANNER = "Ombrix v1.01 (2010.05.27-08:19+0000) multi-call binary"
NO_HELP = ["[", "linuxrc", "msh", "ombrix", "sh"]
NOBODY = 65534

# The usage text of every applet that has one, as printed after its name.
USAGE = {
    "arping": (
        '[-fqbDUA] [-c count] [-w timeout] [-I device] [-s sender] target\n\n\n'
        'Ping hosts by ARP requests/replies.\n\n'
        'Options:\n'
        '\t-f\t\tQuit on first ARP reply\n'
        '\t-q\t\tBe quiet\n'
        "\t-b\t\tKeep broadcasting, don't go unicast\n"
        '\t-D\t\tDuplicated address detection mode\n'
        '\t-U\t\tUnsolicited ARP mode, update your neighbours\n'
        '\t-A\t\tARP answer mode, update your neighbours\n'
        '\t-c count\tStop after sending count ARP request packets\n'
        '\t-w timeout\tTime to wait for ARP reply, in seconds\n'
        '\t-I device\tOutgoing interface name, default is eth0\n'
        '\t-s sender\tSet specific sender IP address\n'
        '\ttarget\t\tTarget IP address of ARP request'
    ),
    "brctl": (
        'COMMAND [OPTIONS]\n\n'
        'Create, delete and configue ethernet bridge.\n\n'
        'Commands:\n'
        '\taddbr\t\t<bridge>\t\tadd bridge\n'
        '\taddif\t\t<bridge> <device>\tadd interface to bridge\n'
        '\tdelbr\t\t<bridge>\t\tdelete bridge\n'
        '\tdelif\t\t<bridge> <device>\tdelete interface from bridge\n'
        '\tshow\t\t\t\t\tshow a list of bridges\n'
        '\tshowmacs\t<bridge>\t\tshow a list of mac addrs\n'
        '\tshowstp\t\t<bridge>\t\tshow bridge stp info\n'
        '\tsetageing\t<bridge> <time>\t\tset ageing time\n'
        '\tsetbridgeprio\t<bridge> <prio>\t\tset bridge priority\n'
        '\tsetfd\t\t<bridge> <time>\t\tset bridge forward delay\n'
        '\tsetgcint\t<bridge> <time>\t\tset garbage collection interval\n'
        '\tsethello\t<bridge> <time>\t\tset hello time\n'
        '\tsetmaxage\t<bridge> <time>\t\tset max message age\n'
        '\tsetpathcost\t<bridge> <port> <cost>\tset path cost\n'
        '\tsetportprio\t<bridge> <port> <prio>\tset port priority\n'
        '\tstp\t\t<bridge> <state>\tturn stp on/off\n'
    ),
    "cat": (
        '[-u] [FILE]...\n\n'
        'Concatenates FILE(s) and prints them to stdout.\n\n'
        'Options:\n'
        '\t-u\tignored since unbuffered i/o is always used'
    ),
    "chmod": (
        '[-R] MODE[,MODE]... FILE...\n\n'
        'Each MODE is one or more of the letters ugoa, one of the\n'
        'symbols +-= and one or more of the letters rwxst.\n\n'
        'Options:\n'
        '\t-R\tChanges files and directories recursively.'
    ),
    "date": (
        '[OPTION]... [MMDDhhmm[[CC]YY][.ss]] [+FORMAT]\n\n'
        'Displays the current time in the given FORMAT, or sets the system date.\n\n'
        'Options:\n'
        '\t-R\t\tOutputs RFC-822 compliant date string\n'
        "\t-d STRING\tDisplays time described by STRING, not `now'\n"
        '\t-s\t\tSets time described by STRING\n'
        '\t-r FILE\t\tDisplays the last modification time of FILE\n'
        '\t-u\t\tPrints or sets Coordinated Universal Time'
    ),
    "df": (
        '[-k] [FILESYSTEM ...]\n\n'
        'Print the filesystem space used and space available.\n\n'
        'Options:\n\n'
        '\t-k\tprint sizes in kilobytes(compatibility)'
    ),
    "echo": '[ARG ...]\n\nPrints the specified ARGs to stdout\n\n',
    "false": '\n\nReturn an exit code of FALSE (1).',
    "getty": (
        '[OPTIONS]... baud_rate,... line [termtype]\n\n'
        'Opens a tty, prompts for a login name, then invokes /bin/login\n\n'
        'Options:\n'
        '\t-h\t\tEnable hardware (RTS/CTS) flow control.\n'
        '\t-i\t\tDo not display /etc/issue before running login.\n'
        '\t-L\t\tLocal line, so do not do carrier detect.\n'
        "\t-m\t\tGet baud rate from modem's CONNECT status message.\n"
        '\t-w\t\tWait for a CR or LF before sending /etc/issue.\n'
        '\t-n\t\tDo not prompt the user for a login name.\n'
        '\t-f issue_file\tDisplay issue_file instead of /etc/issue.\n'
        '\t-l login_app\tInvoke login_app instead of /bin/login.\n'
        '\t-t timeout\tTerminate after timeout if no username is read.\n'
        '\t-I initstring\tSets the init string to send before anything else.\n'
        '\t-H login_host\tLog login_host into the utmp file as the hostname.'
    ),
    "ifconfig": (
        '[-a] <interface> [<address>]\n\n'
        'configure a network interface\n\n'
        'Options:\n'
        '\t[[-]broadcast [<address>]]  [[-]pointopoint [<address>]]\n'
        '\t[netmask <address>]  [dstaddr <address>]\n'
        '\t[hw ether <address>]  [metric <NN>]  [mtu <NN>]\n'
        '\t[[-]trailers]  [[-]arp]  [[-]allmulti]\n'
        '\t[multicast]  [[-]promisc]  [txqueuelen <NN>]  [[-]dynamic]\n'
        '\t[up|down] ...'
    ),
    "init": '\n\nInit is the parent of all processes.',
    "insmod": (
        '[OPTION]... MODULE [symbol=value]...\n\n'
        'Loads the specified kernel modules into the kernel.\n\n'
        'Options:\n'
        '\t-f\tForce module to load into the wrong kernel version.\n'
        '\t-k\tMake module autoclean-able.\n'
        '\t-v\tverbose output\n'
        '\t-q\tquiet output\n'
        '\t-L\tLock to prevent simultaneous loads of a module\n'
        '\t-o NAME\tSet internal module name to NAME\n'
        '\t-x\tdo not export externs'
    ),
    "kill": (
        '[-signal] process-id [process-id ...]\n\n'
        'Send a signal (default is SIGTERM) to the specified process(es).\n\n'
        'Options:\n'
        '\t-l\tList all signal names and numbers.'
    ),
    "klogd": (
        '[-c n] [-n]\n\n'
        'Kernel logger.\n'
        'Options:\n'
        '\t-c n\tSets the default log level of console messages to n.\n'
        '\t-n\tRun as a foreground process.'
    ),
    "logger": (
        '[OPTION]... [MESSAGE]\n\n'
        'Write MESSAGE to the system log.  If MESSAGE is omitted, log stdin.\n\n'
        'Options:\n'
        '\t-s\tLog to stderr as well as the system log.\n'
        '\t-t TAG\tLog using the specified tag (defaults to user name).\n'
        '\t-p PRIORITY\tEnter the message with the specified priority.\n'
        "\t\tThis may be numerical or a ``facility.level'' pair."
    ),
    "login": (
        '[OPTION]... [username] [ENV=VAR ...]\n\n'
        'Begin a new session on the system\n\n'
        'Options:\n'
        '\t-f\tDo not authenticate (user already authenticated)\n'
        '\t-h\tName of the remote host for this login.\n'
        '\t-p\tPreserve environment.'
    ),
    "logread": (
        '[OPTION]...\n\n'
        'Shows the messages from syslogd (using circular buffer).\n\n'
        'Options:\n'
        '\t-f\t\toutput data as the log grows'
    ),
    "ls": (
        '[-1AacCdeilnLrSsTtuvwxXk] [filenames...]\n\n'
        'List directory contents\n\n'
        'Options:\n'
        '\t-1\tlist files in a single column\n'
        '\t-A\tdo not list implied . and ..\n'
        '\t-a\tdo not hide entries starting with .\n'
        '\t-C\tlist entries by columns\n'
        '\t-c\twith -l: show ctime\n'
        '\t-d\tlist directory entries instead of contents\n'
        '\t-e\tlist both full date and full time\n'
        '\t-i\tlist the i-node for each file\n'
        '\t-l\tuse a long listing format\n'
        '\t-n\tlist numeric UIDs and GIDs instead of names\n'
        '\t-L\tlist entries pointed to by symbolic links\n'
        '\t-r\tsort the listing in reverse order\n'
        '\t-S\tsort the listing by file size\n'
        '\t-s\tlist the size of each file, in blocks\n'
        '\t-T NUM\tassume Tabstop every NUM columns\n'
        '\t-t\twith -l: show modification time\n'
        '\t-u\twith -l: show access time\n'
        '\t-v\tsort the listing by version\n'
        '\t-w NUM\tassume the terminal is NUM columns wide\n'
        '\t-x\tlist entries by lines instead of by columns\n'
        '\t-X\tsort the listing by extension\n'
    ),
    "lsmod": '\n\nList the currently loaded kernel modules.',
    "mount": (
        '[flags] DEVICE NODE [-o options,more-options]\n\n'
        'Mount a filesystem.  Autodetection of filesystem type requires the\n'
        '/proc filesystem be already mounted.\n\n'
        'Flags:\n'
        '\t-a:\t\tMount all filesystems in fstab.\n'
        '\t-o option:\tOne of many filesystem options, listed below.\n'
        '\t-r:\t\tMount the filesystem read-only.\n'
        '\t-t fs-type:\tSpecify the filesystem type.\n'
        '\t-w:\t\tMount for reading and writing (default).\n\n'
        'Options for use with the "-o" flag:\n'
        '\tasync/sync:\tWrites are asynchronous / synchronous.\n'
        '\tatime/noatime:\tEnable / disable updates to inode access times.\n'
        '\tdev/nodev:\tAllow use of special device files / disallow them.\n'
        '\texec/noexec:\tAllow use of executable files / disallow them.\n'
        '\tsuid/nosuid:\tAllow set-user-id-root programs / disallow them.\n'
        '\tremount:\tRe-mount a mounted filesystem, changing its flags.\n'
        '\tro/rw:\t\tMount for read-only / read-write.\n'
        '\tbind:\t\tUse the linux 2.4.x "bind" feature.\n\n'
        'There are EVEN MORE flags that are specific to each filesystem.\n'
        "You'll have to see the written documentation for those filesystems."
    ),
    "ping": (
        '[OPTION]... host\n\n'
        'Send ICMP ECHO_REQUEST packets to network hosts.\n\n'
        'Options:\n'
        '\t-c COUNT\tSend only COUNT pings.\n'
        '\t-s SIZE\t\tSend SIZE data bytes in packets (default=56).\n'
        '\t-q\t\tQuiet mode, only displays output at start\n'
        '\t\t\tand when finished.'
    ),
    "ps": '\n\nReport process status\n\n\tThis version of ps accepts no options.',
    "reboot": '[-d<delay>]\n\nReboot the system.\nOptions:\n\t-d\t\tdelay interval for rebooting.',
    "rm": (
        '[OPTION]... FILE...\n\n'
        "Remove (unlink) the FILE(s).  You may use '--' to\n"
        'indicate that all following arguments are non-options.\n\n'
        'Options:\n'
        '\t-i\t\talways prompt before removing each destination\n'
        '\t-f\t\tremove existing destinations, never prompt\n'
        '\t-r or -R\tremove the contents of directories recursively'
    ),
    "rmmod": (
        '[OPTION]... [MODULE]...\n\n'
        'Unloads the specified kernel modules from the kernel.\n\n'
        'Options:\n'
        '\t-a\tRemove all unused modules (recursively)'
    ),
    "route": (
        '[{add|del|delete}]\n\n'
        "Edit the kernel's routing tables.\n\n"
        'Options:\n'
        '\t-n\t\tDont resolve names.\n'
        '\t-e\t\tDisplay other/more information.\n'
        '\t-A inet\t\tSelect address family.'
    ),
    "syslogd": (
        '[OPTION]...\n\n'
        'Linux system and kernel logging utility.\n'
        'Note that this version of syslogd ignores /etc/syslog.conf.\n\n'
        'Options:\n'
        '\t-m MIN\t\tMinutes between MARK lines (default=20, 0=off)\n'
        '\t-n\t\tRun as a foreground process\n'
        '\t-O FILE\t\tUse an alternate log file (default=/var/log/messages)\n'
        '\t-S\t\tMake logging output smaller.\n'
        '\t-R HOST[:PORT]\tLog to IP or hostname on PORT (default PORT=514/UDP)\n'
        '\t-L\t\tLog locally and via network logging (default is network only)\n'
        '\t-C [size(KiB)]\tLog to a circular buffer (read the buffer using logread)'
    ),
    "test": (
        'EXPRESSION\n'
        '  or   [ EXPRESSION ]\n\n'
        'Checks file types and compares values returning an exit\n'
        'code determined by the value of EXPRESSION.'
    ),
    "tftp": (
        '[OPTION]... HOST [PORT]\n\n'
        'Transfers a file from/to a tftp server using "octet" mode.\n\n'
        'Options:\n'
        '\t-l FILE\tLocal FILE.\n'
        '\t-r FILE\tRemote FILE.\n'
        '\t-g\tGet file.\n'
        '\t-p\tPut file.'
    ),
    "true": '\n\nReturn an exit code of TRUE (0).',
    "umount": (
        '[flags] FILESYSTEM|DIRECTORY\n\n'
        'Unmount file systems\n\n'
        'Flags:\n'
        '\t-a\tUnmount all file systems\n'
        '\t-r\tTry to remount devices as read-only if mount is busy\n'
        '\t-f\tForce umount (i.e., unreachable NFS server)'
    ),
    "wdhcpc": (
        '[-Cfbnqv] [-c CLIENTID] [-H HOSTNAME] [-i INTERFACE]\n'
        '[-p pidfile] [-r IP] [-s script]\n\n'
        '\t-c,\t--clientid=CLIENTID\tSet client identifier\n'
        '\t-C,\t--clientid-none\tSuppress default client identifier\n'
        '\t-H,\t--hostname=HOSTNAME\tClient hostname\n'
        '\t-h,\t                   \tAlias for -H\n'
        '\t-f,\t--foreground\tDo not fork after getting lease\n'
        '\t-b,\t--background\tFork to background if lease cannot be immediately negotiated.\n'
        '\t-i,\t--interface=INTERFACE\tInterface to use (default: eth0)\n'
        '\t-n,\t--now\tExit with failure if lease cannot be immediately negotiated.\n'
        '\t-p,\t--pidfile=file\tStore process ID of daemon in file\n'
        '\t-q,\t--quit\tQuit after obtaining lease\n'
        '\t-r,\t--request=IP\tIP address to request (default: none)\n'
        '\t-s,\t--script=file\tRun file at dhcp events (default: '
        '/usr/share/wdhcpc/default.script)\n'
        '\t-v,\t--version\tDisplay version'
    ),
    "wdhcpd": '[configfile]\n\n\n',
}
assert sorted(USAGE) == sorted(set(APPLETS) - set(NO_HELP))


def usage_form(name):
    if name in NO_HELP:
        return f"{BANNER}\n\nNo help available.\n\n".encode()
    return f"{BANNER}\n\nUsage: {name} {USAGE[name]}\n\n".encode()


def applet_list(width):
    """The list printed by `ombrix` when lines break past `width` columns."""
    names, count = "", 0
    for i, name in enumerate(APPLETS):
        piece = ("\t" if count == 0 else ", ") + name
        names += piece
        count += len(piece)
        if count > width and i + 1 < len(APPLETS):
            names += ",\n"
            count = 0
    return (f"{BANNER}\n\nUsage: ombrix [function] [arguments]...\n   or: [function] [arguments]...\n\n"
            "\tOmbrix is a multi-call binary that combines many common Unix\n"
            "\tutilities into a single executable.  Most people will create a\n"
            "\tlink to ombrix for each function they wish to use and Ombrix\n"
            "\twill act like whatever it was invoked as!\n\nCurrently defined functions:\n"
            f"{names}\n\n").encode()


def run_on_pty(path, *args, cols, rows=24):
    """Runs the binary with a terminal of the given size as standard input."""
    master, slave = pty.openpty()
    try:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        proc = subprocess.run([str(path), *args], stdin=slave, capture_output=True,
                              env=_clean_env(), timeout=20)
    finally:
        os.close(master)
        os.close(slave)
    return Result(proc)


def _filled_pipe():
    """A pipe whose buffer is full: the next write to it sleeps."""
    r, w = os.pipe()
    os.set_blocking(w, False)
    try:
        while True:
            os.write(w, b"\0" * 65536)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    return r, w


def _blocked_in_write(pid, fd):
    """True once the process sleeps in write() on descriptor fd (x86_64: nr 1)."""
    try:
        fields = Path(f"/proc/{pid}/syscall").read_text().split()
    except OSError:
        return False
    return len(fields) > 1 and fields[0] == "1" and int(fields[1], 16) == fd


def held_process(argv, stream, **popen_kw):
    """Starts argv with `stream` (1 or 2) on a full pipe and waits until the
    process sleeps writing there. Returns (proc, pid, release); release()
    drains the pipe, waits for the process and returns its exit status."""
    r, w = _filled_pipe()
    other = subprocess.DEVNULL
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                            stdout=w if stream == 1 else other,
                            stderr=w if stream == 2 else other,
                            env=_clean_env(), **popen_kw)
    os.close(w)
    pid = proc.pid
    for _ in range(2000):
        if _blocked_in_write(pid, stream) or proc.poll() is not None:
            break
        time.sleep(0.005)

    def release():
        with os.fdopen(r, "rb") as f:
            f.read()
        return proc.wait(timeout=20)
    if not _blocked_in_write(pid, stream):
        release()
        pytest.fail(f"{argv} did not block writing to descriptor {stream}")
    return proc, pid, release


def proc_ids(pid):
    """The Uid: and Gid: lines of /proc/PID/status as lists of four ints."""
    ids = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("Uid", "Gid"):
            ids[key] = [int(v) for v in value.split()]
    return ids


def as_nobody():
    return dict(user=NOBODY, group=NOBODY, extra_groups=[])


@pytest.fixture(scope="module")
def suid_dir():
    """A directory (mode 0755) holding a set-uid and set-gid root copy of the
    binary with links to it under applet names, and in plain/ the same
    without the set-id bits, where any user can reach both."""
    d = Path(tempfile.mkdtemp(prefix="ombrix-suid-"))
    plain = d / "plain"
    plain.mkdir()
    for where, mode in ((d, 0o6755), (plain, 0o755)):
        os.chmod(where, 0o755)
        copy = where / "ombrix.bin"
        shutil.copyfile(BIN, copy)
        os.chown(copy, 0, 0)
        os.chmod(copy, mode)
        for name in ("ombrix", "df", "login"):
            os.symlink(copy, where / name)
    yield d
    shutil.rmtree(d)
