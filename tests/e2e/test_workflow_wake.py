"""New workflow jobs wake the loops that serve them: with the worker's and submitter's fallback
periods lengthened to an hour, a dispatched workflow of two jobs (the second waiting for the
first) still completes on the node's idle local worker, without waiting for a tick."""
import json
import time

import pytest

from cli_util import http_call
from conftest import Node
from node_util import LOCAL_WORKER, NodeDaemon
import repo_util

WORKFLOW = """name: Woken
on: workflow_dispatch
jobs:
  build:
    steps:
      - run: echo built
  test:
    needs: build
    steps:
      - run: echo tested
"""

# Workflow jobs ask for 4 GiB of memory and 10 GiB of disk unless they say otherwise.
WORKER = LOCAL_WORKER.replace("max_ram_mb = 2048", "max_ram_mb = 4096").replace("max_disk_mb = 1024",
                                                                               "max_disk_mb = 10240")


@pytest.fixture
def node(tmp_path):
    repo = repo_util.make_repo(tmp_path / "site", {".marrowfen/workflows/woken.yml": WORKFLOW})
    n = Node(tmp_path / "w")
    n.env["MARROWFEN_TEST_WORK_TICK_SECS"] = "3600"
    d = NodeDaemon(n, repos=[("site", repo, True)], extra=WORKER)
    try:
        yield d, (n.home / ".local/share/marrowfen/api.token").read_text()
    finally:
        d.stop()


def call(port, token, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    status, payload = http_call(f"http://127.0.0.1:{port}{path}", method, data, token)
    return status, (json.loads(payload) if status == 200 and payload else payload)


def test_dispatched_jobs_run_without_waiting_for_a_tick(node):
    d, token = node
    # The loops' first passes at start-up are over before the dispatch: only a wake can start it.
    time.sleep(1.0)
    status, body = call(d.api_port, token, "POST", "/api/repos/site/workflows/dispatch",
                        {"workflow": "woken.yml", "branch": None, "tag": None, "commit_sha": None, "inputs": {}})
    assert status == 200 and len(body["runs"]) == 1, body
    job_ids = body["runs"][0]["job_ids"]
    assert len(job_ids) == 2, body

    # Well below the hour-long period; generous for a loaded machine.
    deadline = time.monotonic() + 90
    views = []
    while time.monotonic() < deadline:
        views = [call(d.api_port, token, "GET", f"/api/compute/jobs/{j}")[1] for j in job_ids]
        if all(v["status"] in ("completed", "failed", "cancelled") for v in views):
            break
        time.sleep(0.5)
    assert [v["status"] for v in views] == ["completed", "completed"], views
    outs = [v.get("result", {}).get("stdout_tail", "") for v in views]
    assert "built" in outs[0] and "tested" in outs[1], outs
