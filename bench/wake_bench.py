#!/usr/bin/python3
"""Push to work benchmark (not a test): real daemons on loopback, in one run.

A push of a commit whose one-step workflow runs on push, timed from the start of `git push`
(through the remote helper) to the workflow's job shown completed, against the same one-step job
submitted through the API (`bench/market_bench.py`'s, the baseline: no push, no workflow). Twice: on the node's own idle
worker, and on A with remote workers B and C found through the DHT. The worker tick is 10 s and
the submit tick 15 s, so a push whose jobs waited for a tick would show it.

With --before-bin-dir another build's daemons (and its remote helper) get the same pushes in every
round, in turns with ours. Medians over --rounds; every round is printed.
"""
import argparse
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
from market_bench import Client  # noqa: E402 (the same one-step job, from addresses of their own)

WORKFLOW = """name: Wake
on:
  push:
    branches: [main]
jobs:
  one:
    cpu: 1
    ram-mb: 256
    disk-mb: 256
    steps:
      - run: echo bench {n}
"""


DONE = ("completed", "failed", "cancelled", "disputed")


class Side:
    """One node that takes pushes (`node`) with a clone of its repository, and the nodes behind it."""

    def __init__(self, name, bin_dir, tmp, remote):
        from market_util import LOCAL_WORKER, Market, MarketNode, make_repo
        from exchange_util import git
        self.name, self.bin_dir, self.git = name, Path(bin_dir), git
        root = tmp / name
        root.mkdir()
        self.nodes = []
        with programs(bin_dir):
            if remote:
                self.market = Market(root, {"README": "bench\n"})
                self.nodes = self.market.nodes
                self.node = self.market.a
                # The market's repository is a work tree with main checked out, which refuses pushes
                # to main: A gets a bare one too.
                bare = root / "site.git"
                git("clone", "-q", "--bare", str(self.market.repo), str(bare))
                self.node.stop()
                cfg = self.node.config_path
                cfg.write_text(cfg.read_text().replace(f'path = "{self.market.repo}"', f'path = "{bare}"'))
                self.node.start()
            else:
                self.market = None
                work = root / "seed"
                make_repo(work, {"README": "bench\n"})
                bare = root / "site.git"
                git("clone", "-q", "--bare", str(work), str(bare))
                self.node = MarketNode(root / "node", extra=LOCAL_WORKER, repos=[("site", bare)])
                self.nodes = [self.node]
        self.bare = bare
        self.commit = git("rev-parse", "HEAD", cwd=bare).stdout.strip()
        self.env = dict(self.node.node.env)
        self.env["PATH"] = f"{self.bin_dir}:{self.env.get('PATH', '/usr/bin:/bin')}"
        self.env.update({"GIT_AUTHOR_NAME": "Bench", "GIT_COMMITTER_NAME": "Bench",
                         "GIT_AUTHOR_EMAIL": "b@example.invalid", "GIT_COMMITTER_EMAIL": "b@example.invalid",
                         "GIT_CONFIG_NOSYSTEM": "1", "GIT_TERMINAL_PROMPT": "0",
                         "MARROWFEN_DAEMON_URL": self.node.base})
        self.clone = root / "clone"
        git("clone", "-q", f"marrowfen://{self.node.peer_id}/site", str(self.clone), env=self.env)
        # Each call from a loopback address of its own: the API counts requests per address.
        self.client = Client(self.node)
        self.pushes = 0

    def runs(self):
        return self.client.get("/api/workflows/runs?repo=site")

    def push(self):
        """Seconds from the start of `git push` to the push's job completed, and the push's own."""
        self.pushes += 1
        wf = self.clone / ".marrowfen/workflows/wake.yml"
        wf.parent.mkdir(parents=True, exist_ok=True)
        wf.write_text(WORKFLOW.format(n=self.pushes))
        self.git("add", "-A", cwd=self.clone, env=self.env)
        self.git("commit", "-q", "-m", f"push {self.pushes}", cwd=self.clone, env=self.env)
        sha = self.git("rev-parse", "HEAD", cwd=self.clone, env=self.env).stdout.strip()
        t = time.monotonic()
        self.git("push", "-q", "origin", "main", cwd=self.clone, env=self.env)
        pushed = time.monotonic() - t
        job = None
        while job is None:
            runs = [r for r in self.runs() if r["commit_sha"] == sha]
            if runs and runs[0]["job_ids"]:
                job = runs[0]["job_ids"][0]
            elif time.monotonic() - t > 120:
                raise SystemExit(f"{self.name}: the push of {sha} started no workflow run")
            else:
                time.sleep(0.01)
        status = self._wait(job, t)
        return time.monotonic() - t, pushed, status

    def submit(self):
        t = time.monotonic()
        job = self.client.submit(self.commit)
        status = self._wait(job, t)
        return time.monotonic() - t, status

    def _wait(self, job, t, limit=120):
        # Asked every 10 ms: a coarser poll would round every figure up to the same step.
        while True:
            status = self.client.get(f"/api/compute/jobs/{job}")["status"]
            if status in DONE or time.monotonic() - t > limit:
                return status
            time.sleep(0.01)

    def close(self):
        for n in self.nodes:
            n.stop()


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", default=str(HERE.parent / "build/release/bin"))
    ap.add_argument("--before-bin-dir", help="another build whose daemons take the same pushes in every round")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", choices=("local", "remote"), help="one of the two settings")
    args = ap.parse_args()
    os.environ["MARROWFEN_BIN_DIR"] = str(Path(args.bin_dir).resolve())
    os.environ.setdefault("MARROWFEN_LOG", "warn")
    builds = [("ours", Path(args.bin_dir).resolve())]
    if args.before_bin_dir:
        builds.append(("before", Path(args.before_bin_dir).resolve()))
    settings = [args.only] if args.only else ["local", "remote"]
    failures = 0
    print(f"load average at start: {load()}", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        for setting in settings:
            sides = []
            try:
                for name, bin_dir in builds:
                    sides.append(Side(f"{setting}-{name}", bin_dir, tmp, setting == "remote"))
                times = {"submit": []} | {s.name: [] for s in sides}
                for i in range(args.rounds):
                    order = sides if i % 2 == 0 else list(reversed(sides))
                    line = []
                    took, status = sides[0].submit()
                    times["submit"].append(took)
                    failures += status != "completed"
                    line.append(f"API submission {took * 1000:.0f} ms ({status})")
                    for s in order:
                        took, pushed, status = s.push()
                        times[s.name].append(took)
                        failures += status != "completed"
                        line.append(f"{s.name} push {took * 1000:.0f} ms, of it git push {pushed * 1000:.0f} ms "
                                    f"({status})")
                    print(f"{setting} round {i + 1}: " + "; ".join(line), flush=True)
                med = {k: statistics.median(v) for k, v in times.items()}
                print(f"{setting}, median of {args.rounds}: "
                      + ", ".join(f"{k} {v * 1000:.0f} ms" for k, v in med.items()) + " (goal: push <= 1 s)",
                      flush=True)
            finally:
                for s in sides:
                    s.close()
    print(f"load average at end: {load()}")
    if failures:
        print(f"{failures} jobs did not complete")
        sys.exit(1)


if __name__ == "__main__":
    main()
