"""Jobs that no worker of the market takes stay pending and say why, on the submitting node: which
requirement is above which worker's offer, or the refusal the worker answered with."""
import json

import pytest

from market_util import Market, wait_until

BIG = """on: workflow_dispatch
jobs:
  big:
    steps:
      - run: echo never
"""

# Within every offer, but network access is refused by workers that do not allow it.
ONLINE = """on: workflow_dispatch
jobs:
  online:
    cpu: 1
    ram_mb: 1024
    disk_mb: 512
    network: true
    steps:
      - run: echo never
"""

# What the workers offer (market_util's worker section); workflow jobs ask for 4096 MB of memory
# and 10240 MB of disk unless they say otherwise.
OFFER_RAM, OFFER_DISK = 2048, 1024


@pytest.fixture
def market(tmp_path):
    m = Market(tmp_path, {".marrowfen/workflows/big.yml": BIG, ".marrowfen/workflows/online.yml": ONLINE})
    try:
        yield m
    finally:
        m.close()


def dispatched_job(a, workflow):
    code, payload = a.call("POST", "/api/repos/site/workflows/dispatch", {"workflow": workflow})
    assert code == 200, (code, payload)
    [run] = json.loads(payload)["runs"]
    [job_id] = run["job_ids"]
    return run["id"], job_id


def waiting(a, job_id, pred):
    def got():
        v = a.job(job_id)
        return v if pred(v.get("waiting_reason")) else None
    return wait_until(got, f"job {job_id}'s waiting reason", 90)


def test_jobs_no_worker_takes_say_why_they_wait(market):
    a, b, c = market.a, market.b, market.c
    run_id, big = dispatched_job(a, "big.yml")
    per_worker = {f"needs 4096 MB RAM and 10240 MB disk; worker {w.peer_id[:8]} offers at most {OFFER_RAM} MB RAM "
                  f"and at most {OFFER_DISK} MB disk" for w in (b, c)}
    view = waiting(a, big, lambda r: r is not None)
    assert set(view["waiting_reason"].split(" | ")) == per_worker, view["waiting_reason"]
    assert view["status"] == "pending"
    [row] = a.get_json(f"/api/workflows/runs/{run_id}")["jobs"]
    assert row["waiting_reason"] == view["waiting_reason"]
    out = a.node.run("compute", "status", big)
    assert out.returncode == 0, out.stderr
    assert f"  Waiting: {view['waiting_reason']}\n" in out.stdout

    _, online = dispatched_job(a, "online.yml")
    refusals = {f"worker {w.peer_id[:8]} refused: requirements exceed worker capacity" for w in (b, c)}
    view = waiting(a, online, lambda r: r in refusals)
    assert view["status"] == "pending"
    # The workers' logs name the cap the job did not fit.
    for w in (b, c):
        w.wait_log(f"refusing job {online}: needs network access; worker {w.peer_id[:8]} offers no network access")
    assert a.job(big)["status"] == "pending"
