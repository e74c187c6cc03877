"""Two daemons on loopback and real files: A stores three files as blobs, makes a collection of
them and publishes it as a model; B finds it by name and by architecture, shows it, pulls it
(manifest, then blobs) and holds every file byte for byte. A then makes the model private: B
(after a restart has emptied its memory) is refused the manifest until A grants it access. All
through the `collection` and `model` commands."""
import datetime
import hashlib
import http.client
import json
import os
import re
import subprocess
import time

from cli_util import Daemon, wait_for_api
from conftest import Node
from gossip_util import wait_until
from node_util import NodeDaemon
from repo_util import make_repo


def token(d):
    return (d.node.home / ".local/share/marrowfen/api.token").read_text()


def api(d, method, path, body=None, auth=True):
    c = http.client.HTTPConnection("127.0.0.1", d.api_port, timeout=30)
    headers = {"content-type": "application/json"}
    if auth:
        headers["authorization"] = "Bearer " + token(d)
    c.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    try:
        return r.status, json.loads(data) if data else None
    except ValueError:
        return r.status, data


def cli(d, *args, timeout_ok=False):
    r = d.node.run(*args)
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r.stdout


def sha256sum(path):
    return subprocess.run(["sha256sum", str(path)], capture_output=True, text=True, check=True).stdout.split()[0]


def stored_path(d, blob):
    return d.node.root / "data" / "blobs" / blob[:2] / blob[2:4] / blob


def test_publish_search_pull_and_restrict(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    files = {
        "weights/model-00001-of-00002.safetensors": os.urandom(700_000),
        "weights/model-00002-of-00002.safetensors": os.urandom(300_123),
        "config.json": b'{"hidden_size": 64}\n',
    }
    daemons = []
    try:
        a = NodeDaemon(Node(tmp_path / "a"))
        daemons.append(a)
        entries = []
        for path, content in files.items():
            f = src / path.replace("/", "_")
            f.write_bytes(content)
            status, reply = api(a, "POST", "/api/blobs", {"path": str(f)})
            assert status == 200, reply
            assert reply["blob_id"] == sha256sum(f)
            entries.append(f"{reply['blob_id']}:{path}:{len(content)}")

        out = cli(a, "collection", "create", "--name", "TinyLlama-Test", "-d", "a test model",
                  "-f", ",".join(entries), "-m", "architecture=llama,parameter_count=1.1B,format=safetensors,"
                                                "quantization=Q4_0")
        model_id = re.search(r"ID:\s+(\S+)", out).group(1)
        a_id = api(a, "GET", "/api/id", auth=False)[1]["peer_id"]
        assert f"Signed by: {a_id}" in out and "Files: 3" in out
        assert model_id in cli(a, "collection", "list")
        info = cli(a, "collection", "info", model_id)
        assert "Verified: yes" in info and "config.json" in info

        out = cli(a, "model", "publish", model_id)
        assert "Model published:" in out and "Arch:  llama" in out and "Params: 1100000000" in out

        b = NodeDaemon(Node(tmp_path / "b"), bootstrap=[f"{a.p2p_addr}/api/{a.api_port}"])
        daemons.append(b)
        b_id = api(b, "GET", "/api/id", auth=False)[1]["peer_id"]

        # Found by its name (any case), then by its architecture, from A's announcements.
        def listed(*args):
            out = cli(b, "model", "search", *args)
            return "TinyLlama-Test" in out and out
        out = wait_until(lambda: listed("--query", "tinyllama-TEST"), timeout=60, what="the model found by name on B")
        assert re.search(r"TinyLlama-Test\s+llama\s+1100000000\s+safetensors\s+false", out), out
        wait_until(lambda: listed("--architecture", "LLAMA"), timeout=60, what="the model found by architecture")
        status, rows = api(b, "GET", "/api/models/search?architecture=llama&min_params=1b", auth=False)
        assert status == 200 and [r["manifest_id"] for r in rows] == [model_id]
        assert rows[0]["owner"] == a_id and rows[0]["quantization"] == "Q4_0" and rows[0]["local"] is False
        assert api(b, "GET", "/api/models/search?architecture=llama&min_params=2b", auth=False)[1] == []

        # Details: pending until B holds the manifest.
        status, pending = api(b, "GET", f"/api/models/{model_id}", auth=False)
        assert status == 200 and pending["status"] == "fetching" and pending["local"] is False

        out = cli(b, "model", "pull", model_id, "--timeout-secs", "120")
        assert f"Model TinyLlama-Test pulled (3/3 blobs)" in out, out
        for path, content in files.items():
            blob = hashlib.sha256(content).hexdigest()
            assert sha256sum(stored_path(b, blob)) == sha256sum(src / path.replace("/", "_"))

        out = cli(b, "model", "info", model_id)
        assert f"Owner: {a_id}" in out and "Shards: 2" in out
        assert "weights/model (2 pieces, 1000123 bytes)" in out
        status, details = api(b, "GET", f"/api/models/{model_id}", auth=False)
        assert details["blobs_present"] == details["blobs_total"] == 3 and details["verified"] is True
        assert details["model"]["architecture"] == "llama"
        # B seeds the model now: its pull said so, and B lists itself among the seeders.
        status, rows = api(b, "GET", "/api/models/search?text=tinyllama", auth=False)
        assert rows[0]["local"] is True and rows[0]["seeders"] >= 2
        # B holds a copy, not the model: only A says who may use it.
        refused = f"model {model_id} is owned by {a_id}; only its owner changes its access list"
        for body in ({"action": "restrict"}, {"action": "grant", "peer_id": b_id}, {"action": "open"}):
            assert api(b, "POST", f"/api/models/{model_id}/acl", body) == (403, {"error": refused}), body
        assert api(b, "GET", f"/api/models/{model_id}/acl")[1]["restricted"] is False

        # Private on A: nobody without credentials reads the manifest or the blobs.
        out = cli(a, "model", "acl", model_id, "--action", "restrict")
        assert f"Model {model_id} updated (restrict); restricted: true." in out
        assert f"Model {model_id} is restricted." in cli(a, "model", "acl", model_id)
        assert api(a, "GET", f"/api/collections/{model_id}", auth=False)[0] == 403
        blob = hashlib.sha256(files["config.json"]).hexdigest()
        assert api(a, "GET", f"/api/blobs/{blob}/meta", auth=False)[0] == 403
        assert api(a, "GET", f"/api/collections/{model_id}")[0] == 200

        # B forgets the manifest when it restarts, and A refuses B's signed request for it.
        b.daemon.kill()
        b.daemon = Daemon(b.node)
        wait_for_api(b.api_port, b.daemon.proc)
        status, reply = api(b, "POST", f"/api/models/{model_id}/pull")
        assert (status, reply) == (200, {"manifest_id": model_id, "status": "fetching"})
        b.wait_log(f"manifest {model_id} fetch from http://127.0.0.1:{a.api_port} failed: manifest fetch failed: 403",
                   timeout=60)
        assert api(b, "GET", f"/api/collections/{model_id}", auth=False)[0] == 404

        out = cli(a, "model", "acl", model_id, "--action", "grant", "--peer", b_id)
        assert "restricted: true." in out
        assert f"Granted: {b_id}" in cli(a, "model", "acl", model_id)
        out = cli(b, "model", "pull", model_id, "--timeout-secs", "120")
        assert "Model TinyLlama-Test pulled (3/3 blobs)" in out, out
        status, doc = api(b, "GET", f"/api/collections/{model_id}")
        assert status == 200 and doc["owner"] == a_id and doc["verified"] is True
    finally:
        for d in daemons:
            d.stop()


def test_collection_and_acl_routes_on_one_daemon(tmp_path):
    daemons = []
    try:
        a = NodeDaemon(Node(tmp_path / "a"))
        daemons.append(a)
        blob = "ab" * 32
        status, made = api(a, "POST", "/api/collections", {"name": "empty", "description": "", "files": []})
        assert status == 200 and made["status"] == "created" and made["total_size"] == 0
        status, rows = api(a, "GET", "/api/collections", auth=False)
        assert rows == [{**rows[0], "file_count": 0, "metadata": {}, "name": "empty", "total_size": 0}]
        # RFC 3339 in UTC with the offset written out, and the time it was made.
        when = datetime.datetime.fromisoformat(rows[0]["created_at"])
        assert rows[0]["created_at"].endswith("+00:00") and when.utcoffset() == datetime.timedelta(0)
        assert abs(when.timestamp() - time.time()) < 120
        # A malformed blob id stores nothing; credentials are needed to create.
        bad = {"name": "x", "description": "", "files": [{"path": "p", "blob_id": blob, "size": 1},
                                                         {"path": "q", "blob_id": blob[:63], "size": 1}]}
        assert api(a, "POST", "/api/collections", bad)[0] == 400
        assert api(a, "POST", "/api/collections", {"name": "x", "description": "", "files": []}, auth=False)[0] == 401
        assert len(api(a, "GET", "/api/collections", auth=False)[1]) == 1
        status, made = api(a, "POST", "/api/collections",
                           {"name": "m", "description": "d", "files": [{"path": "w.gguf", "blob_id": blob, "size": 5}]})
        cid = made["id"]
        status, doc = api(a, "GET", f"/api/collections/{cid}", auth=False)
        assert doc["files"] == [{"blob_id": blob, "media_type": None, "path": "w.gguf", "size": 5}]
        assert doc["verified"] is True and len(doc["signature"]) == 64
        assert list(doc) == sorted(doc)
        assert doc["created_at"].endswith("+00:00")
        # Not a model: publishing is refused, the details still answer.
        assert api(a, "POST", "/api/models/publish", {"collection_id": cid})[0] == 400
        assert api(a, "POST", "/api/models/publish", {"collection_id": "nope"})[0] == 404
        status, details = api(a, "GET", f"/api/models/{cid}", auth=False)
        assert details["model"] is None and details["blobs_present"] == 0 and details["blobs_total"] == 1
        assert details["shards"] == [{"base": "w", "pieces": 1, "size": 5}]
        assert api(a, "GET", "/api/models/unknown", auth=False)[0] == 404
        # Fetch: have, fetching, bad ids.
        assert api(a, "POST", f"/api/collections/{cid}/fetch")[1] == {"id": cid, "status": "have"}
        assert api(a, "POST", "/api/collections/zzz/fetch")[1] == {"id": "zzz", "status": "fetching"}
        assert api(a, "POST", "/api/collections/a.b/fetch")[0] == 400
        assert api(a, "POST", "/api/collections/" + "x" * 129 + "/fetch")[0] == 400

        # Access lists: versions, 404 on revoking an open model, the exact actions, persistence.
        peer = "cd" * 32
        assert api(a, "GET", f"/api/models/{cid}/acl")[1] == {"grants": [], "model_id": cid, "restricted": False}
        assert api(a, "GET", f"/api/models/{cid}/acl", auth=False)[0] == 401
        assert api(a, "POST", f"/api/models/{cid}/acl", {"action": "revoke", "peer_id": peer})[0] == 404
        assert api(a, "POST", f"/api/models/{cid}/acl", {"action": "Grant", "peer_id": peer})[0] == 400
        assert api(a, "POST", f"/api/models/{cid}/acl", {"action": "grant"})[0] == 400
        assert api(a, "POST", f"/api/models/{cid}/acl", {"action": "grant", "peer_id": peer})[1] == \
            {"model_id": cid, "restricted": True, "status": "updated", "version": 2}
        # A repository added from the command line while the daemon runs survives the next list save.
        r = a.node.run("add", str(make_repo(tmp_path / "tools")))
        assert r.returncode == 0, r.stderr
        assert api(a, "POST", f"/api/models/{cid}/acl", {"action": "grant", "peer_id": peer})[1]["version"] == 3
        assert "tools" in (a.node.config_dir / "config.toml").read_text()
        assert api(a, "GET", f"/api/collections/{cid}", auth=False)[0] == 403
        assert f'{cid} = ["{peer}"]' in (a.node.config_dir / "config.toml").read_text()
        a.daemon.kill()
        a.daemon = Daemon(a.node)
        wait_for_api(a.api_port, a.daemon.proc)
        acl = api(a, "GET", f"/api/models/{cid}/acl")[1]
        assert acl["grants"] == [peer] and acl["version"] == 2 and acl["restricted"] is True
        assert api(a, "POST", f"/api/models/{cid}/acl", {"action": "open"})[1] == \
            {"model_id": cid, "restricted": False, "status": "updated", "version": None}
        assert cid not in (a.node.config_dir / "config.toml").read_text()
    finally:
        for d in daemons:
            d.stop()
