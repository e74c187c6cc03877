"""A result from another node wakes the loops that serve what it released: with the worker's and
submitter's fallback periods at an hour on both nodes, node A dispatches a workflow whose `build`
needs more memory than A's worker has, so it goes to worker B, and whose `test` waits for `build`
and then runs on A's own worker at once."""
import json
import time

import pytest

from market_util import MarketNode, make_repo, wait_until
from node_util import LOCAL_WORKER

WORKFLOW = """name: Split
on: workflow_dispatch
jobs:
  build:
    ram-mb: 6144
    steps:
      - run: sleep 6 && echo built
  test:
    needs: build
    steps:
      - run: echo tested
"""

HOUR = {"MARROWFEN_TEST_WORK_TICK_SECS": "3600"}

# Workflow jobs ask for 4 GiB of memory and 10 GiB of disk unless they say otherwise: A's worker
# takes those and no more, B's takes `build` too.
A_WORKER = (LOCAL_WORKER.replace("worker_enabled = true", "worker_enabled = false")
            .replace("max_ram_mb = 2048", "max_ram_mb = 4096").replace("max_disk_mb = 1024", "max_disk_mb = 10240"))
B_WORKER = LOCAL_WORKER.replace("max_ram_mb = 2048", "max_ram_mb = 8192").replace("max_disk_mb = 1024",
                                                                                 "max_disk_mb = 10240")


@pytest.fixture
def nodes(tmp_path):
    started = []
    try:
        make_repo(tmp_path / "site", {".marrowfen/workflows/split.yml": WORKFLOW})
        b = MarketNode(tmp_path / "b", extra=B_WORKER, env=HOUR)
        started.append(b)
        b.wait_log("Announcing compute worker")
        a = MarketNode(tmp_path / "a", extra=A_WORKER, bootstrap=[b.p2p_addr], repos=[("site", tmp_path / "site")],
                       env=HOUR)
        started.append(a)
        wait_until(lambda: b.peer_id in a.registry(), "B's offer in A's registry")
        # B fetches the repository from A and reports back to it: it learns A's API address by
        # dialling A.
        b.add_bootstrap(a.p2p_addr)
        b.restart()
        b.wait_log("Announcing compute worker")
        wait_until(lambda: any(f"/mf/{a.peer_id}" in e for e in b.get_json("/api/peers")["discovered_peers"]),
                   "A among B's known peers")
        wait_until(lambda: any(o["worker_id"] == b.peer_id for o in a.get_json("/api/compute/offers")),
                   "B among A's offers")
        yield a, b
    finally:
        for n in started:
            n.stop()


def test_a_remote_result_starts_the_released_job_on_the_own_worker(nodes):
    a, b = nodes
    # The loops' first passes at start-up are over: from here on only wakes start work at once.
    time.sleep(1.0)
    status, payload = a.call("POST", "/api/repos/site/workflows/dispatch",
                             {"workflow": "split.yml", "branch": None, "tag": None, "commit_sha": None, "inputs": {}})
    assert status == 200, (status, payload)
    runs = json.loads(payload)["runs"]
    assert len(runs) == 1, runs
    build, test = runs[0]["job_ids"]

    # A node offers its jobs to other workers only while its own worker is off: A turns its
    # worker on once B holds `build`, so `test` is A's to run when it is released.
    wait_until(lambda: a.job(build)["status"] in ("matched", "running"), "build matched to B", timeout=120)
    status, payload = a.call("POST", "/api/compute/worker/start")
    assert status == 200, (status, payload)
    assert a.job(build)["status"] in ("matched", "running"), a.job(build)
    assert a.job(test)["status"] == "blocked", a.job(test)

    done = ("completed", "failed", "cancelled", "disputed")
    first = wait_until(lambda: (lambda v: v if v["status"] in done else None)(a.job(build)), "build to end", timeout=120)
    assert first["status"] == "completed", first
    assert first["result"]["worker_id"] == b.peer_id and "built" in first["result"]["stdout_tail"], first
    # Released by B's result, `test` runs on A's worker at once, not at its next tick an hour on.
    second = wait_until(lambda: (lambda v: v if v["status"] in done else None)(a.job(test)),
                        "test to end on A's worker", timeout=60)
    assert second["status"] == "completed", second
    assert second["result"]["worker_id"] == a.peer_id and "tested" in second["result"]["stdout_tail"], second
