"""Helpers for the network view tests: nodes with bootstrap peers, and a stand-in peer that lists a
repository but serves it only as a git bundle."""
import hashlib
import json
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import unquote, urlsplit

from repo_util import RepoNode, git


def entry(host, api_port, tcp_port=9418):
    """A known-peer entry naming a node's API port."""
    proto = "ip6" if ":" in host else "ip4"
    return f"/{proto}/{host}/tcp/{tcp_port}/api/{api_port}"


class ViewerNode(RepoNode):
    """A node whose only peers are the given bootstrap entries."""

    def __init__(self, root: Path, bootstrap):
        super().__init__(root)
        self.bootstrap = list(bootstrap)

    def write_config(self):
        super().write_config()
        peers = "".join(f'    "{b}",\n' for b in self.bootstrap)
        text = self.config_path.read_text().replace("bootstrap_peers = []\n", f"bootstrap_peers = [\n{peers}]\n")
        assert "enable_mdns = false" in text
        self.config_path.write_text(text)

    @property
    def cache(self) -> Path:
        return self.node.root / "data" / "network-browse-cache"


def history_id(head):
    return hashlib.sha256(b"head\0" + head.encode() + b"\n").hexdigest()


def cache_key(owner, name, head, ref):
    return hashlib.sha256("".join(p + "\0" for p in (owner, name, head, ref)).encode()).hexdigest()


def show_refs(repo: Path):
    """The refs answer of a repository as a hosting node gives it: [sha, ref] pairs, HEAD first."""
    out = git("show-ref", "--head", cwd=repo)
    return [line.split(" ", 1) for line in out.splitlines()]


class StandInPeer:
    """A plain HTTP server that answers /api/id, /api/repos and the refs route of its
    repositories, refuses their tree and file routes, and serves each repository's bundle on the
    fetch route. `oversized` names repositories whose bundle claims a huge length."""

    def __init__(self, peer_id, repos, oversized=()):
        self.peer_id = peer_id
        self.repos = repos  # name -> work tree
        self.oversized = set(oversized)
        self.bundles = {}
        for name in repos:
            self.rebundle(name)
        self.hide_id = False  # answer /api/id with 500
        self.fetches = []
        self.views = []
        peer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def send_json(self, value, status=200):
                body = json.dumps(value).encode()
                self.send_response(status)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                parts = [unquote(p) for p in urlsplit(self.path).path.split("/")[1:]]
                if parts == ["api", "id"]:
                    if peer.hide_id:
                        return self.send_json({"error": "down"}, 500)
                    return self.send_json({"peer_id": peer.peer_id})
                if parts == ["api", "repos"]:
                    return self.send_json([{"name": n, "owner": peer.peer_id, "description": "", "clone_url": ""}
                                           for n in peer.repos])
                if len(parts) == 4 and parts[:2] == ["api", "repos"] and parts[2] in peer.repos:
                    if parts[3] == "refs":
                        return self.send_json(show_refs(peer.repos[parts[2]]))
                    peer.views.append(self.path)
                    return self.send_json({"error": "unauthorized"}, 401)
                self.send_json({"error": "not found"}, 404)

            def do_POST(self):
                parts = [unquote(p) for p in urlsplit(self.path).path.split("/")[1:]]
                if (len(parts) == 5 and parts[:2] == ["api", "remote"] and parts[2] == peer.peer_id
                        and parts[4] == "fetch" and parts[3] in peer.repos):
                    name = parts[3]
                    peer.fetches.append(name)
                    body = peer.bundles[name]
                    self.send_response(200)
                    self.send_header("content-type", "application/x-git-bundle")
                    if name in peer.oversized:
                        # Claims far more than any browse should take, then sends only a little.
                        self.send_header("content-length", str(64 << 30))
                        self.end_headers()
                        self.wfile.write(body)
                        self.wfile.flush()
                        # Keeps the connection open until the daemon gives up on it.
                        self.connection.settimeout(60)
                        try:
                            self.connection.recv(1)
                        except OSError:
                            pass
                        return
                    self.send_header("content-length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                self.send_json({"error": "not found"}, 404)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def rebundle(self, name):
        """Serves the repository as it is now."""
        path = self.repos[name]
        bundle = path.parent / f"{name}.bundle"
        git("bundle", "create", "-q", str(bundle), "--all", cwd=path)
        self.bundles[name] = bundle.read_bytes()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
