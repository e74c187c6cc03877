#!/usr/bin/python3
"""Blob benchmark (not a test): real daemons and real files on loopback, in one run.

1. `marrowfen blob add` of one file against `sha256sum FILE && cp FILE COPY` of the same file
   (target: at most 1.2x). The store flushes the blob to disk before it answers, so the baseline
   with `sync COPY` after the copy is shown beside it.
2. The same file fetched by a second daemon from the first (`POST /api/blobs/{id}/fetch`, the
   fetch tick does the rest) against `curl` from nginx serving the file. The fetch tick asks for at
   most 64 pieces per pass and runs a pass every 10 seconds: that pacing ceiling is printed beside
   the measured rate.
3. The fetching daemon's resident memory during the download (target: under 64 MiB above idle).

The default is the issue's 1 GiB (`--size-mib 1024`). It needs about twice the size free on the
disk of the temporary folder (the source goes once stored; nginx serves the stored copy, a hard
link); the run refuses to start with less. Use a release build
(`--bin-dir build/release/bin`): the sanitiser build's memory and speed say little.
"""
import argparse
import hashlib
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

MiB = 1024 * 1024
PIECES_PER_PASS = 64
TICK_SECS = 10


def piece_size_for(size):
    if size < 100 * MiB:
        return 256 * 1024
    if size < 1024 * MiB:
        return MiB
    return 4 * MiB


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class PeakSampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stop_flag = pid, 0, False

    def run(self):
        while not self.stop_flag:
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.02)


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
    ap.add_argument("--bin-dir", default=os.environ.get("MARROWFEN_BIN_DIR", str(HERE.parent / "build/release/bin")))
    args = ap.parse_args()
    os.environ["MARROWFEN_BIN_DIR"] = os.path.abspath(args.bin_dir)

    from cli_util import Daemon, free_port, free_port_pair, wait_for_api, write_config
    from conftest import Node, stop_process
    from gossip_util import wait_until
    from node_util import NodeDaemon

    size = args.size_mib * MiB
    tmp = Path(tempfile.gettempdir())
    free = shutil.disk_usage(tmp).free
    if free < 2 * size + 256 * MiB:
        sys.exit(f"blob benchmark: {free // MiB} MiB free under {tmp}, {2 * size // MiB + 256} MiB needed; "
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

        # 2. Serving: nginx and curl first, then the second daemon fetching from the first. nginx
        # serves the stored copy, so the disk holds the content at most twice.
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
        took_curl = timed(["curl", "-fs", "-o", str(got), f"http://127.0.0.1:{ngx_port}/big.bin"])
        got.unlink()

        # The seeder announces its stored blobs when it starts.
        a = Daemon(a_node)
        daemons.append(a)
        wait_for_api(a_api, a.proc)
        b = NodeDaemon(Node(root / "b"), bootstrap=[f"/ip4/127.0.0.1/tcp/{a_p2p}/api/{a_api}"])
        daemons.append(b.daemon)
        time.sleep(2)
        pid = b.daemon.proc.pid
        idle = rss_kib(pid)
        sampler = PeakSampler(pid)
        sampler.start()
        token = (b.node.home / ".local/share/marrowfen/api.token").read_text()
        stored = b.node.root / "data" / "blobs" / want[:2] / want[2:4] / want
        t = time.monotonic()
        status, reply = api_call(b.api_port, token, "POST", f"/api/blobs/{want}/fetch")
        if status != 200:
            sys.exit(f"fetch refused: {status} {reply}")
        wait_until(lambda: stored.exists(), timeout=max(600, size // MiB), what="the blob stored on the second node")
        took_fetch = time.monotonic() - t
        sampler.stop_flag = True
        sampler.join()
        check = subprocess.run(["sha256sum", str(stored)], capture_output=True, text=True, check=True).stdout.split()[0]
        if check != want:
            sys.exit("the fetched blob does not match sha256sum")

        piece = piece_size_for(size)
        pieces = -(-size // piece)
        ceiling = PIECES_PER_PASS * piece / TICK_SECS / MiB
        floor_secs = (-(-pieces // PIECES_PER_PASS) - 1) * TICK_SECS
        print(f"\ndownload of {args.size_mib} MiB over loopback ({pieces} pieces of {piece // 1024} KiB):")
        print(f"  curl from nginx                 {took_curl:7.2f} s  {args.size_mib / took_curl:8.1f} MiB/s")
        print(f"  daemon from daemon (fetch tick) {took_fetch:7.2f} s  {args.size_mib / took_fetch:8.1f} MiB/s")
        print(f"  pacing ceiling: {PIECES_PER_PASS} pieces per {TICK_SECS} s pass = {ceiling:.1f} MiB/s, "
              f"so at least {floor_secs} s for this blob; ratio to curl {took_fetch / took_curl:.1f}")
        above = (sampler.peak - idle) / 1024
        print(f"  fetching daemon: idle {idle / 1024:.1f} MiB, peak {sampler.peak / 1024:.1f} MiB, "
              f"above idle {above:.1f} MiB (target 64) {'ok' if above < 64 else 'OVER'}")
    finally:
        for d in daemons:
            d.kill()
        stop_process(nginx)
        if not os.environ.get("MF_BENCH_KEEP"):
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
