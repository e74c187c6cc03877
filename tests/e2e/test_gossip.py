"""Peer gossip between real daemons on loopback: entries learnt through a chain of bootstrap
peers, cache adverts in the exchange answer, pruning once nobody confirms an entry, the redial of
unreachable bootstrap peers, and no cluster token or push for an address that only another daemon
vouched for."""
import json
import time

import requests

from cli_util import http_get
from conftest import Node
from gossip_util import (STALE_SECS, StandInPeer, cache_advert_verifies, fast_gossip_env, known_peers, naming,
                         new_key, signed_push, wait_until)
from node_util import NodeDaemon

# SHA-256 of "hello" (hashlib), the blob of the cache entry node b holds.
HELLO = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"


def start(tmp_path, name, started, bootstrap=(), extra="", stale=STALE_SECS, data=None):
    n = Node(tmp_path / name)
    n.env.update(fast_gossip_env(stale))
    if data:
        (n.root / "data").mkdir(parents=True)
        for file, text in data.items():
            (n.root / "data" / file).write_text(text)
    d = NodeDaemon(n, bootstrap=bootstrap, extra=extra)
    started.append(d)
    d.peer_id = json.loads(http_get(f"http://127.0.0.1:{d.api_port}/api/id")[1])["peer_id"]
    d.entry = f"{d.p2p_addr}/api/{d.api_port}"
    return d


def listed(entries, d):
    """The entries for daemon `d`: its listener, then (a transport id and) its node id and API port."""
    return [e for e in entries if e.startswith(d.p2p_addr + "/") and e.endswith(f"/mf/{d.peer_id}/api/{d.api_port}")]


def test_learns_through_the_bootstrap_chain_and_prunes_when_unconfirmed(tmp_path):
    started = []
    caches = json.dumps([{"key": "deps-linux", "blob_id": HELLO, "size": 42, "created_at": "2024-05-01T12:00:00.250Z"}])
    try:
        c = start(tmp_path, "c", started)
        b = start(tmp_path, "b", started, bootstrap=[c.entry], data={"caches.json": caches})
        a = start(tmp_path, "a", started, bootstrap=[b.entry])

        # a asked only b, and learnt c from b's answer.
        wait_until(lambda: listed(known_peers(a.api_port), c), what="c at a")
        assert len(naming(known_peers(a.api_port), c.peer_id)) == 1
        assert listed(known_peers(a.api_port), b)
        told = requests.get(f"http://127.0.0.1:{a.api_port}/api/peers/exchange", timeout=10).json()
        assert list(told) == ["peer_id", "peers", "caches"]
        assert told["peer_id"] == a.peer_id and listed(told["peers"], b) and told["caches"] == []

        # b's answer carries its cache entry as an advert signed by b; its start-up announced it.
        b_told = requests.get(f"http://127.0.0.1:{b.api_port}/api/peers/exchange", timeout=10).json()
        assert listed(b_told["peers"], c)
        [advert] = b_told["caches"]
        assert list(advert) == ["owner", "key", "blob_id", "size", "updated_at", "signature"]
        assert (advert["owner"], advert["key"], advert["blob_id"], advert["size"], advert["updated_at"]) == \
            (b.peer_id, "deps-linux", HELLO, 42, 1714564800)
        assert cache_advert_verifies(advert)
        b.wait_log("Announced 1 cache keys on the network")

        # c stops: b keeps its own bootstrap peer however long c stays silent.
        c.stop()
        time.sleep(STALE_SECS + 2)
        assert listed(known_peers(b.api_port), c)

        # b stops too: nobody tells a about c any more, and a prunes it; b, a's bootstrap peer, stays.
        b.stop()
        stopped = time.monotonic()
        wait_until(lambda: not naming(known_peers(a.api_port), c.peer_id), timeout=4 * STALE_SECS + 10,
                   what="c pruned at a")
        a.wait_log("stale peer entries")
        time.sleep(max(0.0, STALE_SECS + 2 - (time.monotonic() - stopped)))
        assert listed(known_peers(a.api_port), b)
    finally:
        for d in started:
            d.stop()


def test_an_address_only_another_daemon_vouched_for_gets_no_push(tmp_path):
    _, victim = new_key()
    _, proven = new_key()
    _, liar_id = new_key()
    # Where the exchange answer claims the victim's API is; nothing may ever reach it.
    claimed_api = StandInPeer({})
    claimed = f"/ip4/127.0.0.1/tcp/3/mf/{victim}/api/{claimed_api.port}"
    liar = StandInPeer({"/api/id": {"peer_id": liar_id},
                        "/api/peers/exchange": {"peer_id": liar_id, "peers": [claimed], "caches": []}})
    # A peer that proved its id by answering its bootstrap entry's identity call.
    honest = StandInPeer({"/api/id": {"peer_id": proven}, f"/api/remote/{proven}/proj/push": {"ok": True}})
    stand_ins = [claimed_api, liar, honest]
    started = []
    try:
        a = start(tmp_path, "a", started, stale=600, extra='cluster_token = "tok-123"\n',
                  bootstrap=[f"/ip4/127.0.0.1/tcp/4/api/{liar.port}", f"/ip4/127.0.0.1/tcp/2/api/{honest.port}"])
        wait_until(lambda: claimed in known_peers(a.api_port), what="the claimed entry at a")
        # No p2p listener behind either bootstrap entry: the mesh check redials both.
        a.wait_log("DHT mesh redial: 0/2 connected, dialed 2")
        # The upkeep keeps asking, once a second here.
        wait_until(lambda: liar.paths().count("/api/peers/exchange") >= 3, what="repeated exchanges")
        told = requests.get(f"http://127.0.0.1:{a.api_port}/api/peers/exchange", timeout=10).json()
        assert claimed not in told["peers"]
        assert f"/ip4/127.0.0.1/tcp/2/mf/{proven}/api/{honest.port}" in told["peers"]

        token = (a.node.home / ".local/share/marrowfen/api.token").read_text()
        key, pusher = new_key()
        updates = [{"pusher": pusher, "ref_name": "refs/heads/x", "new_sha": "1" * 40, "old_sha": ""}]
        r = signed_push(a.api_port, token, victim, "proj", updates, b"bundle bytes", key)
        assert r.status_code == 404
        assert claimed_api.requests == []

        r = signed_push(a.api_port, token, proven, "proj", updates, b"bundle bytes", key)
        assert r.status_code == 200 and r.json() == {"ok": True}
        [push] = [h for m, p, h in honest.requests if p == f"/api/remote/{proven}/proj/push"]
        assert push["authorization"] == "Bearer tok-123"
        assert claimed_api.requests == []
    finally:
        for d in started:
            d.stop()
        for s in stand_ins:
            s.stop()
