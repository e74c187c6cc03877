"""Inference between two nodes with a cluster token: a node without the model forwards its
local user's request to the node that seeds it, whole or as a relayed event stream, and the
seeding node counts the other node's signed calls."""
import hashlib
import http.client
import json
import os
import re
import signal

from conftest import Node
from gossip_util import wait_until
from node_util import NodeDaemon
from test_inference import EXITED_3, RUNNER, call, infer, runner_node, sha256sum, stream, token


def test_forwarded_relayed_counted_and_pulled(tmp_path):
    """B lacks the model A holds: B's local caller is served by A (cluster token on both), whole
    and as a relayed stream; A counts B's signed calls; A's access list refuses B until a grant;
    after a pull B runs the model itself from the files it wrote out of its own blob store."""
    src = tmp_path / "src"
    src.mkdir()
    files = {"model-q4_0.gguf": os.urandom(300_000), "tokenizer.json": b'{"v": 2}\n'}
    daemons = []
    cluster = 'cluster_token = "shared-cluster"\n'
    try:
        a = runner_node(tmp_path, "a", extra=cluster)
        daemons.append(a)
        entries = []
        for path, content in files.items():
            f = src / path
            f.write_bytes(content)
            status, _, reply = call(a, "POST", "/api/blobs", {"path": str(f)})
            entries.append(f"{json.loads(reply)['blob_id']}:{path}:{len(content)}")
        r = a.node.run("collection", "create", "--name", "TinyInfer", "-d", "m", "-f", ",".join(entries),
                       "-m", "architecture=llama,parameter_count=1M,format=gguf")
        assert r.returncode == 0, r.stderr
        mid = re.search(r"ID:\s+(\S+)", r.stdout).group(1)
        assert a.node.run("model", "publish", mid).returncode == 0
        a_id = json.loads(call(a, "GET", "/api/id", auth=False)[2])["peer_id"]

        b_node = Node(tmp_path / "b")
        b_node.env["MF_LLM_BACKEND"] = RUNNER
        b = NodeDaemon(b_node, bootstrap=[f"{a.p2p_addr}/api/{a.api_port}"], extra=cluster)
        daemons.append(b)
        b_id = json.loads(call(b, "GET", "/api/id", auth=False)[2])["peer_id"]
        # C knows the model from the same announcements but has no cluster token: nothing to forward with.
        c = NodeDaemon(Node(tmp_path / "c"), bootstrap=[f"{a.p2p_addr}/api/{a.api_port}"])
        daemons.append(c)
        for d in (b, c):
            wait_until(lambda: "TinyInfer" in d.node.run("model", "search", "--query", "TinyInfer").stdout,
                       timeout=60, what="the model announced to B and C")
        assert infer(c, mid, {"prompt": "split"}) == (404, None)
        assert infer(c, "TinyInfer", {"prompt": "split"}) == (404, None)
        assert stream(c, mid, {"prompt": "split"})[0] == 404
        c.stop()

        # Whole, forwarded by id and by name: A's answer with who served it.
        gguf_sha = hashlib.sha256(files["model-q4_0.gguf"]).hexdigest()
        status, reply = infer(b, mid, {"prompt": "echo via b"})
        assert status == 200, reply
        assert reply == {"backend": RUNNER, "completion": f"model=model-q4_0.gguf sha256={gguf_sha} n=256 temp=0.7 "
                                                          f"system=None\nvia b ",
                         "elapsed_ms": reply["elapsed_ms"], "manifest_id": mid, "proxied": True,
                         "served_by": a_id, "status": "complete", "truncated": False}
        status, reply = infer(b, "TinyInfer", {"prompt": "split"})
        assert (status, reply["completion"], reply["manifest_id"], reply["served_by"]) == \
            (200, "caf\u00e9!", mid, a_id)
        # Checked at B before anything is sent.
        assert infer(b, mid, {"prompt": "split", "temperature": 2.5}) == (400, None)
        # A failure at A is B's 502, with what A said.
        assert infer(b, mid, {"prompt": "fail"}) == (
            502, {"error": f"the serving node {a_id} answered HTTP 502 Bad Gateway: {EXITED_3}"})
        b.wait_log(f"Model {mid} proxied inference via {a_id} failed: 502 Bad Gateway")
        r = b.node.run("llm", "run", "--model", "TinyInfer", "--prompt", "split")
        assert (r.returncode, r.stdout, r.stderr) == (0, "caf\u00e9!\n", f"served remotely by {a_id}\n")

        status, _, doc = call(a, "GET", "/api/status", auth=False)
        served = json.loads(doc)["peer_served"]
        assert (served["requests"], served["stream_requests"], served["by_model"]) == (3, 0, {mid: 3})
        assert served["elapsed_ms"] >= 400
        a.wait_log(f"Served peer inference: model {mid} to {b_id} in ")

        # Streamed through B: A's bytes unchanged, its keep-alive comment included.
        status, headers, pieces = stream(b, mid, {"prompt": "tick 2 16"})
        body = b"".join(p for _, p in pieces)
        assert status == 200 and headers["content-type"] == "text/event-stream" and "cache-control" not in headers
        assert re.fullmatch(rb'data: \{"chunk":"tick 0\\n"\}\n\n:\n\ndata: \{"chunk":"tick 1\\n"\}\n\n'
                            rb'data: \{"done":\{"elapsed_ms":\d+,"truncated":false\}\}\n\n', body), body
        status, _, direct = stream(a, mid, {"prompt": "fail"})
        relayed = stream(b, mid, {"prompt": "fail"})[2]
        assert b"".join(p for _, p in relayed) == b"".join(p for _, p in direct)
        served = json.loads(call(a, "GET", "/api/status", auth=False)[2])["peer_served"]
        assert (served["requests"], served["stream_requests"], served["by_model"]) == (3, 2, {mid: 5})
        a.wait_log(f"Serving peer stream: model {mid} to {b_id}")
        # `llm run --stream` through B prints A's chunks.
        r = b.node.run("llm", "run", "--model", mid, "--prompt", "tick 2 0.1", "--stream")
        assert (r.returncode, r.stdout) == (0, "tick 0\ntick 1\n\n")

        # Private on A: B's signed calls are refused until A grants B.
        assert a.node.run("model", "acl", mid, "--action", "restrict").returncode == 0
        refused = {"error": f"the serving node {a_id} answered HTTP 403 Forbidden"}
        assert infer(b, mid, {"prompt": "split"}) == (502, refused)
        status, _, pieces = stream(b, mid, {"prompt": "split"})
        assert (status, json.loads(b"".join(p for _, p in pieces))) == (502, refused)
        b.wait_log(f"Model {mid} proxied stream via {a_id} failed: 502 Bad Gateway")
        assert a.node.run("model", "acl", mid, "--action", "grant", "--peer", b_id).returncode == 0
        assert infer(b, mid, {"prompt": "split"})[1]["completion"] == "caf\u00e9!"

        # Pulled: B now runs the model itself, from files it wrote out of its own store.
        r = b.node.run("model", "pull", mid, "--timeout-secs", "120")
        assert "pulled (2/2 blobs)" in r.stdout, (r.stdout, r.stderr)
        status, reply = infer(b, mid, {"prompt": "echo local"})
        assert status == 200 and "proxied" not in reply and reply["completion"].endswith("\nlocal ")
        for path in files:
            assert sha256sum(b.node.root / "data" / "models" / mid / path) == sha256sum(src / path)
        served = json.loads(call(a, "GET", "/api/status", auth=False)[2])["peer_served"]
        # Counted at A: three whole and three streamed calls before the grant, one after it.
        assert (served["requests"], served["stream_requests"], served["by_model"]) == (4, 3, {mid: 7})
    finally:
        for d in daemons:
            d.stop()


def seeded_by_a_wanted_by_b(tmp_path, name, daemons):
    """A seeds a small model that B, with the same cluster token, knows from A's announcements
    but does not hold. Gives A, B, the model's id and A's peer id."""
    src = tmp_path / "src"
    src.mkdir()
    cluster = 'cluster_token = "shared-cluster"\n'
    a = runner_node(tmp_path, "a", extra=cluster)
    daemons.append(a)
    f = src / "m.gguf"
    f.write_bytes(os.urandom(5000))
    blob = json.loads(call(a, "POST", "/api/blobs", {"path": str(f)})[2])["blob_id"]
    r = a.node.run("collection", "create", "--name", name, "-d", "m", "-f", f"{blob}:m.gguf:5000",
                   "-m", "architecture=llama,parameter_count=1M,format=gguf")
    mid = re.search(r"ID:\s+(\S+)", r.stdout).group(1)
    assert a.node.run("model", "publish", mid).returncode == 0
    a_id = json.loads(call(a, "GET", "/api/id", auth=False)[2])["peer_id"]
    b = NodeDaemon(Node(tmp_path / "b"), bootstrap=[f"{a.p2p_addr}/api/{a.api_port}"], extra=cluster)
    daemons.append(b)
    wait_until(lambda: name in b.node.run("model", "search", "--query", name).stdout,
               timeout=60, what="the model announced to B")
    return a, b, mid, a_id


def test_relayed_stream_cut_when_the_seeding_node_goes(tmp_path):
    """A seeding node that goes away mid-stream: the relaying node cuts its own answer, so the
    client sees an incomplete body rather than a finished one."""
    daemons = []
    try:
        a, b, mid, a_id = seeded_by_a_wanted_by_b(tmp_path, "CutModel", daemons)

        c = http.client.HTTPConnection("127.0.0.1", b.api_port, timeout=60)
        c.request("POST", f"/api/models/{mid}/infer/stream", body=json.dumps({"prompt": "tick 2 4"}),
                  headers={"content-type": "application/json", "authorization": "Bearer " + token(b)})
        resp = c.getresponse()
        assert resp.status == 200
        assert resp.read1(65536) == b'data: {"chunk":"tick 0\\n"}\n\n'
        a.stop()
        try:
            rest = resp.read()
            cut = False
        except http.client.IncompleteRead:
            cut = True
        assert cut, rest
        c.close()
        b.wait_log(f"Model {mid} relayed stream from {a_id} cut: ")
        # B goes on serving.
        assert call(b, "GET", "/api/status", auth=False)[0] == 200
    finally:
        for d in daemons:
            d.stop()


def test_forward_unanswered_is_a_time_out_when_silent_and_a_bad_gateway_when_gone(tmp_path):
    """A seeding node that takes the forwarded request and never answers is the forwarding node's
    504, once the run's own limit and the margin over it have passed; one that is gone is its 502."""
    daemons = []
    try:
        a, b, mid, a_id = seeded_by_a_wanted_by_b(tmp_path, "QuietModel", daemons)
        # Forwarded and answered first: what follows is A's doing alone.
        status, reply = infer(b, mid, {"prompt": "split"})
        assert (status, reply["served_by"]) == (200, a_id), reply

        # Stopped, A's kernel still takes the connection and the request; no answer ever comes.
        a.daemon.proc.send_signal(signal.SIGSTOP)
        try:
            assert infer(b, mid, {"prompt": "split", "timeout_secs": 1}, timeout=120) == (504, None)
        finally:
            a.daemon.proc.send_signal(signal.SIGCONT)
        b.wait_log(f"Model {mid} proxied inference via {a_id} failed: 504 Gateway Timeout")

        a.stop()
        assert infer(b, mid, {"prompt": "split", "timeout_secs": 1}) == (502, None)
        b.wait_log(f"Model {mid} proxied inference via {a_id} failed: 502 Bad Gateway")
    finally:
        for d in daemons:
            d.stop()
