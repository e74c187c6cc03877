"""Helpers for the API tests: a running API on loopback and raw HTTP requests to it."""
import hashlib
import hmac
import http.client
import json
import os
import subprocess
import time
from pathlib import Path

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

from conftest import BIN_DIR, Node, stop_process
from ports import free_port, free_port_pair


def session_value(api_token):
    """The browser session cookie's value for a daemon run: HMAC-SHA256 under its API token."""
    return hmac.new(api_token.encode(), b"marrowfen browser session v1", hashlib.sha256).hexdigest()


def peer_call_headers(key, method, path, body=b"", ts=None):
    """The three peer-call headers of a call signed with `key` (an Ed25519 private key): the
    signature over the caller, method, path, time and the body's SHA-256."""
    peer = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    ts = int(time.time()) if ts is None else ts
    payload = (b"marrowfen:peer-call:v2:" + peer + method.encode() + b"\0" + path.encode() + b"\0" +
               ts.to_bytes(8, "big", signed=True) + hashlib.sha256(body).digest())
    return {"X-MF-Peer": peer.hex(), "X-MF-Timestamp": str(ts), "X-MF-Signature": key.sign(payload).hex()}


def free_p2p_port():
    """A port whose successor is free too (the git port)."""
    return free_port_pair()


def peer_id_of(seed: bytes) -> str:
    key = Ed25519PrivateKey.from_private_bytes(seed)
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()


_HAS_DAEMON = None


def has_daemon():
    """Whether the built `marrowfen` has its `daemon` command."""
    global _HAS_DAEMON
    if _HAS_DAEMON is None:
        exe = BIN_DIR / "marrowfen"
        _HAS_DAEMON = exe.exists() and subprocess.run([str(exe), "daemon", "--help"], capture_output=True,
                                                      timeout=30).returncode == 0
    return _HAS_DAEMON


class Api:
    """One API process with its own HOME, config and identity."""

    def __init__(self, root: Path, bootstrap=(), cluster_token=None, p2p_port=None, extra="", api_only=False):
        # The real daemon when it is built; the API-only test server for checks of start_api
        # itself that the launcher's own port check would answer first.
        self.api_only = api_only or not has_daemon()
        self.node = Node(root)
        self.root = root
        self.api_port = free_port()
        self.p2p_port = p2p_port if p2p_port is not None else free_p2p_port()
        self.seed = os.urandom(32)
        self.key_path = root / "identity.key"
        self.key_path.write_bytes(self.seed)
        self.key_path.chmod(0o600)
        self.peer_id = peer_id_of(self.seed)
        lines = [
            f'data_dir = "{root / "data"}"',
            f"p2p_port = {self.p2p_port}",
            f"api_port = {self.api_port}",
            "auto_seed = true",
            "max_upload_rate = 0",
            "max_download_rate = 0",
            "enable_mdns = false",
            *(['p2p_listen = "127.0.0.1"'] if "p2p_listen" not in extra else []),
            "bootstrap_peers = [" + ", ".join(json.dumps(b) for b in bootstrap) + "]",
        ]
        if cluster_token is not None:
            lines.append(f"cluster_token = {json.dumps(cluster_token)}")
        self.config_path = root / "config.toml"
        self.config_path.write_text("\n".join(lines) + "\n" + extra)
        self.proc = None
        self.log = root / "api.log"

    @property
    def token_path(self):
        return self.node.home / ".local/share/marrowfen/api.token"

    @property
    def token(self):
        return self.token_path.read_text()

    def start(self, wait=True, nofile=None):
        """nofile: the daemon's descriptor limit, when it should be other than this process's."""
        self._out = open(self.log, "w")
        if self.api_only:
            cmd = [str(BIN_DIR / "marrowfen_api_test_server"), str(self.config_path), str(self.key_path)]
        else:
            cmd = [str(BIN_DIR / "marrowfen"), "--config", str(self.config_path), "--identity", str(self.key_path),
                   "daemon"]
        limit = None
        if nofile is not None:
            import resource
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))  # noqa: E731
        self.proc = subprocess.Popen(cmd, env=self.node.env, preexec_fn=limit,
                                     cwd=self.root, stdout=self._out, stderr=subprocess.STDOUT)
        if wait:
            deadline = time.time() + 60
            while "API listening" not in self.log.read_text():
                if self.proc.poll() is not None or time.time() > deadline:
                    raise AssertionError(f"API did not start:\n{self.log.read_text()}")
                time.sleep(0.05)
        return self

    def logs(self):
        return self.log.read_text()

    def stop(self):
        stop_process(self.proc)
        if self.proc:
            self._out.close()

    def conn(self, source="127.0.0.1", timeout=10):
        return http.client.HTTPConnection("127.0.0.1", self.api_port, timeout=timeout, source_address=(source, 0))

    def request(self, method, path, body=None, headers=None, source="127.0.0.1", json_body=None, timeout=10):
        h = dict(headers or {})
        if json_body is not None:
            body = json.dumps(json_body)
            h.setdefault("content-type", "application/json")
        c = self.conn(source, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            return Reply(r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read())
        finally:
            c.close()

    def auth(self):
        return {"authorization": f"Bearer {self.token}"}


def read_to_end(s):
    """Everything a socket receives until the other end closes."""
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Reply({self.status}, {self.body[:200]!r})"
