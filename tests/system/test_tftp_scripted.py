"""tftp against a scripted server: error packets, strays, duplicates, port changes."""
import time

import pytest

from fixtures_tftp import ACK, DATA, ERROR, PORT, RRQ, WRQ, ack, data, error, finish, tbox  # noqa: F401

HOST = ("127.0.0.1", PORT)


@pytest.mark.parametrize("packet,text", [
    (error(1), b"File not found"),
    (error(2, b"go away"), b"go away"),
    (error(9), b""),
    (error(0, b"no terminator", nul=False), b"no terminator"),
])
def test_error_packets(tbox, packet, text):
    def server(s):
        (op, name, mode), peer = s.recv()
        assert (op, name, mode) == (RRQ, b"file", b"octet")
        s.sock.sendto(packet, peer)
    t = tbox.scripted(server)
    r = tbox.tftp("-g", "-r", "file", *HOST)
    finish(t)
    assert (r.status, r.stderr) == (1, b"tftp: server says: " + text + b"\n"), r
    assert not (tbox.cwd / "file").exists()


def test_transfer_port_strays_and_duplicate_data(tbox):
    first, second = bytes(range(256)) * 2, b"tail"

    def server(s):
        (op, _, _), peer = s.recv()
        assert op == RRQ
        transfer = s.other()                 # the server's own transfer port
        transfer.sendto(data(1, first), peer)
        assert s.recv(transfer)[0][:2] == (ACK, 1)
        transfer.sendto(data(1, first), peer)  # as if our acknowledgement was lost
        assert s.recv(transfer)[0][:2] == (ACK, 1)
        s.other().sendto(data(2, b"stray port"), peer)
        s.other("127.0.0.2").sendto(data(2, b"stray host"), peer)
        transfer.sendto(b"\0\3", peer)       # too short to be a packet
        s.sock.sendto(data(2, b"old port"), peer)
        # None of those is answered or makes the client send again.
        assert s.quiet(transfer, 1.0) == [] and s.quiet(s.sock, 0.1) == []
        transfer.sendto(data(2, second), peer)
        assert s.recv(transfer)[0][:2] == (ACK, 2)
        assert s.quiet(transfer, 0.5) == []  # the last acknowledgement goes once

    t = tbox.scripted(server)
    r = tbox.tftp("-g", "-r", "file", *HOST)
    finish(t)
    assert (r.status, r.stderr) == (0, b""), r
    assert (tbox.cwd / "file").read_bytes() == first + second  # the repeated block written once


def test_duplicate_acknowledgement_sends_nothing_again(tbox):
    content = bytes(700)
    (tbox.cwd / "up").write_bytes(content)

    def server(s):
        (op, name, _), peer = s.recv()
        assert (op, name) == (WRQ, b"up")
        s.sock.sendto(ack(0), peer)
        (op, block, payload), _ = s.recv()
        assert (op, block, len(payload)) == (DATA, 1, 512)
        s.sock.sendto(ack(1), peer)
        s.sock.sendto(ack(1), peer)
        s.sock.sendto(ack(0), peer)
        got = s.quiet(s.sock, 1.0)
        assert [(op, block, len(p)) for op, block, p in got] == [(DATA, 2, 188)]
        s.sock.sendto(ack(2), peer)

    t = tbox.scripted(server)
    start = time.monotonic()
    r = tbox.tftp("-p", "-l", "up", *HOST)
    finish(t)
    assert (r.status, r.stderr) == (0, b""), r
    assert time.monotonic() - start < 5  # no time-out on the way
    assert [p[0] for p in t.server.log].count(DATA) == 2


def send_x(s, peer):
    """The whole file "x" in one block, and its acknowledgement."""
    s.sock.sendto(data(1, b"x"), peer)
    assert s.recv()[0][:2] == (ACK, 1)


def get_x_after_one_wait(tbox, server):
    """A get of "f" to stdout that succeeds with "x" after one time-out."""
    t = tbox.scripted(server)
    r = tbox.tftp("-g", "-r", "f", "-l", "-", *HOST)
    finish(t)
    assert (r.status, r.stdout, r.stderr) == (0, b"x", b"tftp: timeout\n"), r


def test_one_resend_after_a_lost_answer(tbox):
    def server(s):
        (op, _, _), peer = s.recv()
        assert op == RRQ
        # Ignore the first request: the client asks again after its wait.
        (op, _, _), peer = s.recv(timeout=10)
        assert op == RRQ
        send_x(s, peer)

    get_x_after_one_wait(tbox, server)


def test_repeated_old_answers_do_not_stretch_the_wait(tbox):
    (tbox.cwd / "up").write_bytes(b"z" * 600)

    def server(s):
        (op, _, _), peer = s.recv()
        assert op == WRQ
        s.sock.sendto(ack(0), peer)
        assert s.recv()[0][:2] == (DATA, 1)
        # Act as if DATA 1 was lost: repeat ACK 0 every second; the client
        # must still send DATA 1 again when its wait is up.
        deadline = time.monotonic() + 12
        while time.monotonic() < deadline:
            s.sock.sendto(ack(0), peer)
            got = s.quiet(s.sock, 1.0)
            if got:
                assert [g[:2] for g in got] == [(DATA, 1)]
                break
        else:
            raise AssertionError("DATA 1 never sent again")
        s.sock.sendto(ack(1), peer)
        assert s.recv()[0][:2] == (DATA, 2)
        s.sock.sendto(ack(2), peer)

    t = tbox.scripted(server)
    start = time.monotonic()
    r = tbox.tftp("-p", "-l", "up", *HOST)
    finish(t)
    assert (r.status, r.stderr) == (0, b"tftp: timeout\n"), r
    assert 4.5 < time.monotonic() - start < 8


def test_a_link_at_the_local_name_is_not_followed(tbox):
    victim = tbox.cwd / "victim"
    victim.write_bytes(b"secret")
    victim.chmod(0o600)
    (tbox.cwd / "file").symlink_to(victim)

    def server(s):
        (op, _, _), peer = s.recv()
        assert op == RRQ
        s.sock.sendto(data(1, b"planted"), peer)
        (op, code, _), _ = s.recv()
        assert (op, code) == (ERROR, 2)

    t = tbox.scripted(server)
    r = tbox.tftp("-g", "-r", "file", "-l", "file", *HOST)
    finish(t)
    assert r.status == 1 and b"local file" in r.stderr, r
    assert victim.read_bytes() == b"secret" and (tbox.cwd / "file").is_symlink()


def test_an_oversized_data_packet_fails_the_transfer(tbox):
    def server(s):
        (op, _, _), peer = s.recv()
        assert op == RRQ
        s.sock.sendto(data(1, b"a" * 600), peer)
        (op, code, _), _ = s.recv()
        assert (op, code) == (ERROR, 4)

    t = tbox.scripted(server)
    r = tbox.tftp("-g", "-r", "file", *HOST)
    finish(t)
    assert r.status == 1 and b"600 bytes" in r.stderr, r
    assert not (tbox.cwd / "file").exists()


def test_requests_go_to_the_first_port_until_an_answer_is_taken(tbox):
    def server(s):
        (op, _, _), peer = s.recv()
        assert op == RRQ
        stray = s.other()
        stray.sendto(ack(7), peer)           # not an answer to a read request
        # The request is sent again after the wait, to the same port.
        (op, _, _), peer = s.recv(timeout=10)
        assert op == RRQ
        assert s.quiet(stray, 0.1) == []
        send_x(s, peer)

    get_x_after_one_wait(tbox, server)


def test_a_full_disk_is_told_to_the_server(tbox):
    def server(s):
        (op, _, _), peer = s.recv()
        assert op == RRQ
        s.sock.sendto(data(1, b"x" * 100), peer)
        (op, code, text), _ = s.recv(timeout=10)
        assert (op, code) == (ERROR, 3), text

    t = tbox.scripted(server)
    r = tbox.tftp("-g", "-r", "f", "-l", "/dev/full", *HOST)
    finish(t)
    assert r.status == 1 and b"No space left" in r.stderr, r
