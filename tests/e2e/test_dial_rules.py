"""Which peers a daemon dials, and when not: a node that comes back at its old address with a new
identity (in network namespaces, where the addresses nodes tell each other are not loopback), and
an entry learnt from another daemon that cannot be reached."""
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import Node, marrowfen_bin
from gossip_util import StandInPeer, fast_gossip_env, known_peers, new_key, wait_until
from test_gossip import start

needs_root = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("curl"),
                                reason="needs root, ip and curl for network namespaces")

P2P_PORT, API_PORT = 4001, 8080


def run(*argv):
    subprocess.run(argv, check=True, capture_output=True)


class Net:
    """A bridge in a namespace of its own and one namespace per node on it (10.78.0.{i+1}/24)."""

    def __init__(self, count):
        tag = f"{os.getpid() % 100000}"
        self.hub = f"mwd{tag}h"
        self.names = [f"mwd{tag}n{i}" for i in range(count)]
        for ns in [self.hub] + self.names:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        run("ip", "netns", "add", self.hub)
        run("ip", "-n", self.hub, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", self.hub, "link", "set", "br0", "up")
        for i, ns in enumerate(self.names):
            run("ip", "netns", "add", ns)
            run("ip", "link", "add", f"md{tag}a{i}", "netns", ns, "type", "veth", "peer", "name", f"md{tag}b{i}",
                "netns", self.hub)
            run("ip", "-n", ns, "link", "set", f"md{tag}a{i}", "name", "eth0")
            run("ip", "-n", ns, "addr", "add", f"{self.ip(i)}/24", "dev", "eth0")
            run("ip", "-n", ns, "link", "set", "eth0", "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", self.hub, "link", "set", f"md{tag}b{i}", "master", "br0")
            run("ip", "-n", self.hub, "link", "set", f"md{tag}b{i}", "up")

    @staticmethod
    def ip(i):
        return f"10.78.0.{i + 1}"

    def close(self):
        for ns in self.names + [self.hub]:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


class NsDaemon:
    """A daemon in namespace `i` of `net`, listening on every interface there."""

    def __init__(self, root, net, i, bootstrap):
        self.net, self.i = net, i
        self.node = Node(root)
        self.node.env.update(fast_gossip_env(stale=600))
        self.node.run("init", check=True)
        self.ns = net.names[i]
        self.ip = net.ip(i)
        self.entry = f"/ip4/{self.ip}/tcp/{P2P_PORT}/api/{API_PORT}"
        cfg = self.node.config_dir / "config.toml"
        peers = "".join(f'    "{b}",\n' for b in bootstrap)
        cfg.write_text(f'data_dir = "{self.node.root / "data"}"\np2p_port = {P2P_PORT}\napi_port = {API_PORT}\n'
                       "auto_seed = true\nmax_upload_rate = 0\nmax_download_rate = 0\nrepos = []\n"
                       f"bootstrap_peers = [\n{peers}]\nenable_mdns = false\n")
        self.proc = None
        self.logs = []

    def start(self):
        path = self.node.root / f"daemon-{len(self.logs)}.log"
        self.logs.append(path)
        self.log_file = open(path, "w")
        # `ip netns exec` execs the daemon: this pid is the daemon's.
        self.proc = subprocess.Popen(["ip", "netns", "exec", self.ns, marrowfen_bin(), "daemon"], env=self.node.env,
                                     stdout=self.log_file, stderr=subprocess.STDOUT)
        wait_until(lambda: self.get("/api/id") is not None, timeout=60, what=f"the API of node {self.i}")
        m = wait_until(lambda: re.search(r"DHT node peer ID: (\S+)", self.log()), what="the transport id")
        self.transport_id = m.group(1)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        if self.proc:
            self.log_file.close()

    def log(self):
        """This run's output."""
        if not self.log_file.closed:
            self.log_file.flush()
        return self.logs[-1].read_text()

    def get(self, path):
        r = subprocess.run(["ip", "netns", "exec", self.ns, "curl", "-sf", "-m", "5",
                            f"http://127.0.0.1:{API_PORT}{path}"], capture_output=True, text=True)
        return json.loads(r.stdout) if r.returncode == 0 else None

    def peers(self):
        got = self.get("/api/peers")
        return got["discovered_peers"] if got else []


def transport_id_of(node_id):
    """The networking stack's id of an Ed25519 key: base58btc of the identity multihash of the key's
    protobuf form (00 24, then 08 01 12 20 and the 32 key bytes)."""
    raw = bytes([0x00, 0x24, 0x08, 0x01, 0x12, 0x20]) + bytes.fromhex(node_id)
    alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    n, out = int.from_bytes(raw, "big"), ""
    while n:
        n, r = divmod(n, 58)
        out = alphabet[r] + out
    return "1" * (len(raw) - len(raw.lstrip(b"\0"))) + out


def at_address(entries, ip):
    return [e for e in entries if e.startswith(f"/ip4/{ip}/tcp/{P2P_PORT}/")]


@needs_root
def test_a_node_back_with_a_new_identity_replaces_its_old_entry_and_nobody_dials_itself(tmp_path):
    net = Net(3)
    nodes = []
    try:
        seed = NsDaemon(tmp_path / "seed", net, 0, [])
        a = NsDaemon(tmp_path / "a", net, 1, [f"/ip4/{net.ip(0)}/tcp/{P2P_PORT}/api/{API_PORT}"])
        r = NsDaemon(tmp_path / "r", net, 2, [f"/ip4/{net.ip(0)}/tcp/{P2P_PORT}/api/{API_PORT}"])
        nodes += [seed, a, r]
        for n in nodes:
            n.start()
        old = r.transport_id
        for n in (seed, a):
            wait_until(lambda: any(f"/p2p/{old}/" in e for e in at_address(n.peers(), r.ip)), timeout=60,
                       what=f"node {n.i} knowing r")

        # r comes back at the same address as another node.
        r.stop()
        (r.node.config_dir / "identity.key").unlink()
        r.node.run("init", check=True)
        r.start()
        new = r.transport_id
        assert new != old

        # Who holds r's address now is what a dial there proves: the old entry goes, the new one
        # takes its place, and no other daemon's answer brings the old one back.
        for n in (seed, a):
            wait_until(lambda: [e for e in at_address(n.peers(), r.ip) if f"/p2p/{new}/" in e] and
                       not any(old in e for e in n.peers()), timeout=60, what=f"node {n.i} replacing r's entry")
        mismatches = {n.i: n.log().count("peer id mismatch") for n in (seed, a)}
        time.sleep(15)  # fifteen gossip turns here
        for n in (seed, a):
            assert not any(old in e for e in n.peers()), n.peers()
            assert n.log().count("peer id mismatch") == mismatches[n.i], n.log()[-3000:]
            assert mismatches[n.i] <= 2
        # r was told its own old entry, and dialled its own address for it: never.
        assert "peer id mismatch" not in r.log() and "connected to ourselves" not in r.log(), r.log()[-3000:]
    finally:
        for n in nodes:
            n.stop()
        net.close()


def test_a_learnt_entry_no_dial_confirms_is_dialled_twice_and_dropped(tmp_path):
    _, node_id = new_key()
    gone = f"/ip4/127.0.0.1/tcp/9/p2p/{transport_id_of(node_id)}/mf/{node_id}/api/1"
    _, teller_id = new_key()
    teller = StandInPeer({"/api/id": {"peer_id": teller_id},
                          "/api/peers/exchange": {"peer_id": teller_id, "peers": [gone], "caches": []}})
    started = []
    try:
        # Pruning (of entries nobody confirms for long) stays out of the way here.
        d = start(tmp_path, "d", started, bootstrap=[f"/ip4/127.0.0.1/tcp/7/api/{teller.port}"], stale=600)
        dial = gone.split("/mf/")[0]
        wait_until(lambda: f"Dialing peer at {dial}" in d.log(), what="the dial of the learnt entry")
        # No listener there: once the wait after the second dial is over, the entry goes, and the
        # teller, still telling it every turn, does not bring it back.
        # Asked for twice (a dial asked for while the address waits out the first failure goes
        # when the wait ends, on a line of its own).
        asks = lambda: sum(1 for ln in d.log().splitlines() if ln.endswith(f"Dialing peer at {dial}"))
        wait_until(lambda: gone not in known_peers(d.api_port), timeout=120, what="the entry dropped")
        assert asks() == 2, d.log()[-3000:]
        asked = teller.paths().count("/api/peers/exchange")
        wait_until(lambda: teller.paths().count("/api/peers/exchange") >= asked + 5, what="more exchanges")
        assert gone not in known_peers(d.api_port)
        assert asks() == 2, d.log()[-3000:]
    finally:
        for n in started:
            n.stop()
        teller.stop()
