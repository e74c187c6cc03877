"""`make run`'s script: a node under its own folder, reachable on the API port."""
import signal
import socket
import subprocess
from pathlib import Path

import pytest

from cli_util import free_port, wait_for_api, write_config
from conftest import BIN_DIR

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "run-node.sh"
# Before the API answers, the script runs `marrowfen init` (which mines the identity's proof of
# work), `list` on a fresh folder and `id`, and the daemon tries each bootstrap row (up to 4.5 s
# a row) before it binds: four starts of the sanitized binary, each a second or two of work alone
# and many times that on a loaded machine.
START_TIMEOUT = 180


def start(node_dir, env):
    return subprocess.Popen(["bash", str(SCRIPT), str(BIN_DIR)], env={**env, "NODE_DIR": str(node_dir)},
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def stop(proc):
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=30)
    return out


def wait_up(port, proc):
    """The API's identity answer; the node's output in the failure when it never came."""
    try:
        return wait_for_api(port, proc, timeout=START_TIMEOUT)
    except AssertionError as e:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
        raise AssertionError(f"{e}\n{out}") from None


def test_run_node_keeps_everything_in_its_folder(node, tmp_path):
    node_dir = tmp_path / "checkout-node"
    port = free_port()

    class Dir:
        root = tmp_path
        config_dir = node_dir / "marrowfen"

    write_config(Dir, api_port=port)
    proc = start(node_dir, node.env)
    try:
        info = wait_up(port, proc)
        assert (node_dir / "marrowfen" / "identity.key").stat().st_size == 32
        assert (node_dir / ".local/share/marrowfen/api.token").exists()
        assert (node_dir / "run" / "marrowfen.pid").exists()
        assert not (node.home / ".config").exists() and not (node.home / ".local").exists()
    finally:
        out = stop(proc)
    assert proc.returncode == 0, out
    assert f"Peer ID: {info['peer_id']}" in out or info["peer_id"] in out


def test_fresh_run_node_on_the_default_port(node, tmp_path):
    # The default API, peer-to-peer and git ports; another node on this machine takes them.
    for port in (7878, 9418, 9419):
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                pytest.skip(f"port {port} is in use on this machine")
    node_dir = tmp_path / "fresh"
    proc = start(node_dir, node.env)
    try:
        info = wait_up(7878, proc)
        cfg = (node_dir / "marrowfen" / "config.toml").read_text()
        assert "enable_mdns = false" in cfg
        rows = cfg.split("bootstrap_peers = [")[1].split("]")[0].split()
        assert rows and all(r.startswith('"/ip4/127.') for r in rows)
        assert len(info["peer_id"]) == 64
    finally:
        out = stop(proc)
    assert proc.returncode == 0, out
