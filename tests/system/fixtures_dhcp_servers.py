"""DHCP servers for the WAN client's tests, and the namespaces they run in.

Namespaces are fixtures_net.Netns (held by `unshare` processes, nothing is
created under /run; programs enter them with nsenter). A test gets a client
namespace (network + IPC, for queue 63) and a server namespace joined by a
veth pair. The real servers (dnsmasq, kea-dhcp4, ISC dhcpd) run in the
foreground with their lease files in a temporary directory; the scripted
server (this file run as a program) does what they won't on demand and logs
every message it gets.
"""
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

from fixtures_net import Netns  # noqa: F401 (also taken from here by other fixtures)

ROUTER = "10.77.0.1"
SERVER_IP = "10.77.0.1"
DNS = ["10.77.0.53", "10.77.0.54"]
POOL = ("10.77.0.50", "10.77.0.59")
CLIENT_MAC = "02:00:00:00:77:0c"
# (dest, mask, gateway) as each option carries them.
ROUTES_121 = [("192.168.2.0", "255.255.255.0", "10.77.0.1"), ("10.10.0.0", "255.255.0.0", "10.77.0.2"),
              ("0.0.0.0", "0.0.0.0", "10.77.0.1")]
ROUTES_249 = [("172.16.0.0", "255.240.0.0", "10.77.0.3")]
ROUTES_33 = [("10.20.0.0", "255.255.0.0", "10.77.0.4")]

IP_PKTINFO = 8  # not exported by this Python


def mask_bits(mask):
    return bin(struct.unpack(">I", socket.inet_aton(mask))[0]).count("1")


def classless_bytes(routes):
    out = bytearray()
    for dest, mask, gw in routes:
        w = mask_bits(mask)
        out.append(w)
        out += socket.inet_aton(dest)[:(w + 7) // 8]
        out += socket.inet_aton(gw)
    return bytes(out)


# ---------------------------------------------------------------- namespaces

class Link:
    """Client namespace (interface wan0) and server namespace (srv0, 10.77.0.1/24)."""

    def __init__(self):
        from conftest import IS_MIPS  # not at the top: this file also runs as the scripted server
        self.client = Netns(ipc=True)
        self.server = Netns()
        self.client.run(["ip", "link", "add", "wan0", "address", CLIENT_MAC, "type", "veth", "peer",
                         "name", "srv0", "netns", str(self.server.pid)])
        for ns, ifname in ((self.client, "wan0"), (self.server, "srv0")):
            ns.run(["sysctl", "-q", "-w", f"net.ipv6.conf.{ifname}.disable_ipv6=1"], check=False)
            # Default offload settings: servers' UDP checksums reach the
            # client's packet socket unfilled, as on virtio and container links.
            ns.run(["ip", "link", "set", ifname, "up"])
            if IS_MIPS:
                # qemu-user refuses PACKET_AUXDATA, so the client cannot tell
                # an unfilled checksum from a bad one: servers must fill them.
                ns.run(["ethtool", "-K", ifname, "tx", "off"], check=False)
        self.server.run(["ip", "addr", "add", f"{SERVER_IP}/24", "dev", "srv0"])
        self.procs = []

    def serve(self, argv, **kw):
        p = self.server.spawn(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        self.client.close()
        self.server.close()


# ---------------------------------------------------------------- real servers

def _wait_port(ns, port=67, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if f":{port} " in ns.run(["ss", "-uanp"], check=False).stdout:
            return True
        time.sleep(0.1)
    return False


def start_dnsmasq(link, tmp, lease="120"):
    hex249 = ":".join(f"{b:02x}" for b in classless_bytes(ROUTES_249))
    r121 = ",".join(f"{d}/{mask_bits(m)},{g}" for d, m, g in ROUTES_121)
    r33 = ",".join(f"{d},{g}" for d, m, g in ROUTES_33)
    argv = ["dnsmasq", "-k", "--conf-file=/dev/null", "--port=0", "--user=root", "--group=root",
            "--interface=srv0", "--bind-interfaces", "--no-ping", "--log-dhcp",
            f"--pid-file={tmp}/dnsmasq.pid", f"--dhcp-leasefile={tmp}/dnsmasq.leases",
            f"--dhcp-range={POOL[0]},{POOL[1]},255.255.255.0,{lease}",
            f"--dhcp-option=3,{ROUTER}", f"--dhcp-option=6,{DNS[0]},{DNS[1]}",
            f"--dhcp-option=121,{r121}", f"--dhcp-option=249,{hex249}", f"--dhcp-option=33,{r33}"]
    p = link.serve(argv)
    assert _wait_port(link.server), "dnsmasq did not start"
    return p


def start_kea(link, tmp, lease=120):
    conf = {"Dhcp4": {
        "interfaces-config": {"interfaces": ["srv0"], "dhcp-socket-type": "raw"},
        "lease-database": {"type": "memfile", "persist": True, "name": f"{tmp}/kea-leases.csv"},
        "valid-lifetime": lease,
        "option-def": [{"name": "ms-classless-routes", "code": 249, "type": "binary", "space": "dhcp4"}],
        "subnet4": [{"subnet": "10.77.0.0/24", "id": 1,
                     "pools": [{"pool": f"{POOL[0]} - {POOL[1]}"}],
                     "option-data": [
                         {"name": "routers", "data": ROUTER},
                         {"name": "domain-name-servers", "data": ", ".join(DNS)},
                         {"code": 121, "csv-format": False, "data": classless_bytes(ROUTES_121).hex()},
                         {"name": "ms-classless-routes", "csv-format": False,
                          "data": classless_bytes(ROUTES_249).hex()},
                         {"name": "static-routes", "data": ", ".join(f"{d}, {g}" for d, m, g in ROUTES_33)},
                     ]}],
        "loggers": [{"name": "kea-dhcp4", "output_options": [{"output": "stdout"}], "severity": "INFO"}],
    }}
    path = os.path.join(tmp, "kea.json")
    with open(path, "w") as f:
        json.dump(conf, f)
    env = dict(os.environ, KEA_LOCKFILE_DIR=tmp, KEA_PIDFILE_DIR=tmp)
    p = link.serve(["kea-dhcp4", "-c", path], env=env)
    assert _wait_port(link.server) or p.poll() is None, "kea-dhcp4 did not start"
    time.sleep(0.5)
    return p


def start_dhcpd(link, tmp, lease=120):
    csr = ", ".join(str(b) for b in classless_bytes(ROUTES_121))
    mscsr = ", ".join(str(b) for b in classless_bytes(ROUTES_249))
    static = ", ".join(f"{d} {g}" for d, m, g in ROUTES_33)
    conf = f"""
option csr code 121 = array of unsigned integer 8;
option mscsr code 249 = array of unsigned integer 8;
ddns-update-style none;
authoritative;
ping-check false;
default-lease-time {lease};
max-lease-time {lease};
subnet 10.77.0.0 netmask 255.255.255.0 {{
  range {POOL[0]} {POOL[1]};
  option routers {ROUTER};
  option domain-name-servers {DNS[0]}, {DNS[1]};
  option csr {csr};
  option mscsr {mscsr};
  option static-routes {static};
}}
"""
    cf, lf = os.path.join(tmp, "dhcpd.conf"), os.path.join(tmp, "dhcpd.leases")
    with open(cf, "w") as f:
        f.write(conf)
    open(lf, "w").close()
    p = link.serve(["dhcpd", "-f", "-d", "-4", "-cf", cf, "-lf", lf, "-pf", os.path.join(tmp, "dhcpd.pid"),
                    "srv0"])
    assert _wait_port(link.server), "dhcpd did not start"
    return p


REAL_SERVERS = {"dnsmasq": start_dnsmasq, "kea": start_kea, "dhcpd": start_dhcpd}


def expected_routes():
    return ROUTES_121 + ROUTES_249 + ROUTES_33


# ---------------------------------------------------------------- the scripted server

class Scripted:
    """The scripted server running in the server namespace; `msgs` holds what it received."""

    def __init__(self, link, **behaviour):
        self.msgs = []
        self.cond = threading.Condition()
        self.proc = link.serve(["/usr/bin/python3", os.path.abspath(__file__), json.dumps(behaviour)],
                               text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        assert self.wait(lambda m: m.get("ready"), 10), "scripted server did not start"

    def _read(self):
        for line in self.proc.stdout:
            try:
                m = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                self.msgs.append(m)
                self.cond.notify_all()

    def wait(self, pred, timeout, start=0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for m in self.msgs[start:]:
                    if pred(m):
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def received(self, type_=None):
        with self.cond:
            return [m for m in self.msgs if "type" in m and (type_ is None or m["type"] == type_)]


DHCP_NAMES = {1: "DISCOVER", 3: "REQUEST", 4: "DECLINE", 7: "RELEASE"}


def _parse_options(data):
    opts, i = {}, 240
    while i < len(data):
        code = data[i]
        if code == 255:
            break
        if code == 0:
            i += 1
            continue
        if i + 1 >= len(data):
            break
        n = data[i + 1]
        opts[code] = data[i + 2:i + 2 + n]
        i += 2 + n
    return opts


def _reply(req, mtype, yiaddr, b, extra=b""):
    e = b
    opts = bytes([53, 1, mtype, 54, 4]) + socket.inet_aton(SERVER_IP)
    if mtype != 6:
        lease = e.get("lease", 120)
        opts += bytes([51, 4]) + struct.pack(">I", lease)
        opts += bytes([1, 4]) + socket.inet_aton("255.255.255.0")
        opts += bytes([3, 4]) + socket.inet_aton(ROUTER)
        opts += bytes([6, 8]) + socket.inet_aton(DNS[0]) + socket.inet_aton(DNS[1])
        opts += bytes.fromhex(e.get("raw_options", ""))
    opts += extra + b"\xff"
    xid = req[4:8]
    chaddr = req[28:44]
    hdr = struct.pack(">BBBB", 2, 1, 6, 0) + xid + b"\0\0" + req[10:12] + req[12:16]
    hdr += socket.inet_aton(yiaddr if mtype != 6 else "0.0.0.0") + socket.inet_aton(SERVER_IP) + bytes(4)
    hdr += chaddr + bytes(192) + b"\x63\x82\x53\x63"
    msg = hdr + opts
    return msg + bytes(max(0, 300 - len(msg)))


def _arp_socket():
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0806))
    s.bind(("srv0", 0))
    return s


def _arp_responder(s, ip, mac=bytes.fromhex("020000000099")):
    target = socket.inet_aton(ip)
    while True:
        f = s.recv(128)
        if len(f) >= 42 and f[20:22] == b"\0\1" and f[38:42] == target:
            reply = f[6:12] + mac + b"\x08\x06" + f[14:20] + b"\0\2" + mac + target + f[22:28] + f[28:32]
            s.send(reply + bytes(60 - len(reply)))


def serve(b):
    """behaviour keys: lease, acks (ACKs before silence), nak ("select"|"renew"|"rebind"|"all"),
    bad_offers (["xid", "chaddr"] sent before the right OFFER), arp (answer ARP for the
    offered address), raw_options (hex appended to OFFER/ACK), silent (answer nothing)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"srv0")
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.bind(("0.0.0.0", 67))
    yiaddr = b.get("address", "10.77.0.50")
    if b.get("arp"):
        # Bound before "ready": a fast client probes within milliseconds of it.
        threading.Thread(target=_arp_responder, args=(_arp_socket(), yiaddr), daemon=True).start()
    acks = 0
    t0 = time.monotonic()
    print(json.dumps({"ready": True}), flush=True)
    while True:
        data, anc, _, src = s.recvmsg(2048, 256)
        now = time.monotonic() - t0
        dst = "?"
        for level, kind, val in anc:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                dst = socket.inet_ntoa(val[8:12])
        if len(data) < 240:
            continue
        opts = _parse_options(data)
        mtype = opts.get(53, b"\0")[0]
        info = {"t": now, "type": mtype, "name": DHCP_NAMES.get(mtype, str(mtype)), "xid": data[4:8].hex(),
                "flags": struct.unpack(">H", data[10:12])[0], "ciaddr": socket.inet_ntoa(data[12:16]),
                "chaddr": data[28:34].hex(":"), "src": src[0], "dst": dst, "len": len(data),
                "opts": {str(k): v.hex() for k, v in opts.items()}}
        if 50 in opts:
            info["requested"] = socket.inet_ntoa(opts[50])
        print(json.dumps(info), flush=True)
        if b.get("silent"):
            continue
        reply = None
        if mtype == 1:
            for bad in b.pop("bad_offers", []):
                wrong = bytearray(_reply(data, 2, "10.77.0.66", b))
                if bad == "xid":
                    wrong[4] ^= 0xFF
                else:
                    wrong[33] ^= 0xFF
                s.sendto(bytes(wrong), ("255.255.255.255", 68))
            reply = _reply(data, 2, yiaddr, b)
        elif mtype == 3:
            phase = "select" if 54 in opts else ("renew" if dst != "255.255.255.255" else "rebind")
            if b.get("nak") in (phase, "all"):
                reply = _reply(data, 6, yiaddr, b)
            elif b.get("acks") is None or acks < b["acks"]:
                acks += 1
                reply = _reply(data, 5, yiaddr, b)
        if reply:
            dest = socket.inet_ntoa(data[12:16]) if data[12:16] != bytes(4) and dst != "255.255.255.255" \
                else "255.255.255.255"
            s.sendto(reply, (dest, 68))


if __name__ == "__main__":
    serve(json.loads(sys.argv[1]))
