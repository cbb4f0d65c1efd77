#!/usr/bin/python3
"""A TFTP server for the benchmark that loses a share of the client's datagrams.

Serves one transfer after another on 127.0.0.1:PORT from/to DIR (octet mode,
512-byte blocks, wrapping block numbers), drops each datagram from the client
with probability LOSS (fixed seed), resends its own last packet after 1 s of
silence. After each transfer it appends one line to STATS: the operation, the
bytes the client sent in all, and those of them that repeated a packet
already sent (retransmissions, dropped or not).
Usage: tftp_lossy_server.py PORT DIR LOSS STATS
"""
import random
import socket
import struct
import sys

port, root, loss, stats = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4]
rng = random.Random(16)
listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
listen.bind(("127.0.0.1", port))


class Transfer:
    def __init__(self, peer):
        self.peer = peer
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(1.0)
        self.seen = set()
        self.total = self.repeated = 0

    def count(self, packet):
        self.total += len(packet)
        key = packet[:4]
        if key in self.seen:
            self.repeated += len(packet)
        self.seen.add(key)

    def exchange(self, packet, want):
        """Sends packet until the client's answer satisfies want; returns it."""
        for _ in range(30):
            self.sock.sendto(packet, self.peer)
            try:
                while True:
                    answer, peer = self.sock.recvfrom(600)
                    if peer != self.peer:
                        continue
                    self.count(answer)
                    if rng.random() < loss:
                        continue
                    if want(answer):
                        return answer
            except socket.timeout:
                pass
        raise SystemExit("client gone")


def op_block(packet):
    return struct.unpack("!HH", packet[:4])


while True:
    request, peer = listen.recvfrom(600)
    op = struct.unpack("!H", request[:2])[0]
    name = request[2:].split(b"\0")[0].decode()
    t = Transfer(peer)
    t.count(request)
    path = f"{root}/{name}"
    block = 1
    if op == 1:
        with open(path, "rb") as f:
            while True:
                chunk = f.read(512)
                t.exchange(struct.pack("!HH", 3, block & 0xFFFF) + chunk,
                           lambda a, b=block: op_block(a) == (4, b & 0xFFFF))
                block += 1
                if len(chunk) < 512:
                    break
        # The client's last acknowledgement may come again: let it settle.
        try:
            while True:
                t.count(t.sock.recvfrom(600)[0])
        except socket.timeout:
            pass
    elif op == 2:
        with open(path, "wb") as f:
            packet = struct.pack("!HH", 4, 0)
            while True:
                answer = t.exchange(packet, lambda a, b=block: op_block(a) == (3, b & 0xFFFF))
                f.write(answer[4:])
                packet = struct.pack("!HH", 4, block & 0xFFFF)
                block += 1
                if len(answer) - 4 < 512:
                    t.sock.sendto(packet, peer)
                    break
    with open(stats, "a") as s:
        s.write(f"{'get' if op == 1 else 'put'} {t.total} {t.repeated}\n")
