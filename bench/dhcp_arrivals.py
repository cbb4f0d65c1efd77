#!/usr/bin/python3
"""New DHCP clients arriving one at a time: every INTERVAL seconds a client
with a MAC never used before broadcasts a DISCOVER on IFACE (packet socket,
source 0.0.0.0, broadcast flag set) and completes DORA. A client whose
answer is late resends after RESEND seconds, at most TRIES times per step.
Runs DURATION seconds, then waits up to WAIT seconds for the last answers.
Prints "arrivals started N bound M avg-ms A max-ms X" (DISCOVER to ACK).
Usage: dhcp_arrivals.py IFACE DURATION [INTERVAL] [MAC-PREFIX-BYTE]"""
import os
import select
import socket
import struct
import sys
import time

IFACE = sys.argv[1]
DURATION = float(sys.argv[2])
INTERVAL = float(sys.argv[3]) if len(sys.argv) > 3 else 0.1
PREFIX = int(sys.argv[4], 16) if len(sys.argv) > 4 else 0x0a
RESEND, TRIES, WAIT = 2.0, 3, 4.0
BCAST = b"\xff" * 6


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def frame(mac, xid, kind, req_ip=None, server=None):
    opts = bytes([53, 1, kind])
    if req_ip:
        opts += bytes([50, 4]) + req_ip + bytes([54, 4]) + server
    opts += bytes([55, 3, 1, 3, 51, 255])
    bootp = struct.pack("!BBBBIHH4s4s4s4s16s64s128sI", 1, 1, 6, 0, xid, 0, 0x8000,
                        bytes(4), bytes(4), bytes(4), bytes(4), mac + bytes(10),
                        bytes(64), bytes(128), 0x63825363) + opts
    bootp += bytes(max(0, 300 - len(bootp)))
    udp = struct.pack("!HHHH", 68, 67, 8 + len(bootp), 0) + bootp
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                     bytes(4), BCAST[:4])
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    return BCAST + mac + b"\x08\x00" + ip + udp


def parse(buf):
    """(xid, message type, yiaddr, server id) of a BOOTREPLY, or None."""
    if len(buf) < 14 + 20 + 8 + 240 or buf[12:14] != b"\x08\x00" or buf[23] != 17:
        return None
    ihl = (buf[14] & 15) * 4
    udp = 14 + ihl
    if struct.unpack("!H", buf[udp + 2:udp + 4])[0] != 68:
        return None
    b = buf[udp + 8:]
    if len(b) < 240 or b[0] != 2 or b[236:240] != b"\x63\x82\x53\x63":
        return None
    xid = struct.unpack("!I", b[4:8])[0]
    kind, sid, i = None, None, 240
    while i < len(b) and b[i] != 255:
        if b[i] == 0:
            i += 1
            continue
        if i + 1 >= len(b):
            break
        code, n = b[i], b[i + 1]
        val = b[i + 2:i + 2 + n]
        if code == 53 and n == 1:
            kind = val[0]
        elif code == 54 and n == 4:
            sid = val
        i += 2 + n
    return xid, kind, b[16:20], sid


def main():
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
    s.bind((IFACE, 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    clients = {}  # xid -> [mac, state, started, last sent, tries, yiaddr, server]
    bound = []
    seq, start = 0, time.monotonic()
    next_new = start
    end = start + DURATION
    while True:
        now = time.monotonic()
        if now >= end + WAIT or (now >= end and all(c[1] == "bound" for c in clients.values())):
            break
        if now >= next_new and now < end:
            seq += 1
            mac = bytes([0x02, PREFIX, os.getpid() & 0xFF, (seq >> 16) & 0xFF, (seq >> 8) & 0xFF, seq & 0xFF])
            xid = int.from_bytes(os.urandom(4), "big")
            clients[xid] = [mac, "discover", now, now, 1, None, None]
            s.send(frame(mac, xid, 1))
            next_new += INTERVAL
        for xid, c in clients.items():  # late answers: resend
            if c[1] != "bound" and now - c[3] >= RESEND and c[4] < TRIES:
                c[3], c[4] = now, c[4] + 1
                s.send(frame(c[0], xid, 1) if c[1] == "discover" else frame(c[0], xid, 3, c[5], c[6]))
        timeout = max(0.0, min(next_new if now < end else end + WAIT, now + 0.05) - time.monotonic())
        r, _, _ = select.select([s], [], [], timeout)
        while r:
            try:
                buf = s.recv(2048, socket.MSG_DONTWAIT)
            except BlockingIOError:
                break
            got = parse(buf)
            if not got or got[0] not in clients:
                continue
            xid, kind, yiaddr, sid = got
            c = clients[xid]
            if kind == 2 and c[1] == "discover" and sid:
                c[1], c[5], c[6], c[3], c[4] = "request", yiaddr, sid, time.monotonic(), 1
                s.send(frame(c[0], xid, 3, yiaddr, sid))
            elif kind == 5 and c[1] == "request":
                c[1] = "bound"
                bound.append((time.monotonic() - c[2]) * 1000)
    avg = sum(bound) / len(bound) if bound else 0
    print("arrivals started %d bound %d avg-ms %.1f max-ms %.1f"
          % (len(clients), len(bound), avg, max(bound) if bound else 0))


main()
