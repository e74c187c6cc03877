"""Helpers for the command-line tests: node configs, a daemon in the background, waiting on it."""
import json
import os
import signal
import subprocess
import time
import urllib.error
import urllib.request

from conftest import marrowfen_bin
from ports import free_port, free_port_pair


# The peer-to-peer listener on loopback only: a node on all interfaces reports its other addresses
# to the peers it meets, and their DHT then dials those.
LOOPBACK_LISTEN = 'p2p_listen = "127.0.0.1"\n'


def write_config(node, api_port, p2p_port=None, bootstrap=(), extra="", path=None):
    """A config.toml for a loopback-only node: no mDNS, only the given bootstrap peers."""
    p2p_port = p2p_port or free_port_pair()
    path = path or node.config_dir / "config.toml"
    path.parent.mkdir(parents=True, exist_ok=True)
    peers = "".join(f'    "{b}",\n' for b in bootstrap)
    path.write_text(
        f'data_dir = "{node.root / "data"}"\n'
        f"p2p_port = {p2p_port}\n"
        f"api_port = {api_port}\n"
        "auto_seed = true\nmax_upload_rate = 0\nmax_download_rate = 0\n"
        "repos = []\n"
        f"bootstrap_peers = [\n{peers}]\n"
        "enable_mdns = false\n"
        f"{LOOPBACK_LISTEN if 'p2p_listen' not in extra else ''}"
        f"{extra}"
    )
    return path


def http_get(url, timeout=2.0):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def http_call(url, method="GET", data=None, bearer=None, headers=None, timeout=30.0):
    """(status, body) of one request; bytes in `data` go as JSON."""
    req = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        req.add_header("content-type", "application/json")
    if bearer:
        req.add_header("authorization", f"Bearer {bearer}")
    for k, v in (headers or {}).items():
        req.add_header(k, v)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def wait_for_api(port, proc=None, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"daemon exited with {proc.returncode}")
        try:
            status, body = http_get(f"http://127.0.0.1:{port}/api/id", timeout=1.0)
            if status == 200:
                return json.loads(body)
        except OSError:
            pass
        time.sleep(0.1)
    raise AssertionError(f"API on port {port} did not come up")


class Daemon:
    """`marrowfen daemon` of a node, in the background, its output kept in a file."""

    def __init__(self, node, *args, env=None):
        e = dict(node.env)
        if env:
            e.update(env)
        self.log_path = node.root / f"daemon-{time.monotonic_ns()}.log"
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([marrowfen_bin(), *args, "daemon"], env=e, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def output(self):
        if not self.log.closed:
            self.log.flush()
        return self.log_path.read_text()

    def wait(self, timeout=30):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self.log.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        if not self.log.closed:
            self.log.close()
