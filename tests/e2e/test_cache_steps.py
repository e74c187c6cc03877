"""The cache step scripts of workflows, run in a real sh with the real command line, against a
loopback stand-in of the daemon's blob and cache routes that records every call."""
import io
import json
import os
import subprocess
import tarfile
import urllib.parse
from http.server import BaseHTTPRequestHandler

import pytest

from conftest import BIN_DIR, marrowfen_bin
from http_stub import LoopbackServer

TOKEN = "mfj.stand-in-token"


class CacheDaemon:
    """Blobs by upload order, cache records by key; answers as the daemon's routes do."""

    def __init__(self):
        self.calls = []  # (method, path, authorization, body)
        self.blobs = {}
        self.caches = {}
        me = self

        class Handler(BaseHTTPRequestHandler):
            def answer(self, status, payload):
                data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
                self.send_response(status)
                if not isinstance(payload, bytes):
                    self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def handle_one(self, method):
                n = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(n) if n else b""
                me.calls.append((method, self.path, self.headers.get("authorization"), body))
                url = urllib.parse.urlsplit(self.path)
                path = url.path
                if method == "POST" and path == "/api/blobs/upload":
                    blob_id = f"{len(me.blobs) + 1:064x}"
                    me.blobs[blob_id] = body
                    return self.answer(200, {"blob_id": blob_id})
                if method == "POST" and path == "/api/caches":
                    record = json.loads(body)
                    me.caches[record["key"]] = record["blob_id"]
                    return self.answer(200, {"status": "saved"})
                if method == "GET" and path == "/api/caches":
                    prefix = urllib.parse.parse_qs(url.query).get("prefix", [""])[0]
                    for key, blob in sorted(me.caches.items()):
                        if key.startswith(prefix):
                            return self.answer(200, {"key": key, "blob_id": blob, "source": "local"})
                    return self.answer(404, {"error": "no cache"})
                if method == "GET" and path.startswith("/api/caches/"):
                    key = urllib.parse.unquote(path[len("/api/caches/"):])
                    if key in me.caches:
                        return self.answer(200, {"key": key, "blob_id": me.caches[key], "source": "local"})
                    return self.answer(404, {"error": "no cache"})
                if method == "GET" and path.startswith("/api/blobs/") and path.endswith("/download"):
                    blob = me.blobs.get(path.split("/")[3])
                    return self.answer(200, blob) if blob is not None else self.answer(404, {"error": "no blob"})
                return self.answer(404, {"error": "not found"})

            def do_GET(self):
                self.handle_one("GET")

            def do_POST(self):
                self.handle_one("POST")

            def log_message(self, *a):
                pass

        self.http = LoopbackServer(Handler)
        self.url = self.http.url

    def close(self):
        self.http.close()


@pytest.fixture
def daemon():
    d = CacheDaemon()
    yield d
    d.close()


def step_script(uses, with_map):
    probe = BIN_DIR / "mw_workflow_probe"
    return subprocess.run([str(probe), uses], input=json.dumps(with_map), capture_output=True, text=True,
                          check=True, timeout=30).stdout


def run_step(tmp_path, daemon, uses, with_map, workspace):
    """The step's script in sh, as a job runs it: the command line first on PATH."""
    outputs = tmp_path / "outputs.env"
    outputs.write_text("")
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MARROWFEN_", "MF_", "XDG_"))}
    env.update({"PATH": f"{os.path.dirname(marrowfen_bin())}:/usr/bin:/bin", "HOME": str(home),
                "MF_API_URL": daemon.url, "MF_JOB_TOKEN": TOKEN, "MF_OUTPUTS": str(outputs),
                "MARROWFEN_LOG": "off"})
    proc = subprocess.run(["sh", "-c", step_script(uses, with_map)], cwd=workspace, env=env, capture_output=True,
                          text=True, timeout=60)
    return proc, outputs.read_text()


def members(archive):
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as t:
        return {m.name: (t.extractfile(m).read() if m.isfile() else None) for m in t.getmembers()}


def test_save_then_restore_by_exact_key_and_by_prefix(tmp_path, daemon):
    src = tmp_path / "src"
    (src / "deps").mkdir(parents=True)
    (src / "deps" / "lib.txt").write_text("built once\n")
    key = "deps-v1 it's $(echo x)"

    proc, _ = run_step(tmp_path, daemon, "marrowfen/cache-save", {"key": key, "path": "deps"}, src)
    assert proc.returncode == 0, proc.stderr
    assert [(m, p) for m, p, _, _ in daemon.calls] == [("POST", "/api/blobs/upload"), ("POST", "/api/caches")]
    assert {auth for _, _, auth, _ in daemon.calls} == {f"Bearer {TOKEN}"}
    assert members(daemon.calls[0][3])["deps/lib.txt"] == b"built once\n"
    assert json.loads(daemon.calls[1][3]) == {"key": key, "blob_id": f"{1:064x}"}

    # Exact key: the archive lands under the path's parent, and the hit line reaches the outputs.
    fresh = tmp_path / "fresh"
    fresh.mkdir()
    daemon.calls.clear()
    proc, outputs = run_step(tmp_path, daemon, "marrowfen/cache", {"key": key, "path": "deps"}, fresh)
    assert proc.returncode == 0, proc.stderr
    assert (fresh / "deps" / "lib.txt").read_text() == "built once\n"
    assert outputs == "cache-hit=true\nrestored-from-peer=false\n"
    assert proc.stdout == outputs
    assert daemon.calls[0][1] == "/api/caches/" + urllib.parse.quote(key, safe="")

    # Unknown key: each restore-keys piece is tried as a prefix; a prefix hit is not exact.
    other = tmp_path / "other"
    other.mkdir()
    daemon.calls.clear()
    proc, outputs = run_step(tmp_path, daemon, "marrowfen/cache",
                             {"key": "deps-v2", "path": "deps", "restore-keys": "nothing-, deps-v1"}, other)
    assert proc.returncode == 0, proc.stderr
    assert outputs == "cache-hit=false\nrestored-from-peer=false\n"
    assert [urllib.parse.unquote(p) for _, p, _, _ in daemon.calls] == [
        "/api/caches/deps-v2", "/api/caches?prefix=nothing-", "/api/caches?prefix=deps-v1",
        f"/api/blobs/{1:064x}/download"]
    assert (other / "deps" / "lib.txt").exists()


def test_restore_miss_records_cache_hit_false(tmp_path, daemon):
    ws = tmp_path / "ws"
    ws.mkdir()
    proc, outputs = run_step(tmp_path, daemon, "marrowfen/cache", {"key": "none", "restore-keys": "  "}, ws)
    assert proc.returncode == 0, proc.stderr
    assert outputs == "cache-hit=false\n"
    assert [p for _, p, _, _ in daemon.calls] == ["/api/caches/none"]


@pytest.mark.parametrize("uses,name", [("marrowfen/cache", "marrowfen/cache"),
                                       ("marrowfen/cache-save", "marrowfen/cache-save")])
def test_missing_key_fails_the_step_without_calling_the_daemon(tmp_path, daemon, uses, name):
    ws = tmp_path / "ws"
    ws.mkdir()
    for with_map in ({}, {"key": "", "path": "x"}):
        proc, outputs = run_step(tmp_path, daemon, uses, with_map, ws)
        assert proc.returncode == 1
        assert proc.stderr == f"{name}: key is required\n"
        assert outputs == ""
    assert daemon.calls == []


def test_failing_restore_ends_the_step_before_touching_outputs(tmp_path, daemon):
    # A record whose blob the daemon does not have: the download fails, so the command does.
    daemon.caches["k"] = "f" * 64
    ws = tmp_path / "ws"
    ws.mkdir()
    proc, outputs = run_step(tmp_path, daemon, "marrowfen/cache", {"key": "k"}, ws)
    assert proc.returncode == 1
    assert outputs == ""
    assert proc.stdout == ""


def test_failing_save_ends_with_the_commands_status(tmp_path, daemon):
    ws = tmp_path / "ws"
    ws.mkdir()
    proc, _ = run_step(tmp_path, daemon, "marrowfen/cache-save", {"key": "k", "path": "missing"}, ws)
    assert proc.returncode != 0
    assert "Nothing to cache: missing does not exist" in proc.stderr
    assert daemon.calls == []
