"""The compute, workflow, blob and model views of the browser interface, in Debian's Chromium,
against a real daemon holding jobs, workflow runs, blobs, collections, caches and a model that
were made through its routes and commands."""
import hashlib
import json
import os
import re
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BIN_DIR
from node_util import LOCAL_WORKER
from api_util import session_value
from web_util import JS_DIR, OTHER_PEER, WebDaemon, daemon_available, git

ARTIFACTS = Path(os.environ.get("MW_WEB_ARTIFACTS", BIN_DIR.parent / "artifacts" / "web"))
RUNNER = str(Path(__file__).resolve().parent / "llm_runner.sh")

JOB_FILE = """name: build
docker_image: alpine:3
timeout_secs: 60
steps:
  - name: say
    run: |
      echo "built <b>fine</b>"
      echo "warned on stderr" >&2
"""

# Two jobs held for approval of their protected environments, and a run with a failing job; the
# ported variable of the first is warned of.
PIPELINE = """name: pipeline
on:
  workflow_dispatch: {}
jobs:
  build:
    steps:
      - run: echo built $GITHUB_SHA
  deploy:
    environment: production
    steps:
      - run: echo deployed
  stage:
    environment: staging
    steps:
      - run: echo staged
"""
BROKEN = """name: broken
on:
  workflow_dispatch: {}
jobs:
  fails:
    steps:
      - run: exit 3
"""

WORKER = LOCAL_WORKER.replace("max_ram_mb = 2048", "max_ram_mb = 4096").replace(
    "max_disk_mb = 1024", "max_disk_mb = 10240") + 'protected_environments = ["production", "staging"]\n'


def sha256(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def daemon(node, tmp_path):
    if not daemon_available():
        pytest.skip("no daemon in this build")
    node.env["MF_LLM_BACKEND"] = RUNNER
    d = WebDaemon(node, tmp_path)
    (d.tools / ".marrowfen-ci.yml").write_text(JOB_FILE)
    wf = d.tools / ".marrowfen" / "workflows"
    wf.mkdir(parents=True)
    (wf / "pipeline.yml").write_text(PIPELINE)
    (wf / "broken.yml").write_text(BROKEN)
    git(d.tools, "add", "-A")
    git(d.tools, "commit", "-q", "-m", "Jobs and workflows")
    # The worker section goes before the access grants, which end the file's top level.
    text = d.config.read_text()
    d.config.write_text(text.replace("\n[[repos]]", "\n" + WORKER + "\n[[repos]]", 1))
    try:
        d.start(full=True)
        yield d
    finally:
        d.stop()


def ok(r):
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def api(d, method, path, body=None):
    status, _, data = d.request(method, path, None if body is None else json.dumps(body).encode(),
                                {"content-type": "application/json", "authorization": f"Bearer {d.token}"})
    return status, (json.loads(data) if data else None)


def wait_job(d, job_id, states, timeout=90):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status, view = api(d, "GET", f"/api/compute/jobs/{job_id}")
        assert status == 200, view
        if view["status"] in states:
            return view
        time.sleep(0.3)
    raise AssertionError(f"job {job_id} never reached {states}: {view}")


def fill(d, tmp_path):
    """Makes the views' data through the commands and routes; returns what the views must show."""
    node = d.node
    src = tmp_path / "files"
    src.mkdir()
    # A finished job with logs.
    out = ok(node.run("compute", "submit", "tools", "--max-sats", "250"))
    done_id = out.splitlines()[0].removeprefix("Job submitted: ")
    done = wait_job(d, done_id, ("completed",))
    # A job that waits for a repository this node does not host: the one to cancel.
    status, waiting = api(d, "POST", "/api/compute/jobs", {"repo_name": "elsewhere", "commit_sha": "HEAD",
                                                           "job_config_yaml": JOB_FILE, "max_payment_sats": 7})
    assert status == 200, waiting
    # A job on an EVM network, whose amounts count wei; it waits like the one above.
    status, evm = api(d, "POST", "/api/compute/jobs", {"repo_name": "elsewhere", "commit_sha": "HEAD",
                                                       "job_config_yaml": JOB_FILE, "max_payment_sats": 9,
                                                       "preferred_chain": "eth-base"})
    assert status == 200, evm
    # Workflow runs: one held for approvals, one failing.
    runs = {}
    for name in ("pipeline", "broken"):
        status, body = api(d, "POST", "/api/repos/tools/workflows/dispatch",
                           {"workflow": name, "branch": None, "tag": None, "commit_sha": None, "inputs": {}})
        assert status == 200, body
        [run] = body["runs"]
        runs[name] = run
    for job_id in runs["broken"]["job_ids"]:
        wait_job(d, job_id, ("failed",), timeout=120)
    # The pipeline's job without an environment runs, so the run's detail has a step log to show.
    deadline = time.monotonic() + 120
    while not any(api(d, "GET", f"/api/compute/jobs/{j}")[1]["status"] == "completed"
                  for j in runs["pipeline"]["job_ids"]):
        assert time.monotonic() < deadline, "no job of the pipeline completed"
        time.sleep(0.3)
    # Blobs: plain files, a model's weights and a collection whose name and metadata hold markup.
    blob_a = b"first blob\n" * 300
    (src / "a.bin").write_bytes(blob_a)
    ok(node.run("blob", "add", str(src / "a.bin")))
    weights = os.urandom(150_000)
    (src / "tiny-q4.gguf").write_bytes(weights)
    ok(node.run("blob", "add", str(src / "tiny-q4.gguf")))
    cfg = b'{"n": 1}\n'
    (src / "config.json").write_bytes(cfg)
    ok(node.run("blob", "add", str(src / "config.json")))
    status, coll = api(d, "POST", "/api/collections", {
        "name": "<img src=x onerror=alert(1)>set", "description": "Data <b>set</b>",
        "files": [{"path": "a.bin", "blob_id": sha256(blob_a), "size": len(blob_a), "media_type": "<i>bin</i>"}],
        "metadata": {"<u>k</u>": "v<script>x</script>"}})
    assert status == 200, coll
    out = ok(node.run("collection", "create", "--name", "tiny-llama", "-d", "a test model",
                      "-f", f"{sha256(weights)}:weights/tiny-q4.gguf:{len(weights)},{sha256(cfg)}:config.json:{len(cfg)}",
                      "-m", "architecture=llama,parameter_count=1.1B,format=gguf,quantization=Q4_0"))
    model_id = re.search(r"ID:\s+(\S+)", out).group(1)
    ok(node.run("model", "publish", model_id))
    # A build cache of this node.
    cache_dir = src / "cache"
    cache_dir.mkdir()
    (cache_dir / "dep.txt").write_text("cached dependency\n" * 100)
    ok(node.run("cache", "save", "--key", "deps-linux-v1", "--path", str(cache_dir)))
    # A transfer of a blob no peer holds.
    missing = sha256(b"nobody has this")
    api(d, "POST", f"/api/blobs/{missing}/fetch", {})
    return {
        "done": done, "waiting": waiting, "evm": evm["id"], "runs": runs, "model": model_id, "collection": coll["id"],
        "blob_a": sha256(blob_a), "missing": missing,
    }


def test_views_in_chromium(daemon, tmp_path):
    made = fill(daemon, tmp_path)
    expect = {"base": f"http://127.0.0.1:{daemon.api_port}", "peer_id": daemon.peer_id, "other_peer": OTHER_PEER,
              "session_value": session_value(daemon.token)}
    for path, key in (("/api/compute/jobs", "jobs"), ("/api/workflows/runs", "runs"), ("/api/blobs", "blobs"),
                      ("/api/collections", "collections"), ("/api/caches/list", "caches"),
                      ("/api/transfers", "transfers"), ("/api/models/search", "models"),
                      ("/api/compute/payments", "payments")):
        status, body = api(daemon, "GET", path)
        assert status == 200, (path, body)
        expect[key] = body
    for run in expect["runs"]:
        status, expect.setdefault("run_views", {})[run["id"]] = api(daemon, "GET", f"/api/workflows/runs/{run['id']}")
    status, expect["collection_view"] = api(daemon, "GET", f"/api/collections/{made['collection']}")
    expect["made"] = made
    expect["job_file"] = JOB_FILE
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    exp = tmp_path / "expect-views.json"
    exp.write_text(json.dumps(expect))
    # The browser test calls back here to change the node through the command line.
    env = dict(os.environ, MW_WEB_EXPECT=str(exp), MW_WEB_ARTIFACTS=str(ARTIFACTS),
               MW_WEB_CLI=json.dumps({"bin": str(BIN_DIR / "marrowfen"), "env": daemon.node.env,
                                      "tmp": str(tmp_path)}))
    r = subprocess.run(["node", "--test", "--test-concurrency=1", "views.test.mjs"], cwd=JS_DIR, env=env,
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout[-20000:] + r.stderr[-5000:]
    for view in ("compute-jobs", "compute-logs", "compute-workers", "compute-payments", "blobs-blobs",
                 "blobs-collections", "blobs-collection-detail", "blobs-transfers", "blobs-caches",
                 "workflows-runs", "workflows-run-detail", "models", "models-infer", "models-access"):
        assert (ARTIFACTS / f"views-{view}.png").stat().st_size > 0, view


def wait_for(what, check, timeout=90):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.5)
    raise AssertionError(f"never saw {what}")


def test_views_of_a_model_from_a_peer(daemon, tmp_path):
    """A second node finds the first one's model, whose name holds markup, and pulls it through
    the page; its inference waits for the weights."""
    from conftest import Node
    from node_util import NodeDaemon
    src = tmp_path / "files"
    src.mkdir()
    weights = os.urandom(600_000)
    (src / "w.gguf").write_bytes(weights)
    ok(daemon.node.run("blob", "add", str(src / "w.gguf")))
    name = "<b>peer</b>-llama<img src=x>"
    out = ok(daemon.node.run("collection", "create", "--name", name, "-d", "from a peer",
                             "-f", f"{sha256(weights)}:weights/w.gguf:{len(weights)}",
                             "-m", "architecture=llama,parameter_count=7000000,format=gguf"))
    model_id = re.search(r"ID:\s+(\S+)", out).group(1)
    ok(daemon.node.run("model", "publish", model_id))
    b_node = Node(tmp_path / "b")
    b_node.env["MF_LLM_BACKEND"] = RUNNER
    b = NodeDaemon(b_node, bootstrap=[f"/ip4/127.0.0.1/tcp/{daemon.p2p_port}/api/{daemon.api_port}"])
    try:
        b.token = (b.node.home / ".local/share/marrowfen/api.token").read_text().strip()
        b.request = lambda method, path, body=None, headers=None: WebDaemon.request(b, method, path, body, headers)
        b.netns = None
        rows = wait_for("the model on the second node",
                        lambda: [r for r in api(b, "GET", "/api/models/search?architecture=llama")[1] if r["manifest_id"] == model_id])
        expect = {"base": f"http://127.0.0.1:{b.api_port}", "model": rows[0], "name": name,
                  "weights": sha256(weights), "size": len(weights), "owner_peer": daemon.peer_id,
                  "session_value": session_value(b.token)}
        exp = tmp_path / "expect-peer.json"
        exp.write_text(json.dumps(expect))
        env = dict(os.environ, MW_WEB_EXPECT=str(exp), MW_WEB_ARTIFACTS=str(ARTIFACTS))
        r = subprocess.run(["node", "--test", "--test-concurrency=1", "views_peer.test.mjs"], cwd=JS_DIR, env=env,
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stdout[-20000:] + r.stderr[-5000:]
        # The pull through the page brought the manifest to the second node.
        status, doc = api(b, "GET", f"/api/collections/{model_id}")
        assert status == 200 and doc["name"] == name and doc["owner"] == daemon.peer_id
        for view in ("peer-models", "peer-models-infer", "peer-models-access", "peer-transfers"):
            assert (ARTIFACTS / f"views-{view}.png").stat().st_size > 0, view
    finally:
        b.stop()
