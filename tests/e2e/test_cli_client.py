"""Client commands: what they send to the daemon and how they print its answers.

A small loopback HTTP server stands in for routes the daemon does not serve yet; the real daemon
is used for the connection and refusal paths."""
import json
import time
from http.server import BaseHTTPRequestHandler

import pytest

from cli_util import Daemon, free_port, wait_for_api, write_config
from http_stub import LoopbackServer

PEER = "ab" * 32


class Stub:
    def __init__(self, answers):
        self.answers = answers  # (method, path) -> (status, body)
        self.requests = []
        stub = self

        class Handler(BaseHTTPRequestHandler):
            def handle_one(self, method):
                n = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(n) if n else b""
                stub.requests.append((method, self.path, dict(self.headers), body))
                status, payload = stub.answers.get((method, self.path), (404, b'{"error":"not found"}'))
                if isinstance(payload, tuple):  # pieces of a streamed body, ended by closing
                    self.send_response(status)
                    self.send_header("content-type", "text/event-stream")
                    self.end_headers()
                    for piece in payload:
                        self.wfile.write(piece)
                        self.wfile.flush()
                        time.sleep(0.05)
                    return
                data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
                self.send_response(status)
                if not isinstance(payload, bytes):
                    self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self.handle_one("GET")

            def do_POST(self):
                self.handle_one("POST")

            def do_DELETE(self):
                self.handle_one("DELETE")

            def log_message(self, *a):
                pass

        self.http = LoopbackServer(Handler)
        self.url = self.http.url

    def close(self):
        self.http.close()


@pytest.fixture
def stubbed(node):
    node.run("init", check=True)
    write_config(node, api_port=free_port())
    stubs = []

    def make(answers):
        s = Stub(answers)
        stubs.append(s)
        return s

    yield make
    for s in stubs:
        s.close()


def run(node, stub, *args, token="tok"):
    return node.run(*args, env={"MF_API_URL": stub.url + "/", "MF_JOB_TOKEN": token})


def test_compute_job_status_and_actions(node, stubbed):
    job = {"status": "completed", "repo_name": "web", "commit_sha": "c0ffee", "warning": "slow",
           "permissions": {"workflows": "write", "contents": "read"},
           "result": {"exit_code": -3, "resource_usage": {"peak_cpu_percent": 12.34, "peak_ram_mb": 64, "disk_used_mb": 2},
                      "summary": "all good", "stdout_tail": "", "stderr_tail": "oops",
                      "artifact_blobs": [{"name": "dist/a.tgz", "size": 10, "local": True}, {"name": "b", "size": 2}]}}
    stub = stubbed({("GET", "/api/compute/jobs/j%2F1"): (200, job),
                    ("POST", "/api/compute/jobs/7/cancel"): (200, {"cancelled": True, "note": "n", "remote_notified": True}),
                    ("POST", "/api/compute/jobs/7/approve"): (200, b"not json"),
                    ("POST", "/api/compute/jobs/7/reject"): (200, {"rejected": True})})
    r = run(node, stub, "compute", "status", "j/1")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("Job j/1\n  Status: completed\n  Repo: web\n  Commit: c0ffee\n  Warning: slow\n"
                        "  Permissions: contents:read, workflows:write\n  Exit code: -3\n"
                        "  Peak usage: 12.3% CPU, 64 MB RAM, 2 MB disk\n  --- summary ---\nall good\n"
                        "  --- stderr ---\noops\n  Artifacts:\n    dist/a.tgz (10 bytes, local)\n    b (2 bytes, remote)\n")
    assert stub.requests[0][2]["authorization"] == "Bearer tok"
    assert run(node, stub, "compute", "cancel", "7").stdout == "Job 7 cancelled.\n  Note: n\n  Worker notified.\n"
    assert run(node, stub, "compute", "approve", "7").stdout == "Job 7 was not approved.\n"
    assert run(node, stub, "compute", "reject", "7").stdout == "Job 7 rejected.\n"


def test_compute_market_lines(node, stubbed, tmp_path):
    stub = stubbed({("GET", "/api/compute/offers"): (200, [{"worker_id": "f" * 64, "cpu_cores": 4, "ram_mb": 2048,
                                                            "hourly_rate_sats": 900, "reputation": 0.5}]),
                    ("GET", "/api/compute/credit"): (200, {"given_secs": 5, "taken_secs": 7, "own_deficit_secs": 2,
                                                           "allowance_secs": 3600, "may_spend": False,
                                                           "peers": [{"peer_id": PEER, "given_secs": 1, "taken_secs": 0}]}),
                    ("GET", "/api/compute/jobs/9/artifacts/dist%2Fapp.tar.gz"): (200, b"\x00\x01bytes")})
    r = run(node, stub, "compute", "offers")
    assert r.stdout.splitlines() == [f"{'WORKER':<20} {'CPU':>4} {'RAM_MB':>8} {'RATE_SATS':>10} {'REP':>6}",
                                     f"{'f' * 20} {4:>4} {2048:>8} {900:>10} {0.5:>6.2f}"]
    r = run(node, stub, "compute", "credit")
    assert r.stdout == ("Mutual credit (compute-seconds, owed to the network)\n"
                        "  Given: 5s   Taken: 7s   Deficit: 2s / 3600s\n"
                        "  Status: exhausted \u2014 run a worker to earn\n"
                        f"  peer {PEER[:12]}\u2026: given 1s taken 0s\n")
    r = node.run("compute", "download-artifact", "9", "dist/app.tar.gz", env={"MF_API_URL": stub.url}, cwd=tmp_path)
    assert r.stdout == "Wrote 7 bytes to app.tar.gz\n"
    assert (tmp_path / "app.tar.gz").read_bytes() == b"\x00\x01bytes"


def test_acl_mr_workflow_secrets(node, stubbed, tmp_path):
    stub = stubbed({("GET", "/api/repos/web/acl"): (200, {"owner": PEER, "version": 3, "grants": []}),
                    ("POST", "/api/repos/web/acl"): (200, {}),
                    ("GET", "/api/repos/web/merge-requests"): (200, [{"id": "m1", "author": "x" * 30, "title": "T",
                                                                     "description": "D", "source_repo": "f",
                                                                     "source_branch": "b", "target_branch": "main"}]),
                    ("POST", "/api/repos/web/workflows/dispatch"): (200, {"runs": [{"id": "r1", "workflow": "ci",
                                                                                     "job_ids": ["j1", "j2"]}]}),
                    ("GET", "/api/workflows/runs"): (200, [{"id": "r1", "repo": "web", "workflow": "ci",
                                                            "summary": {"completed": 1, "total": 2}}]),
                    ("POST", "/api/repos/web/secrets"): (200, {}),
                    ("GET", "/api/repos/web/secrets"): (200, {"names": ["A", "B"]}),
                    ("DELETE", "/api/repos/web/secrets/A"): (200, {})})
    assert run(node, stub, "acl", "show", "web").stdout == f"ACL for web:\n  Owner: {PEER}\n  Version: 3\n  Grants: (none)\n"
    r = run(node, stub, "acl", "grant", "web", PEER)
    assert r.stdout == f"Granted push access to {PEER} on web (refs/heads/*)\n"
    assert json.loads(stub.requests[-1][3]) == {"action": "grant", "peer_id": PEER, "ref_pattern": "refs/heads/*"}
    r = run(node, stub, "mr", "list", "web")
    assert r.stdout.splitlines()[1] == f"{'m1':<36} {'x' * 20:<20} {'T':<30}"
    r = run(node, stub, "mr", "info", "web", "M1")
    assert (r.returncode, r.stderr) == (1, "Merge request M1 not found in web\n")
    r = run(node, stub, "workflow", "dispatch", "web", "--input", "A=1", "--input", "bad", "--input", "B=x,y")
    assert r.stdout == "Run r1 (ci)\n  job j1\n  job j2\n"
    assert r.stderr == "Ignoring malformed --input (want KEY=VALUE): bad\n"
    assert json.loads(stub.requests[-1][3]) == {"workflow": None, "branch": None, "tag": None, "commit_sha": None,
                                                "inputs": {"A": "1", "B": "x,y"}}
    r = run(node, stub, "workflow", "runs")
    assert r.stdout.splitlines()[1] == f"{'r1':<36} {'web':<16} {'ci':<16} 1/2 done, ? failed"
    secret = tmp_path / "s.txt"
    secret.write_text("hunter2\r\n")
    assert run(node, stub, "secrets", "web", "set", "A", "--from-file", str(secret)).stdout == "Stored secret A for web\n"
    assert json.loads(stub.requests[-1][3]) == {"key": "A", "value": "hunter2"}
    r = run(node, stub, "secrets", "web", "set", "A")
    assert (r.returncode, r.stderr) == (1, "Provide a value or --from-file (exactly one)\n")
    assert run(node, stub, "secrets", "web", "list").stdout == "A\nB\n"
    assert run(node, stub, "secrets", "web", "delete", "A").stdout == "Deleted secret A from web\n"


def test_local_compute_settings(node):
    node.run("init", check=True)
    write_config(node, api_port=free_port())
    cfg = node.config_dir / "config.toml"
    before = cfg.read_text()
    assert node.run("compute", "worker-stop").stdout == "Compute worker is not configured.\n"
    assert cfg.read_text() == before
    r = node.run("compute", "worker-start", "--local", "--cpu", "3")
    assert r.stdout == ("Compute worker enabled:\n  CPU: 3 cores\n  RAM: 4096 MB\n  Rate: 1000 sats/hr\n  Mode: local\n\n"
                        "Restart the daemon to start offering compute.\n")
    r = node.run("compute", "worker-start")
    assert "  CPU: 2 cores\n" in r.stdout and "  Mode: docker\n" in r.stdout
    assert node.run("compute", "wallet", "base", "0xabc").stdout == "Wallet configured: base = 0xabc\n"
    node.run("compute", "wallet", "base", "0xdef")
    assert node.run("compute", "worker-stop").stdout == "Compute worker disabled. Restart the daemon to apply.\n"
    r = node.run("status")
    assert r.stdout.endswith("Compute worker: disabled\n")
    text = cfg.read_text()
    # Stored under the chain's own name, the one the remote submission route looks up.
    assert 'eth-base = "0xdef"' in text and "0xabc" not in text
    assert '"lightning",' in text and '"eth-base",' in text or 'accepted_chains = ["lightning", "eth-base"]' in text
    # Another spelling of the same chain replaces the entry rather than adding a second one.
    node.run("compute", "wallet", "eth-base", "0x123")
    text = cfg.read_text()
    assert text.count("eth-base = ") == 1 and 'eth-base = "0x123"' in text and text.count('"eth-base"') == 1


def test_against_the_real_daemon(node):
    node.run("init", check=True)
    port = free_port()
    write_config(node, api_port=port)
    r = node.run("compute", "offers")
    assert r.returncode == 1
    assert r.stderr.startswith("Failed to connect to daemon: ")
    assert r.stderr.endswith("\nMake sure the daemon is running (marrowfen daemon)\n")
    d = Daemon(node)
    try:
        wait_for_api(port, d.proc)
        # A model the daemon neither holds nor knows: the inference route's bare 404 is reported,
        # with the model it was about.
        r = node.run("llm", "run", "--model", "tiny", "--prompt", "hello")
        assert (r.returncode, r.stdout, r.stderr) == (1, "", "Failed: HTTP 404 Not Found: no model 'tiny'\n")
        r = node.run("llm", "run", "--model", "tiny", "--prompt", "hello", "--stream")
        assert (r.returncode, r.stdout, r.stderr) == (1, "", "Failed: HTTP 404 Not Found: no model 'tiny'\n")
        r = node.run("daemon", "--stop")
        assert r.returncode == 0
        assert d.wait() == 0
    finally:
        d.kill()


def test_model_commands(node, stubbed):
    stub = stubbed({("GET", "/api/models/search?text=llama%203&min_params=7B"): (200, [
                        {"name": "tiny", "architecture": "llama", "parameter_count": 7000000, "format": "gguf", "local": True}]),
                    ("GET", "/api/models/m1"): (200, {"name": "tiny", "manifest_id": "m1", "owner": PEER, "total_size": 9,
                                                      "shards": [{"base": "w.gguf", "pieces": 2, "size": 9}]}),
                    ("POST", "/api/models/m2/pull"): (200, {}),
                    ("GET", "/api/models/m1/acl"): (200, {"restricted": True, "grants": [PEER, 5]}),
                    ("POST", "/api/models/m1/acl"): (200, {"restricted": False})})
    r = run(node, stub, "model", "search", "-q", "llama 3", "--min-params", "7B")
    assert r.stdout.splitlines() == [f"{'NAME':<24} {'ARCH':<10} {'PARAMS':<12} {'FORMAT':<10} {'LOCAL':<6}",
                                     f"{'tiny':<24} {'llama':<10} {'7000000':<12} {'gguf':<10} {'true':<6}"]
    r = run(node, stub, "model", "info", "m1")
    assert r.stdout == (f"Model tiny\n  Manifest: m1\n  Owner: {PEER}\n  Size: 9\n  Shards: 1\n"
                        "    w.gguf (2 pieces, 9 bytes)\n")
    r = run(node, stub, "model", "pull", "m2", "--timeout-secs", "0")
    assert (r.returncode, r.stdout, r.stderr) == (1, "  waiting for manifest...\n", "Timed out waiting for model m2\n")
    assert [q[:2] for q in stub.requests[-2:]] == [("POST", "/api/models/m2/pull"), ("GET", "/api/models/m2")]
    assert run(node, stub, "model", "acl", "m1").stdout == f"Model m1 is restricted.\n  Granted: {PEER}\n"
    r = run(node, stub, "model", "acl", "m1", "--action", "Show")
    assert (r.returncode, r.stderr) == (1, "Unknown acl action Show; want show, restrict, open, grant, or revoke\n")
    r = run(node, stub, "model", "acl", "m1", "--action", "grant")
    assert (r.returncode, r.stderr) == (1, "grant needs --peer <peer-id>\n")
    r = run(node, stub, "model", "acl", "m1", "--action", "open")
    assert r.stdout == "Model m1 updated (open); restricted: false.\n"
    assert json.loads(stub.requests[-1][3]) == {"action": "open", "peer_id": None}


def test_llm_run(node, stubbed, tmp_path):
    hello = "H\u00e9llo".encode()
    stub = stubbed({("POST", "/api/models/m/infer"): (200, {"completion": "42", "proxied": True}),
                    ("POST", "/api/models/m/infer/stream"): (200, (
                        b": keep-alive\r\n\r\n", b'data: {"chunk": "' + hello[:2], hello[2:] + b'"}\r\n\r\n',
                        b'data: {"chunk":\ndata: " lo"}\n\n', b"data: not json\n\n",
                        b'event: x\ndata: {"done": {"truncated": true}}\n\n')),
                    ("POST", "/api/models/n/infer/stream"): (200, (b'data: {"chunk": "a"}\n\n',)),
                    ("POST", "/api/models/e/infer/stream"): (200, (b'data: {"error": "boom"}\n\n',))})
    prompt = tmp_path / "p.txt"
    prompt.write_text("from file")
    r = run(node, stub, "llm", "run", "--model", "m", "--prompt", "hi", "--prompt-file", str(tmp_path / "missing"),
            "--max-tokens", "5", "--temperature", "0.5")
    assert (r.returncode, r.stdout, r.stderr) == (0, "42\n", "served remotely by a peer\n")
    assert json.loads(stub.requests[-1][3]) == {"prompt": "hi", "timeout_secs": 300, "max_tokens": 5, "temperature": 0.5}
    r = run(node, stub, "llm", "run", "--model", "m", "--prompt-file", str(prompt), "--stream")
    assert (r.returncode, r.stdout) == (0, "H\u00e9llo lo\n"), r.stderr
    assert r.stderr == "warning: completion truncated at the daemon output limit\n"
    assert json.loads(stub.requests[-1][3])["prompt"] == "from file"
    r = run(node, stub, "llm", "run", "--model", "n", "--prompt", "x", "--stream")
    assert (r.returncode, r.stdout, r.stderr) == (1, "a", "Stream ended without a completion\n")
    r = run(node, stub, "llm", "run", "--model", "e", "--prompt", "x", "--stream")
    assert (r.returncode, r.stderr) == (1, "Inference failed: boom\n")
    r = run(node, stub, "llm", "run", "--model", "m")
    assert (r.returncode, r.stderr) == (1, "Provide --prompt or --prompt-file\n")


def test_cache_save_and_restore(node, stubbed, tmp_path):
    stub = stubbed({("POST", "/api/blobs/upload"): (200, {"blob_id": "b1"}),
                    ("POST", "/api/caches"): (200, {"status": "saved"}),
                    ("GET", "/api/caches?prefix=build-"): (200, {"blob_id": "b1", "key": "build-1", "source": "peer",
                                                                 "peer": PEER}),
                    ("DELETE", "/api/caches/k%2F1"): (200, {})})
    work = tmp_path / "work"
    (work / "target").mkdir(parents=True)
    (work / "target" / "out.txt").write_text("built")
    r = node.run("cache", "save", "--key", "k", "--path", "target", cwd=work, env={"MF_API_URL": stub.url})
    assert (r.returncode, r.stdout) == (0, "Cache k: saved\n"), r.stderr
    upload = next(q for q in stub.requests if q[1] == "/api/blobs/upload")
    assert json.loads(stub.requests[-1][3]) == {"key": "k", "blob_id": "b1"}
    stub.answers[("GET", "/api/blobs/b1/download")] = (200, upload[3])

    r = node.run("cache", "save", "--key", "k", "--path", "nothing", cwd=work, env={"MF_API_URL": stub.url})
    assert (r.returncode, r.stderr) == (1, "Nothing to cache: nothing does not exist\n")

    dest = tmp_path / "elsewhere"
    r = node.run("cache", "restore", "--key", "k", "--restore-keys", "deps-, ,build-", "--path", str(dest / "target"),
                 env={"MF_API_URL": stub.url})
    assert (r.returncode, r.stdout) == (0, "cache-hit=false\nrestored-from-peer=true\n"), r.stderr
    assert r.stderr == f"Restored build-1 from peer {PEER} at {dest / 'target'}\n"
    assert (dest / "target" / "out.txt").read_text() == "built"
    tried = [q[1] for q in stub.requests if q[1].startswith("/api/caches?") or q[1] == "/api/caches/k"]
    assert tried == ["/api/caches/k", "/api/caches?prefix=deps-", "/api/caches?prefix=build-"]

    r = node.run("cache", "restore", "--key", "k", "--path", str(dest), env={"MF_API_URL": stub.url})
    assert (r.returncode, r.stdout) == (0, "cache-hit=false\n")
    assert node.run("cache", "delete", "--key", "k/1", env={"MF_API_URL": stub.url}).stdout == "deleted k/1 (freed 0 bytes)\n"
    stub.close()
    r = node.run("cache", "delete", "--key", "k", env={"MF_API_URL": stub.url})
    assert r.returncode == 1 and r.stderr.startswith("Failed to connect to daemon: ") and r.stderr.count("\n") == 1
