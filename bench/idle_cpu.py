#!/usr/bin/python3
"""Idle CPU benchmark (not a test): what N release daemons on loopback, joined to each other, spend
while nothing happens.

Each node gets its own HOME, data folder and free ports, mDNS off, the peer-to-peer listener on
127.0.0.1, one repository, and a bootstrap row of node i-1 and one random earlier node (the scale
bench's random graph). Once all answer /api/id the bench waits --settle seconds, then reads each
daemon's CPU (the scheduler's nanosecond counters of all its threads) and its wake-ups (context
switches) over --window seconds, and prints them per daemon and as the median over daemons.
--base-dir runs a second network of another build (say the commit before) at the same time, on
the same CPUs, started node by node in turn with the first, as the baseline of the same run.
--perf FILE records `perf record -g` of the median node during the window.
Use a release build; pin it with taskset (say `taskset -c 6,7`), the daemons share those CPUs.
Every process it starts is ended by its pid at the end.
"""
import argparse
import json
import os
import random
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests/e2e"))
from ports import free_port, free_port_pair  # noqa: E402


def cpu_and_switches(pid):
    """(CPU seconds, context switches) summed over the process's threads."""
    cpu, sw = 0, 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                v = f.read().split()
                cpu += int(v[0])
                sw += int(v[2])
        except (OSError, ValueError, IndexError):
            pass
    return cpu / 1e9, sw


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class Node:
    def __init__(self, root, i, bin_dir):
        self.i = i
        self.root = root / f"n{i}"
        self.home = self.root / "home"
        run_dir = self.root / "run"
        self.home.mkdir(parents=True)
        run_dir.mkdir(mode=0o700)
        self.bin_dir = bin_dir
        self.api = free_port()
        self.p2p = free_port_pair()
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("MARROWFEN_", "MF_", "XDG_"))}
        self.env.update({"HOME": str(self.home), "XDG_RUNTIME_DIR": str(run_dir), "MARROWFEN_LOG": "info",
                         "PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                         "GIT_AUTHOR_NAME": "b", "GIT_COMMITTER_NAME": "b", "GIT_AUTHOR_EMAIL": "b@x.invalid",
                         "GIT_COMMITTER_EMAIL": "b@x.invalid", "GIT_CONFIG_NOSYSTEM": "1",
                         "MARROWFEN_DAEMON_URL": f"http://127.0.0.1:{self.api}"})
        out = subprocess.run([f"{bin_dir}/marrowfen", "init"], env=self.env, capture_output=True, text=True,
                             check=True).stdout
        self.peer_id = next(w for w in out.split() if len(w) == 64 and all(c in "0123456789abcdef" for c in w))
        self.work = self.root / "work"
        subprocess.run(["git", "init", "-q", "-b", "main", str(self.work)], env=self.env, check=True)
        (self.work / "f").write_text(f"node {i}\n")
        subprocess.run(["git", "-C", str(self.work), "add", "f"], env=self.env, check=True)
        subprocess.run(["git", "-C", str(self.work), "commit", "-qm", "one"], env=self.env, check=True)
        self.proc = None

    @property
    def entry(self):
        return f"/ip4/127.0.0.1/tcp/{self.p2p}/api/{self.api}"

    def write_config(self, bootstrap, token):
        peers = "".join(f'    "{b}",\n' for b in bootstrap)
        (self.home / ".config/marrowfen/config.toml").write_text(
            f'data_dir = "{self.root / "data"}"\n'
            f"p2p_port = {self.p2p}\napi_port = {self.api}\n"
            "auto_seed = true\nmax_upload_rate = 0\nmax_download_rate = 0\n"
            f"bootstrap_peers = [\n{peers}]\n"
            f'cluster_token = "{token}"\n'
            "enable_mdns = false\n"
            'p2p_listen = "127.0.0.1"\n'
            f'\n[[repos]]\nname = "r{self.i}"\npath = "{self.work}"\nowner = "{self.peer_id}"\nseeding = true\n')

    def start(self):
        self.log = open(self.root / "daemon.log", "w")
        self.proc = subprocess.Popen([f"{self.bin_dir}/marrowfen", "daemon"], env=self.env, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def get(self, path, timeout=2):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.api}{path}", timeout=timeout) as r:
            return r.read()

    def answers(self):
        try:
            self.get("/api/id")
            return True
        except Exception:
            return False

    def connected(self):
        try:
            return int(json.loads(self.get("/api/peers"))["connected"])
        except Exception:
            return -1


def cluster(root, bin_dir, n, rng):
    """n nodes of one binary, joined to each other and to no one else (a token of their own)."""
    token = secrets.token_hex(16)
    nodes = [Node(root, i, bin_dir) for i in range(n)]
    for i, node in enumerate(nodes):
        edges = {i - 1, rng.randrange(i)} if i > 0 else set()
        node.write_config([nodes[j].entry for j in sorted(edges)], token)
    return nodes


def report(label, nodes, before, after, secs, conns):
    pct = [100 * (a[0] - b[0]) / secs for a, b in zip(after, before)]
    wakes = [(a[1] - b[1]) / secs for a, b in zip(after, before)]
    for n, p, w, c in zip(nodes, pct, wakes, conns):
        print(f"{label} node {n.i:3d}: CPU {p:6.3f} %  switches/s {w:7.1f}  connected {c:3d}  "
              f"threads {threads(n.proc.pid)}")
    print(f"{label}: window {secs:.0f} s over {len(nodes)} daemons: CPU / daemon median "
          f"{statistics.median(pct):.3f} % (min {min(pct):.3f}, max {max(pct):.3f}), switches/s median "
          f"{statistics.median(wakes):.1f}, connected median {statistics.median(conns):.0f}", flush=True)


def run(args, root):
    rng = random.Random(args.seed)
    sides = [("this", cluster(root / "this", args.bin_dir, args.nodes, rng))]
    if args.base_dir:
        sides.append(("base", cluster(root / "base", args.base_dir, args.nodes, random.Random(args.seed))))
    every = [n for _, nodes in sides for n in nodes]
    t0 = time.monotonic()
    try:
        # Both sides start node by node in turn, so they share the machine alike.
        for group in zip(*(nodes for _, nodes in sides)):
            for n in group:
                n.start()
            time.sleep(args.stagger)
        while not all(n.answers() for n in every):
            if any(n.proc.poll() is not None for n in every):
                raise SystemExit(f"a daemon ended; logs in {root}")
            if time.monotonic() - t0 > 120:
                raise SystemExit("not all daemons answered /api/id within 120 s")
            time.sleep(0.5)
        print(f"all {len(every)} answer after {time.monotonic() - t0:.1f} s; settling {args.settle:.0f} s",
              flush=True)
        time.sleep(args.settle)
        conns = [n.connected() for n in every]
        before = [cpu_and_switches(n.proc.pid) for n in every]
        perf = None
        if args.perf:
            # The node of this side with the median CPU so far stands for all.
            this = sides[0][1]
            mid = sorted(range(len(this)), key=lambda k: before[k][0])[len(this) // 2]
            perf = subprocess.Popen(["perf", "record", "-g", "-o", args.perf, "-p", str(this[mid].proc.pid),
                                     "--", "sleep", str(args.window)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            print(f"perf records node {mid} (pid {this[mid].proc.pid}) into {args.perf}", flush=True)
        t1 = time.monotonic()
        try:
            time.sleep(args.window)
        finally:
            if perf and perf.poll() is None:
                perf.wait()
        after = [cpu_and_switches(n.proc.pid) for n in every]
        secs = time.monotonic() - t1
        k = 0
        for label, nodes in sides:
            m = len(nodes)
            report(label, nodes, before[k:k + m], after[k:k + m], secs, conns[k:k + m])
            k += m
    finally:
        for n in every:
            n.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nodes", type=int, default=30)
    ap.add_argument("--stagger", type=float, default=0.2, help="seconds between daemon starts")
    ap.add_argument("--settle", type=float, default=120, help="seconds after all answer before the window")
    ap.add_argument("--window", type=float, default=180, help="seconds of the measured window")
    ap.add_argument("--perf", help="perf record -g of the median node into this file")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep", action="store_true", help="keep the node folders (logs)")
    ap.add_argument("--bin-dir", default=str(HERE.parent / "build/release/bin"))
    ap.add_argument("--base-dir", help="a baseline build's bin folder: a second network of it runs alongside")
    args = ap.parse_args()
    args.bin_dir = os.path.abspath(args.bin_dir)
    if args.base_dir:
        args.base_dir = os.path.abspath(args.base_dir)
    for d in filter(None, (args.bin_dir, args.base_dir)):
        if not os.path.exists(f"{d}/marrowfen"):
            raise SystemExit(f"missing {d}/marrowfen: build the release tree first")
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    root = Path(tempfile.mkdtemp(prefix="mf-idle-"))
    try:
        run(args, root)
    except KeyboardInterrupt:
        return 130
    finally:
        if args.keep:
            print(f"node folders kept in {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
