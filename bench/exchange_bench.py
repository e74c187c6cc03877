#!/usr/bin/python3
"""Git exchange benchmark (not a test): real daemons on loopback.

1. Clone a repository of --size-mib in --commits commits through a node that does not own it, in
   the same run as `git clone git://` from `git daemon` and `git clone file://` (goal: within
   1.05x of git daemon).
2. Fetch again when nothing changed (target: under 0.5 s).
3. Push --push-mib of new history through the forwarding node while sampling both daemons'
   resident memory, each with the git processes it starts (target: peak under 64 MiB above
   idle).

Defaults are small; the issue's sizes are `--size-mib 100 --push-mib 500` (`--runs 5` for medians
on a shared machine). The clone of a large history is bench/clone_bench.py. Use a release build
(`--bin-dir build/release/bin`): the sanitiser build's memory and speed say little.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from memory import PeakSampler, tree_rss_kib  # noqa: E402


def timed(fn):
    t = time.monotonic()
    fn()
    return time.monotonic() - t


def make_history(work, env, total_mib, commits, git):
    """`commits` commits, each adding one file of random bytes, `total_mib` in all, spread over 100
    folders as a real tree is (one flat folder of 12,000 files makes every commit's tree huge and
    the clone a test of tree deltas): written with `git fast-import`, so that a history of
    thousands of commits takes seconds to make."""
    git("init", "-q", "-b", "main", str(work), env=env)
    per = max(1, total_mib * 1024 * 1024 // commits)
    imp = subprocess.Popen(["git", "fast-import", "--quiet"], cwd=work, env=env, stdin=subprocess.PIPE)
    for i in range(commits):
        data = os.urandom(per)
        msg = f"c{i}".encode()
        imp.stdin.write(b"commit refs/heads/main\n")
        imp.stdin.write(f"committer b <b@x.invalid> {1700000000 + i} +0000\n".encode())
        imp.stdin.write(b"data %d\n%s\n" % (len(msg), msg))
        imp.stdin.write(b"M 100644 inline d%02d/blob%d.bin\ndata %d\n" % (i % 100, i, len(data)) + data + b"\n")
    imp.stdin.close()
    if imp.wait() != 0:
        raise SystemExit("git fast-import failed")
    git("checkout", "-q", "-f", "main", cwd=work, env=env)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size-mib", type=int, default=int(os.environ.get("MF_BENCH_SIZE_MIB", 8)))
    ap.add_argument("--push-mib", type=int, default=int(os.environ.get("MF_BENCH_PUSH_MIB", 16)))
    ap.add_argument("--commits", type=int, default=8)
    ap.add_argument("--runs", type=int, default=1, help="clone rounds, git daemon and the nodes in turns (medians)")
    ap.add_argument("--bin-dir", default=os.environ.get("MARROWFEN_BIN_DIR", str(HERE.parent / "build/release/bin")))
    args = ap.parse_args()
    os.environ["MARROWFEN_BIN_DIR"] = os.path.abspath(args.bin_dir)

    from cli_util import free_port
    from exchange_util import Cluster, git

    root = Path(tempfile.mkdtemp(prefix="mf-bench-"))
    env = dict(os.environ, GIT_AUTHOR_NAME="b", GIT_COMMITTER_NAME="b", GIT_AUTHOR_EMAIL="b@x.invalid",
               GIT_COMMITTER_EMAIL="b@x.invalid", GIT_CONFIG_NOSYSTEM="1")
    work = root / "work"
    print(f"making {args.size_mib} MiB of history in {args.commits} commits ...", flush=True)
    make_history(work, env, args.size_mib, args.commits, git)
    bare = root / "proj.git"
    git("clone", "-q", "--bare", str(work), str(bare), env=env)

    cluster = Cluster(root / "nodes", repos=[("proj", bare, True)])
    cluster.b.extra_toml = ""  # the default push limit, not the tests' small one
    port = free_port()
    gd = subprocess.Popen(["git", "daemon", "--reuseaddr", "--export-all", f"--base-path={root}", f"--port={port}",
                           "--listen=127.0.0.1", str(root)], stderr=subprocess.DEVNULL)
    try:
        cluster.start()
        time.sleep(0.5)
        a, b = cluster.a, cluster.b
        uenv = b.git_env()
        url = f"marrowfen://{a.peer_id}/proj"
        # Each round clones from git daemon and through the nodes, in turns, after a new tag on the
        # same commit: the refs change, so the owner makes its bundle afresh every round.
        gd_times, mf_times = [], []
        for i in range(args.runs):
            if i:
                git("update-ref", f"refs/tags/bench-round-{i}", "HEAD", cwd=bare, env=env)
            by_daemon = lambda: gd_times.append(timed(lambda: git(
                "clone", "-q", f"git://127.0.0.1:{port}/proj.git", str(root / f"c-gd{i}"), env=env)))
            by_nodes = lambda: mf_times.append(timed(lambda: git(
                "clone", "-q", url, str(root / ("c-mf" if i == 0 else f"c-mf-{i}")), env=uenv)))
            for step in ((by_daemon, by_nodes) if i % 2 == 0 else (by_nodes, by_daemon)):
                step()
            if i:
                subprocess.run(["rm", "-rf", str(root / f"c-gd{i}"), str(root / f"c-mf-{i}")], check=True)
        results = {
            "git daemon": statistics.median(gd_times),
            "file://": timed(lambda: git("clone", "-q", f"file://{bare}", str(root / "c-file"), env=env)),
            "marrowfen (via second node)": statistics.median(mf_times),
            "marrowfen again (bundle reused)": timed(lambda: git("clone", "-q", url, str(root / "c-mf2"), env=uenv)),
        }
        print(f"\nclone of {args.size_mib} MiB" + (f" (medians of {args.runs} rounds):" if args.runs > 1 else ":"))
        for k, v in results.items():
            print(f"  {k:34s} {v:7.2f} s")
        if args.runs > 1:
            rounds = ", ".join(f"{m / g:.2f}" for g, m in zip(gd_times, mf_times))
            print(f"  ratio in each round: {rounds}")
        ratio = results["marrowfen (via second node)"] / results["git daemon"]
        print(f"  ratio to git daemon: {ratio:.2f} (goal 1.05) {'ok' if ratio <= 1.05 else 'OVER'}")

        fetch = min(timed(lambda: git("fetch", "-q", "origin", cwd=root / "c-mf", env=uenv)) for _ in range(3))
        print(f"\nrepeated fetch, nothing changed: {fetch:.3f} s (target 0.5) {'ok' if fetch < 0.5 else 'OVER'}")

        # A push of new history through b to a; c's user has a grant.
        import requests
        r = requests.post(f"{a.url}/api/repos/proj/acl", json={"action": "grant", "peer_id": b.peer_id},
                          headers=a.auth(), timeout=10)
        r.raise_for_status()
        clone = root / "c-mf"
        git("checkout", "-q", "-b", "pushed", cwd=clone, env=uenv)
        per = max(1, args.push_mib * 1024 * 1024 // 4)
        for i in range(4):
            (clone / f"push{i}.bin").write_bytes(os.urandom(per))
            git("add", "-A", cwd=clone, env=uenv)
            git("commit", "-q", "-m", f"p{i}", cwd=clone, env=uenv)
        pids = [a.daemon.proc.pid, b.daemon.proc.pid]
        # Each daemon with the git processes it starts: their memory is the push's cost too.
        idle = {p: tree_rss_kib(p) for p in pids}
        sampler = PeakSampler(pids, tree=True)
        sampler.start()
        took = timed(lambda: git("push", "-q", "origin", "pushed", cwd=clone, env=uenv))
        sampler.stop_flag = True
        sampler.join()
        print(f"\npush of {args.push_mib} MiB through the second node: {took:.2f} s")
        for name, p in (("owner", pids[0]), ("forwarder", pids[1])):
            above = (sampler.peak[p] - idle[p]) / 1024
            print(f"  {name:10s} with its git children: idle {idle[p] / 1024:7.1f} MiB, peak {sampler.peak[p] / 1024:7.1f} MiB, "
                  f"above idle {above:6.1f} MiB (target 64) {'ok' if above < 64 else 'OVER'}")
    finally:
        cluster.stop()
        gd.terminate()
        gd.wait()
        if not os.environ.get("MF_BENCH_KEEP"): subprocess.run(["rm", "-rf", str(root)])


if __name__ == "__main__":
    main()
