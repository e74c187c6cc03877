#!/usr/bin/python3
"""Compute market benchmark (not a test): real daemons on loopback.

1. Latency: time from submitting a one-step job on A to A showing it completed, run by worker B
   found through the DHT, against the same job submitted to a node whose own worker runs it
   (the local baseline). The two alternate, --rounds each; medians and every round are printed.
2. Throughput: --jobs small jobs submitted at once on A, run by two workers B and C, against the
   same jobs submitted to the node with its own worker; jobs per minute from the first submission
   to the last completion, and how many each worker ran.

The worker tick is 10 s and the submit tick 15 s; new work wakes both loops, so the waits beyond
the run itself should be well under one tick. Use a release build (`--bin-dir build/release/bin`)
for figures to quote: the sanitiser build says little about speed.
"""
import argparse
import http.client
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

JOB = """name: bench
docker_image: alpine:3
timeout_secs: 60
steps:
  - name: one
    run: echo bench
"""


class Client:
    """The bench's own calls to a node's API, from 127.0.0.2: the nodes' unsigned calls come from
    127.0.0.1 and the API counts requests per address."""

    def __init__(self, node, source="127.0.0.2"):
        self.node = node
        self.source = source

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.node.api_port, timeout=60,
                                          source_address=(self.source, 0))
        headers = {"authorization": f"Bearer {self.node.token}"}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["content-type"] = "application/json"
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        out = (r.status, r.read())
        conn.close()
        return out

    def submit(self, commit):
        body = {"repo_name": "site", "commit_sha": commit, "job_config_yaml": JOB, "max_payment_sats": 100,
                "preferred_chain": "credit"}
        while True:
            status, payload = self.call("POST", "/api/compute/jobs", body)
            if status != 429:
                assert status == 200, (status, payload)
                return json.loads(payload)["id"]
            time.sleep(1)

    def get(self, path):
        status, payload = self.call("GET", path)
        assert status == 200, (status, payload)
        return json.loads(payload)


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def timed_job(node, commit):
    t = time.monotonic()
    job_id = node.submit(JOB, commit)
    # Asked every 10 ms: a coarser poll would round both figures up to the same step.
    while node.job(job_id)["status"] not in ("completed", "failed", "disputed"):
        time.sleep(0.01)
    elapsed = time.monotonic() - t
    assert node.job(job_id)["status"] == "completed"
    return elapsed


def throughput(client, jobs, window):
    """`jobs` jobs through `client`'s node, at most `window` in flight (a node holds at most 32
    active jobs of its own): jobs per second from the first submission to the last completion, and
    the jobs each worker ran, most first."""
    t = time.monotonic()
    submitted, pending, done = 0, set(), []
    while submitted < jobs or pending:
        while submitted < jobs and len(pending) < window:
            pending.add(client.submit(COMMIT[0]))
            submitted += 1
        rows = {r["id"]: r["status"] for r in client.get("/api/compute/jobs")}
        for j in list(pending):
            if rows.get(j) in ("completed", "failed", "disputed"):
                pending.discard(j)
                done.append(j)
        time.sleep(0.1)
    rate = jobs / (time.monotonic() - t)
    workers = {}
    for j in done:
        w = client.get(f"/api/compute/jobs/{j}").get("result", {}).get("worker_id", "?")
        workers[w] = workers.get(w, 0) + 1
    return rate, sorted(workers.values(), reverse=True)


COMMIT = [None]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", default=str(HERE.parent / "build" / "debug" / "bin"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--jobs", type=int, default=50)
    ap.add_argument("--window", type=int, default=8, help="jobs in flight at once in the throughput phase")
    args = ap.parse_args()
    os.environ["MARROWFEN_BIN_DIR"] = str(Path(args.bin_dir).resolve())
    os.environ.setdefault("MARROWFEN_LOG", "warn")

    from market_util import WORKER, Market, MarketNode, wait_until  # noqa: E402 (needs the bin dir first)

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        m = Market(tmp, {"README": "bench\n"})
        COMMIT[0] = m.commit
        local = MarketNode(tmp / "local", extra=WORKER, repos=[("site", m.repo)])
        try:
            print(f"load average at start: {load()}")
            remote, here = [], []
            m.c.stop()
            for i in range(args.rounds):
                here.append(timed_job(local, m.commit))
                remote.append(timed_job(m.a, m.commit))
                print(f"round {i + 1}: local {here[-1] * 1000:.0f} ms, remote (A -> B) {remote[-1] * 1000:.0f} ms")
            print(f"submit -> completed, median of {args.rounds}: local {statistics.median(here) * 1000:.0f} ms, "
                  f"remote {statistics.median(remote) * 1000:.0f} ms "
                  f"({statistics.median(remote) / statistics.median(here):.1f}x)")

            m.c.start()
            m.c.wait_log("Announcing compute worker")
            wait_until(lambda: all(w["offer"]["available"] for w in m.a.registry().values()), "both offers standing")
            # Each phase from an address of its own, so that neither meets the other's limits.
            rate, _ = throughput(Client(local, "127.0.0.3"), args.jobs, args.window)
            print(f"{args.jobs} jobs on the node's own worker: {args.jobs / rate:.1f} s, {rate * 60:.0f} jobs/min")
            rate, per_worker = throughput(Client(m.a, "127.0.0.4"), args.jobs, args.window)
            print(f"{args.jobs} jobs over two workers: {args.jobs / rate:.1f} s, {rate * 60:.0f} jobs/min; "
                  f"per worker: {per_worker}")
            print(f"load average at end: {load()}")
        finally:
            local.stop()
            m.close()


if __name__ == "__main__":
    main()
