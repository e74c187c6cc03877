"""`marrowfen daemon` and `daemon --stop` against real daemons on loopback ports."""
import json
import os
import signal
import subprocess
import time

from cli_util import Daemon, free_port, free_port_pair, http_call, http_get, wait_for_api, write_config


def started(node, api_port=None):
    node.run("init", check=True)
    api_port = api_port or free_port()
    write_config(node, api_port=api_port)
    d = Daemon(node)
    info = wait_for_api(api_port, d.proc)
    return d, api_port, info


def pidfile(node):
    return node.runtime / "marrowfen.pid"


def test_daemon_serves_and_stops_through_the_api(node):
    d, port, info = started(node)
    try:
        assert len(info["peer_id"]) == 64
        assert node.run("id").stdout.strip() == info["peer_id"]
        assert pidfile(node).read_text() == str(d.proc.pid)
        r = node.run("status")
        assert f"API port: {port}\n" in r.stdout
        r = node.run("daemon", "--stop")
        assert (r.returncode, r.stdout) == (0, "Daemon shutdown requested via API\n"), r.stderr
        assert d.wait() == 0
        out = d.output()
        for line in ("Starting marrowfen daemon", f"Peer ID: {info['peer_id']}", f"API: http://127.0.0.1:{port}",
                     "Daemon stopped"):
            assert line in out
        assert not pidfile(node).exists()
    finally:
        d.kill()


def test_sigint_and_sigterm_stop_the_daemon(node):
    for sig, name in ((signal.SIGINT, "SIGINT"), (signal.SIGTERM, "SIGTERM")):
        d, _, _ = started(node)
        try:
            d.proc.send_signal(sig)
            assert d.wait() == 0
            out = d.output()
            assert f"Received {name}, shutting down..." in out
            assert out.index(f"Received {name}") < out.index("Daemon stopped")
            assert not pidfile(node).exists()
        finally:
            d.kill()


def test_stop_falls_back_to_the_signal_when_the_api_refuses(node):
    d, port, _ = started(node)
    try:
        # A stale token: the API answers 401, so the pid file is used.
        r = node.run("daemon", "--stop", env={"MF_JOB_TOKEN": "stale"})
        assert (r.returncode, r.stdout) == (0, f"Sent stop signal to daemon (pid {d.proc.pid})\n"), r.stderr
        assert d.wait() == 0
        assert "Received SIGTERM, shutting down..." in d.output()
        assert not pidfile(node).exists()
    finally:
        d.kill()


def test_second_daemon_leaves_the_running_ones_pidfile(node):
    d, port, _ = started(node)
    try:
        r = subprocess.run([*node_cmd(node), "daemon"], env=node.env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 1
        assert f"Another marrowfen daemon is already running (pid {d.proc.pid})" in r.stderr
        assert pidfile(node).read_text() == str(d.proc.pid)
        assert http_get(f"http://127.0.0.1:{port}/api/id")[0] == 200
    finally:
        d.proc.send_signal(signal.SIGTERM)
        d.wait()
        d.kill()


def node_cmd(node):
    from conftest import marrowfen_bin
    return [marrowfen_bin()]


def test_stop_without_a_daemon(node):
    write_config(node, api_port=free_port())
    t = time.monotonic()
    r = node.run("daemon", "--stop")
    assert (r.returncode, r.stderr) == (1, "No pidfile found \u2014 daemon may not be running\n")
    assert time.monotonic() - t < 10
    for bad in ("0", "-5", "text", "99999999999"):
        pidfile(node).write_text(bad)
        r = node.run("daemon", "--stop")
        assert (r.returncode, r.stderr) == (1, "Invalid pid in pidfile\n"), bad


def test_stop_never_signals_a_stale_pid(node):
    """A pid file left behind by a crash may name an unrelated process: it is not signalled."""
    write_config(node, api_port=free_port())
    bystander = subprocess.Popen(["sleep", "30"])
    try:
        pidfile(node).write_text(f"{bystander.pid}\n")
        r = node.run("daemon", "--stop")
        assert r.returncode == 1
        assert r.stderr == f"No running daemon holds the pidfile (stale pid {bystander.pid}); nothing was signalled\n"
        time.sleep(0.2)
        assert bystander.poll() is None
        assert not pidfile(node).exists()
    finally:
        bystander.kill()
        bystander.wait()


def test_start_refusals_write_no_pidfile(node):
    port = free_port()
    write_config(node, api_port=port)
    r = node.run("daemon")
    key = node.config_dir / "identity.key"
    assert (r.returncode, r.stderr) == (1, f"No identity found at {key}. Run `marrowfen init` first.\n")
    assert not pidfile(node).exists()

    node.run("init", check=True)
    write_config(node, api_port=port, p2p_port=65535)
    r = node.run("daemon")
    assert r.returncode == 1 and r.stderr.startswith("Invalid config: "), r.stderr
    p2p = free_port_pair()
    write_config(node, api_port=p2p + 1, p2p_port=p2p)
    r = node.run("daemon")
    assert r.returncode == 1 and r.stderr.startswith("Invalid config: "), r.stderr
    assert not pidfile(node).exists()

    key.write_bytes(b"short")
    write_config(node, api_port=port)
    r = node.run("daemon")
    assert r.returncode == 1 and r.stderr == "Error: invalid key data: key file should be 32 bytes, got 5\n"
    assert not pidfile(node).exists()


def test_api_port_taken_ends_with_the_error(node):
    import socket
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", 0))
        s.listen()
        port = s.getsockname()[1]
        node.run("init", check=True)
        write_config(node, api_port=port)
        r = node.run("daemon")
        assert r.returncode == 1 and r.stderr.startswith("Error: "), r.stderr
        assert "Daemon stopped" in r.stdout
        assert not pidfile(node).exists()


def test_client_base_url_and_token(node):
    """MF_API_URL (trimmed, trailing "/" dropped) is where --stop goes; the token file is the bearer."""
    d, port, _ = started(node)
    try:
        other = free_port()
        write_config(node, api_port=other)  # the configured port is not the daemon's
        r = node.run("daemon", "--stop", env={"MF_API_URL": f"  http://127.0.0.1:{port}//  ", "MF_JOB_TOKEN": "   "})
        assert (r.returncode, r.stdout) == (0, "Daemon shutdown requested via API\n"), r.stderr
        assert d.wait() == 0
    finally:
        d.kill()


def test_identity_option_selects_the_daemon_key(node, tmp_path):
    node.run("init", check=True)
    other = tmp_path / "other.key"
    node.run("init", env={"MARROWFEN_IDENTITY": str(other)}, check=True)
    want = node.run("id", env={"MARROWFEN_IDENTITY": str(other)}).stdout.strip()
    port = free_port()
    write_config(node, api_port=port)
    d = Daemon(node, "--identity", str(other))
    try:
        assert wait_for_api(port, d.proc)["peer_id"] == want
    finally:
        d.proc.send_signal(signal.SIGINT)
        d.wait()
        d.kill()


def test_route_changes_save_to_the_file_the_daemon_read(node, tmp_path):
    """A daemon started with MARROWFEN_CONFIG writes its route changes back to that file, as the
    command line does with its edits; the default file is neither written nor created."""
    node.run("init", check=True)
    port = free_port()
    env_cfg = write_config(node, api_port=port, path=tmp_path / "env.toml")
    default_cfg = node.config_dir / "config.toml"
    assert not default_cfg.exists()
    repo = tmp_path / "tools"
    subprocess.run(["git", "init", "-q", str(repo)], check=True)
    d = Daemon(node, env={"MARROWFEN_CONFIG": str(env_cfg)})
    try:
        wait_for_api(port, d.proc)
        token = (node.home / ".local/share/marrowfen/api.token").read_text().strip()
        status, body = http_call(f"http://127.0.0.1:{port}/api/repos", "POST",
                                 json.dumps({"path": str(repo)}).encode(), bearer=token)
        assert status == 200, body
        assert 'name = "tools"' in env_cfg.read_text()
        assert not default_cfg.exists()
        # The command line, pointed at the same file, sees the repository the daemon added.
        r = node.run("list", env={"MARROWFEN_CONFIG": str(env_cfg)})
        assert r.returncode == 0 and "tools" in r.stdout, (r.stdout, r.stderr)
    finally:
        d.kill()
