"""Three daemons on loopback: C fetches a blob that A and B seed, piece by piece from both. B is
reached through a stand-in that misbehaves on some piece requests (a corrupt piece, a hang, 429,
an oversized piece); the download goes on from A and the result matches sha256sum."""
import hashlib
import http.client
import json
import os
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from cli_util import http_get
from conftest import Node
from gossip_util import naming, wait_until
from node_util import NodeDaemon

PIECE = 262144


class Proxy:
    """Forwards to a daemon's API; `mode` decides what piece requests get instead."""

    def __init__(self, target_port):
        self.mode = "pass"
        self.pieces_seen = []
        # "stall_one": the first piece asked for is held until `release` is set.
        self.release = threading.Event()
        self.stalled = None
        self.stall_open = False
        lock = threading.Lock()
        me = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if "/pieces/" in self.path:
                    me.pieces_seen.append(self.path)
                    if me.mode == "hang":
                        time.sleep(40)
                        return
                    if me.mode == "stall_one":
                        with lock:
                            first = me.stalled is None
                            if first:
                                me.stalled, me.stall_open = self.path, True
                        if first:
                            me.release.wait(60)
                            me.stall_open = False
                    if me.mode == "429":
                        return self.reply(429, b"rate limit exceeded", {"retry-after": "60"})
                    if me.mode == "oversized":
                        self.send_response(200)
                        self.send_header("content-length", str(16 * 1024 * 1024 + 1))
                        self.end_headers()
                        self.wfile.write(b"\0" * 1024)
                        return
                c = http.client.HTTPConnection("127.0.0.1", target_port, timeout=30)
                c.request("GET", self.path, headers={k: v for k, v in self.headers.items()})
                r = c.getresponse()
                body = r.read()
                if me.mode == "corrupt" and "/pieces/" in self.path and r.status == 200:
                    body = bytes([body[0] ^ 1]) + body[1:]
                self.reply(r.status, body, {"content-type": r.getheader("content-type") or "application/octet-stream"})

            def reply(self, status, body, headers):
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def api_json(d, method, path, token=True):
    c = http.client.HTTPConnection("127.0.0.1", d.api_port, timeout=30)
    headers = {}
    if token:
        headers["authorization"] = "Bearer " + (d.node.home / ".local/share/marrowfen/api.token").read_text()
    c.request(method, path, headers=headers)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, json.loads(body) if body else None


def upload(d, path):
    """Stores a file through the daemon, which then announces the blob."""
    c = http.client.HTTPConnection("127.0.0.1", d.api_port, timeout=60)
    token = (d.node.home / ".local/share/marrowfen/api.token").read_text()
    c.request("POST", "/api/blobs", body=json.dumps({"path": str(path)}),
              headers={"authorization": "Bearer " + token, "content-type": "application/json"})
    r = c.getresponse()
    assert r.status == 200, r.read()
    r.read()
    c.close()


def node_id(d):
    return json.loads(http_get(f"http://127.0.0.1:{d.api_port}/api/id")[1])["peer_id"]


def wait_both_sources(c, *seeders):
    """C asks the DHT for the blob's sources once it is connected to every seeder: a lookup made
    while one connection is still coming (a loaded machine) finds only the other, and the download
    goes on from the sources it started with."""
    ids = [node_id(d) for d in seeders]

    def ready():
        r = api_json(c, "GET", "/api/peers", token=False)[1]
        return r["connected"] >= len(ids) and all(naming(r["discovered_peers"], i) for i in ids)

    wait_until(ready, timeout=60, what="C connected to every seeder")


@pytest.mark.parametrize("mode", ["corrupt", "hang", "429", "oversized"])
def test_fetch_from_two_seeders_survives_a_bad_one(tmp_path, mode):
    content = os.urandom(3 * 1024 * 1024 + 12345)  # 13 pieces
    src = tmp_path / "blob.bin"
    src.write_bytes(content)
    want = subprocess.run(["sha256sum", str(src)], capture_output=True, text=True, check=True).stdout.split()[0]
    daemons, proxy = [], None
    try:
        a = NodeDaemon(Node(tmp_path / "a"))
        b = NodeDaemon(Node(tmp_path / "b"))
        daemons += [a, b]
        for d in (a, b):
            upload(d, src)
        proxy = Proxy(b.api_port)
        c = NodeDaemon(Node(tmp_path / "c"),
                       bootstrap=[f"{a.p2p_addr}/api/{a.api_port}", f"{b.p2p_addr}/api/{proxy.port}"])
        daemons.append(c)
        wait_both_sources(c, a, b)
        # A and B announced the blob at start; C asks the DHT and its fetch tick does the rest.
        status, reply = api_json(c, "POST", f"/api/blobs/{want}/fetch")
        assert (status, reply["blob_id"], reply["status"]) == (200, want, "fetching")
        # Whether the DHT's answer is in yet or not, the count says how many sources are known.
        assert isinstance(reply["sources"], int) and ("note" in reply) == (reply["sources"] == 0)
        proxy.mode = mode

        seen_transfer = []

        def stored():
            s, t = api_json(c, "GET", f"/api/transfers/{want}", token=False)
            if s == 200:
                seen_transfer.append(t)
            # The file lands before the transfer is marked Complete: verifying runs off the lock.
            done = s == 200 and t["state"] == "Complete"
            return done and (c.node.root / "data" / "blobs" / want[:2] / want[2:4] / want).exists()

        wait_until(stored, timeout=150, what="the blob stored on C and its transfer Complete")
        got = c.node.root / "data" / "blobs" / want[:2] / want[2:4] / want
        assert subprocess.run(["sha256sum", str(got)], capture_output=True, text=True).stdout.split()[0] == want
        # The transfer was visible through the routes. Its peers are the sources known when it
        # started: under load B's announcement may come later, and A alone may serve every piece.
        assert seen_transfer
        last = api_json(c, "GET", f"/api/transfers/{want}", token=False)[1]
        assert last["state"] == "Complete" and last["pieces_done"] == last["piece_count"] == 13
        assert last["active_peers"] and set(last["active_peers"]) <= {node_id(a), node_id(b)}
        assert any(t for t in api_json(c, "GET", "/api/transfers", token=False)[1] if t["blob_id"] == want)
        # Every piece asked of B's stand-in failed; each failure was logged and survived.
        c.wait_log(f"Download complete for blob {want}")
        log = c.log()
        expected = {"corrupt": f"Invalid piece", "hang": "operation timed out", "429": "piece fetch failed: 429",
                    "oversized": "piece too large: 16777217"}[mode]
        if proxy.pieces_seen:
            assert expected in log, log[-3000:]
    finally:
        for d in daemons:
            d.stop()
        if proxy:
            proxy.close()


def test_fetch_with_both_seeders_good_uses_both(tmp_path):
    content = os.urandom(5 * PIECE)
    src = tmp_path / "blob.bin"
    src.write_bytes(content)
    want = hashlib.sha256(content).hexdigest()
    daemons, proxies = [], []
    try:
        a = NodeDaemon(Node(tmp_path / "a"))
        b = NodeDaemon(Node(tmp_path / "b"))
        daemons += [a, b]
        for d in (a, b):
            upload(d, src)
        pa, pb = Proxy(a.api_port), Proxy(b.api_port)
        proxies += [pa, pb]
        c = NodeDaemon(Node(tmp_path / "c"),
                       bootstrap=[f"{a.p2p_addr}/api/{pa.port}", f"{b.p2p_addr}/api/{pb.port}"])
        daemons.append(c)
        wait_both_sources(c, a, b)
        assert api_json(c, "POST", f"/api/blobs/{want}/fetch")[0] == 200
        wait_until(lambda: (c.node.root / "data" / "blobs" / want[:2] / want[2:4] / want).exists(), timeout=120,
                   what="the blob stored on C")
        assert pa.pieces_seen and pb.pieces_seen  # pieces from both seeders
        assert len(pa.pieces_seen) + len(pb.pieces_seen) == 5
        assert hashlib.sha256((c.node.root / "data" / "blobs" / want[:2] / want[2:4] / want).read_bytes()).hexdigest() == want
        assert api_json(c, "POST", f"/api/blobs/{want}/fetch")[1]["status"] == "have"
    finally:
        for d in daemons:
            d.stop()
        for p in proxies:
            p.close()


def blob_file(d, want):
    return d.node.root / "data" / "blobs" / want[:2] / want[2:4] / want


def server_sockets(port):
    """The owner's own ends of the connections to its API port (every state but LISTEN and
    TIME-WAIT, so a connection that is closing still counts), read from the kernel's table."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local, state = fields[1], fields[3]
                if int(local.rsplit(":", 1)[1], 16) == port and state not in ("0A", "06"):
                    count += 1
    return count


class SocketPeak(threading.Thread):
    """The most sockets seen on `port` while it runs, sampled every few milliseconds."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.peak, self.samples, self.done = port, 0, 0, False

    def run(self):
        while not self.done:
            self.peak = max(self.peak, server_sockets(self.port))
            self.samples += 1
            time.sleep(0.001)


# The owner takes at most this many connections from one address. The fetcher must stay well
# within it: the fetching node's other calls (its command line, a browser, the next pass) come
# from the same address.
PER_ADDRESS_CAP = 64


@pytest.mark.parametrize("pieces", [64, 150])
def test_fetcher_stays_within_the_owners_connection_cap(tmp_path, pieces):
    # 64 pieces fit one pass; 150 need three, the first two of 64 pieces each.
    content = os.urandom(pieces * PIECE - 1000)
    src = tmp_path / "blob.bin"
    src.write_bytes(content)
    want = hashlib.sha256(content).hexdigest()
    daemons, peak = [], None
    try:
        a = NodeDaemon(Node(tmp_path / "a"))
        daemons.append(a)
        upload(a, src)
        b = NodeDaemon(Node(tmp_path / "b"), bootstrap=[f"{a.p2p_addr}/api/{a.api_port}"])
        daemons.append(b)
        # Nothing else talks to A's API while the fetch runs: every socket on its port is B's.
        peak = SocketPeak(a.api_port)
        peak.start()
        assert api_json(b, "POST", f"/api/blobs/{want}/fetch")[1]["status"] == "fetching"
        wait_until(lambda: blob_file(b, want).exists(), timeout=120, what="the blob stored on B")
        peak.done = True
        peak.join()
        assert hashlib.sha256(blob_file(b, want).read_bytes()).hexdigest() == want
        # Seen at least once while B downloaded, and never more than the fetcher may hold.
        assert 0 < peak.peak <= PER_ADDRESS_CAP // 2, (peak.peak, peak.samples)
        # No piece was refused or failed, so every pass got all of its pieces: a blob of 64
        # pieces came in one pass.
        assert "refused" not in a.log(), a.log()[-3000:]
        # The file lands just before the transfer is marked done and logged.
        b.wait_log(f"Download complete for blob {want}")
        log = b.log()
        assert "fetch from" not in log, log[-3000:]
        assert log.count(f"Starting download of blob {want}") == 1
    finally:
        if peak:
            peak.done = True
        for d in daemons:
            d.stop()


def fetched_from_owner(tmp_path, daemons, content):
    """Owner A stores `content`; B, knowing only A, fetches it. Gives A, B and the blob id."""
    src = tmp_path / "blob.bin"
    src.write_bytes(content)
    want = subprocess.run(["sha256sum", str(src)], capture_output=True, text=True, check=True).stdout.split()[0]
    a = NodeDaemon(Node(tmp_path / "a"))
    daemons.append(a)
    upload(a, src)
    b = NodeDaemon(Node(tmp_path / "b"), bootstrap=[f"{a.p2p_addr}/api/{a.api_port}"])
    daemons.append(b)
    assert api_json(b, "POST", f"/api/blobs/{want}/fetch")[1]["status"] == "fetching"
    wait_until(lambda: blob_file(b, want).exists(), timeout=60, what="the blob stored on B")
    return a, b, want


def test_second_fetcher_finds_the_owner_after_the_first_stopped(tmp_path):
    # B fetches from the owner A and announces itself as a seeder, then stops. C, started
    # afterwards and knowing only A, must still find a live source: B's announcement adds to the
    # blob's providers and leaves A's own in place.
    daemons = []
    try:
        a, b, want = fetched_from_owner(tmp_path, daemons, os.urandom(5 * PIECE + 77))
        # B's completion announcement has reached A before B goes.
        b.wait_log("Announced blob on DHT")
        time.sleep(2)
        b.stop()
        c = NodeDaemon(Node(tmp_path / "c"), bootstrap=[f"{a.p2p_addr}/api/{a.api_port}"])
        daemons.append(c)
        assert api_json(c, "POST", f"/api/blobs/{want}/fetch")[1]["status"] == "fetching"
        wait_until(lambda: blob_file(c, want).exists(), timeout=60, what="the blob stored on C")
        got = subprocess.run(["sha256sum", str(blob_file(c, want))], capture_output=True, text=True).stdout.split()[0]
        assert got == want
        assert node_id(a) in api_json(c, "GET", f"/api/transfers/{want}", token=False)[1]["active_peers"]
    finally:
        for d in daemons:
            d.stop()


def test_blob_removed_after_its_fetch_is_fetched_again(tmp_path):
    daemons = []
    try:
        a, b, want = fetched_from_owner(tmp_path, daemons, os.urandom(2 * PIECE + 5))
        assert api_json(b, "DELETE", f"/api/blobs/{want}")[0] in (200, 204)
        assert not blob_file(b, want).exists()
        # The finished transfer of the first fetch does not stand in the way of the second.
        assert api_json(b, "POST", f"/api/blobs/{want}/fetch")[1]["status"] == "fetching"
        wait_until(lambda: blob_file(b, want).exists(), timeout=60, what="the blob stored on B again")
        got = subprocess.run(["sha256sum", str(blob_file(b, want))], capture_output=True, text=True).stdout.split()[0]
        assert got == want
    finally:
        for d in daemons:
            d.stop()


def test_a_stalled_piece_holds_up_only_itself(tmp_path):
    # B's stand-in holds the first piece it is asked for. The requests over both seeders form one
    # window, not passes of 64 that each wait for their last piece: all the other pieces arrive,
    # far past 64, while that one is still held and before any request timed out.
    pieces = 150
    content = os.urandom(pieces * PIECE - 4321)
    src = tmp_path / "blob.bin"
    src.write_bytes(content)
    want = subprocess.run(["sha256sum", str(src)], capture_output=True, text=True, check=True).stdout.split()[0]
    daemons, proxy = [], None
    try:
        a = NodeDaemon(Node(tmp_path / "a"))
        b = NodeDaemon(Node(tmp_path / "b"))
        daemons += [a, b]
        for d in (a, b):
            upload(d, src)
        proxy = Proxy(b.api_port)
        proxy.mode = "stall_one"
        c = NodeDaemon(Node(tmp_path / "c"),
                       bootstrap=[f"{a.p2p_addr}/api/{a.api_port}", f"{b.p2p_addr}/api/{proxy.port}"])
        daemons.append(c)
        wait_both_sources(c, a, b)
        assert api_json(c, "POST", f"/api/blobs/{want}/fetch")[0] == 200

        def all_but_one():
            s, t = api_json(c, "GET", f"/api/transfers/{want}", token=False)
            return s == 200 and t["pieces_done"] == pieces - 1

        # Well within the 30 s a request may take, so the held piece is still held.
        wait_until(all_but_one, timeout=25, what="every piece but the held one on C")
        assert proxy.stall_open, "the held piece was let go"
        assert "fetch from" not in c.log(), c.log()[-3000:]
        # B went on serving other pieces on its other connections meanwhile.
        assert len(proxy.pieces_seen) > 1
        stalled_index = int(proxy.stalled.rsplit("/", 1)[1])
        assert api_json(c, "GET", f"/api/transfers/{want}", token=False)[1]["state"] == "Downloading"
        proxy.release.set()
        wait_until(lambda: blob_file(c, want).exists(), timeout=60, what="the blob stored on C")
        got = subprocess.run(["sha256sum", str(blob_file(c, want))], capture_output=True, text=True).stdout.split()[0]
        assert got == want
        assert 0 <= stalled_index < pieces
        c.wait_log(f"Download complete for blob {want}")
        assert c.log().count(f"Starting download of blob {want}") == 1
    finally:
        if proxy:
            proxy.release.set()
        for d in daemons:
            d.stop()
        if proxy:
            proxy.close()
