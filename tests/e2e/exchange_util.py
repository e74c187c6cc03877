"""Three real `marrowfen daemon` nodes on loopback, bootstrapped to each other, and git users."""
import base64
import hashlib
import json
import os
import re
import secrets
import subprocess
import time
from pathlib import Path

import requests

from cli_util import Daemon, free_port, free_port_pair, wait_for_api
from conftest import BIN_DIR, Node


def git(*args, cwd=None, env=None, check=True):
    r = subprocess.run(["git", *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=180)
    if check and r.returncode != 0:
        raise AssertionError(f"git {' '.join(map(str, args))} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    return r


class ExchangeNode:
    def __init__(self, root: Path, name: str):
        self.name = name
        self.node = Node(root / name)
        out = self.node.run("init", check=True).stdout
        self.peer_id = re.search(r"[0-9a-f]{64}", out).group(0)
        self.key_path = self.node.config_dir / "identity.key"
        # Its own temporary folder, so that what a daemon leaves behind can be seen.
        self.tmp = self.node.root / "tmp"
        self.tmp.mkdir()
        self.node.env["TMPDIR"] = str(self.tmp)
        self.api_port = free_port()
        self.p2p_port = free_port_pair()
        while self.api_port in (self.p2p_port, self.p2p_port + 1):
            self.api_port = free_port()
        self.repos_toml = ""
        self.extra_toml = ""
        self.daemon = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.api_port}"

    @property
    def bootstrap_entry(self):
        return f"/ip4/127.0.0.1/tcp/{self.p2p_port}/api/{self.api_port}"

    def write_config(self, bootstrap, cluster_token):
        path = self.node.config_dir / "config.toml"
        peers = "".join(f'    "{b}",\n' for b in bootstrap)
        path.write_text(
            f'data_dir = "{self.node.root / "data"}"\n'
            f"p2p_port = {self.p2p_port}\napi_port = {self.api_port}\n"
            "auto_seed = true\nmax_upload_rate = 0\nmax_download_rate = 0\n"
            f"bootstrap_peers = [\n{peers}]\n"
            f'cluster_token = "{cluster_token}"\n'
            "enable_mdns = false\n" + self.extra_toml + self.repos_toml)

    def host_repo(self, name, path, seeding=True):
        self.repos_toml += (f'\n[[repos]]\nname = "{name}"\npath = "{path}"\nowner = "{self.peer_id}"\n'
                            f'seeding = {"true" if seeding else "false"}\n')

    def start(self):
        self.daemon = Daemon(self.node)
        wait_for_api(self.api_port, self.daemon.proc)
        self.token = (self.node.home / ".local/share/marrowfen/api.token").read_text().strip()

    def stop(self):
        if self.daemon and self.daemon.proc.poll() is None:
            self.daemon.proc.terminate()
            try:
                self.daemon.wait(15)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
        self.daemon = None

    def auth(self):
        return {"Authorization": f"Bearer {self.token}"}

    def git_env(self):
        """A git user of this node: its HOME (identity, token) and its daemon."""
        e = dict(self.node.env)
        e["PATH"] = f"{BIN_DIR}:{e.get('PATH', '/usr/bin:/bin')}"
        e.update({"GIT_AUTHOR_NAME": "Tester", "GIT_COMMITTER_NAME": "Tester",
                  "GIT_AUTHOR_EMAIL": "t@example.invalid", "GIT_COMMITTER_EMAIL": "t@example.invalid",
                  "GIT_CONFIG_NOSYSTEM": "1", "GIT_TERMINAL_PROMPT": "0", "MARROWFEN_DAEMON_URL": self.url})
        return e

    def identity_seed(self):
        return self.key_path.read_bytes()[:32]


def hosting_node(root: Path, name="a"):
    """A started node hosting "proj", a repository of one commit; `head` is that commit and
    `hosted` its folder."""
    n = ExchangeNode(root, name)
    env = n.git_env()
    n.hosted = root / "hosted"
    n.hosted.mkdir()
    git("init", "-q", "-b", "main", cwd=n.hosted, env=env)
    (n.hosted / "f").write_text("one\n")
    git("add", "f", cwd=n.hosted, env=env)
    git("commit", "-qm", "one", cwd=n.hosted, env=env)
    n.head = git("rev-parse", "HEAD", cwd=n.hosted, env=env).stdout.strip()
    n.host_repo("proj", n.hosted)
    n.write_config([], "cluster")
    n.start()
    return n


def site_node(root: Path, files=None, extra_toml="", name="a"):
    """A started node hosting "site", a bare repository of one commit holding `files` (a README
    when none)."""
    n = ExchangeNode(root, name)
    n.extra_toml = extra_toml
    env = n.git_env()
    seed = root / "seed"
    git("init", "-q", "-b", "main", str(seed), env=env)
    for path, text in (files or {"README": "x\n"}).items():
        (seed / path).parent.mkdir(parents=True, exist_ok=True)
        (seed / path).write_text(text)
    git("add", "-A", cwd=seed, env=env)
    git("commit", "-qm", "first", cwd=seed, env=env)
    bare = root / "site.git"
    git("clone", "-q", "--bare", str(seed), str(bare), env=env)
    n.host_repo("site", bare)
    n.write_config([], "net")
    n.start()
    return n


class Cluster:
    """Node a owns the repositories; b and c know a (and each other) through bootstrap rows."""

    B_PUSH_LIMIT = 1024 * 1024

    def __init__(self, root: Path, repos=()):
        self.root = root
        self.cluster_token = secrets.token_hex(16)
        self.nodes = [ExchangeNode(root, n) for n in ("a", "b", "c")]
        self.a, self.b, self.c = self.nodes
        for name, path, seeding in repos:
            self.a.host_repo(name, path, seeding)
        # A small push limit on b, to see it refuse a larger body without buffering it.
        self.b.extra_toml = f"max_push_bytes = {self.B_PUSH_LIMIT}\n"

    def start(self):
        for n in self.nodes:
            n.write_config([m.bootstrap_entry for m in self.nodes if m is not n], self.cluster_token)
        # The API binds only after the bootstrap step, so each node learns only those already up:
        # start all, then restart the first two so that every node has reached every other.
        for n in self.nodes:
            n.start()
        for n in self.nodes[:2]:
            n.stop()
            n.start()
        for n in self.nodes:
            for m in self.nodes:
                if m is not n:
                    assert m.peer_id in n.daemon.output() or self.knows(n, m), f"{n.name} does not know {m.name}"

    @staticmethod
    def knows(n, m):
        r = requests.get(n.url + "/api/peers", timeout=10)
        return m.peer_id in r.text

    def stop(self):
        for n in self.nodes:
            n.stop()

    def logs(self):
        return "\n".join(f"--- {n.name}\n{n.daemon.output() if n.daemon else ''}" for n in self.nodes)


def bind_push(updates, target, timestamp=None):
    """The updates as the remote helper signs them: each names the node the push is for and when
    it was signed."""
    when = int(time.time()) if timestamp is None else timestamp
    return [dict(u, target=target, timestamp=when) for u in updates]


def push_headers(node: ExchangeNode, repo: str, updates, bundle: bytes, seed: bytes = None):
    """The two signed headers of a push of `updates` (sent as given) with `bundle`."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    key = Ed25519PrivateKey.from_private_bytes(seed or node.identity_seed())
    refs = base64.b64encode(json.dumps(updates, separators=(",", ":")).encode()).decode()
    digest = hashlib.sha256(b"marrowfen:push:" + repo.encode() + b"\0" + refs.encode() + b"\0" +
                            hashlib.sha256(bundle).digest()).digest()
    return {"X-marrowfen-Push-Refs": refs, "X-marrowfen-Push-Sig": base64.b64encode(key.sign(digest)).decode()}


def signed_push(node: ExchangeNode, target: str, repo: str, updates, bundle: bytes, seed: bytes = None,
                sign_repo: str = None, headers=None, bind=True):
    """A push request as the remote helper sends it, signed with `seed` (the node's own key by
    default) over `sign_repo` (the path's repository by default); with `bind`, each update is
    bound to `target` and the present time first, as the helper does."""
    if bind:
        updates = bind_push(updates, target)
    h = {**push_headers(node, sign_repo or repo, updates, bundle, seed), "Content-Type": "application/x-git-bundle",
         **node.auth(), **(headers or {})}
    return requests.post(f"{node.url}/api/remote/{target}/{repo}/push", data=bundle, headers=h, timeout=60)


def public_key_hex(seed: bytes) -> str:
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
