"""Daemons of the compute market on loopback: a submitter hosting a real git repository and workers
that find each other through the DHT, each restartable on its own configuration and data."""
import json
import re
import time
from pathlib import Path

from cli_util import Daemon, free_port, free_port_pair, http_call, wait_for_api, write_config
from conftest import Node
from node_util import LOCAL_WORKER
import repo_util
from repo_util import git

CLUSTER_TOKEN = "market-cluster-token"

# The worker of these tests runs jobs as local processes.
WORKER = LOCAL_WORKER


def make_repo(path: Path, files: dict) -> str:
    """A work tree on branch main with one commit of `files`; gives the commit's id."""
    return git("rev-parse", "HEAD", cwd=repo_util.make_repo(path, files)).strip()


def wait_until(pred, what, timeout=60.0, every=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(every)
    raise AssertionError(f"timed out waiting for {what}")


class MarketNode:
    """`marrowfen daemon` of a node; its configuration is written once, so restarts keep it."""

    def __init__(self, root: Path, extra="", bootstrap=(), repos=(), env=None, start=True):
        self.node = Node(root)
        # Its own temporary folder: what a killed daemon leaves there goes with the test's folder.
        (root / "tmp").mkdir(parents=True, exist_ok=True)
        self.node.env["TMPDIR"] = str(root / "tmp")
        if env:
            self.node.env.update(env)
        out = self.node.run("init", check=True).stdout
        self.peer_id = re.search(r"[0-9a-f]{64}", out).group(0)
        self.api_port = free_port()
        self.p2p_port = free_port_pair()
        while self.api_port in (self.p2p_port, self.p2p_port + 1):
            self.api_port = free_port()
        write_config(self.node, self.api_port, self.p2p_port, bootstrap=bootstrap,
                     extra=f'cluster_token = "{CLUSTER_TOKEN}"\n' + extra)
        cfg = self.config_path
        text = cfg.read_text().replace("repos = []\n", "")
        for name, path in repos:
            text += (f'\n[[repos]]\nname = "{name}"\npath = "{path}"\nowner = "{self.peer_id}"\n'
                     f'seeding = true\n')
        cfg.write_text(text)
        self.daemon = None
        self.logs = []
        if start:
            self.start()

    @property
    def config_path(self):
        return self.node.config_dir / "config.toml"

    @property
    def data(self):
        return self.node.root / "data"

    @property
    def p2p_addr(self):
        return f"/ip4/127.0.0.1/tcp/{self.p2p_port}/api/{self.api_port}"

    @property
    def base(self):
        return f"http://127.0.0.1:{self.api_port}"

    def add_bootstrap(self, entry):
        text = self.config_path.read_text()
        self.config_path.write_text(text.replace("bootstrap_peers = [\n", f'bootstrap_peers = [\n    "{entry}",\n', 1))

    def start(self):
        self.daemon = Daemon(self.node)
        try:
            wait_for_api(self.api_port, self.daemon.proc)
        except BaseException:
            self.stop()  # a daemon that never answered is not left running
            raise
        self.token = (self.node.home / ".local/share/marrowfen/api.token").read_text()

    def stop(self):
        if self.daemon:
            self.daemon.kill()
            self.logs.append(self.daemon.output())
            self.daemon = None

    def restart(self):
        self.stop()
        self.start()

    def log(self):
        return "".join(self.logs) + (self.daemon.output() if self.daemon else "")

    def wait_log(self, text, timeout=30.0):
        wait_until(lambda: text in self.log(), f"{text!r} in the log", timeout)

    def call(self, method, path, body=None, token="api", raw=None, headers=None):
        """token: "api" (this node's API token), "cluster", None, or a literal bearer text."""
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        bearer = {"api": self.token, "cluster": CLUSTER_TOKEN}.get(token, token)
        return http_call(self.base + path, method, data, bearer, headers, timeout=60)

    def get_json(self, path, token="api"):
        status, payload = self.call("GET", path, token=token)
        assert status == 200, (status, payload)
        return json.loads(payload)

    def submit(self, yaml_text, commit, repo="site", **extra):
        status, payload = self.call("POST", "/api/compute/jobs",
                                    {"repo_name": repo, "commit_sha": commit, "job_config_yaml": yaml_text,
                                     "max_payment_sats": 100, "preferred_chain": "credit", **extra})
        assert status == 200, (status, payload)
        return json.loads(payload)["id"]

    def job(self, job_id):
        return self.get_json(f"/api/compute/jobs/{job_id}")

    def wait_status(self, job_id, statuses, timeout=90.0):
        return wait_until(lambda: (lambda v: v if v["status"] in statuses else None)(self.job(job_id)),
                          f"job {job_id} to reach {statuses}", timeout)

    def registry(self):
        path = self.data / "workers.json"
        return json.loads(path.read_text())["workers"] if path.exists() else {}

    def reputation(self, peer_id, total_jobs, timeout=10.0):
        """The registry's reputation of `peer_id` once it counts `total_jobs` jobs: the daemon saves
        the registry on a thread of its own, a moment after the change."""
        def counted():
            rep = self.registry().get(peer_id, {}).get("reputation")
            return rep if rep and rep["total_jobs"] == total_jobs else None
        return wait_until(counted, f"{peer_id[:8]}'s reputation to count {total_jobs} jobs", timeout)


class Market:
    """Workers B and C (C meets B) announce their offers; submitter A, hosting "site", then meets
    both and learns their offers from the DHT."""

    def __init__(self, tmp: Path, files: dict, worker_extra=WORKER, env=None):
        self.nodes = []
        try:
            self._start(tmp, files, worker_extra, env)
        except BaseException:
            # The fixture never gets the market to close: the daemons started so far end here.
            self.close()
            raise

    def _start(self, tmp, files, worker_extra, env):
        self.commit = make_repo(tmp / "site", files)
        self.repo = tmp / "site"
        self.b = self._add(MarketNode(tmp / "b", extra=worker_extra, env=env))
        self.c = self._add(MarketNode(tmp / "c", extra=worker_extra, bootstrap=[self.b.p2p_addr], env=env))
        for w in (self.b, self.c):
            w.wait_log("Announcing compute worker")
        self.a = self._add(MarketNode(tmp / "a", bootstrap=[self.b.p2p_addr, self.c.p2p_addr],
                                      repos=[("site", self.repo)], env=env))
        for w in (self.b, self.c):
            wait_until(lambda w=w: w.peer_id in self.a.registry(), f"{w.peer_id[:8]}'s offer in A's registry")
        # Each worker needs the submitter's API address to fetch the repository and report back: a
        # node learns the address of the nodes it dials, so each worker, restarted, dials A too.
        for w in (self.b, self.c):
            w.add_bootstrap(self.a.p2p_addr)
            w.restart()
            w.wait_log("Announcing compute worker")
        for w in (self.b, self.c):
            wait_until(lambda w=w: any(f"/mf/{self.a.peer_id}" in e for e in w.get_json("/api/peers")["discovered_peers"]),
                       "A among the worker's known peers")

    def _add(self, n):
        self.nodes.append(n)
        return n

    def close(self):
        for n in self.nodes:
            n.stop()
