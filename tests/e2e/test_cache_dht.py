"""A cache saved on one daemon is found by a second one through the DHT advert alone: the two
never exchange peer lists, so nothing else can have told the second node about it."""
import hashlib
import socket
import time

import requests

from exchange_util import ExchangeNode
from gossip_util import cache_advert_verifies, wait_until


def test_second_daemon_finds_a_cache_through_the_dht_only(tmp_path):
    # The bootstrap row names a's transport but an API port nobody listens on, so b's peer
    # exchange with a always fails; a has no bootstrap row and never asks b.
    dead = socket.socket()
    dead.bind(("127.0.0.1", 0))
    a = ExchangeNode(tmp_path, "a")
    b = ExchangeNode(tmp_path, "b")
    try:
        a.write_config([], "cluster")
        a.start()
        b.write_config([f"/ip4/127.0.0.1/tcp/{a.p2p_port}/api/{dead.getsockname()[1]}"], "cluster")
        b.start()
        # b meets a in the DHT and learns its API port from it.
        wait_until(lambda: a.peer_id in requests.get(b.url + "/api/peers", timeout=10).text, timeout=60,
                   what="b meeting a in the DHT")

        content = b"built in a\n" * 5000
        src = tmp_path / "deps.bin"
        src.write_bytes(content)
        want = hashlib.sha256(content).hexdigest()
        r = requests.post(a.url + "/api/caches", json={"key": "dht-deps", "path": str(src)}, headers=a.auth(),
                          timeout=30)
        assert r.status_code == 200 and r.json()["status"] == "stored", r.text
        # What a's exchange would carry; b never gets it that way.
        told = requests.get(a.url + "/api/peers/exchange", timeout=10).json()
        assert [c["key"] for c in told["caches"]] == ["dht-deps"] and cache_advert_verifies(told["caches"][0])

        # The first read misses and asks the DHT; a later read finds the advert and fetches.
        def fetched():
            got = requests.get(b.url + "/api/caches/dht-deps", headers=b.auth(), timeout=60)
            return got.json() if got.status_code == 200 else None

        first = requests.get(b.url + "/api/caches/dht-deps", headers=b.auth(), timeout=60)
        if first.status_code == 404:
            got = wait_until(fetched, timeout=60, what="b finding the cache through the DHT")
        else:
            got = first.json()
        assert (got["source"], got["peer"], got["blob_id"], got["size"]) == ("peer", a.peer_id, want, len(content))
        body = requests.get(f"{b.url}/api/blobs/{want}/download", headers=b.auth(), timeout=30)
        assert body.status_code == 200 and hashlib.sha256(body.content).hexdigest() == want
        remote = requests.get(b.url + "/api/caches/list", headers=b.auth(), timeout=10).json()["remote"]
        assert [(row["key"], row["seeders"], row["size"]) for row in remote] == [("dht-deps", 1, len(content))]
    finally:
        b.stop()
        a.stop()
        dead.close()
