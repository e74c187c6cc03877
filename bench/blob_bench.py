#!/usr/bin/python3
"""Blob benchmark (not a test): real daemons and real files on loopback, in one run.

1. `marrowfen blob add` of one file against `sha256sum FILE && cp FILE COPY` of the same file
   (target: at most 1.2x). The store flushes the blob to disk before it answers, so the baseline
   with `sync COPY` after the copy is shown beside it.
2. The same file fetched by a fresh daemon from the first, timed from `POST /api/blobs/{id}/fetch`
   to the verified file in the store, against `curl` of the file from nginx; rounds alternate
   between the two (`--rounds`, default 3) and the medians are compared (goal: at most 1.3x curl).
   The daemon flushes the fetched blob to disk before it counts as stored, curl does not:
   `curl && sync` is shown beside it. The fetching daemon's CPU time is shown per GiB.
3. The fetching daemon's resident memory during each download (goal: under 64 MiB above idle).
4. With `--row`: three blobs of `--row-mib` (default 64) fetched one after another from one
   seeder, each against curl of the same file (goal: each at most 1.3x curl, the third as the
   first).
5. With `--collection N`: a collection of N such blobs from one seeder, from
   `POST /api/collections/{id}/fetch` to the last blob stored, against one curl of the N files on
   one connection (goal: at least 0.8 of curl's rate).

The seeder and nginx run on one CPU, the fetcher and curl on another (`--cpus`, default 0,1).
The run exits with status 1 when a figure misses its goal.
With `--before-bin-dir DIR` every round also fetches with the programs of DIR (seeder and fetcher
both), right after the curl round and before ours, so that a change is measured in the same
conditions as the build it replaces.

The load average is printed before and after. The default is the issue's 1 GiB
(`--size-mib 1024`). It needs about three times the size free on the disk of the temporary folder
(the seeder's copy, served by nginx as a hard link, one fetched copy and one curl copy at a time);
the run refuses to start with less. Use a release build (`--bin-dir build/release/bin`): the
sanitiser build's memory and speed say little. MF_BENCH_LOG=1 prints the fetching node's log of
each round.
"""
import argparse
import contextlib
import hashlib
import http.client
import json
import os
import statistics
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from builds import programs  # noqa: E402
from memory import PeakSampler, rss_kib  # noqa: E402

MiB = 1024 * 1024


def piece_size_for(size):
    if size < 100 * MiB:
        return 256 * 1024
    if size < 1024 * MiB:
        return MiB
    return 4 * MiB


GOAL = 1.3       # each fetch against curl of the same bytes, at most
RATE_GOAL = 0.8  # a collection's rate against curl's, at least


@contextlib.contextmanager
def on_cpu(cpu):
    """Processes started inside run on that one CPU (they inherit this process's affinity)."""
    if cpu is None:
        yield
        return
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def store_path(node_root, h):
    return node_root / "data" / "blobs" / h[:2] / h[2:4] / h


def cpu_seconds(pid):
    """User and system CPU of a running process so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed(cmd, **kw):
    t = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.monotonic() - t


def make_file(path, size):
    chunk = 4 * MiB
    h = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            b = os.urandom(min(chunk, left))
            h.update(b)
            f.write(b)
            left -= len(b)
    return h.hexdigest()


def start_nginx(work, root, port):
    conf_dir = work / "nginx"
    (conf_dir / "logs").mkdir(parents=True)
    (conf_dir / "nginx.conf").write_text(f"""worker_processes 1;
daemon off;
pid {conf_dir}/nginx.pid;
error_log {conf_dir}/logs/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  sendfile on;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    default_type application/octet-stream;
  }}
}}
""")
    return subprocess.Popen(["/usr/sbin/nginx", "-p", str(conf_dir), "-c", str(conf_dir / "nginx.conf")])


def api_call(port, token, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"authorization": "Bearer " + token}
    if body is not None:
        headers["content-type"] = "application/json"
    c.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, json.loads(body) if body else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size-mib", type=int, default=int(os.environ.get("MF_BENCH_BLOB_MIB", 1024)))
    ap.add_argument("--rounds", type=int, default=3, help="alternating download rounds of curl and the daemon")
    ap.add_argument("--bin-dir", default=os.environ.get("MARROWFEN_BIN_DIR", str(HERE.parent / "build/release/bin")))
    ap.add_argument("--before-bin-dir", help="another build whose fetch is timed in every round too")
    ap.add_argument("--cpus", default="0,1",
                    help="SEEDER,FETCHER: the CPU of the seeder and nginx, and the one of the fetcher and curl; "
                         "'none' pins nothing")
    ap.add_argument("--row", action="store_true", help="also three blobs in a row from one seeder")
    ap.add_argument("--collection", type=int, default=0, help="also a collection of N blobs from one seeder")
    ap.add_argument("--row-mib", type=int, default=64, help="size of each blob of the row and the collection")
    args = ap.parse_args()
    seed_cpu = fetch_cpu = None
    if args.cpus != "none":
        seed_cpu, fetch_cpu = (int(x) for x in args.cpus.split(","))
    row_size = args.row_mib * MiB
    os.environ["MARROWFEN_BIN_DIR"] = os.path.abspath(args.bin_dir)

    from cli_util import Daemon, free_port, free_port_pair, wait_for_api, write_config
    from conftest import Node, stop_process
    from gossip_util import wait_until
    from node_util import NodeDaemon

    size = args.size_mib * MiB
    tmp = Path(tempfile.gettempdir())
    free = shutil.disk_usage(tmp).free
    many = max(3 if args.row else 0, args.collection) * row_size
    need = 3 * size + 3 * many + 256 * MiB
    if free < need:
        sys.exit(f"blob benchmark: {free // MiB} MiB free under {tmp}, {need // MiB} MiB needed; "
                 f"try a smaller --size-mib")

    root = Path(tempfile.mkdtemp(prefix="mf-blob-bench-"))
    root.chmod(0o755)  # nginx's worker runs unprivileged
    daemons, nginx = [], None
    try:
        www = root / "www"
        www.mkdir()
        www.chmod(0o755)
        src = root / "big.bin"
        print(f"making a file of {args.size_mib} MiB ...", flush=True)
        want = make_file(src, size)
        src.chmod(0o644)

        # 1. Storing: both read the file from the page cache, where making it left it.
        a_node = Node(root / "a")
        a_node.run("init", check=True)
        a_api, a_p2p = free_port(), free_port_pair()
        write_config(a_node, a_api, a_p2p)
        copy = root / "copy.bin"
        base = timed(["sh", "-c", 'sha256sum "$1" && cp "$1" "$2"', "sh", str(src), str(copy)])
        copy.unlink()
        base_sync = timed(["sh", "-c", 'sha256sum "$1" && cp "$1" "$2" && sync "$2"', "sh", str(src), str(copy)])
        copy.unlink()
        t = time.monotonic()
        add = a_node.run("blob", "add", str(src))
        took_add = time.monotonic() - t
        if add.returncode != 0:
            sys.exit("blob add failed: " + add.stderr)
        if f"ID:     {want}" not in add.stdout:
            sys.exit("blob add stored another id:\n" + add.stdout)
        print(f"\nstoring {args.size_mib} MiB:")
        print(f"  sha256sum && cp                 {base:7.2f} s")
        print(f"  sha256sum && cp && sync         {base_sync:7.2f} s")
        print(f"  marrowfen blob add              {took_add:7.2f} s")
        ratio = took_add / base
        print(f"  ratio to sha256sum && cp: {ratio:.2f} (target 1.2) {'ok' if ratio <= 1.2 else 'OVER'}; "
              f"to the synced copy: {took_add / base_sync:.2f}")

        # 2. Serving: rounds of curl from nginx and of a fresh daemon fetching from the first, in
        # turn. nginx serves the stored copies (hard links).
        # The row's and the collection's blobs, of the row's size, stored by `blob add` as well; the
        # first blob is one of them when it has that size.
        pool = [want] if size == row_size else []
        while len(pool) < max(3 if args.row else 0, args.collection):
            f = root / "more.bin"
            h = make_file(f, row_size)
            added = a_node.run("blob", "add", str(f))
            if added.returncode != 0:
                sys.exit("blob add failed: " + added.stderr)
            pool.append(h)
            f.unlink()
        for h in dict.fromkeys([want] + pool):
            os.link(store_path(a_node.root, h), www / h)
            (www / h).chmod(0o644)
        src.unlink()
        ngx_port = free_port()
        with on_cpu(seed_cpu):
            nginx = start_nginx(root, www, ngx_port)
        wait_until(lambda: subprocess.run(["curl", "-fsI", f"http://127.0.0.1:{ngx_port}/{want}"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0,
                   timeout=10, what="nginx")
        got = root / "curl.bin"
        row = pool[:3] if args.row else []
        collection = pool[:args.collection]

        def curl_of(ids):
            # One curl for them all, on one connection, as a fetch of them over one peer would.
            cmd = ["curl", "-fs"]
            for k, h in enumerate(ids):
                cmd += ["-o", str(root / f"curl{k}.bin"), f"http://127.0.0.1:{ngx_port}/{h}"]
            with on_cpu(fetch_cpu):
                t = timed(cmd)
                t_sync = t + timed(["sync"] + [str(root / f"curl{k}.bin") for k in range(len(ids))])
            for k in range(len(ids)):
                (root / f"curl{k}.bin").unlink()
            return t, t_sync

        def fetch_round(n, ids, bin_dir=None, as_collection=False):
            # The daemons of this round run the programs of `bin_dir` when given.
            with programs(bin_dir):
                return fetch_round_with(n, ids, as_collection)

        def fetch_round_with(n, ids, as_collection):
            # A fresh seeder each round, holding the stored blobs as hard links: the seeder counts
            # the requests of one address a minute, and the rounds would share that count. It
            # announces its stored blobs when it starts. The blobs of one round are fetched one
            # after another from that one seeder; each is timed on its own, a collection as a whole.
            with on_cpu(seed_cpu):
                a = NodeDaemon(Node(root / f"a{n}"))
                a.daemon.kill()
                for h in ids:
                    folder = store_path(a.node.root, h).parent
                    folder.mkdir(parents=True, exist_ok=True)
                    os.link(store_path(a_node.root, h), folder / h)
                    os.link(store_path(a_node.root, h).with_name(f"{h}.meta.json"), folder / f"{h}.meta.json")
                a.daemon = Daemon(a.node)
            daemons.append(a.daemon)
            wait_for_api(a.api_port, a.daemon.proc)
            collection_id = None
            if as_collection:
                a_token = (a.node.home / ".local/share/marrowfen/api.token").read_text()
                files = [{"path": f"f{k}.bin", "blob_id": h, "size": row_size} for k, h in enumerate(ids)]
                status, reply = api_call(a.api_port, a_token, "POST", "/api/collections",
                                         {"name": f"bench{n}", "description": "", "files": files})
                if status != 200:
                    sys.exit(f"collection refused: {status} {reply}")
                collection_id = reply["id"]
            # A fresh node each round: nothing of the blobs is on it, and it knows only the seeder.
            with on_cpu(fetch_cpu):
                b = NodeDaemon(Node(root / f"b{n}"), bootstrap=[f"{a.p2p_addr}/api/{a.api_port}"])
            daemons.append(b.daemon)
            try:
                time.sleep(2)  # its DHT connection to the seeder is up
                pid = b.daemon.proc.pid
                idle = rss_kib(pid)
                sampler = PeakSampler([pid])
                sampler.start()
                token = (b.node.home / ".local/share/marrowfen/api.token").read_text()
                took = []

                def wait_stored(h, t):
                    # The content file appears only once the whole blob hashed to its id.
                    stored = store_path(b.node.root, h)
                    while not stored.exists():
                        if time.monotonic() - t > max(600, len(ids) * size // MiB):
                            sys.exit("the blob never arrived on the fetching node:\n" + b.log()[-3000:])
                        time.sleep(0.005)

                if as_collection:
                    t = time.monotonic()
                    status, reply = api_call(b.api_port, token, "POST", f"/api/collections/{collection_id}/fetch")
                    if status != 200:
                        sys.exit(f"collection fetch refused: {status} {reply}")
                    for h in ids:
                        wait_stored(h, t)
                    took.append(time.monotonic() - t)
                else:
                    for h in ids:
                        t = time.monotonic()
                        status, reply = api_call(b.api_port, token, "POST", f"/api/blobs/{h}/fetch")
                        if status != 200:
                            sys.exit(f"fetch refused: {status} {reply}")
                        wait_stored(h, t)
                        took.append(time.monotonic() - t)
                sampler.stop_flag = True
                sampler.join()
                for h in ids:
                    check = subprocess.run(["sha256sum", str(store_path(b.node.root, h))], capture_output=True,
                                           text=True, check=True).stdout.split()[0]
                    if check != h:
                        sys.exit("a fetched blob does not match sha256sum")
                if os.environ.get("MF_BENCH_LOG"):
                    print(b.log()[-6000:])
                refused = "refused" in a.log() or "fetch from" in b.log()
                cpu = cpu_seconds(pid)
                return took, (sampler.peak[pid] - idle) / 1024, refused, cpu
            finally:
                b.daemon.kill()
                a.daemon.kill()
                shutil.rmtree(root / f"b{n}", ignore_errors=True)
                shutil.rmtree(root / f"a{n}", ignore_errors=True)

        print(f"\nload average before the downloads: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        print(f"seeder and nginx on CPU {seed_cpu}, fetcher and curl on CPU {fetch_cpu}" if seed_cpu is not None
              else "no CPUs pinned")
        failed = False
        curls, syncs, fetches, peaks, befores, cpus, before_cpus = [], [], [], [], [], [], []
        for n in range(args.rounds):
            c, cs = curl_of([want])
            if args.before_bin_dir:
                bf, _, _, bcpu = fetch_round(f"{n}-before", [want], args.before_bin_dir)
                befores.append(bf[0])
                before_cpus.append(bcpu)
                print(f"  round {n + 1}: before {bf[0]:6.2f} s (ratio {bf[0] / c:4.2f}), fetcher's CPU {bcpu:5.2f} s",
                      flush=True)
            f, above, refused, cpu = fetch_round(n, [want])
            curls.append(c)
            syncs.append(cs)
            fetches.append(f[0])
            peaks.append(above)
            cpus.append(cpu)
            print(f"  round {n + 1}: curl {c:6.2f} s (with sync {cs:6.2f} s), daemon {f[0]:6.2f} s "
                  f"(ratio {f[0] / c:4.2f}), fetcher's CPU {cpu:5.2f} s"
                  f"{' - pieces refused or failed' if refused else ''}", flush=True)
        print(f"load average after the downloads:  {' '.join(f'{x:.2f}' for x in os.getloadavg())}")

        piece = piece_size_for(size)
        pieces = -(-size // piece)
        mc, ms, mf = statistics.median(curls), statistics.median(syncs), statistics.median(fetches)
        print(f"\ndownload of {args.size_mib} MiB over loopback ({pieces} pieces of {piece // 1024} KiB), "
              f"medians of {args.rounds} alternating rounds:")
        print(f"  curl from nginx                 {mc:7.2f} s  {args.size_mib / mc:8.1f} MiB/s")
        print(f"  curl from nginx && sync         {ms:7.2f} s  {args.size_mib / ms:8.1f} MiB/s")
        print(f"  daemon from daemon              {mf:7.2f} s  {args.size_mib / mf:8.1f} MiB/s")
        ratio = mf / mc
        failed |= ratio > GOAL
        print(f"  ratio to curl {ratio:.2f} (goal {GOAL}) {'ok' if ratio <= GOAL else 'OVER'}; "
              f"to curl && sync {mf / ms:.2f}")
        mcpu = statistics.median(cpus)
        print(f"  fetching daemon's CPU: {mcpu:.2f} s, {mcpu / (size / (1024 * MiB)):.2f} s per GiB")
        if befores:
            mb = statistics.median(befores)
            print(f"  before: daemon from daemon      {mb:7.2f} s  {args.size_mib / mb:8.1f} MiB/s; "
                  f"ratio to curl {mb / mc:.2f}, to curl && sync {mb / ms:.2f}")
            mbcpu = statistics.median(before_cpus)
            print(f"  before: fetching daemon's CPU: {mbcpu:.2f} s, {mbcpu / (size / (1024 * MiB)):.2f} s per GiB")
        above = statistics.median(peaks)
        failed |= above >= 64
        print(f"  fetching daemon: peak {above:.1f} MiB above idle (median; goal 64) "
              f"{'ok' if above < 64 else 'OVER'}")

        if row:
            # 3. Three blobs one after another from one seeder, each against curl of the same file:
            # a seeder's limits must not hold up the later ones.
            print(f"\nthree blobs of {args.row_mib} MiB in a row from one seeder, {args.rounds} alternating rounds:")
            rc, rf, rb = [[] for _ in row], [[] for _ in row], [[] for _ in row]
            for n in range(args.rounds):
                for k, h in enumerate(row):
                    rc[k].append(curl_of([h])[0])
                if args.before_bin_dir:
                    bf, _, _, _ = fetch_round(f"r{n}-before", row, args.before_bin_dir)
                    for k, x in enumerate(bf):
                        rb[k].append(x)
                f, _, refused, _ = fetch_round(f"r{n}", row)
                for k, x in enumerate(f):
                    rf[k].append(x)
                print(f"  round {n + 1}: curl {' '.join(f'{x[-1]:5.2f}' for x in rc)} s, daemon "
                      f"{' '.join(f'{x:5.2f}' for x in f)} s"
                      + (f", before {' '.join(f'{x:5.2f}' for x in bf)} s" if args.before_bin_dir else "")
                      + (" - pieces refused or failed" if refused else ""), flush=True)
            for k in range(len(row)):
                c, f = statistics.median(rc[k]), statistics.median(rf[k])
                failed |= f / c > GOAL
                line = (f"  blob {k + 1}: curl {c:6.2f} s, daemon {f:6.2f} s, ratio {f / c:5.2f} (goal {GOAL}) "
                        f"{'ok' if f / c <= GOAL else 'OVER'}")
                if rb[k]:
                    line += f"; before {statistics.median(rb[k]):6.2f} s, ratio {statistics.median(rb[k]) / c:5.2f}"
                print(line)

        if collection:
            # 4. A collection of blobs from one seeder against one curl of all its files.
            count = len(collection)
            total = count * args.row_mib
            print(f"\ncollection of {count} blobs of {args.row_mib} MiB from one seeder, {args.rounds} alternating rounds:")
            cc, cf, cb = [], [], []
            for n in range(args.rounds):
                cc.append(curl_of(collection)[0])
                if args.before_bin_dir:
                    bf, _, _, _ = fetch_round(f"c{n}-before", collection, args.before_bin_dir, True)
                    cb.append(bf[0])
                f, _, refused, _ = fetch_round(f"c{n}", collection, as_collection=True)
                cf.append(f[0])
                print(f"  round {n + 1}: curl {cc[-1]:6.2f} s, daemon {f[0]:6.2f} s"
                      + (f", before {bf[0]:6.2f} s" if args.before_bin_dir else "")
                      + (" - pieces refused or failed" if refused else ""), flush=True)
            c, f = statistics.median(cc), statistics.median(cf)
            rate = c / f
            failed |= rate < RATE_GOAL
            print(f"  curl {c:6.2f} s ({total / c:7.1f} MiB/s), daemon {f:6.2f} s ({total / f:7.1f} MiB/s): "
                  f"{rate:.2f} of curl's rate (goal {RATE_GOAL}) {'ok' if rate >= RATE_GOAL else 'UNDER'}")
            if cb:
                mb = statistics.median(cb)
                print(f"  before: {mb:6.2f} s, {c / mb:.2f} of curl's rate")
        print(f"\nload average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        if failed:
            print("OVER: at least one figure misses its goal")
            sys.exit(1)
    finally:
        for d in daemons:
            d.kill()
        stop_process(nginx)
        if not os.environ.get("MF_BENCH_KEEP"):
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
