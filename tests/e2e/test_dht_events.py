"""Daemons meeting over loopback feed what they learn into each other's state: a worker's compute
offer found in the DHT lands in the other nodes' worker registries, and the peers met appear in
the peer list with their transport id, node id and API port."""
import json
import time

from cli_util import http_get
from conftest import Node
from gossip_util import wait_until
from node_util import NodeDaemon

WORKER = """
[compute]
worker_enabled = true
max_cpu_cores = 3
max_ram_mb = 2048
max_disk_mb = 4096
docker_socket = "/var/run/docker.sock"
hourly_rate_sats = 1234
accepted_chains = ["lightning", "eth-base", "no-such-chain"]
wallets = {}
max_concurrent_jobs = 2
allowed_images = []
gpu_auto_detect = false
"""


def node_id(d):
    return json.loads(http_get(f"http://127.0.0.1:{d.api_port}/api/id")[1])["peer_id"]


def registry(d):
    path = d.node.root / "data" / "workers.json"
    return json.loads(path.read_text())["workers"] if path.exists() else {}


def transport_id(log, api_port):
    """The transport id of the peer that identified itself with this API port."""
    for line in log.splitlines():
        if "Identified peer " in line and f"api/{api_port}," in line:
            return line.split("Identified peer ", 1)[1].split(":", 1)[0]
    return None


def test_worker_offer_reaches_the_registries_along_a_bootstrap_chain(tmp_path):
    daemons = []
    try:
        w = NodeDaemon(Node(tmp_path / "w"), extra=WORKER)
        daemons.append(w)
        w.wait_log("Announcing compute worker: 3 CPU, 2048 MB RAM, 1234 sats/hr")
        wid = node_id(w)
        a = NodeDaemon(Node(tmp_path / "a"), bootstrap=[f"{w.p2p_addr}/api/{w.api_port}"])
        daemons.append(a)
        b = NodeDaemon(Node(tmp_path / "b"), bootstrap=[f"{a.p2p_addr}/api/{a.api_port}"])
        daemons.append(b)
        aid = node_id(a)

        # A asks the DHT for the worker's offer once and registers it, proof of work and all.
        entry = wait_until(lambda: registry(a).get(wid), what="the worker in A's registry")
        offer = entry["offer"]
        assert offer["worker_id"] == wid
        assert (offer["cpu_cores"], offer["ram_mb"], offer["disk_mb"]) == (3, 2048, 4096)
        assert offer["hourly_rate_sats"] == 1234 and offer["max_concurrent_jobs"] == 2
        assert offer["accepted_chains"] == ["BitcoinLightning", {"EthereumL2": "Base"}]
        assert offer["available"] is True and offer["current_load"] == 0
        assert len(offer["signature"]) == 64
        assert entry["pow_bits"] >= 16
        assert entry["reputation"]["score"] == 0.5
        a.wait_log(f"DHT discovered compute offer from {wid}")
        assert a.log().count(f"querying DHT compute offer for {wid}") == 1

        # The worker asks for A's offer (there is none) but never for its own.
        w.wait_log(f"querying DHT compute offer for {aid}")
        assert f"querying DHT compute offer for {wid}" not in w.log()
        assert wid not in registry(w)

        # A's peer list shows the worker with the transport id its connection proved, beside the
        # node id and API port that the bootstrap contact learnt.
        wt = transport_id(a.log(), w.api_port)
        assert wt
        want = f"/ip4/127.0.0.1/tcp/{w.p2p_port}/p2p/{wt}/mf/{wid}/api/{w.api_port}"
        peers = json.loads(http_get(f"http://127.0.0.1:{a.api_port}/api/peers")[1])
        assert want in peers["discovered_peers"], peers
        listed = [p for p in peers["peers"] if p["peer_id"] == wid]
        assert listed == [{"addr": f"/ip4/127.0.0.1/tcp/{w.p2p_port}", "p2p_id": wt, "peer_id": wid}]

        # B knows only A; it meets the worker through A's DHT routing table and registers the
        # worker's offer too. (Its entry may reach B first through peer exchange with A, so B's
        # own discovery line is not required; the transport id is there either way.)
        assert wait_until(lambda: registry(b).get(wid), what="the worker in B's registry")["offer"]["hourly_rate_sats"] == 1234
        peers = json.loads(http_get(f"http://127.0.0.1:{b.api_port}/api/peers")[1])
        mine = [e for e in peers["discovered_peers"] if e.startswith(f"/ip4/127.0.0.1/tcp/{w.p2p_port}/")]
        assert len(mine) == 1 and mine[0].startswith(f"/ip4/127.0.0.1/tcp/{w.p2p_port}/p2p/{wt}"), peers
        assert b.log().count(f"querying DHT compute offer for {wid}") == 1
        a.wait_log(f"querying DHT compute offer for {node_id(b)}")
        for d in daemons:
            assert "DHT event stream ended" not in d.log()
    finally:
        for d in daemons:
            d.stop()
