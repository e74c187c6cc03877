"""A node serving the API on loopback ports, and real git repositories in scratch folders."""
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import requests

from conftest import BIN_DIR, Node, stop_process
from ports import free_port

GIT_ENV = {
    "GIT_AUTHOR_NAME": "Tester", "GIT_AUTHOR_EMAIL": "t@example.invalid",
    "GIT_COMMITTER_NAME": "Tester", "GIT_COMMITTER_EMAIL": "t@example.invalid",
    "GIT_CONFIG_NOSYSTEM": "1",
}


def git(*args, cwd=None):
    env = dict(os.environ, **GIT_ENV)
    return subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True, text=True).stdout


def make_repo(path: Path, files=None, message="first") -> Path:
    """A work tree on branch main with one commit of `files` (name -> text or bytes)."""
    path.mkdir(parents=True, exist_ok=True)
    git("init", "-q", "-b", "main", str(path))
    for name, data in (files or {"README": "hello\n"}).items():
        f = path / name
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_bytes(data if isinstance(data, bytes) else data.encode())
    git("add", "-A", cwd=path)
    git("commit", "-q", "--allow-empty-message", "-m", message, cwd=path)
    return path


def free_ports(n):
    return [free_port() for _ in range(n)]


class RepoNode:
    """A node whose API runs on ephemeral ports; `server_dir` holds the server program (a copy
    when a test needs its own remote helper beside it)."""

    def __init__(self, root: Path, server_dir: Path = None):
        self.node = Node(root)
        self.server = (server_dir or BIN_DIR) / "marrowfen_api_test_server"
        out = self.node.run("init", check=True).stdout
        self.peer_id = re.search(r"[0-9a-f]{64}", out).group(0)
        self.identity = self.node.config_dir / "identity.key"
        self.config_path = self.node.config_dir / "config.toml"
        while True:
            self.api_port, self.p2p_port = free_ports(2)
            if self.p2p_port < 65535 and self.api_port != self.p2p_port + 1:
                break
        self.repos_toml = ""
        self.proc = None

    def add_config_repo(self, name, path, seeding=True, description=None):
        self.repos_toml += (f'\n[[repos]]\nname = "{name}"\npath = "{path}"\nowner = "{self.peer_id}"\n'
                            f'seeding = {"true" if seeding else "false"}\n')
        if description is not None:
            self.repos_toml += f'description = "{description}"\n'

    def write_config(self):
        data = self.node.root / "data"
        self.config_path.write_text(
            f'data_dir = "{data}"\np2p_port = {self.p2p_port}\napi_port = {self.api_port}\nauto_seed = true\n'
            f'max_upload_rate = 0\nmax_download_rate = 0\nenable_mdns = false\np2p_listen = "127.0.0.1"\nbootstrap_peers = []\n'
            + self.repos_toml)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.api_port}"

    def start(self):
        if not self.config_path.exists():
            self.write_config()
        self.log = open(self.node.root / "server.log", "w")
        self.proc = subprocess.Popen([str(self.server), str(self.config_path), str(self.identity)],
                                     env=self.node.env, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited: " + (self.node.root / "server.log").read_text())
            try:
                requests.get(self.url + "/api/repos", timeout=1)
                break
            except requests.ConnectionError:
                time.sleep(0.05)
        self.token = (self.node.home / ".local/share/marrowfen/api.token").read_text()
        return self

    def stop(self):
        stop_process(self.proc)
        if self.proc:
            self.log.close()

    def auth(self):
        return {"Authorization": f"Bearer {self.token}"}

    def get(self, path, token=False, **kw):
        return requests.get(self.url + path, headers=self.auth() if token else {}, timeout=30, **kw)

    def post(self, path, body, token=True, **kw):
        return requests.post(self.url + path, json=body, headers=self.auth() if token else {}, timeout=90, **kw)

    def delete(self, path, token=True):
        return requests.delete(self.url + path, headers=self.auth() if token else {}, timeout=30)


def copy_server(dest: Path) -> Path:
    dest.mkdir(parents=True, exist_ok=True)
    shutil.copy2(BIN_DIR / "marrowfen_api_test_server", dest / "marrowfen_api_test_server")
    return dest
