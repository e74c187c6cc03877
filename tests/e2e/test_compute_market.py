"""The compute market between three daemons on loopback: submitter A hosts a real git repository;
workers B and C announce signed offers with proof of work, which A finds through the DHT. A's
submitter loop offers its jobs to them, the workers fetch the repository at the signed commit, run
the job as local processes and send the signed result back."""
import hashlib
import os
from pathlib import Path
import json
import time

import pytest

from market_util import Market, wait_until

SITE = {"README": "hello from the site\n", "data/input.txt": "12345\n"}

BUILD = """name: build
docker_image: alpine:3
timeout_secs: 120
artifacts: [out/report.txt]
steps:
  - name: make
    run: |
      mkdir -p out
      cat README data/input.txt > out/report.txt
      echo "built on worker"
"""


@pytest.fixture
def market(tmp_path):
    m = Market(tmp_path, SITE)
    try:
        yield m
    finally:
        m.close()


def test_job_runs_on_a_worker_found_through_the_dht(market):
    a, b, c = market.a, market.b, market.c
    # A knows the workers only from their DHT offers: no worker address is configured anywhere.
    assert "[compute]" not in a.config_path.read_text()
    offers = {o["worker_id"]: o for o in a.get_json("/api/compute/offers")}
    assert set(offers) == {b.peer_id, c.peer_id}
    assert offers[b.peer_id]["cpu_cores"] == 2 and offers[b.peer_id]["ram_mb"] == 2048
    assert offers[b.peer_id]["accepted_chains"] == ["BitcoinLightning"]
    out = a.node.run("compute", "offers")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == f"{'WORKER':<20} {'CPU':>4} {'RAM_MB':>8} {'RATE_SATS':>10} {'REP':>6}"
    assert sorted(lines[1:]) == sorted(f"{w.peer_id[:20]:<20} {2:>4} {2048:>8} {1000:>10} {0.5:>6.2f}" for w in (b, c))
    # C goes away so that the job has exactly one worker to go to.
    c.stop()

    job_id = a.submit(BUILD, market.commit)
    view = a.wait_status(job_id, ("completed", "failed", "disputed"))
    assert view["status"] == "completed", view
    result = view["result"]
    assert result["worker_id"] == b.peer_id
    assert result["exit_code"] == 0
    assert "built on worker" in result["stdout_tail"]
    # The worker ran it: its log says so, and its checkout of the job is gone once A took the result.
    assert f"worker running job {job_id} for repo site" in b.log()
    # Credit is the submitter's own choice, not a chain it failed to know.
    assert f"job {job_id} runs on mutual credit (credit preferred)" in a.log()
    assert "unknown chain" not in a.log()
    wait_until(lambda: not (b.data / "jobs" / "repos" / job_id).exists(), "B's checkout to go")
    assert not (b.data / "jobs" / job_id).exists()

    # The artifact is B's blob; A fetches it from B and its bytes are what the job wrote.
    expected = (SITE["README"] + SITE["data/input.txt"]).encode()
    [art] = result["artifact_blobs"]
    assert art["name"] == "out/report.txt"
    assert art["size"] == len(expected)
    assert art["blob_id"] == hashlib.sha256(expected).hexdigest()
    status, body = a.call("GET", f"/api/compute/jobs/{job_id}/artifacts/out/report.txt")
    assert status == 200 and body == expected

    # A counts one success for B, saved.
    rep = a.reputation(b.peer_id, 1)
    assert rep["total_jobs"] == 1 and rep["successful_jobs"] == 1 and rep["score"] == 1.0
    # B rates A as a submitter whose job ran.
    # Saved on the daemon's own saver thread, a moment after the change.
    def rated():
        path = b.data / "submitters.json"
        subs = json.loads(path.read_text())["submitters"] if path.exists() else {}
        return subs.get(a.peer_id, {}).get("runnable") == 1 and subs[a.peer_id]
    assert wait_until(rated, "B's submitter file to rate A", 10)["submitted"] == 1

    # Nobody paid: the run's time is credit B gave A and A took from B, in whole seconds rounded
    # up, on both sides, and it survives a restart of each daemon.
    secs = max(1, -(-result["execution_time_ms"] // 1000))

    def credit_views():
        ca, cb = a.get_json("/api/compute/credit"), b.get_json("/api/compute/credit")
        return ca, cb

    for restarted in (False, True):
        if restarted:
            a.restart()
            b.restart()
        ca, cb = credit_views()
        assert (ca["given_secs"], ca["taken_secs"], ca["own_deficit_secs"]) == (0, secs, secs), ca
        assert (cb["given_secs"], cb["taken_secs"], cb["own_deficit_secs"]) == (secs, 0, 0), cb
        assert [(p["peer_id"], p["given_secs"], p["taken_secs"]) for p in ca["peers"]] == [(b.peer_id, 0, secs)]
        assert [(p["peer_id"], p["given_secs"], p["taken_secs"]) for p in cb["peers"]] == [(a.peer_id, secs, 0)]


LONG = """name: long
docker_image: alpine:3
timeout_secs: 600
steps:
  - name: wait
    run: |
      sleep 300 &
      echo $! > child.pid
      echo $$ > shell.pid
      wait
"""


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie no longer runs anything.
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(") ", 1)[1][0] != "Z"
    except FileNotFoundError:
        return False


def job_processes(job_id):
    """This machine's processes of a job: those whose command line names its folder, and all
    their descendants (a job may run in a PID namespace of its own, so its own view of its pids
    says nothing here)."""
    parents, roots = {}, set()
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            cmd = (d / "cmdline").read_bytes()
            ppid = int((d / "stat").read_text().rsplit(") ", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError, PermissionError, IndexError):
            continue
        parents[int(d.name)] = ppid
        if job_id.encode() in cmd:
            roots.add(int(d.name))
    found, grew = set(roots), True
    while grew:
        grew = False
        for pid, ppid in parents.items():
            if ppid in found and pid not in found:
                found.add(pid)
                grew = True
    return {p for p in found if alive(p)}


def test_cancel_on_the_submitter_stops_the_run_on_the_worker(market):
    a, b = market.a, market.b
    market.c.stop()
    job_id = a.submit(LONG, market.commit)
    workspace = b.data / "jobs" / job_id / "workspace"
    wait_until(lambda: (workspace / "child.pid").exists() and (workspace / "shell.pid").exists(), "the job to start on B")
    pids = wait_until(lambda: (lambda ps: ps if len(ps) >= 2 else None)(job_processes(job_id)),
                      "the job's shell and its child")
    # The worker starts the job as soon as it accepted it; the submitter marks the match when the
    # answer reaches it, a moment later on a loaded machine.
    wait_until(lambda: a.job(job_id)["status"] == "matched", "the submitter to mark the match")

    status, payload = a.call("POST", f"/api/compute/jobs/{job_id}/cancel")
    assert status == 200 and json.loads(payload) == {"cancelled": True, "remote_notified": True}
    assert a.job(job_id)["status"] == "cancelled"
    # Within one tick of the worker loop the job's whole process group is gone, and so are its
    # run folder and its checkout.
    wait_until(lambda: not any(alive(p) for p in pids), "the job's processes to end", timeout=10)
    assert not job_processes(job_id)
    wait_until(lambda: not (b.data / "jobs" / job_id).exists(), "B's job folder to go", timeout=10)
    assert not (b.data / "jobs" / "repos" / job_id).exists()
    b.wait_log(f"cancelled foreign job {job_id} at submitter request")
    status, _ = b.call("GET", f"/api/compute/jobs/{job_id}")
    assert status == 404


ECHO = """name: echo
docker_image: alpine:3
timeout_secs: 60
steps:
  - name: say
    run: echo "flavour ${TZ-plain}"
"""

# Of the daemon's environment a job sees only its language, terminal and time zone: a worker
# started with another time zone answers differently.
ZONE = os.environ.get("TZ", "plain")


def test_verified_job_runs_on_two_workers(market):
    a, b, c = market.a, market.b, market.c
    job_id = a.submit(ECHO, market.commit, verify=True)
    view = a.wait_status(job_id, ("completed", "failed", "disputed"))
    assert view["status"] == "completed", view
    first = view["result"]["worker_id"]
    assert first in (b.peer_id, c.peer_id)
    assert view["result"]["stdout_tail"].endswith(f"flavour {ZONE}\n")
    # Each worker ran it once, and each is counted a success.
    for w in (b, c):
        assert f"worker running job {job_id} for repo site" in w.log()
        rep = a.reputation(w.peer_id, 1)
        assert (rep["total_jobs"], rep["successful_jobs"], rep["score"]) == (1, 1, 1.0)

    # C now answers differently: the job ends disputed and both workers lose trust.
    c.node.env["TZ"] = ZONE + "-odd"
    c.restart()
    job_id = a.submit(ECHO, market.commit, verify=True)
    view = a.wait_status(job_id, ("completed", "failed", "disputed"))
    assert view["status"] == "disputed", view
    assert f"worker running job {job_id} for repo site" in c.log()
    for w in (b, c):
        rep = a.reputation(w.peer_id, 2)
        assert (rep["total_jobs"], rep["successful_jobs"], rep["failed_jobs"]) == (2, 1, 1)
        assert rep["score"] == pytest.approx(0.8 * 1 / 2 + 0.2)


def test_stopped_worker_withdraws_and_the_next_job_goes_elsewhere(market):
    a, b, c = market.a, market.b, market.c
    status, payload = b.call("POST", "/api/compute/worker/stop")
    assert status == 200
    assert json.loads(payload) == {"message": "Worker withdrawn from network", "status": "ok", "worker_enabled": False}
    assert b.get_json("/api/compute/worker")["worker_enabled"] is False
    assert "worker_enabled = false" in b.config_path.read_text()
    # Without a credential the route refuses, also with the cluster token.
    assert b.call("POST", "/api/compute/worker/start", token="cluster")[0] == 401

    for _ in range(2):
        job_id = a.submit(ECHO, market.commit)
        view = a.wait_status(job_id, ("completed", "failed", "disputed"))
        assert view["status"] == "completed" and view["result"]["worker_id"] == c.peer_id, view
    assert "worker running job" not in b.log()

    # B took its own record out of the DHT; A, whose registry still lists B until the offer
    # expires, was refused by B ("worker not enabled") and went on to C.
    b.wait_log("Withdrew compute offer from DHT")


def test_worker_control_routes(tmp_path):
    from market_util import MarketNode
    n = MarketNode(tmp_path / "n")
    try:
        before = n.config_path.read_text()
        assert "[compute]" not in before
        # Without a compute section: the section's defaults, and a stop creates none.
        assert n.get_json("/api/compute/worker") == {"cpu_cores": 2, "has_gpu": False, "hourly_rate_sats": 1000,
                                                     "ram_mb": 4096, "worker_enabled": False}
        status, body = n.call("POST", "/api/compute/worker/stop")
        assert (status, json.loads(body)["worker_enabled"]) == (200, False)
        assert n.config_path.read_text() == before
        # Only the API token or the session may start it, never the cluster token.
        for token in (None, "cluster"):
            assert n.call("POST", "/api/compute/worker/start", {"cpu": 8}, token=token) == (401, b"")
        assert n.config_path.read_text() == before

        status, body = n.call("POST", "/api/compute/worker/start", {"cpu": 8})
        assert status == 200
        assert body == (b'{"cpu_cores":8,"message":"Worker announced on network","ram_mb":4096,"rate_sats":1000,'
                        b'"status":"ok","worker_enabled":true}')
        assert n.get_json("/api/compute/worker")["worker_enabled"] is True
        text = n.config_path.read_text()
        assert "worker_enabled = true" in text and "max_cpu_cores = 8" in text
        n.wait_log("Announced compute offer on DHT")
        # The setting holds across a restart.
        n.restart()
        assert n.get_json("/api/compute/worker")["cpu_cores"] == 8
        assert n.get_json("/api/compute/offers") == []
    finally:
        n.stop()


# A worker in local mode takes a job that needs a container and holds it without running it.
HELD = """name: held
docker_image: alpine:3
timeout_secs: 60
container: {image: "alpine:3"}
steps:
  - name: s
    run: "true"
"""


def test_a_burst_of_jobs_spreads_over_both_idle_workers(market):
    # Four jobs at once, none of which ends: each worker offers two slots, so each gets two,
    # whichever it met first and whatever its score.
    a, b, c = market.a, market.b, market.c
    ids = [a.submit(HELD, market.commit) for _ in range(4)]
    for j in ids:
        a.wait_status(j, ("matched",))
    held = {w.peer_id: {j["id"] for j in w.get_json("/api/compute/jobs")} & set(ids) for w in (b, c)}
    assert sorted(len(v) for v in held.values()) == [2, 2], held
