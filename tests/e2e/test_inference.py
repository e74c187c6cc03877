"""Inference on a stored model through a stand-in runner (llm_runner.sh, chosen with
MF_LLM_BACKEND): whole answers and server-sent event streams from a real daemon, every runner
variant as the daemon reports it, the model's files written out of the blob store, and the
`llm run` command, whole and streamed."""
import hashlib
import http.client
import json
import os
import re
import subprocess
import time
from pathlib import Path

from conftest import Node
from node_util import NodeDaemon

RUNNER = str(Path(__file__).resolve().parent / "llm_runner.sh")
CAP = 262144
# The answer to a run whose runner exited with status 3: how it ended, not what it wrote.
EXITED_3 = "llm backend exited exit status: 3 (its standard error is in the serving node's log)"


def token(d):
    return (d.node.home / ".local/share/marrowfen/api.token").read_text()


def call(d, method, path, body=None, headers=None, auth=True, raw=None, timeout=60):
    c = http.client.HTTPConnection("127.0.0.1", d.api_port, timeout=timeout)
    h = {"content-type": "application/json"}
    if auth:
        h["authorization"] = "Bearer " + token(d)
    h.update(headers or {})
    data = raw if raw is not None else (None if body is None else json.dumps(body))
    c.request(method, path, body=data, headers=h)
    r = c.getresponse()
    out = r.read()
    c.close()
    return r.status, dict((k.lower(), v) for k, v in r.getheaders()), out


def infer(d, model, body, **kw):
    status, _, data = call(d, "POST", f"/api/models/{model}/infer", body, **kw)
    return status, json.loads(data) if data else None


def stream(d, model, body, auth=True, headers=None):
    """The raw event-stream body, with the arrival time of each piece."""
    c = http.client.HTTPConnection("127.0.0.1", d.api_port, timeout=90)
    h = {"content-type": "application/json"}
    if auth:
        h["authorization"] = "Bearer " + token(d)
    h.update(headers or {})
    c.request("POST", f"/api/models/{model}/infer/stream", body=json.dumps(body), headers=h)
    r = c.getresponse()
    pieces = []
    while True:
        piece = r.read1(65536)
        if not piece:
            break
        pieces.append((time.monotonic(), piece))
    c.close()
    return r.status, dict((k.lower(), v) for k, v in r.getheaders()), pieces


def events(body):
    """The data of each event; the framing must be exactly `data: {json}\\n\\n` or `:\\n\\n`."""
    out = []
    for frame in body.split(b"\n\n")[:-1]:
        if frame == b":":
            out.append(":")
            continue
        assert frame.startswith(b"data: ") and b"\n" not in frame, frame
        out.append(json.loads(frame[6:]))
    assert body.endswith(b"\n\n")
    return out


def sha256sum(path):
    return subprocess.run(["sha256sum", str(path)], capture_output=True, text=True, check=True).stdout.split()[0]


def processes_ended(pids, within=5.0):
    """Whether every process has ended (a zombie counts) within a few seconds."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        alive = [p for p in pids if Path(f"/proc/{p}").exists() and
                 Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"]
        if not alive:
            return True
        time.sleep(0.2)
    return False


def make_model(d, src, files, name="tiny"):
    entries = []
    for path, content in files.items():
        f = src / path.replace("/", "_")
        f.write_bytes(content)
        status, _, reply = call(d, "POST", "/api/blobs", {"path": str(f)})
        assert status == 200, reply
        entries.append({"path": path, "blob_id": json.loads(reply)["blob_id"], "size": len(content)})
    status, _, made = call(d, "POST", "/api/collections", {"name": name, "description": "", "files": entries})
    assert status == 200, made
    return json.loads(made)["id"]


def runner_node(tmp_path, name, extra=""):
    node = Node(tmp_path / name)
    node.env["MF_LLM_BACKEND"] = RUNNER
    return NodeDaemon(node, extra=extra)


def test_local_runs_whole_and_streamed(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    files = {"weights/tiny-q4.gguf": os.urandom(200_000), "config.json": b'{"n": 1}\n'}
    d = runner_node(tmp_path, "a", extra='cluster_token = "cluster-secret"\n')
    try:
        mid = make_model(d, src, files)

        # Whole: every default passed on; the runner saw the gguf written out of the store.
        status, reply = infer(d, mid, {"prompt": "echo one two"})
        assert status == 200, reply
        gguf_sha = hashlib.sha256(files["weights/tiny-q4.gguf"]).hexdigest()
        assert reply == {"backend": RUNNER, "completion": f"model=tiny-q4.gguf sha256={gguf_sha} n=256 temp=0.7 "
                                                          f"system=None\none two ",
                         "elapsed_ms": reply["elapsed_ms"], "manifest_id": mid, "status": "complete",
                         "truncated": False}
        assert reply["elapsed_ms"] >= 400
        folder = d.node.root / "data" / "models" / mid
        for path in files:
            assert sha256sum(folder / path) == sha256sum(src / path.replace("/", "_"))
        # By name, with every setting given: the folder is named as the request named the model.
        status, reply = infer(d, "tiny", {"prompt": "echo x", "max_tokens": 7, "temperature": 0.25,
                                          "system": "  be brief ", "timeout_secs": 30})
        assert reply["completion"].startswith("model=tiny-q4.gguf") and "n=7 temp=0.25 system=be brief\n" \
            in reply["completion"] and reply["manifest_id"] == "tiny"
        assert sha256sum(d.node.root / "data" / "models" / "tiny" / "config.json") == \
            hashlib.sha256(files["config.json"]).hexdigest()
        # The same settings as an array of the values in field order.
        status, reply = infer(d, mid, ["echo x", 7, 0.25, "  be brief ", 30])
        assert status == 200 and "n=7 temp=0.25 system=be brief\n" in reply["completion"], reply

        # The output cap: exactly 262,144 bytes is whole, one more is cut there.
        for n, truncated in ((CAP, False), (CAP + 1, True), (CAP + 70_000, True)):
            status, reply = infer(d, mid, {"prompt": f"bytes {n}"})
            assert status == 200 and reply["truncated"] is truncated
            assert reply["completion"] == "a" * min(n, CAP)
        # A character split across two writes comes out whole.
        assert infer(d, mid, {"prompt": "split"})[1]["completion"] == "caf\u00e9!"

        # A failing runner: 502 with its exit status; the first 500 characters of stderr only in the log.
        assert infer(d, mid, {"prompt": "fail"}) == (502, {"error": EXITED_3})
        err = "".join(chr(ord("a") + i % 26) for i in range(500))
        d.wait_log(f"Model {mid} inference via {RUNNER} failed: llm backend exited exit status: 3: {err}\n")
        # A runner past its time: 502, and its whole process group is gone.
        t0 = time.monotonic()
        assert infer(d, mid, {"prompt": "hang", "timeout_secs": 2}) == (502, {"error": "llm backend timed out"})
        assert 2 <= time.monotonic() - t0 < 10
        d.wait_log(f"Model {mid} inference via {RUNNER} failed: llm backend timed out")
        assert processes_ended((folder / "hang.pids").read_text().split())
        # Each run had a folder of its own for its prompt, gone with the run.
        assert list((folder / ".runs").iterdir()) == []

        # Checks in order: body shape (422) before credentials (401), then the id, the model, the body.
        assert call(d, "POST", f"/api/models/{mid}/infer", raw="{", auth=False)[0] == 422
        assert call(d, "POST", f"/api/models/{mid}/infer", raw='{"prompt": 5}')[0] == 422
        assert call(d, "POST", f"/api/models/{mid}/infer", raw='{"prompt": "a", "prompt": "b"}')[0] == 422
        assert call(d, "POST", f"/api/models/{mid}/infer/stream", raw="[]", auth=False)[0] == 422
        assert infer(d, mid, {"prompt": "echo"}, auth=False) == (401, None)
        assert infer(d, "a.b", {"prompt": "echo"}, auth=False) == (401, None)
        assert infer(d, "a.b", {"prompt": "echo"}) == (400, None)
        assert infer(d, "x" * 129, {"prompt": "echo"}) == (400, None)
        assert infer(d, "nope", {"prompt": "echo"}) == (404, None)
        assert infer(d, mid, {}) == (400, None)
        assert infer(d, mid, {"prompt": "echo", "temperature": 2.5}) == (400, None)
        assert infer(d, mid, {"prompt": "echo", "timeout_secs": 0}) == (400, None)
        d.wait_log(f"Bad infer request for {mid}: llm step needs a prompt")
        assert infer(d, mid, {"prompt": "split", "temperature": 2})[0] == 200
        # The cluster token admits a caller, but not to a model with an access list.
        cluster = {"authorization": "Bearer cluster-secret"}
        assert infer(d, mid, {"prompt": "split"}, auth=False, headers=cluster)[0] == 200
        assert call(d, "POST", f"/api/models/{mid}/acl", {"action": "restrict"})[0] == 200
        assert infer(d, mid, {"prompt": "split"}, auth=False, headers=cluster) == (403, None)
        assert stream(d, mid, {"prompt": "split"}, auth=False, headers=cluster)[0] == 403
        assert infer(d, mid, {"prompt": "split"})[0] == 200
        # Local and cluster-token callers are not other nodes: nothing counted.
        status, _, doc = call(d, "GET", "/api/status", auth=False)
        assert json.loads(doc)["peer_served"] == {"by_model": {}, "elapsed_ms": 0, "requests": 0,
                                                  "stream_requests": 0}

        # Streamed: one event per chunk as the runner writes it, then "done".
        status, headers, pieces = stream(d, mid, {"prompt": "tick 3 1"})
        assert status == 200
        assert headers["content-type"] == "text/event-stream" and headers["cache-control"] == "no-cache"
        body = b"".join(p for _, p in pieces)
        evs = events(body)
        assert [e.get("chunk") for e in evs[:-1]] == ["tick 0\n", "tick 1\n", "tick 2\n"]
        assert list(evs[-1]) == ["done"] and evs[-1]["done"]["truncated"] is False
        assert body.startswith(b'data: {"chunk":"tick 0\\n"}\n\n')
        assert re.fullmatch(rb'data: \{"done":\{"elapsed_ms":\d+,"truncated":false\}\}\n\n', body.split(b"\n\n")[-2] + b"\n\n")
        arrivals = [t for t, p in pieces if b"tick" in p]
        assert len(arrivals) == 3 and arrivals[2] - arrivals[0] >= 1.5
        # The split character arrives whole in the later chunk.
        evs = events(b"".join(p for _, p in stream(d, mid, {"prompt": "split"})[2]))
        assert evs[:2] == [{"chunk": "caf"}, {"chunk": "\u00e9!"}] and "done" in evs[2]
        # Past the cap: chunks stop at the block crossing it, and "done" says truncated.
        evs = events(b"".join(p for _, p in stream(d, mid, {"prompt": f"bytes {CAP + 10}"})[2]))
        assert len("".join(e.get("chunk", "") for e in evs)) <= CAP and evs[-1]["done"]["truncated"] is True
        evs = events(b"".join(p for _, p in stream(d, mid, {"prompt": f"bytes {CAP}"})[2]))
        assert "".join(e.get("chunk", "") for e in evs) == "a" * CAP and evs[-1]["done"]["truncated"] is False
        # Failures after the start arrive as one "error" event.
        evs = events(b"".join(p for _, p in stream(d, mid, {"prompt": "fail"})[2]))
        assert evs == [{"error": f"llm backend exited exit status: 3: {err}"}]
        evs = events(b"".join(p for _, p in stream(d, mid, {"prompt": "hang", "timeout_secs": 2})[2]))
        assert evs == [{"error": "llm backend timed out"}]

        # Fetching: two files share one blob that is not stored; counted twice, one event.
        missing = "ab" * 32
        status, _, made = call(d, "POST", "/api/collections", {"name": "gone", "description": "", "files": [
            {"path": "a.gguf", "blob_id": missing, "size": 3}, {"path": "b.gguf", "blob_id": missing, "size": 3}]})
        gone = json.loads(made)["id"]
        assert infer(d, gone, {"prompt": "echo"}) == (200, {"manifest_id": gone, "missing_blobs": 2,
                                                             "status": "fetching"})
        status, headers, pieces = stream(d, gone, {"prompt": "echo"})
        assert status == 200 and headers["cache-control"] == "no-cache"
        assert b"".join(p for _, p in pieces) == \
            f'data: {{"manifest_id":"{gone}","missing_blobs":2,"status":"fetching"}}\n\n'.encode()
    finally:
        d.stop()


def test_keep_alive_and_the_llm_command(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    d = runner_node(tmp_path, "a")
    try:
        mid = make_model(d, src, {"m.gguf": os.urandom(1000)})
        # Sixteen quiet seconds: one comment after fifteen, between the two chunks.
        status, _, pieces = stream(d, mid, {"prompt": "tick 2 16"})
        body = b"".join(p for _, p in pieces)
        assert events(body)[:3] == [{"chunk": "tick 0\n"}, ":", {"chunk": "tick 1\n"}], body
        first = next(t for t, p in pieces if b"tick 0" in p)
        comment = next(t for t, p in pieces if p.startswith(b":\n\n") or b"\n\n:\n\n" in p)
        assert 14 <= comment - first < 16.5

        # `llm run`: whole, and streamed with each chunk printed as it arrives.
        r = d.node.run("llm", "run", "--model", mid, "--prompt", "split")
        assert (r.returncode, r.stdout, r.stderr) == (0, "caf\u00e9!\n", "")
        proc = subprocess.Popen([os.environ.get("MARROWFEN_BIN_DIR", str(Path(__file__).resolve().parents[2] /
                                                                           "build/debug/bin")) + "/marrowfen",
                                 "llm", "run", "--model", "tiny", "--prompt", "tick 3 1", "--stream"],
                                env=d.node.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seen = []
        while True:
            line = proc.stdout.readline()
            if not line:
                break
            seen.append((time.monotonic(), line))
        assert proc.wait(30) == 0, proc.stderr.read()
        assert [l for _, l in seen] == [b"tick 0\n", b"tick 1\n", b"tick 2\n", b"\n"]
        assert seen[1][0] - seen[0][0] >= 0.8 and seen[2][0] - seen[1][0] >= 0.8
        r = d.node.run("llm", "run", "--model", mid, "--prompt", "fail", "--stream")
        assert r.returncode == 1 and r.stderr.startswith("Inference failed: llm backend exited exit status: 3: abc")
        r = d.node.run("llm", "run", "--model", mid, "--prompt", "fail")
        # How the backend ended, but not its standard error ("abc"), which stays in the log.
        assert (r.returncode, r.stderr) == (1, f"Failed: HTTP 502 Bad Gateway: {EXITED_3}\n")
    finally:
        d.stop()


def test_a_whole_run_ends_at_its_own_limit_and_a_stream_goes_on(tmp_path):
    """A whole run has the time its request asks for, past the API's 60-second request time-out:
    at that limit the runner is stopped with its process group. A stream goes on as long as it
    moves. The two runs of one model at the same time each read their own prompt."""
    import threading
    src = tmp_path / "src"
    src.mkdir()
    d = runner_node(tmp_path, "a")
    try:
        mid = make_model(d, src, {"m.gguf": os.urandom(1000)})
        streamed = {}

        def long_stream():
            streamed["result"] = stream(d, mid, {"prompt": "tick 2 64", "timeout_secs": 120})
        t = threading.Thread(target=long_stream)
        t.start()
        t0 = time.monotonic()
        status, _, body = call(d, "POST", f"/api/models/{mid}/infer", {"prompt": "hang", "timeout_secs": 75},
                               timeout=150)
        assert status == 502, (status, body)
        assert 74 <= time.monotonic() - t0 < 100
        assert processes_ended((d.node.root / "data" / "models" / mid / "hang.pids").read_text().split())
        t.join(60)
        status, _, pieces = streamed["result"]
        evs = [e for e in events(b"".join(p for _, p in pieces)) if e != ":"]
        assert status == 200 and evs[:2] == [{"chunk": "tick 0\n"}, {"chunk": "tick 1\n"}] and "done" in evs[2]
    finally:
        d.stop()

