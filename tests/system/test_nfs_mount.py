"""The NFS mount client through mount, against rpcbind and nfs-ganesha (VFS
back end, MOUNT v3 over UDP and TCP) started inside the sandbox's own network
namespace. The kernel here has no NFS client: strace fakes the mount call's
success where the exchange itself is the subject, and the real refusal is
checked once."""
import re
import shutil

import pytest

from conftest import IS_MIPS, needs_root
from fixtures_mount import in_sandbox

pytestmark = [needs_root,
              pytest.mark.skipif(not (shutil.which("rpcbind") and shutil.which("ganesha.nfsd")),
                                 reason="rpcbind and nfs-ganesha are not installed (scripts/setup.sh)")]

GANESHA = """NFS_CORE_PARAM { Protocols = 3; NFS_Port = 2049; MNT_Port = 20048;
                 Enable_NLM = false; Enable_RQUOTA = false; }
NFSV4 { Graceless = true; }
EXPORT { Export_Id = 1; Path = /srv/export; Pseudo = /export; Access_Type = RW;
         Squash = No_Root_Squash; Protocols = 3; Transports = UDP, TCP; SecType = sys;
         FSAL { Name = VFS; } }
LOG { Default_Log_Level = WARN; }
"""

START_PEERS = r'''
ln -s /proc/self/mounts /etc/mtab
mkdir -p /run/rpcbind /var/lib/nfs/ganesha /mnt/n
rpcbind -f >/tmp/rpcbind.log 2>&1 &
sleep 0.3
ganesha.nfsd -F -f /etc/ganesha/ganesha.conf -L /tmp/ganesha.log -p /run/ganesha.pid &
i=0
while [ $i -lt 40 ] && ! rpcinfo -p 127.0.0.1 2>/dev/null | grep -q mountd; do sleep 0.25; i=$((i+1)); done
'''

# The record starts with its version, 4, in the binary's byte order: strace
# shows its text up to the first zero byte.
RECORD = r'""' if IS_MIPS else r'"\\4"'
NET_TRACE = "strace -f -o /tmp/trace -e trace=connect,sendto,mount -e inject=mount:retval=0"


def peer_files():
    files = {name: open(name).read() for name in
             ("/etc/passwd", "/etc/group", "/etc/netconfig", "/etc/services", "/etc/protocols", "/etc/rpc")}
    files.update({
        "/etc/hosts": "127.0.0.1 localhost\n",
        "/etc/nsswitch.conf": "passwd: files\ngroup: files\nhosts: files\nservices: files\n"
                              "protocols: files\nrpc: files\n",
        "/etc/idmapd.conf": "[General]\nDomain = localdomain\n",
        "/etc/ganesha/ganesha.conf": GANESHA,
        "/srv/export/hello": "hi\n",
    })
    return files


def ports(trace, call):
    return [int(p) for p in re.findall(call + r'\([^\n]*?sin_port=htons\((\d+)\)', trace)]


def test_exchange_over_udp_and_tcp_and_the_kernels_answer():
    status, out, err = in_sandbox(START_PEERS + f"""
{NET_TRACE} /om/mount -o vers=3 127.0.0.1:/srv/export /mnt/n; echo rc=$?; mv /tmp/trace /tmp/udp
{NET_TRACE} /om/mount -o proto=tcp 127.0.0.1:/srv/export /mnt/n; echo rc=$?; mv /tmp/trace /tmp/tcp
/om/mount 127.0.0.1:/srv/export /mnt/n; echo rc=$?
/om/mount 127.0.0.1:/not/exported /mnt/n; echo rc=$?
echo ---; cat /tmp/udp; echo ---; cat /tmp/tcp
""", peer_files(), timeout=90)
    results, udp, tcp = out.split("---\n")
    assert results.splitlines() == ["rc=0", "rc=0", "rc=1", "rc=1"], err
    # The portmapper's list over TCP, then the MOUNT call over UDP to mountd.
    assert 111 in ports(udp, "connect") and 20048 in ports(udp, "sendto") + ports(udp, "connect")
    assert re.search(r'mount\("127.0.0.1:/srv/export", "/mnt/n", "nfs", MS_MGC_VAL, ' + RECORD, udp)
    # Over TCP the MOUNT daemon is reached by a connection.
    assert 20048 in ports(tcp, "connect")
    assert "mount: Mounting 127.0.0.1:/srv/export on /mnt/n failed: No such device\n" in err
    assert "mount: 127.0.0.1:/not/exported failed, reason given by server: Permission denied\n" in err


def test_portmapper_without_mount_program_names_the_cause():
    """A portmapper that knows no MOUNT program (a board's usual server
    trouble): the RPC library's reason, then the failure, and no errno left
    over from the attempt."""
    status, out, err = in_sandbox(r'''
mkdir -p /run/rpcbind /mnt/n
rpcbind -f >/tmp/rpcbind.log 2>&1 &
i=0
while [ $i -lt 40 ] && ! rpcinfo -p 127.0.0.1 >/dev/null 2>&1; do sleep 0.25; i=$((i+1)); done
/om/mount 127.0.0.1:/srv /mnt/n; echo rc=$?
/om/mount -o proto=tcp 127.0.0.1:/srv /mnt/n; echo rc=$?
''', peer_files(), timeout=60)
    assert out.splitlines() == ["rc=1", "rc=1"], err
    assert err == "mount: RPC: Program not registered\nmount: nfsmount failed\n" * 2
