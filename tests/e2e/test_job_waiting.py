"""A workflow job that its node's only worker cannot take stays pending, and says why: the job view,
the run view and `compute status` name the requirement and the worker's cap that it exceeds."""
import json
import re
import time

import pytest

from cli_util import http_call
from conftest import Node
from node_util import LOCAL_WORKER, NodeDaemon
import repo_util

WORKFLOW = """on: workflow_dispatch
jobs:
  big:
    steps:
      - run: echo never
"""

# Workflow jobs ask for 4096 MB of memory, 10240 MB of disk and 2 cores unless they say otherwise:
# this worker covers all of it but the memory.
RAM_CAP = 2048
WORKER = LOCAL_WORKER.replace("max_disk_mb = 1024", "max_disk_mb = 10240")
assert f"max_ram_mb = {RAM_CAP}\n" in WORKER and "max_cpu_cores = 2\n" in WORKER


class Api:
    def __init__(self, port, token):
        self.base = f"http://127.0.0.1:{port}"
        self.token = token

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        status, payload = http_call(self.base + path, method, data, self.token)
        return status, (json.loads(payload) if status == 200 and payload else payload)

    def get(self, path):
        status, view = self.call("GET", path)
        assert status == 200, (path, status, view)
        return view


def wait_until(pred, what, timeout=90.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.5)
    raise AssertionError(f"timed out waiting for {what}")


@pytest.fixture
def node(tmp_path):
    repo = repo_util.make_repo(tmp_path / "site", {".marrowfen/workflows/big.yml": WORKFLOW})
    n = Node(tmp_path / "w")
    d = NodeDaemon(n, repos=[("site", repo, True)], extra=WORKER)
    try:
        yield n, d, Api(d.api_port, (n.home / ".local/share/marrowfen/api.token").read_text())
    finally:
        d.stop()


def test_a_job_above_the_workers_memory_cap_says_why_it_waits(node):
    n, d, api = node
    status, body = api.call("POST", "/api/repos/site/workflows/dispatch",
                            {"workflow": "big.yml", "branch": None, "tag": None, "commit_sha": None, "inputs": {}})
    assert status == 200, (status, body)
    [run] = body["runs"]
    [job_id] = run["job_ids"]
    peer = api.get("/api/id")["peer_id"]
    assert re.fullmatch(r"[0-9a-f]{64}", peer)
    expected = f"needs 4096 MB RAM; worker {peer[:8]} offers at most {RAM_CAP} MB RAM"

    view = wait_until(lambda: (lambda v: v if "waiting_reason" in v else None)(api.get(f"/api/compute/jobs/{job_id}")),
                      "the job's waiting reason")
    assert view["waiting_reason"] == expected
    # Only the reason is new: the job still waits for a worker that may come.
    assert view["status"] == "pending"

    [row] = api.get(f"/api/workflows/runs/{run['id']}")["jobs"]
    assert row["id"] == job_id and row["status"] == "pending"
    assert row["waiting_reason"] == expected

    out = n.run("compute", "status", job_id)
    assert out.returncode == 0, out.stderr
    assert f"  Waiting: {expected}\n" in out.stdout
    assert "  Status: pending\n" in out.stdout

    # The worker's log names the cap, once, not on every pass.
    d.wait_log(f"job {job_id} waits: {expected}")
    time.sleep(12)  # past the next worker pass
    assert d.log().count(f"job {job_id} waits:") == 1
    assert api.get(f"/api/compute/jobs/{job_id}")["status"] == "pending"
