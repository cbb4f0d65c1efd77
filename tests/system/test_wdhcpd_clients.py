"""Real DHCP clients against wdhcpd: ISC dhclient and dhcpcd obtain, renew and
release a lease and see the configured options. Each client runs in the
foreground in its own host namespace, with a private mount namespace whose
/run and state directories are tmpfs, and a hook script of ours that only
writes the variables it gets into a file."""
import os
import signal
import subprocess
import time

import pytest

from conftest import IS_MIPS, needs_root
from fixtures_wdhcpd import SERVER_IP, Server, lan  # noqa: F401 (fixture)

pytestmark = needs_root

CONF = """start 192.168.50.100
end 192.168.50.110
option subnet 255.255.255.0
option router 192.168.50.1
option dns 192.168.50.53, 192.168.50.54
option domain lan.test
option lease 8
min_lease 4
auto_time 0
option csrouter 24,10,20,30,192,168,50,1
option srouter 10,40,0,0,192,168,50,1
"""

HOOK = """#!/bin/sh
{ echo "reason=$reason"; env | grep -E '^(new_|old_|interface=)' | sort; echo "--"; } >> "%s"
case "$reason" in BOUND|REBOOT) [ -n "$new_ip_address" ] && ip addr add "$new_ip_address/24" dev "$interface" ;; esac
exit 0
"""


@pytest.fixture
def server(lan, links_dir):
    lan.create_segment()
    srv = Server(lan, str(links_dir / "wdhcpd"), CONF)
    srv.wait_ready()
    return srv


def private_root(tmp, dump, argv):
    """argv in a private mount namespace with tmpfs over the clients' fixed paths;
    the hook script appends what it gets to dump."""
    mounts = " && ".join(f"mount -t tmpfs none {d}" for d in ("/run", "/var/lib/dhcp", "/var/lib/dhcpcd"))
    script = tmp / "dump.sh"
    script.write_text(HOOK % dump)
    script.chmod(0o755)
    # A pid namespace too, so that dhcpcd's helper processes end with it.
    return ["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child", "sh", "-c",
            f'{mounts} && exec "$@"', "sh", *map(str, argv)]


def blocks(path):
    text = path.read_text() if path.exists() else ""
    out = []
    # The hook may be writing a block while it is read: the piece after the
    # last "--" is not complete yet.
    for block in text.split("--\n")[:-1]:
        env = dict(line.split("=", 1) for line in block.splitlines() if "=" in line)
        if env:
            out.append(env)
    return out


def wait_for(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.2)
    return pred()


def test_dhclient_obtains_renews_releases(lan, server, tmp_path):
    host = lan.add_host("02:00:00:00:51:01")
    dump = tmp_path / "dhclient.env"
    conf = tmp_path / "dhclient.conf"
    conf.write_text("option rfc3442-classless-static-routes code 121 = array of unsigned integer 8;\n"
                    "send host-name \"isc-client\";\n"
                    "request subnet-mask, routers, domain-name-servers, domain-name, static-routes, "
                    "rfc3442-classless-static-routes, dhcp-lease-time;\n")
    common = ["-cf", conf, "-lf", tmp_path / "lease", "-pf", tmp_path / "pid", "-sf", tmp_path / "dump.sh"]
    proc = host.spawn(private_root(tmp_path, dump, ["dhclient", "-d", "-4", *common, "eth0"]),
                      env={"PATH": os.environ["PATH"], "DUMP": str(dump)},
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        bound = wait_for(lambda: [b for b in blocks(dump) if b.get("reason") == "BOUND"], 20)
        assert bound, blocks(dump)
        env = bound[0]
        assert env["new_ip_address"] == "192.168.50.100"
        assert env["new_routers"] == "192.168.50.1"
        assert env["new_domain_name_servers"] == "192.168.50.53 192.168.50.54"
        assert env["new_domain_name"] == "lan.test"
        assert env["new_dhcp_lease_time"] == "8"
        assert env["new_subnet_mask"] == "255.255.255.0"
        assert env["new_dhcp_server_identifier"] == SERVER_IP
        assert env["new_rfc3442_classless_static_routes"] == "24 10 20 30 192 168 50 1"
        assert env["new_static_routes"] == "10.40.0.0 192.168.50.1"
        renewed = wait_for(lambda: [b for b in blocks(dump) if b.get("reason") == "RENEW"], 15)
        assert renewed and renewed[0]["new_ip_address"] == "192.168.50.100"
        server.kill(signal.SIGUSR1)
        time.sleep(0.3)
        recs = lan.segment(">" if IS_MIPS else "<")
        assert [(r["yiaddr"], r["hostname"]) for r in recs] == [("192.168.50.100", b"isc-client")]
    finally:
        proc.kill()  # the pid namespace ends with dhclient in it
        proc.wait(timeout=10)
    host.run(private_root(tmp_path, dump, ["dhclient", "-r", "-4", *common, "eth0"]), check=False,
             env={"PATH": os.environ["PATH"], "DUMP": str(dump)})
    assert server.wait_event("DHCPS:Recv RELEASE from 02:00:00:00:51:01")


def test_dhcpcd_test_mode_and_lease_cycle(lan, server, tmp_path):
    host = lan.add_host("02:00:00:00:51:02")
    dump = tmp_path / "dhcpcd.env"
    conf = tmp_path / "dhcpcd.conf"
    conf.write_text("option classless_static_routes, static_routes, domain_name, domain_name_servers\n"
                    "hostname dhcpcd-client\nnoarp\nnoipv6rs\nipv4only\nrelease\n")
    env = {"PATH": os.environ["PATH"], "DUMP": str(dump)}
    base = ["dhcpcd", "-f", conf, "-c", tmp_path / "dump.sh", "-4", "-B"]
    test = host.spawn(private_root(tmp_path, dump, [*base, "-T", "eth0"]), env=env,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        shown = wait_for(lambda: [b for b in blocks(dump) if b.get("reason") == "TEST"], 15)
    finally:
        test.kill()
        test.wait()
    assert shown, blocks(dump)
    t = shown[0]
    assert t["new_ip_address"] == "192.168.50.100"
    assert t["new_routers"] == "192.168.50.1"
    assert t["new_domain_name_servers"] == "192.168.50.53 192.168.50.54"
    assert t["new_domain_name"] == "lan.test"
    assert t["new_dhcp_lease_time"] == "8"
    assert t["new_classless_static_routes"] == "10.20.30.0/24 192.168.50.1"
    assert t["new_static_routes"] == "10.40.0.0 192.168.50.1"

    dump.unlink()
    proc = host.spawn(private_root(tmp_path, dump, [*base, "eth0"]), env=env,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        bound = wait_for(lambda: [b for b in blocks(dump) if b.get("reason") in ("BOUND", "REBOOT")], 20)
        assert bound, blocks(dump)
        assert bound[0]["new_ip_address"].startswith("192.168.50.1")
        renewed = wait_for(lambda: [b for b in blocks(dump) if b.get("reason") == "RENEW"], 15)
        assert renewed, blocks(dump)
        # With "release", dhcpcd (the first process of the pid namespace)
        # releases its lease when told to stop.
        inner = int(open(f"/proc/{proc.pid}/task/{proc.pid}/children").read().split()[0])
        os.kill(inner, signal.SIGTERM)
        assert server.wait_event("DHCPS:Recv RELEASE from 02:00:00:00:51:02")
    finally:
        proc.kill()
        proc.wait()
