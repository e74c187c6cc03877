"""Runs that jobs start with their own tokens, in a real daemon running workflow jobs on its local
worker: a workflow whose job dispatches that same workflow stops after as many runs as a chain of
workflow_run triggers does, instead of going round for ever."""
import json
import time

import pytest

from cli_util import http_call
from conftest import Node
from node_util import LOCAL_WORKER, NodeDaemon
import repo_util

# Run inside the job: a dispatch of its own workflow with the job's own token, its status printed.
AGAIN = r'''
import json, os, urllib.request, urllib.error

body = {"workflow": "again.yml", "branch": None, "tag": None, "commit_sha": None, "inputs": {}}
req = urllib.request.Request(os.environ["MF_API_URL"].rstrip("/") + "/api/repos/site/workflows/dispatch",
                             data=json.dumps(body).encode(), method="POST")
req.add_header("authorization", "Bearer " + os.environ["MF_JOB_TOKEN"])
req.add_header("content-type", "application/json")
try:
    with urllib.request.urlopen(req, timeout=30) as r:
        print("CALLED", r.status)
except urllib.error.HTTPError as e:
    print("CALLED", e.code, e.read().decode())
'''

WORKFLOW = """name: Again
on: workflow_dispatch
permissions:
  workflows: write
jobs:
  again:
    steps:
      - run: python3 again.py
"""

# Workflow jobs ask for 4 GiB of memory and 10 GiB of disk unless they say otherwise.
WORKER = LOCAL_WORKER.replace("max_ram_mb = 2048", "max_ram_mb = 4096").replace("max_disk_mb = 1024",
                                                                               "max_disk_mb = 10240")

# The bound of chains of runs: the first run and three below it.
RUNS_IN_A_CHAIN = 4


class Api:
    def __init__(self, port, token):
        self.base = f"http://127.0.0.1:{port}"
        self.token = token

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        status, payload = http_call(self.base + path, method, data, self.token)
        return status, (json.loads(payload) if status == 200 and payload else payload)

    def runs(self):
        status, runs = self.call("GET", "/api/workflows/runs?repo=site")
        assert status == 200, (status, runs)
        return runs

    def job(self, job_id):
        status, view = self.call("GET", f"/api/compute/jobs/{job_id}")
        assert status == 200, (status, view)
        return view


def wait_until(pred, what, timeout=120.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(1.0)
    raise AssertionError(f"timed out waiting for {what}")


@pytest.fixture
def node(tmp_path):
    repo = repo_util.make_repo(tmp_path / "site", {".marrowfen/workflows/again.yml": WORKFLOW, "again.py": AGAIN})
    n = Node(tmp_path / "w")
    d = NodeDaemon(n, repos=[("site", repo, True)], extra=WORKER)
    try:
        yield d, Api(d.api_port, (n.home / ".local/share/marrowfen/api.token").read_text())
    finally:
        d.stop()


def finished(api, runs):
    views = [api.job(j) for r in runs for j in r["job_ids"]]
    return views if all(v["status"] in ("completed", "failed", "cancelled") for v in views) else None


def dispatch(api):
    return api.call("POST", "/api/repos/site/workflows/dispatch",
                    {"workflow": "again.yml", "branch": None, "tag": None, "commit_sha": None, "inputs": {}})


def test_a_workflow_dispatching_itself_stops_at_the_chain_bound(node):
    d, api = node
    status, body = dispatch(api)
    assert status == 200 and len(body["runs"]) == 1, body

    # Each run's job starts the next one; the last one's call is refused, so nothing more runs.
    def refused():
        runs = api.runs()
        assert len(runs) <= RUNS_IN_A_CHAIN, f"{len(runs)} runs: the chain went past its bound"
        views = finished(api, runs) if runs else None
        if not views:
            return None
        outs = [v.get("result", {}).get("stdout_tail", "") for v in views]
        return (runs, outs) if any("CALLED 429" in o for o in outs) else None

    runs, outs = wait_until(refused, "a refused call from the last run of the chain")
    assert len(runs) == RUNS_IN_A_CHAIN, [r["id"] for r in runs]
    assert sum("CALLED 200" in o for o in outs) == RUNS_IN_A_CHAIN - 1, outs
    [last] = [o for o in outs if "CALLED 429" in o]
    assert "runs started by jobs nest too deep: this one would be 4 runs deep (bound 3)" in last, last
    d.wait_log("by a job not started: 4 runs deep")
    # The node stays usable: the local user still starts the workflow.
    status, body = dispatch(api)
    assert status == 200 and len(body["runs"]) == 1, body
