"""Floods of idle and half-sent connections on every listening port of a real daemon: it keeps
answering, holds fewer descriptors than it may, and gives the memory back afterwards."""
import os
import socket
import threading
import time

from api_util import Api
from test_api_guards import read_reply

NOFILE = 2048  # the daemon's descriptor limit: the flood below opens more connections than that


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def get_id_seconds(api):
    """One GET /api/id on a fresh connection: its time, or None when it failed."""
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", api.api_port), timeout=5)
        try:
            s.sendall(b"GET /api/id HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            status, body = read_reply(s)
        finally:
            s.close()
    except OSError as e:
        return None
    if status != b"HTTP/1.1 200 OK" or api.peer_id.encode() not in body:
        return None
    return time.monotonic() - t0


class Prober(threading.Thread):
    """Asks for /api/id every 100 ms while the flood runs, noting times and descriptors."""

    def __init__(self, api):
        super().__init__(daemon=True)
        self.api = api
        self.times = []
        self.most_fds = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.times.append(get_id_seconds(self.api))
            self.most_fds = max(self.most_fds, open_fds(self.api.proc.pid))
            self.stop.wait(0.1)


def connect(port, source, first=b""):
    s = socket.socket()
    s.settimeout(2)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        if first:
            s.sendall(first)
    except OSError:
        s.close()
        return None
    return s


def closed_by_daemon(s):
    """Whether the daemon has closed the connection (after a 408 or without an answer)."""
    s.settimeout(2)
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return True
            if not data.startswith(b"HTTP/1.1 408"):
                return False
    except ConnectionResetError:
        return True
    except OSError:
        return False


def flood(api, held):
    """Waves of new connections from 100 addresses for 14 s, longer than a head may take: half
    send nothing, half the start of a head that never ends. Each address stays under its own cap
    of 64, so only the cap in all stands in the way. Gives the prober and the resident memory
    at the end."""
    prober = Prober(api)
    prober.start()
    pad = b"GET /api/id HTTP/1.1\r\nX-Pad: " + b"p" * 2000
    wave = 0
    t_end = time.monotonic() + 14
    try:
        while time.monotonic() < t_end:
            for i in range(300):
                source = f"127.0.{30 + wave % 2}.{1 + (wave * 300 + i) % 50}"
                s = connect(api.api_port, source, pad if i % 2 else b"")
                if s:
                    held.append(s)
            # The git protocol server and the peer-to-peer listener take the same.
            for port in (api.p2p_port, api.p2p_port + 1):
                for i in range(20):
                    s = connect(port, f"127.0.40.{1 + (wave * 20 + i) % 200}")
                    if s:
                        held.append(s)
            wave += 1
            time.sleep(1)
        return prober, rss_mib(api.proc.pid)
    finally:
        prober.stop.set()
        prober.join()


def test_flood_of_idle_and_half_sent_connections(tmp_path):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 12000), hard))
    api = Api(tmp_path / "a")
    # Under AddressSanitizer freed memory waits in a quarantine and goes back to the system only
    # when asked to: make its allocator behave as the plain one does.
    api.node.env["ASAN_OPTIONS"] = ":".join(
        o for o in (os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0", "allocator_release_to_os_interval_ms=500") if o)
    api.start(nofile=NOFILE)
    held = []
    try:
        for _ in range(20):
            assert get_id_seconds(api) is not None
        idle_rss = rss_mib(api.proc.pid)
        try:
            prober, flood_rss = flood(api, held)
            assert len(held) > NOFILE
            assert api.proc.poll() is None
            failed = [i for i, t in enumerate(prober.times) if t is None]
            assert not failed, f"/api/id failed {len(failed)} times of {len(prober.times)}"
            assert max(prober.times) < 1.0, max(prober.times)
            assert prober.most_fds < NOFILE - 256, prober.most_fds
            assert "accept failed" not in api.logs()
            # The oldest were closed by the daemon: idle past the head time, or to make room.
            assert all(closed_by_daemon(s) for s in held[:300])
        finally:
            for s in held:
                s.close()
        # The memory of the flood goes back within a minute.
        deadline = time.monotonic() + 60
        while rss_mib(api.proc.pid) > idle_rss + 64 and time.monotonic() < deadline:
            time.sleep(1)
        after = rss_mib(api.proc.pid)
        print(f"resident MiB: idle {idle_rss:.0f}, flood {flood_rss:.0f}, after {after:.0f}; "
              f"most descriptors {prober.most_fds}; slowest /api/id {max(prober.times):.3f} s")
        assert after <= idle_rss + 64, (idle_rss, flood_rss, after)
        assert get_id_seconds(api) is not None
    finally:
        api.stop()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_a_request_head_has_ten_seconds(tmp_path):
    api = Api(tmp_path / "a").start()
    try:
        silent = connect(api.api_port, "127.0.0.1")
        half = connect(api.api_port, "127.0.0.1", b"GET /api/id HTTP/1.1\r\nHost: x\r\n")
        t0 = time.monotonic()
        # Nothing sent: closed without an answer.
        silent.settimeout(30)
        assert silent.recv(1) == b""
        quiet = time.monotonic() - t0
        # A head begun and never finished: 408.
        half.settimeout(30)
        status, body = read_reply(half)
        slow = time.monotonic() - t0
        assert status == b"HTTP/1.1 408 Request Timeout" and body == b"request timed out"
        assert 9 <= quiet < 20 and 9 <= slow < 20, (quiet, slow)
        silent.close()
        half.close()
        # A kept connection may wait between requests longer than a head may take.
        kept = connect(api.api_port, "127.0.0.1", b"GET /api/id HTTP/1.1\r\nHost: x\r\n\r\n")
        kept.settimeout(30)
        assert read_reply(kept)[0] == b"HTTP/1.1 200 OK"
        time.sleep(12)
        kept.sendall(b"GET /api/id HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_reply(kept)[0] == b"HTTP/1.1 200 OK"
        kept.close()
    finally:
        api.stop()
