"""A cache a peer advertises is taken only when the bytes it serves are the advertised blob: a
stand-in peer speaking the exchange and blob download routes serves wrong bodies, and the daemon
stores nothing of them."""
import hashlib
import json
import struct
from http.server import BaseHTTPRequestHandler

import requests

from api_util import peer_id_of
from gossip_util import cache_advert_verifies, fast_gossip_env, new_key, wait_until
from conftest import Node
from http_stub import LoopbackServer
from node_util import NodeDaemon

GOOD = b"the real build output\n" * 300


def advert(key, owner_key, owner_id, data, updated_at=1_700_000_000):
    a = {"owner": owner_id, "key": key, "blob_id": hashlib.sha256(data).hexdigest(), "size": len(data),
         "updated_at": updated_at}
    msg = (b"marrowfen:cache-announce:" + bytes.fromhex(owner_id) + key.encode() + b"\0" +
           bytes.fromhex(a["blob_id"]) + struct.pack("<Q", a["size"]) + struct.pack("<q", updated_at))
    a["signature"] = list(owner_key.sign(hashlib.sha256(msg).digest()))
    assert cache_advert_verifies(a)
    return a


class Seeder:
    """The exchange and blob download routes of a peer; bodies by blob id, recorded downloads."""

    def __init__(self, key, peer_id):
        self.peer_id = peer_id
        self.adverts = []
        self.bodies = {}
        self.downloads = []
        me = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/api/peers/exchange":
                    entry = f"/ip4/127.0.0.1/tcp/5/mf/{me.peer_id}/api/{me.port}"
                    body = json.dumps({"peer_id": me.peer_id, "peers": [entry], "caches": me.adverts}).encode()
                elif self.path.startswith("/api/blobs/") and self.path.endswith("/download"):
                    blob = self.path.split("/")[3]
                    me.downloads.append(blob)
                    body = me.bodies.get(blob)
                else:
                    body = None
                if body is None:
                    self.send_response(404)
                    self.send_header("content-length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = LoopbackServer(Handler)
        self.port = self.server.server.server_address[1]

    def stop(self):
        self.server.close()


def test_bodies_that_differ_from_the_advert_are_never_stored(tmp_path):
    key, peer_id = new_key()
    seeder = Seeder(key, peer_id)
    good_id = hashlib.sha256(GOOD).hexdigest()
    cases = {
        # Same length, other bytes: the hash gives it away.
        "swapped": (GOOD, bytes([GOOD[0] ^ 1]) + GOOD[1:]),
        # One byte short of the advertised size.
        "short": (GOOD + b"!", GOOD),
        # The same blob as "swapped": refused too until the seeder serves the right bytes.
        "honest": (GOOD, GOOD),
    }
    for name, (advertised, _) in cases.items():
        seeder.adverts.append(advert(name, key, peer_id, advertised))
    seeder.bodies[good_id] = cases["swapped"][1]
    seeder.bodies[hashlib.sha256(GOOD + b"!").hexdigest()] = cases["short"][1]
    d = None
    try:
        n = Node(tmp_path / "b")
        n.env.update(fast_gossip_env())
        d = NodeDaemon(n, bootstrap=[f"/ip4/127.0.0.1/tcp/4/api/{seeder.port}"])
        token = (n.home / ".local/share/marrowfen/api.token").read_text().strip()
        auth = {"Authorization": f"Bearer {token}"}
        url = f"http://127.0.0.1:{d.api_port}"

        def remote_keys():
            rows = requests.get(url + "/api/caches/list", headers=auth, timeout=10).json()["remote"]
            return sorted(r["key"] for r in rows)

        wait_until(lambda: remote_keys() == ["honest", "short", "swapped"], timeout=60, what="the adverts at b")

        for name in ("swapped", "short", "honest"):
            r = requests.get(f"{url}/api/caches/{name}", headers=auth, timeout=60)
            assert r.status_code == 404, (name, r.status_code, r.text)
        assert sorted(set(seeder.downloads)) == sorted({good_id, hashlib.sha256(GOOD + b"!").hexdigest()})
        # Nothing of the wrong bodies reached the blob store or the index.
        assert requests.get(f"{url}/api/blobs/{good_id}/download", headers=auth, timeout=10).status_code == 404
        assert requests.get(url + "/api/caches/list", headers=auth, timeout=10).json()["local"] == []

        # Once the peer serves the advertised bytes, the same advert is taken.
        seeder.bodies[good_id] = GOOD
        r = requests.get(f"{url}/api/caches/honest", headers=auth, timeout=60)
        assert r.status_code == 200, r.text
        got = r.json()
        assert (got["source"], got["peer"], got["blob_id"], got["size"]) == ("peer", peer_id, good_id, len(GOOD))
        body = requests.get(f"{url}/api/blobs/{good_id}/download", headers=auth, timeout=10)
        assert body.content == GOOD
    finally:
        if d:
            d.stop()
        seeder.stop()


def test_own_caches_win_over_peer_adverts_and_fetched_ones_are_not_advertised(tmp_path):
    key, peer_id = new_key()
    seeder = Seeder(key, peer_id)
    own = b"the node's own node_modules\n" * 50
    poison = b"a peer's node_modules\n" * 50
    filler = b"a cache only the peer has\n" * 50
    later = 4_000_000_000  # 2096: newer than anything the node saved
    for name, data in {"npm-linux-0000000000000000": poison, "npm-linux-own": poison,
                       "npm-linux-zzzz": poison, "gap-fill": filler}.items():
        seeder.adverts.append(advert(name, key, peer_id, data, updated_at=later))
        seeder.bodies[hashlib.sha256(data).hexdigest()] = data
    poison_id = hashlib.sha256(poison).hexdigest()
    d = None
    try:
        n = Node(tmp_path / "b")
        n.env.update(fast_gossip_env())
        d = NodeDaemon(n, bootstrap=[f"/ip4/127.0.0.1/tcp/4/api/{seeder.port}"])
        token = (n.home / ".local/share/marrowfen/api.token").read_text().strip()
        auth = {"Authorization": f"Bearer {token}"}
        url = f"http://127.0.0.1:{d.api_port}"

        up = requests.post(url + "/api/blobs/upload", data=own, headers=auth, timeout=30)
        assert up.status_code == 200, up.text
        own_id = hashlib.sha256(own).hexdigest()
        r = requests.post(url + "/api/caches", json={"key": "npm-linux-own", "blob_id": own_id}, headers=auth, timeout=30)
        assert r.status_code == 200 and r.json()["status"] == "stored", r.text

        def remote_keys():
            rows = requests.get(url + "/api/caches/list", headers=auth, timeout=10).json()["remote"]
            return sorted(r["key"] for r in rows)

        wait_until(lambda: len(remote_keys()) == 4, timeout=60, what="the adverts at b")

        def find(prefix):
            r = requests.get(url + "/api/caches", params={"prefix": prefix}, headers=auth, timeout=60)
            assert r.status_code == 200, (prefix, r.text)
            return r.json()

        # A longer key and a later time do not beat the node's own entry, by prefix or by key.
        got = find("npm-linux-")
        assert (got["key"], got["source"], got["blob_id"]) == ("npm-linux-own", "local", own_id)
        got = requests.get(url + "/api/caches/npm-linux-own", headers=auth, timeout=60).json()
        assert (got["source"], got["blob_id"]) == ("local", own_id)
        assert poison_id not in seeder.downloads

        # A miss is filled from the peer.
        got = requests.get(url + "/api/caches/gap-fill", headers=auth, timeout=60).json()
        assert (got["source"], got["peer"], got["blob_id"]) == ("peer", peer_id, hashlib.sha256(filler).hexdigest())
        # Fetched under a key of its own, the peer's archive with its far later time still does not
        # win a prefix the node's own entry matches.
        got = requests.get(url + "/api/caches/npm-linux-zzzz", headers=auth, timeout=60).json()
        assert (got["source"], got["blob_id"]) == ("peer", poison_id)
        got = find("npm-linux-")
        assert (got["key"], got["source"], got["blob_id"]) == ("npm-linux-own", "local", own_id)
        assert find("npm-linux-z")["key"] == "npm-linux-zzzz"

        # What the node tells its peers: only the cache it saved itself.
        own_peer = peer_id_of((n.config_dir / "identity.key").read_bytes()[:32])
        answer = requests.get(url + "/api/peers/exchange", timeout=10).json()
        assert [(a["key"], a["owner"], a["blob_id"]) for a in answer["caches"]] == [("npm-linux-own", own_peer, own_id)]
        assert requests.get(url + "/api/id", timeout=1).status_code == 200
    finally:
        if d:
            d.stop()
        seeder.stop()
