#!/usr/bin/python3
"""Blob benchmark (not a test): real daemons and real files on loopback, in one run.

1. `marrowfen blob add` of one file against `sha256sum FILE && cp FILE COPY` of the same file
   (target: at most 1.2x). The store flushes the blob to disk before it answers, so the baseline
   with `sync COPY` after the copy is shown beside it.
2. The same file fetched by a fresh daemon from the first, timed from `POST /api/blobs/{id}/fetch`
   to the verified file in the store, against `curl` of the file from nginx; rounds alternate
   between the two (`--rounds`, default 3) and the medians are compared (target: at most 2x curl).
   The daemon flushes the fetched blob to disk before it counts as stored, curl does not:
   `curl && sync` is shown beside it.
3. The fetching daemon's resident memory during each download (target: under 64 MiB above idle).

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

from memory import PeakSampler, rss_kib  # noqa: E402

MiB = 1024 * 1024


def piece_size_for(size):
    if size < 100 * MiB:
        return 256 * 1024
    if size < 1024 * MiB:
        return MiB
    return 4 * MiB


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


def api_call(port, token, method, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request(method, path, headers={"authorization": "Bearer " + token})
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
    args = ap.parse_args()
    os.environ["MARROWFEN_BIN_DIR"] = os.path.abspath(args.bin_dir)

    import conftest
    from cli_util import Daemon, free_port, free_port_pair, wait_for_api, write_config
    from conftest import Node, stop_process
    from gossip_util import wait_until
    from node_util import NodeDaemon

    size = args.size_mib * MiB
    tmp = Path(tempfile.gettempdir())
    free = shutil.disk_usage(tmp).free
    if free < 3 * size + 256 * MiB:
        sys.exit(f"blob benchmark: {free // MiB} MiB free under {tmp}, {3 * size // MiB + 256} MiB needed; "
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
        # turn. nginx serves the stored copy (a hard link).
        blob_file = a_node.root / "data" / "blobs" / want[:2] / want[2:4] / want
        os.link(blob_file, www / "big.bin")
        (www / "big.bin").chmod(0o644)
        src.unlink()
        ngx_port = free_port()
        nginx = start_nginx(root, www, ngx_port)
        wait_until(lambda: subprocess.run(["curl", "-fsI", f"http://127.0.0.1:{ngx_port}/big.bin"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0,
                   timeout=10, what="nginx")
        got = root / "curl.bin"

        meta_file = blob_file.parent / f"{want}.meta.json"

        def curl_round():
            t = timed(["curl", "-fs", "-o", str(got), f"http://127.0.0.1:{ngx_port}/big.bin"])
            t_sync = t + timed(["sync", str(got)])
            got.unlink()
            return t, t_sync

        def fetch_round(n, bin_dir=None):
            # The daemons of this round run the programs of `bin_dir` when given.
            ours = conftest.BIN_DIR
            if bin_dir:
                conftest.BIN_DIR = Path(bin_dir).resolve()
            try:
                return fetch_round_with(n)
            finally:
                conftest.BIN_DIR = ours

        def fetch_round_with(n):
            # A fresh seeder each round, holding the stored blob as hard links: the seeder counts the
            # requests of one address a minute, and the rounds would share that count. It
            # announces its stored blobs when it starts.
            a = NodeDaemon(Node(root / f"a{n}"))
            a.daemon.kill()
            folder = a.node.root / "data" / "blobs" / want[:2] / want[2:4]
            folder.mkdir(parents=True, exist_ok=True)
            os.link(blob_file, folder / want)
            os.link(meta_file, folder / meta_file.name)
            a.daemon = Daemon(a.node)
            daemons.append(a.daemon)
            wait_for_api(a.api_port, a.daemon.proc)
            # A fresh node each round: nothing of the blob is on it, and it knows only the seeder.
            b = NodeDaemon(Node(root / f"b{n}"), bootstrap=[f"{a.p2p_addr}/api/{a.api_port}"])
            daemons.append(b.daemon)
            try:
                time.sleep(2)  # its DHT connection to the seeder is up
                pid = b.daemon.proc.pid
                idle = rss_kib(pid)
                sampler = PeakSampler([pid])
                sampler.start()
                token = (b.node.home / ".local/share/marrowfen/api.token").read_text()
                stored = b.node.root / "data" / "blobs" / want[:2] / want[2:4] / want
                t = time.monotonic()
                status, reply = api_call(b.api_port, token, "POST", f"/api/blobs/{want}/fetch")
                if status != 200:
                    sys.exit(f"fetch refused: {status} {reply}")
                # The content file appears only once the whole blob hashed to its id.
                while not stored.exists():
                    if time.monotonic() - t > max(600, size // MiB):
                        sys.exit("the blob never arrived on the fetching node:\n" + b.log()[-3000:])
                    time.sleep(0.005)
                took = time.monotonic() - t
                sampler.stop_flag = True
                sampler.join()
                check = subprocess.run(["sha256sum", str(stored)], capture_output=True, text=True,
                                       check=True).stdout.split()[0]
                if check != want:
                    sys.exit("the fetched blob does not match sha256sum")
                if os.environ.get("MF_BENCH_LOG"):
                    print(b.log()[-6000:])
                refused = "refused" in a.log() or "fetch from" in b.log()
                return took, (sampler.peak[pid] - idle) / 1024, refused
            finally:
                b.daemon.kill()
                a.daemon.kill()
                shutil.rmtree(root / f"b{n}", ignore_errors=True)
                shutil.rmtree(root / f"a{n}", ignore_errors=True)

        print(f"\nload average before the downloads: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        curls, syncs, fetches, peaks, befores = [], [], [], [], []
        for n in range(args.rounds):
            c, cs = curl_round()
            if args.before_bin_dir:
                bf, _, _ = fetch_round(f"{n}-before", args.before_bin_dir)
                befores.append(bf)
                print(f"  round {n + 1}: before {bf:6.2f} s (ratio {bf / c:4.2f})", flush=True)
            f, above, refused = fetch_round(n)
            curls.append(c)
            syncs.append(cs)
            fetches.append(f)
            peaks.append(above)
            print(f"  round {n + 1}: curl {c:6.2f} s (with sync {cs:6.2f} s), daemon {f:6.2f} s "
                  f"(ratio {f / c:4.2f}){' - pieces refused or failed' if refused else ''}", flush=True)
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
        print(f"  ratio to curl {ratio:.2f} (target 2) {'ok' if ratio <= 2 else 'OVER'}; "
              f"to curl && sync {mf / ms:.2f}")
        if befores:
            mb = statistics.median(befores)
            print(f"  before: daemon from daemon      {mb:7.2f} s  {args.size_mib / mb:8.1f} MiB/s; "
                  f"ratio to curl {mb / mc:.2f}, to curl && sync {mb / ms:.2f}")
        above = statistics.median(peaks)
        print(f"  fetching daemon: peak {above:.1f} MiB above idle (median; target 64) "
              f"{'ok' if above < 64 else 'OVER'}")
    finally:
        for d in daemons:
            d.kill()
        stop_process(nginx)
        if not os.environ.get("MF_BENCH_KEEP"):
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
