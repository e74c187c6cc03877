"""One seeder, one fetcher: blobs fetched one after another take more piece reads than the
seeder's read window of 600 a minute holds, and none of them is refused. A flood of other reads
from one address is still refused with 429."""
import hashlib
import http.client
import json
import os

from conftest import Node
from cli_util import http_get
from gossip_util import naming, wait_until
from node_util import NodeDaemon

PIECE = 262144
PIECES = 220  # three blobs: 660 piece reads, and three of metadata


def token_of(d):
    return (d.node.home / ".local/share/marrowfen/api.token").read_text()


def call(d, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", d.api_port, timeout=60)
    headers = {"authorization": "Bearer " + token_of(d)}
    if body is not None:
        headers["content-type"] = "application/json"
    c.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def stored(d, want):
    return d.node.root / "data" / "blobs" / want[:2] / want[2:4] / want


def test_blobs_in_a_row_from_one_seeder_are_never_refused(tmp_path):
    contents = [os.urandom(PIECES * PIECE - 99 * (k + 1)) for k in range(3)]
    ids = [hashlib.sha256(c).hexdigest() for c in contents]
    daemons = []
    try:
        a = NodeDaemon(Node(tmp_path / "a"))
        daemons.append(a)
        for k, c in enumerate(contents):
            src = tmp_path / f"blob{k}.bin"
            src.write_bytes(c)
            status, data = call(a, "POST", "/api/blobs", {"path": str(src)})
            assert status == 200, data
        b = NodeDaemon(Node(tmp_path / "b"), bootstrap=[f"{a.p2p_addr}/api/{a.api_port}"])
        daemons.append(b)
        # B's first lookup finds A only once they are connected (slow on a loaded machine).
        a_id = json.loads(http_get(f"http://127.0.0.1:{a.api_port}/api/id")[1])["peer_id"]

        def connected():
            r = json.loads(http_get(f"http://127.0.0.1:{b.api_port}/api/peers")[1])
            return r["connected"] >= 1 and naming(r["discovered_peers"], a_id)

        wait_until(connected, timeout=60, what="B connected to A")

        for want in ids:
            status, data = call(b, "POST", f"/api/blobs/{want}/fetch")
            assert status == 200 and json.loads(data)["status"] == "fetching", data

            def arrived():
                # A refused piece shows at once in the fetcher's log: no need to wait out the window.
                assert "fetch from" not in b.log(), b.log()[-3000:]
                return stored(b, want).exists()

            wait_until(arrived, timeout=120, what=f"blob {want} stored on the fetcher")
        for want, c in zip(ids, contents):
            assert hashlib.sha256(stored(b, want).read_bytes()).hexdigest() == want
        assert "fetch from" not in b.log(), b.log()[-3000:]

        # A flood of other reads from one address still meets its window. The fetcher's own reads
        # of metadata may come from the same address and count there too.
        conn = http.client.HTTPConnection("127.0.0.1", a.api_port, timeout=30)
        passed, refused = 0, None
        for _ in range(700):
            conn.request("GET", f"/api/blobs/{ids[0]}/meta")
            r = conn.getresponse()
            body = r.read()
            if r.status == 429:
                refused = (body, r.getheader("retry-after"), r.getheader("content-type"))
                break
            assert r.status == 200, body
            passed += 1
        assert refused is not None, "600 reads a minute from one address were not limited"
        assert 590 <= passed <= 600, passed
        assert refused[0] == b"rate limit exceeded"
        assert 1 <= int(refused[1]) <= 60
        assert refused[2] == "text/plain; charset=utf-8"
        # A piece read from that address is counted apart and still served, byte for byte.
        conn.request("GET", f"/api/blobs/{ids[1]}/pieces/3")
        r = conn.getresponse()
        assert r.status == 200
        assert r.read() == contents[1][3 * PIECE:4 * PIECE]
        conn.request("GET", f"/api/blobs/{ids[1]}/meta")
        r = conn.getresponse()
        r.read()
        assert r.status == 429
        conn.close()
    finally:
        for d in daemons:
            d.stop()
