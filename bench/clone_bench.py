#!/usr/bin/python3
"""Clone of a large generated history through a second node, beside `git daemon` (not a test).

The repository comes from bench/history.py (by default 10,000 commits over 5,000+ text files,
with renames, tags, release branches and four larger binary files; made once with
`git fast-import` and kept in a cache folder named by its parameters). Node a hosts it; a user
of node b clones `marrowfen://<a>/proj`, so that b forwards a's bundle; in the same rounds, in
turns, `git clone git://` clones it from `git daemon`. Every round first adds a tag, so that a
makes its bundle afresh, as git daemon packs afresh.

Measured in each round, medians over the rounds:
- the clone's wall time, from starting `git clone` to its end (checkout included);
- the serving side's peak resident memory: node a's daemon with every process below it (its git
  children), against git daemon with every process below it (the connection's own git daemon,
  upload-pack, pack-objects); both as the peak of the sum, and above the same sum just before
  the clone;
- the cloning side's peak: `git clone` with every process below it (on our side the remote
  helper and its index-pack; on git's, index-pack);
- the forwarding node b's peak above idle.

Then, on the clones of the first round, a fetch of one new commit, in turns, `git fetch` through
the helper and `git fetch` from git daemon (`--fetch-rounds`, each adding one empty commit on the
owner first): the wall time, the bytes each answer carried (counted by a relay in front of node b
and one in front of git daemon) and the forwarding node b's peak above idle.

With `--before-bin-dir` another build's three nodes host the same repository, and its remote
helper fetches the same new commits into a copy of the kept clone, in the same rounds, in turns.

`--repo <path>` takes a real repository instead of the generated one (its refs are copied with
`git clone --mirror`); `--rounds 0` skips the clone rounds apart from the two first clones.

Use a release build (`--bin-dir build/release/bin`): the sanitiser build's memory and speed say
little. The generated history's parameters are options; `--rounds 5` or more on a shared machine.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE))

from builds import programs  # noqa: E402
from history import generated_repo  # noqa: E402
from memory import PeakSampler, tree_rss_parts_kib  # noqa: E402


SAMPLE = {"on": True}


def clone_measured(cmd, env, servers):
    """Runs `git clone` while sampling it and each server pid: the wall time, and the resident
    memory (all of it, and its anonymous part, in KiB) of the clone at its peak and of each
    server just before and at its peak."""
    idle = {p: tree_rss_parts_kib(p) for p in servers}
    started = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    sampler = PeakSampler([proc.pid, *servers], tree=True)
    if SAMPLE["on"]:
        sampler.start()
    _, err = proc.communicate(timeout=1800)
    took = time.monotonic() - started
    sampler.stop_flag = True
    if SAMPLE["on"]:
        sampler.join()
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed:\n{err.decode(errors='replace')}")
    peak = lambda p: (sampler.peak[p], sampler.peak_anon[p])  # noqa: E731
    return {"time": took, "client": peak(proc.pid), "servers": {p: {"idle": idle[p], "peak": peak(p)} for p in servers}}


def same_clone(a, b, env):
    """Both clones hold the same refs and the same checked-out tree."""
    def refs(d):
        return subprocess.run(["git", "for-each-ref", "--format=%(objectname) %(refname)", "refs/remotes", "refs/tags"],
                              cwd=d, env=env, capture_output=True, text=True, check=True).stdout

    def head(d):
        return subprocess.run(["git", "rev-parse", "HEAD", "HEAD^{tree}"], cwd=d, env=env, capture_output=True,
                              text=True, check=True).stdout
    return refs(a) == refs(b) and head(a) == head(b)


def new_commit(bare, env, git, i):
    """One empty commit on the owner's HEAD branch, as a push of it would leave it."""
    branch = git("symbolic-ref", "HEAD", cwd=bare, env=env).stdout.strip()
    tip = git("commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", f"bench fetch {i}", cwd=bare, env=env).stdout.strip()
    git("update-ref", branch, tip, cwd=bare, env=env)
    return tip, branch.removeprefix("refs/heads/")


def fetch_rounds(rounds, bare, env, kept, port, nodes, servers, CountingRelay, git):
    """`git fetch` of one new commit into each kept clone, in turns; each answer's bytes counted
    by a relay in front of its server. `nodes`: name -> (forwarding node, its git user's env,
    kept clone) for each build of ours."""
    gd_dir = kept
    gd_relay = CountingRelay(port)
    git("remote", "set-url", "origin", f"git://127.0.0.1:{gd_relay.sock.getsockname()[1]}/proj.git", cwd=gd_dir, env=env)
    relays = {name: CountingRelay(b.api_port) for name, (b, _, _) in nodes.items()}
    rows = {"git daemon": []} | {name: [] for name in nodes}
    names = list(rows)

    def fetch(where, e):
        return lambda: clone_measured(["git", "-C", str(where), "fetch", "-q", "origin"], e, servers)
    try:
        for i in range(rounds):
            tip, branch = new_commit(bare, env, git, i)
            runs = {"git daemon": (fetch(gd_dir, env), gd_relay, gd_dir)}
            for name, (_, uenv, where) in nodes.items():
                runs[name] = (fetch(where, dict(uenv, MARROWFEN_DAEMON_URL=relays[name].url)), relays[name], where)
            for name in names[i % len(names):] + names[:i % len(names)]:
                run, relay, where = runs[name]
                relay.take()
                got = run()
                got["bytes"] = relay.take()
                got["name"] = name
                fetched = git("rev-parse", f"refs/remotes/origin/{branch}", cwd=where, env=env).stdout.strip()
                if fetched != tip:
                    raise SystemExit(f"{name}: fetched {fetched}, the owner has {tip}")
                rows[name].append(got)
            g = rows["git daemon"][-1]
            print(f"  fetch {i + 1}: git daemon {g['time']:6.3f} s {g['bytes']:8d} B, " + ", ".join(
                f"{name} {rows[name][-1]['time']:6.3f} s {rows[name][-1]['bytes']:8d} B "
                f"({rows[name][-1]['time'] / g['time']:.2f})" for name in nodes), flush=True)
    finally:
        gd_relay.close()
        for relay in relays.values():
            relay.close()
    return rows


def report_fetches(rows, count, pack, bpid, gpid):
    if not rows["marrowfen"]:
        return
    med = lambda name, f: statistics.median(f(r) for r in rows[name])  # noqa: E731
    n = len(rows["marrowfen"])
    print(f"\nfetch of one new commit of {count} commits, {pack / 2**20:.1f} MiB pack (medians of {n} rounds)")
    for label, f in (("wall time, s", lambda r: r["time"]), ("bytes of the answer", lambda r: r["bytes"])):
        g, m = med("git daemon", f), med("marrowfen", f)
        was = f", the build before {med('before', f):10.3f}" if rows.get("before") else ""
        print(f"  {label:36s} git daemon {g:10.3f}   marrowfen via b {m:10.3f}   ratio {m / max(g, 1e-9):.2f}{was}")
    own = [m["time"] / g["time"] for g, m in zip(rows["git daemon"], rows["marrowfen"])]
    print("  time ratio in each round: " + ", ".join(f"{r:.2f}" for r in own))
    if not SAMPLE["on"]:
        return
    fwd = med("marrowfen", lambda r: r["servers"][bpid]["peak"][0])
    fwd_up = med("marrowfen", lambda r: r["servers"][bpid]["peak"][0] - r["servers"][bpid]["idle"][0])
    gd_up = med("git daemon", lambda r: r["servers"][gpid]["peak"][0] - r["servers"][gpid]["idle"][0])
    print(f"  forwarding node b, peak resident {mib(fwd):.1f} MiB, {mib(fwd_up):.1f} MiB above idle "
          f"(git daemon's tree {mib(gd_up):.1f} MiB above idle)")


def before_side(bin_dir, root, bare, kept, env, git):
    """Another build's three nodes, node a hosting the same repository, and a copy of the kept
    clone whose origin is a's; gives the cluster, its git user's env and the copy."""
    from exchange_util import Cluster
    bin_dir = Path(bin_dir).resolve()
    with programs(bin_dir):
        cluster = Cluster(root / "before-nodes", repos=[("proj", bare, True)])
        cluster.b.extra_toml = ""
        cluster.start()
    benv = dict(cluster.b.git_env(), GIT_CONFIG_GLOBAL="/dev/null")
    benv["PATH"] = f"{bin_dir}:{benv['PATH']}"  # its own remote helper first
    copy = root / "c-before"
    shutil.copytree(kept, copy, symlinks=True)
    git("remote", "set-url", "origin", f"marrowfen://{cluster.a.peer_id}/proj", cwd=copy, env=env)
    return cluster, benv, copy


def mib(kib):
    return kib / 1024


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--commits", type=int, default=10000)
    ap.add_argument("--files", type=int, default=5000)
    ap.add_argument("--big-files", type=int, default=4)
    ap.add_argument("--big-mib", type=int, default=48)
    ap.add_argument("--seed", type=int, default=51)
    ap.add_argument("--rounds", type=int, default=5, help="clone rounds, git daemon and the nodes in turns")
    ap.add_argument("--fetch-rounds", type=int, default=5, help="fetch rounds of one new commit each")
    ap.add_argument("--repo", help="a real repository to serve instead of the generated history")
    ap.add_argument("--bin-dir", default=os.environ.get("MARROWFEN_BIN_DIR", str(HERE.parent / "build/release/bin")))
    ap.add_argument("--before-bin-dir", help="another build whose nodes take the same fetch rounds")
    ap.add_argument("--no-memory", action="store_true", help="time only, without sampling memory")
    args = ap.parse_args()
    SAMPLE["on"] = not args.no_memory
    os.environ["MARROWFEN_BIN_DIR"] = os.path.abspath(args.bin_dir)

    from cli_util import free_port
    from exchange_util import Cluster, git
    from relay_util import CountingRelay

    if args.repo:
        cached = Path(args.repo).resolve()
        if not (cached / "HEAD").exists() and not (cached / ".git").exists():
            raise SystemExit(f"{cached} is not a git repository")
    else:
        cached = generated_repo(args.commits, args.files, args.big_files, args.big_mib, args.seed)
    root = Path(tempfile.mkdtemp(prefix="mf-clone-bench-"))
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null", GIT_AUTHOR_NAME="b",
               GIT_COMMITTER_NAME="b", GIT_AUTHOR_EMAIL="b@x.invalid", GIT_COMMITTER_EMAIL="b@x.invalid")
    # A copy whose packs are links to the cached ones: the rounds' tags stay out of the cache.
    bare = root / "proj.git"
    git("clone", "-q", "--mirror", str(cached), str(bare), env=env)
    git("remote", "remove", "origin", cwd=bare, env=env)
    pack = sum(f.stat().st_size for f in (bare / "objects" / "pack").glob("*.pack"))
    count = git("rev-list", "--all", "--count", cwd=bare, env=env).stdout.strip()
    files = git("ls-tree", "-r", "--name-only", "HEAD", cwd=bare, env=env).stdout.count("\n")

    cluster = Cluster(root / "nodes", repos=[("proj", bare, True)])
    cluster.b.extra_toml = ""
    port = free_port()
    gd = subprocess.Popen(["git", "daemon", "--reuseaddr", "--export-all", f"--base-path={root}", f"--port={port}",
                           "--listen=127.0.0.1", str(root)], stderr=subprocess.DEVNULL, env=env)
    rows = {"git daemon": [], "marrowfen": []}
    before = None
    try:
        cluster.start()
        time.sleep(0.5)
        a, b = cluster.a, cluster.b
        uenv = dict(b.git_env(), GIT_CONFIG_GLOBAL="/dev/null")
        url = f"marrowfen://{a.peer_id}/proj"
        # Every round samples the same processes, so that the sampling costs both sides alike.
        servers = [gd.pid, a.daemon.proc.pid, b.daemon.proc.pid]
        load_before = os.getloadavg()
        print(f"history: {count} commits, {files} files at HEAD, pack {pack / 2**20:.1f} MiB; "
              f"{args.rounds} rounds, load average {load_before[0]:.1f}", flush=True)
        for i in range(max(1, args.rounds)):
            git("tag", f"bench-round-{i}", "HEAD", cwd=bare, env=env)
            gd_dir, mf_dir = root / f"c-gd{i}", root / f"c-mf{i}"
            runs = {
                "git daemon": lambda: clone_measured(["git", "clone", "-q", f"git://127.0.0.1:{port}/proj.git",
                                                      str(gd_dir)], env, servers),
                "marrowfen": lambda: clone_measured(["git", "clone", "-q", url, str(mf_dir)], uenv, servers),
            }
            for name in (("git daemon", "marrowfen") if i % 2 == 0 else ("marrowfen", "git daemon")):
                rows[name].append(dict(runs[name](), name=name))
            if i == 0 and not same_clone(gd_dir, mf_dir, env):
                raise SystemExit("the two clones differ")
            if i == 0:
                kept = (gd_dir, mf_dir)
            else:
                shutil.rmtree(gd_dir)
                shutil.rmtree(mf_dir)
            g, m = rows["git daemon"][-1], rows["marrowfen"][-1]
            print(f"  round {i + 1}: git daemon {g['time']:6.2f} s, marrowfen {m['time']:6.2f} s "
                  f"({m['time'] / g['time']:.2f}); serving peak {mib(g['servers'][gd.pid]['peak'][0]):6.1f} and "
                  f"{mib(m['servers'][a.daemon.proc.pid]['peak'][0]):6.1f} MiB", flush=True)
        load_after = os.getloadavg()
        fetch_nodes = {"marrowfen": (b, uenv, kept[1])}
        if args.before_bin_dir:
            before, benv, bdir = before_side(args.before_bin_dir, root, bare, kept[1], env, git)
            fetch_nodes["before"] = (before.b, benv, bdir)
            servers += [before.a.daemon.proc.pid, before.b.daemon.proc.pid]
        fetches = fetch_rounds(args.fetch_rounds, bare, env, kept[0], port, fetch_nodes, servers, CountingRelay, git)

        def med(name, f):
            return statistics.median(f(r) for r in rows[name])
        gpid, apid, bpid = gd.pid, a.daemon.proc.pid, b.daemon.proc.pid
        serving = {"git daemon": gpid, "marrowfen": apid}

        def line(label, f, left="git daemon", right="node a"):
            g, m = med("git daemon", f), med("marrowfen", f)
            ratio = f"{m / g:.2f}" if g else "n/a"  # memory is not sampled with --no-memory
            print(f"  {label:36s} {left:10s} {g:7.1f}   {right:15s} {m:7.1f}   ratio {ratio}")

        print(f"\nclone of {count} commits, {files} files, {pack / 2**20:.1f} MiB pack (medians of {max(1, args.rounds)} rounds; "
              f"load average {load_before[0]:.1f} before, {load_after[0]:.1f} after)")
        line("wall time, s", lambda r: r["time"], right="marrowfen via b")
        own = [m["time"] / g["time"] for g, m in zip(rows["git daemon"], rows["marrowfen"])]
        print("  ratio in each round: " + ", ".join(f"{r:.2f}" for r in own) +
              f"; their median {statistics.median(own):.2f}")
        for k, what in ((0, "resident"), (1, "anonymous")) if SAMPLE["on"] else ():
            line(f"serving side peak, {what}, MiB", lambda r, k=k: mib(r["servers"][serving[r["name"]]]["peak"][k]))
            line(f"  above idle, {what}, MiB", lambda r, k=k: mib(r["servers"][serving[r["name"]]]["peak"][k] -
                                                                 r["servers"][serving[r["name"]]]["idle"][k]))
        if SAMPLE["on"]:
            line("  idle, resident, MiB", lambda r: mib(r["servers"][serving[r["name"]]]["idle"][0]))
            for k, what in ((0, "resident"), (1, "anonymous")):
                line(f"cloning side peak, {what}, MiB", lambda r, k=k: mib(r["client"][k]), "git clone", "git clone")
            fwd = med("marrowfen", lambda r: r["servers"][bpid]["peak"][0] - r["servers"][bpid]["idle"][0])
            print(f"  forwarding node b, resident above idle: {mib(fwd):.1f} MiB")
        report_fetches(fetches, count, pack, bpid, gpid)
    finally:
        cluster.stop()
        if before:
            before.stop()
        gd.terminate()
        gd.wait()
        if not os.environ.get("MF_BENCH_KEEP"):
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
