"""Daemons joining each other's DHT over loopback: bootstrap dials (self and bad entries passed
over), identify, announcements queued at start, the node alive in the status."""
import json
import time

from cli_util import Daemon, http_get, wait_for_api
from node_util import NodeDaemon
from repo_util import make_repo
from conftest import Node


def test_three_daemons_meet_through_the_bootstrap_peer(tmp_path):
    work = make_repo(tmp_path / "src" / "proj")
    a = NodeDaemon(Node(tmp_path / "a"), repos=[("proj", work, True), ("quiet", work, False)])
    daemons = [a]
    try:
        a.wait_log("Announcing repo 'proj' on the network")
        assert "Announcing repo 'quiet'" not in a.log()
        b = NodeDaemon(Node(tmp_path / "b"), bootstrap=[a.p2p_addr + "/api/" + str(a.api_port), "not-an-address",
                                                       "/api/7878"])
        daemons.append(b)
        c = NodeDaemon(Node(tmp_path / "c"), bootstrap=[a.p2p_addr])
        daemons.append(c)
        for leaf in (b, c):
            leaf.wait_log(f"Connecting to bootstrap peer: {a.p2p_addr}")
            leaf.wait_log(f"via Dialer {{ address: {a.p2p_addr} }}")
            leaf.wait_log(f"agent=marrowfen/1.0.0 api/{a.api_port}")
            status = json.loads(http_get(f"http://127.0.0.1:{leaf.api_port}/api/status")[1])
            assert status["dht_alive"] is True
        b.wait_log("Failed to connect to bootstrap peer not-an-address: invalid multiaddr 'not-an-address': ")
        b.wait_log("Bootstrap peer address has no dialable part: /api/7878")
        # The hub sees both leaves identify themselves with their API ports.
        a.wait_log(f"agent=marrowfen/1.0.0 api/{b.api_port}")
        a.wait_log(f"agent=marrowfen/1.0.0 api/{c.api_port}")
    finally:
        for d in daemons:
            d.stop()


def test_bootstrap_entry_naming_this_node_is_skipped(tmp_path):
    n = Node(tmp_path / "s")
    d = NodeDaemon(n)
    d.stop()
    # Same node again, now listing its own address among the bootstrap peers.
    own = f"/ip4/127.0.0.1/tcp/{d.p2p_port}"
    cfg = n.config_dir / "config.toml"
    text = cfg.read_text().replace("bootstrap_peers = [\n]", f'bootstrap_peers = [\n    "{own}",\n]')
    cfg.write_text(text)
    again = Daemon(n)
    try:
        wait_for_api(d.api_port, again.proc)
        skipped = f"Skipping bootstrap dial to self: {own}"
        for _ in range(100):
            if skipped in again.output():
                break
            time.sleep(0.1)
        assert skipped in again.output()
        assert "Dialing peer at" not in again.output()
    finally:
        again.kill()
