"""Two real daemons for the collaboration flows: node a owns the repositories, node b is a
contributor's node. Each names the other in a bootstrap row, so that proxied git traffic and
`mr create` find the other's API."""
import importlib.util
import secrets
import subprocess
from pathlib import Path

import requests

from exchange_util import ExchangeNode, git


class Pair:
    def __init__(self, root: Path):
        self.cluster_token = secrets.token_hex(16)
        self.a = ExchangeNode(root, "a")
        self.b = ExchangeNode(root, "b")

    @staticmethod
    def entry(n: ExchangeNode):
        return f"/ip4/127.0.0.1/tcp/{n.p2p_port}/mf/{n.peer_id}/api/{n.api_port}"

    def start(self):
        self.a.write_config([self.entry(self.b)], self.cluster_token)
        self.b.write_config([self.entry(self.a)], self.cluster_token)
        # A node contacts its bootstrap peers only at start: a again once b is up.
        self.a.start()
        self.b.start()
        self.a.stop()
        self.a.start()
        for n, m in ((self.a, self.b), (self.b, self.a)):
            peers = requests.get(n.url + "/api/peers", timeout=10).text
            assert m.peer_id in peers, f"{n.name} does not know {m.name}: {peers}"

    def stop(self):
        for n in (self.a, self.b):
            n.stop()

    def logs(self):
        return "\n".join(f"--- {n.name}\n{n.daemon.output() if n.daemon else ''}" for n in (self.a, self.b))


def cli(n: ExchangeNode, *args):
    """The node user's `marrowfen` (configuration and identity from its HOME)."""
    return n.node.run(*args)


def commit(repo, env, name, text, message=None):
    (Path(repo) / name).write_text(text)
    git("add", name, cwd=repo, env=env)
    git("commit", "-q", "-m", message or f"change {name}", cwd=repo, env=env)
    return rev(repo, "HEAD", env)


def rev(repo, what, env=None):
    return git("rev-parse", what, cwd=repo, env=env).stdout.strip()


def heads(repo):
    out = git("for-each-ref", "--format=%(objectname) %(refname)", "refs/heads", cwd=repo).stdout
    return {name: sha for sha, name in (l.split(" ", 1) for l in out.splitlines())}


def api(n: ExchangeNode, method, path, body=None, token=True):
    return requests.request(method, n.url + path, json=body, headers=n.auth() if token else {}, timeout=120)


def merge_requests(n: ExchangeNode, repo):
    r = requests.get(f"{n.url}/api/repos/{repo}/merge-requests", timeout=10)
    assert r.status_code == 200, r.text
    return r.json()


def assert_listed_and_shown(run, repo, mr_id, author, title, description, source):
    """`mr list` and `mr info` of a node's user show the request; `run` runs that user's command."""
    r = run("mr", "list", repo)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [f"{'ID':<36} {'AUTHOR':<20} {'TITLE':<30}",
                                     f"{mr_id:<36} {author[:20]:<20} {title:<30}"]
    r = run("mr", "info", repo, mr_id)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [f"Merge Request {mr_id}", f"  Author:       {author}",
                                     f"  Title:        {title}", f"  Description:  {description}",
                                     f"  Source:       {source}", f"  Target:       {repo}:main"]


def created_id(r: subprocess.CompletedProcess):
    """The id printed by a successful `mr create`."""
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "Merge request created:" and lines[2] == "  Status: submitted", r.stdout
    return lines[1].removeprefix("  ID:     ")


def open_secrets_file(path: Path, repo: str, passphrase: str):
    """The map in a sealed secrets file, opened by the Python code that computed the unit tests'
    vectors (not the daemon's)."""
    where = Path(__file__).resolve().parents[2] / "mw-daemon" / "tests" / "vectors" / "secrets_vectors.py"
    spec = importlib.util.spec_from_file_location("secrets_vectors", where)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod.open_envelope(path.read_text(), repo.encode(), passphrase=passphrase.encode())
