"""tftp's waits: five sends of a packet, 5 seconds each, then failure.

Both cases take about 25 seconds; they run side by side."""
import time

from fixtures_tftp import PORT, RRQ, WRQ, ack, finish, tbox  # noqa: F401

TIMEOUTS = b"tftp: timeout\n" * 5 + b"tftp: last timeout\n"


def test_silent_server_and_unacknowledged_last_block(tbox):
    (tbox.cwd / "up").write_bytes(b"short")
    requests = []

    def silent(s):
        for _ in range(5):
            requests.append(s.recv(timeout=40)[0][0])

    def no_last_ack(s):
        (op, _, _), peer = s.recv()
        assert op == WRQ
        s.sock.sendto(ack(0), peer)
        for _ in range(5):
            op, block, payload = s.recv(timeout=40)[0]
            requests.append((op, block, payload))

    t1 = tbox.scripted(silent, PORT)
    t2 = tbox.scripted(no_last_ack, PORT + 1)
    start = time.monotonic()
    get = tbox.spawn_tftp("-g", "-r", "file", "127.0.0.1", PORT)
    put = tbox.spawn_tftp("-p", "-l", "up", "127.0.0.1", PORT + 1)
    get_out, get_err = get.communicate(timeout=60)
    put_out, put_err = put.communicate(timeout=60)
    elapsed = time.monotonic() - start
    finish(t1)
    finish(t2)
    assert (get.returncode, get_err) == (1, TIMEOUTS)
    assert (put.returncode, put_err) == (1, TIMEOUTS)  # the last block never confirmed: a failure
    assert 24 <= elapsed < 40
    assert requests.count(RRQ) == 5
    assert requests.count((3, 1, b"short")) == 5
    assert not (tbox.cwd / "file").exists()
