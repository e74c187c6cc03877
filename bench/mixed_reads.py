#!/usr/bin/env python3
"""Mixed browsing reads of a 12,000-commit repository: 64 keep-alive connections asking in turn for
the repository list, the root tree, the tree of `src` and the log, beside the same reads run as
the git commands the daemon runs for them (the list runs none) by 64 workers.

The daemon's HTTP API (a Release build's marrowfen_api_test_server) runs on one CPU and the client
on another; on git's side the commands run on the daemon's CPU and their driver on the client's.
Rounds alternate between the sides; each row is the median over the rounds. Every connection
sends from a loopback address of its own, fresh in each round, and at most 550 requests a round,
so that the per-address read limit (600 a minute) never answers for the daemon.

With --before (another build folder), that build's API is measured in the same rounds, and the
answers of both builds to each read are compared byte for byte.

Usage: bench/mixed_reads.py [--build build/release] [--before DIR] [--seconds 10] [--rounds 5]
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from history import generated_repo  # noqa: E402

PATHS = ["/api/repos", "/api/repos/bench/tree", "/api/repos/bench/tree?path=src", "/api/repos/bench/log"]
RESOLVE = "rev-parse,--verify,--quiet,--end-of-options,HEAD^{commit}"
GIT_READS = ["-",
             f"{RESOLVE};ls-tree,-l,-z,--end-of-options,@",
             f"{RESOLVE};ls-tree,-l,-z,--end-of-options,@,--,src/",
             "log,--oneline,-20,--format=%H|%h|%s|%an|%ar"]
CONNECTIONS = 64
MAX_PER_CONNECTION = 550


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parse(line):
    return {k: float(v) for k, v in (f.split("=") for f in line.split())}


class Api:
    """One build's API server hosting the repository, on `cpu`."""

    def __init__(self, bin_dir, work, repo, owner, cpu):
        self.root = Path(tempfile.mkdtemp(dir=work))
        self.port = free_port()
        config = self.root / "config.toml"
        text = (f'data_dir = "{self.root / "data"}"\np2p_port = {free_port()}\napi_port = {self.port}\n'
                'auto_seed = true\nmax_upload_rate = 0\nmax_download_rate = 0\nenable_mdns = false\n'
                'bootstrap_peers = []\n')
        if owner:
            text += f'\n[[repos]]\nname = "bench"\npath = "{repo}"\nowner = "{owner}"\nseeding = true\n'
        config.write_text(text)
        (self.root / "home").mkdir()
        env = dict(os.environ, HOME=str(self.root / "home"), MARROWFEN_LOG="warn")
        self.log = open(self.root / "api.log", "w")
        self.proc = subprocess.Popen(["taskset", "-c", str(cpu), str(Path(bin_dir) / "marrowfen_api_test_server"),
                                      str(config), str(work / "identity.key")], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        for _ in range(300):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/id", timeout=1) as r:
                    self.id = json.load(r)
                    return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.1)
        self.stop()
        raise SystemExit(f"API did not start: {(self.root / 'api.log').read_text()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--before")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--daemon-cpu", type=int, default=4)
    ap.add_argument("--client-cpu", type=int, default=5)
    a = ap.parse_args()
    load = Path(a.build) / "bin" / "mixed_load"
    repo = generated_repo(commits=12000, files=2000, big_files=1, big_mib=1)
    print(f"repository: {repo}, {subprocess.check_output(['git', '-C', str(repo), 'rev-list', '--count', 'HEAD']).decode().strip()} commits")
    print(f"load average at start: {Path('/proc/loadavg').read_text().strip()}")

    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        (work / "identity.key").write_bytes(os.urandom(32))
        probe = Api(a.build + "/bin", work, repo, None, a.daemon_cpu)
        owner = probe.id["peer_id"]
        probe.stop()
        builds = {"after": a.build + "/bin"}
        if a.before:
            builds["before"] = a.before + "/bin"
        apis = {}
        try:
            for name, bin_dir in builds.items():
                apis[name] = Api(bin_dir, work, repo, owner, a.daemon_cpu)
            dumps = {}
            for name, api in apis.items():
                d = work / f"dump-{name}"
                d.mkdir()
                dumps[name] = d
                # Warm-up from an address of its own: the first reads fill the caches.
                subprocess.run([str(load), "http", str(api.port), "4", "60", "20", "127.9.0.", str(d), *PATHS],
                               check=True, stdout=subprocess.DEVNULL)
            sides = ["git", *apis]
            rows = {s: [] for s in sides}
            block = 10
            for r in range(a.rounds):
                order = sides if r % 2 == 0 else sides[::-1]
                for side in order:
                    if side == "git":
                        cmd = ["taskset", "-c", str(a.client_cpu), str(load), "git", str(repo), str(a.daemon_cpu),
                               str(CONNECTIONS), str(a.seconds), str(MAX_PER_CONNECTION), *GIT_READS]
                    else:
                        block += 1
                        cmd = ["taskset", "-c", str(a.client_cpu), str(load), "http", str(apis[side].port),
                               str(CONNECTIONS), str(a.seconds), str(MAX_PER_CONNECTION), f"127.{block}.0.", "-",
                               *PATHS]
                    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip()
                    rows[side].append(parse(out))
                    print(f"round {r + 1} {side}: {out}", flush=True)
            print(f"load average at end: {Path('/proc/loadavg').read_text().strip()}")
            print(f"medians over {a.rounds} rounds of {a.seconds:g} s, {CONNECTIONS} connections:")
            for side in sides:
                m = lambda k: statistics.median(x[k] for x in rows[side])  # noqa: E731
                print(f"  {side:7s} p50 {m('p50_us') / 1000:8.2f} ms  p99 {m('p99_us') / 1000:8.2f} ms  "
                      f"{m('rps'):7.0f} req/s  bad {m('bad'):.0f}")
            if "before" in dumps:
                same = True
                for i, p in enumerate(PATHS):
                    x, y = (dumps[n] / str(i) for n in ("before", "after"))
                    equal = x.exists() and y.exists() and x.read_bytes() == y.read_bytes()
                    same &= equal
                    print(f"  answer of {p}: {'identical' if equal else 'DIFFERENT'}")
                if not same:
                    sys.exit(1)
        finally:
            for api in apis.values():
                api.stop()


if __name__ == "__main__":
    main()
