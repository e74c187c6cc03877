#!/usr/bin/python3
"""Compute market benchmark (not a test): real daemons on loopback.

1. Latency: time from submitting a one-step job on A to A showing it completed, run by worker B
   found through the DHT, against the same job submitted to a node whose own worker runs it
   (the local baseline). The two alternate, --rounds each; medians and every round are printed.
2. Throughput: --jobs small jobs on A, at most --windows (8 and 32) in flight, run by two remote
   workers B and C, against the same jobs on the node with its own worker; jobs per minute from
   the first submission to the last completion, and how many each worker ran. For each window
   the two sides alternate, --throughput-rounds each (--rounds unless given), the first side
   changing from round to round; medians, their ratio and the median of the rounds' own ratios.

With --before-bin-dir another build's A, B and C (the same market) take the same rounds, in turns
with ours: the latency rows and each throughput window gain a row for the build before.

With --cpus (0,1,2,3) every program gets one CPU: the submitting nodes (A, and the node with its
own worker, which never run at once) the first, workers B and C the next two, this bench's own
client the last; each daemon's threads and the jobs they start follow. --cpus "" pins nothing.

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
sys.path.insert(0, str(HERE))

from builds import programs  # noqa: E402

JOB = """name: bench
docker_image: alpine:3
timeout_secs: 60
steps:
  - name: one
    run: echo bench
"""


SOURCES = iter(range(1 << 30))


def fresh_source():
    """A loopback address not used before, from 127.2.0.1 on."""
    n = next(SOURCES)
    return f"127.{2 + n // 62500}.{n // 250 % 250}.{1 + n % 250}"


class Client:
    """The bench's own calls to a node's API, each from a loopback address of its own, as many users
    would send them: the nodes' unsigned calls come from 127.0.0.1 and the API counts requests per
    address (60 writes a minute), which a round of 50 submissions, or a few rounds in a row, would
    otherwise meet and wait on."""

    def __init__(self, node):
        self.node = node

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.node.api_port, timeout=60,
                                          source_address=(fresh_source(), 0))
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


TICKS = os.sysconf("SC_CLK_TCK")


def cpu_secs(node):
    """CPU seconds `node`'s daemon and its ended children (git, the jobs' processes) used so far:
    utime, stime, cutime and cstime of /proc/<pid>/stat."""
    with open(f"/proc/{node.daemon.proc.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15]) / TICKS


def pin(node, cpu):
    """Every thread of `node`'s daemon onto `cpu`; threads and processes it starts later inherit it."""
    if cpu is None:
        return
    pid = node.daemon.proc.pid
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            os.sched_setaffinity(int(tid), {cpu})
        except ProcessLookupError:
            pass  # a thread that ended meanwhile


def timed_job(node, commit):
    t = time.monotonic()
    job_id = node.submit(JOB, commit)
    # Asked every 10 ms: a coarser poll would round both figures up to the same step.
    while node.job(job_id)["status"] not in ("completed", "failed", "disputed"):
        time.sleep(0.01)
    elapsed = time.monotonic() - t
    assert node.job(job_id)["status"] == "completed"
    return elapsed


def throughput(client, commit, jobs, window):
    """`jobs` jobs through `client`'s node, at most `window` in flight (a node holds at most 32
    active jobs of its own): jobs per second from the first submission to the last completion, the
    jobs each worker ran, most first, and how many did not complete."""
    t = time.monotonic()
    submitted, pending, done, lost = 0, set(), [], 0
    while submitted < jobs or pending:
        while submitted < jobs and len(pending) < window:
            pending.add(client.submit(commit))
            submitted += 1
        rows = {r["id"]: r["status"] for r in client.get("/api/compute/jobs")}
        for j in list(pending):
            if rows.get(j) in ("completed", "failed", "disputed"):
                pending.discard(j)
                done.append(j)
                lost += rows[j] != "completed"
        time.sleep(0.05)
    rate = jobs / (time.monotonic() - t)
    workers = {}
    for j in done:
        w = client.get(f"/api/compute/jobs/{j}").get("result", {}).get("worker_id", "?")
        workers[w] = workers.get(w, 0) + 1
    return rate, sorted(workers.values(), reverse=True), lost


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", default=str(HERE.parent / "build" / "debug" / "bin"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--jobs", type=int, default=50)
    ap.add_argument("--windows", default="8,32", help="jobs in flight at once in the throughput rounds, comma separated")
    ap.add_argument("--cpus", default="0,1,2,3",
                    help='CPUs of the submitting nodes, worker B, worker C and this client; "" pins nothing')
    ap.add_argument("--before-bin-dir", help="another build whose market takes the same rounds, in turns with ours")
    ap.add_argument("--throughput-rounds", type=int, help="rounds of each side per window (default: --rounds)")
    args = ap.parse_args()
    windows = [int(w) for w in args.windows.split(",")]
    t_rounds = args.throughput_rounds or args.rounds
    cpus = [int(c) for c in args.cpus.split(",")] if args.cpus else [None] * 4
    if len(cpus) != 4:
        ap.error("--cpus takes four CPUs")
    if cpus[3] is not None:
        os.sched_setaffinity(0, {cpus[3]})
    os.environ["MARROWFEN_BIN_DIR"] = str(Path(args.bin_dir).resolve())
    os.environ.setdefault("MARROWFEN_LOG", "warn")

    from market_util import WORKER, Market, MarketNode, wait_until  # noqa: E402 (needs the bin dir first)

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        m = Market(tmp, {"README": "bench\n"})
        local = MarketNode(tmp / "local", extra=WORKER, repos=[("site", m.repo)])
        mb = None
        try:
            markets = [m]
            if args.before_bin_dir:
                with programs(args.before_bin_dir):
                    mb = Market(tmp / "before", {"README": "bench\n"})
                markets.append(mb)
            for node, cpu in [(local, cpus[0])] + [(n, c) for k in markets
                                                   for n, c in ((k.a, cpus[0]), (k.b, cpus[1]), (k.c, cpus[2]))]:
                pin(node, cpu)
            print(f"load average at start: {load()}; CPUs: submitting nodes {cpus[0]}, workers {cpus[1]} "
                  f"and {cpus[2]}, client {cpus[3]}")
            remote, here, earlier = [], [], []
            for k in markets:
                k.c.stop()
            for i in range(args.rounds):
                here.append(timed_job(local, m.commit))
                remote.append(timed_job(m.a, m.commit))
                extra = ""
                if mb:
                    earlier.append(timed_job(mb.a, mb.commit))
                    extra = f", before {earlier[-1] * 1000:.0f} ms"
                print(f"round {i + 1}: local {here[-1] * 1000:.0f} ms, remote (A -> B) {remote[-1] * 1000:.0f} ms{extra}")
            print(f"submit -> completed, median of {args.rounds}: local {statistics.median(here) * 1000:.0f} ms, "
                  f"remote {statistics.median(remote) * 1000:.0f} ms "
                  f"({statistics.median(remote) / statistics.median(here):.1f}x)"
                  + (f", before {statistics.median(earlier) * 1000:.0f} ms "
                     f"({statistics.median(earlier) / statistics.median(here):.1f}x)" if mb else ""))

            for k in markets:
                with programs(args.before_bin_dir if k is mb else args.bin_dir):
                    k.c.start()
                pin(k.c, cpus[2])
                k.c.wait_log("Announcing compute worker")
                wait_until(lambda k=k: all(w["offer"]["available"] for w in k.a.registry().values()),
                           "both offers standing")
            sides = {"local": Client(local), "remote": Client(m.a)}
            # The daemons whose CPU a side's jobs cost: the submitting node, and the workers.
            daemons = {"local": {"node": [local]}, "remote": {"A": [m.a], "workers": [m.b, m.c]}}
            if mb:
                sides["before"] = Client(mb.a)
                daemons["before"] = {"A": [mb.a], "workers": [mb.b, mb.c]}
            names = list(sides)
            commits = {"local": m.commit, "remote": m.commit, "before": mb.commit if mb else None}
            summary = []
            for window in windows:
                rates = {k: [] for k in names}
                cpu = {k: [] for k in names}
                for i in range(t_rounds):
                    line = []
                    # The first side moves on each round.
                    for side in names[i % len(names):] + names[:i % len(names)]:
                        before = {k: sum(cpu_secs(n) for n in ns) for k, ns in daemons[side].items()}
                        rate, per_worker, lost = throughput(sides[side], commits[side], args.jobs, window)
                        used = {k: (sum(cpu_secs(n) for n in ns) - before[k]) * 1000 / args.jobs
                                for k, ns in daemons[side].items()}
                        rates[side].append(rate * 60)
                        cpu[side].append(sum(used.values()))
                        parts = ", ".join(f"{k} {v:.0f}" for k, v in used.items())
                        line.append(f"{side} {rate * 60:.0f} jobs/min, CPU {sum(used.values()):.0f} ms/job ({parts})"
                                    f" (per worker {per_worker}{f', {lost} not completed' if lost else ''})")
                    print(f"{args.jobs} jobs, {window} in flight, round {i + 1}: {'; '.join(line)}")
                summary.append(f"{args.jobs} jobs, {window} in flight, CPU per job, median of {t_rounds}: node's own "
                               f"worker {statistics.median(cpu['local']):.0f} ms, remote (A and both workers) "
                               f"{statistics.median(cpu['remote']):.0f} ms; remote/local "
                               f"{statistics.median(cpu['remote']) / statistics.median(cpu['local']):.2f}")
                here, there = statistics.median(rates["local"]), statistics.median(rates["remote"])
                own = statistics.median(r / h for r, h in zip(rates["remote"], rates["local"]))
                summary.append(f"{args.jobs} jobs, {window} in flight, median of {t_rounds}: node's own worker "
                               f"{here:.0f} jobs/min, two remote workers {there:.0f} jobs/min; remote/local "
                               f"{there / here:.2f}, rounds' own ratios {own:.2f} "
                               f"({min(r / h for r, h in zip(rates['remote'], rates['local'])):.2f} to "
                               f"{max(r / h for r, h in zip(rates['remote'], rates['local'])):.2f}) (goal >= 0.70)")
                if mb:
                    was = statistics.median(rates["before"])
                    summary.append(f"{args.jobs} jobs, {window} in flight, the build before: {was:.0f} jobs/min, "
                                   f"before/local {was / here:.2f}, CPU "
                                   f"{statistics.median(cpu['before']):.0f} ms/job")
            for line in summary:
                print(line)
            print(f"load average at end: {load()}")
        finally:
            local.stop()
            m.close()
            if mb:
                mb.close()


if __name__ == "__main__":
    main()
