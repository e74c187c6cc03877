#!/usr/bin/python3
"""Network scale benchmark (not a test): N real daemons, each in a network namespace of its own.

Needs root (ip netns). Layout, all made and removed by this script:
  - one namespace `mfs<pid>-hub` holding a bridge and the address 10.77.255.254/16, with no route
    out; the script re-runs itself in it, so every HTTP call and clone stays inside;
  - N namespaces `mfs<pid>-<i>`, each with lo and a veth (10.77.<i/250>.<i%250+1>/16) on the bridge.
Every node owns one repository `r<i>`; bootstrap rows follow --graph:
  chain   node i knows node i-1
  random  node i knows node i-1 and one random earlier node
  seeds   node i knows the first --seeds nodes
It prints: time until all answer /api/id, RSS/CPU/bytes per node idle, the busiest node's sockets,
the fraction of sampled clones (`marrowfen://<owner>/r<i>` through a node other than the owner)
that work and when the last one did, how many tries they took and why tries failed, the
failed-connection warnings of all logs (and their rate per node and minute after the first two
minutes), the connections refused by the nodes' limits, and the size of a seed's exchange answer
with the load that gives a seed of 10,000 children.
Use a release build (`--bin-dir build/release/bin`); pin it with `taskset -c 6,7` for two CPUs.
MF_SCALE_LOG_<i> in the environment sets node i's MARROWFEN_LOG (say "info,mw_p2p=debug").
"""
import argparse
import datetime
import http.client
import json
import math
import os
import random
import re
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
API_PORT = 8080
P2P_PORT = 4001


def sh(*args, check=True):
    r = subprocess.run(list(args), capture_output=True, text=True)
    if check and r.returncode != 0:
        raise SystemExit(f"{' '.join(args)} failed: {r.stderr.strip()}")
    return r


def addr(i):
    return f"10.77.{i // 250}.{i % 250 + 1}"


def mac(i):
    return f"02:77:00:00:{i >> 8:02x}:{i & 255:02x}"


HUB_ADDR, HUB_MAC = "10.77.255.254", "02:77:00:00:ff:fe"


def batch(ns, lines):
    r = subprocess.run(["ip", "-n", ns, "-batch", "-"], input="\n".join(lines) + "\n", capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"ip -n {ns} -batch failed: {r.stderr.strip()}")


class Net:
    def __init__(self, n):
        self.prefix = f"mfs{os.getpid()}"
        self.hub = f"{self.prefix}-hub"
        self.n = n
        self.made = []

    def ns(self, i):
        return f"{self.prefix}-{i}"

    def up(self):
        sh("ip", "netns", "add", self.hub)
        self.made.append(self.hub)
        hx = ["ip", "-n", self.hub]
        sh(*hx, "link", "set", "lo", "up")
        sh(*hx, "link", "add", "br0", "type", "bridge")
        sh(*hx, "link", "set", "br0", "address", HUB_MAC)
        sh(*hx, "addr", "add", f"{HUB_ADDR}/16", "dev", "br0")
        sh(*hx, "link", "set", "br0", "up")
        for i in range(self.n):
            ns = self.ns(i)
            sh("ip", "netns", "add", ns)
            self.made.append(ns)
            # Both ends made inside the hub, then one moved: no link ever exists in the host's namespace.
            sh(*hx, "link", "add", f"v{i}", "type", "veth", "peer", "name", f"p{i}")
            sh(*hx, "link", "set", f"p{i}", "address", mac(i))
            sh(*hx, "link", "set", f"p{i}", "netns", ns)
            sh(*hx, "link", "set", f"v{i}", "master", "br0", "up")
            nx = ["ip", "-n", ns]
            sh(*nx, "link", "set", "lo", "up")
            sh(*nx, "link", "set", f"p{i}", "name", "eth0")
            sh(*nx, "addr", "add", f"{addr(i)}/16", "dev", "eth0")
            sh(*nx, "link", "set", "eth0", "up")
        # Fixed neighbour entries: the kernel's ARP table is shared by all namespaces, and N² learnt
        # entries overflow it (gc_thresh3, 1024 by default) at about 32 nodes; permanent ones do not count.
        every = [(addr(j), mac(j)) for j in range(self.n)] + [(HUB_ADDR, HUB_MAC)]
        for i in range(self.n):
            batch(self.ns(i), [f"neigh replace {a} lladdr {m} dev eth0 nud permanent" for a, m in every if a != addr(i)])
        batch(self.hub, [f"neigh replace {a} lladdr {m} dev br0 nud permanent" for a, m in every[:-1]])

    def down(self):
        # Whatever still runs inside our namespaces was started by this script.
        for ns in self.made:
            for pid in sh("ip", "netns", "pids", ns, check=False).stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass
        for ns in reversed(self.made):
            sh("ip", "netns", "del", ns, check=False)
        self.made = []


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return json.loads(r.read())


# Log lines of failed connections, and of connections a node's own limits refused.
FAILED = ("connection failed", "Failed to dial")
REFUSALS = ("too many connections to the peer", "too many incoming connections", "too many pending incoming connections")


def log_counts(text, after):
    """(failed-connection warnings, those at or after each wall-clock time in `after`, refusals by kind)."""
    failed = 0
    late = [0] * len(after)
    refused = {k: 0 for k in REFUSALS}
    for line in text.splitlines():
        for k in REFUSALS:
            if k in line:
                refused[k] += 1
        parts = line.split(None, 2)
        if len(parts) < 3 or parts[1].lower() not in ("warn", "warning") or not any(f in parts[2] for f in FAILED):
            continue
        failed += 1
        try:
            at = datetime.datetime.strptime(parts[0], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                tzinfo=datetime.timezone.utc).timestamp()
        except ValueError:
            continue
        for k, t in enumerate(after):
            if at >= t:
                late[k] += 1
    return failed, late, refused


def exchange_answer_size(host):
    """Bytes of one exchange answer as it goes over the wire: status line, headers and body."""
    c = http.client.HTTPConnection(host, API_PORT, timeout=10)
    try:
        c.request("GET", "/api/peers/exchange")
        r = c.getresponse()
        body = r.read()
        head = len(f"HTTP/1.1 {r.status} {r.reason}\r\n") + sum(len(k) + len(v) + 4 for k, v in r.getheaders()) + 2
        return head + len(body), len(json.loads(body)["peers"])
    finally:
        c.close()


def proc_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def proc_cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_sockets(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                count += 1
        except OSError:
            pass
    return count


def net_bytes(pid):
    with open(f"/proc/{pid}/net/dev") as f:
        for line in f:
            if line.strip().startswith("eth0:"):
                v = line.split(":", 1)[1].split()
                return int(v[0]) + int(v[8])
    return 0


class Node:
    def __init__(self, root, i, bin_dir, ns):
        self.i = i
        self.ns = ns
        self.root = root / f"n{i}"
        self.home = self.root / "home"
        self.run_dir = self.root / "run"
        self.home.mkdir(parents=True)
        self.run_dir.mkdir(mode=0o700)
        self.bin_dir = bin_dir
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("MARROWFEN_", "MF_", "XDG_"))}
        self.env.update({"HOME": str(self.home), "XDG_RUNTIME_DIR": str(self.run_dir),
                         "MARROWFEN_LOG": os.environ.get(f"MF_SCALE_LOG_{i}", "info"),
                         "PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                         "GIT_AUTHOR_NAME": "b", "GIT_COMMITTER_NAME": "b", "GIT_AUTHOR_EMAIL": "b@x.invalid",
                         "GIT_COMMITTER_EMAIL": "b@x.invalid", "GIT_CONFIG_NOSYSTEM": "1",
                         "GIT_TERMINAL_PROMPT": "0", "MARROWFEN_DAEMON_URL": self.url})
        out = subprocess.run([f"{bin_dir}/marrowfen", "init"], env=self.env, capture_output=True, text=True,
                             check=True).stdout
        self.peer_id = re.search(r"[0-9a-f]{64}", out).group(0)
        self.repo = f"r{i}"
        work = self.root / "work"
        subprocess.run(["git", "init", "-q", "-b", "main", str(work)], env=self.env, check=True)
        (work / "f").write_text(f"node {i}\n")
        subprocess.run(["git", "-C", str(work), "add", "f"], env=self.env, check=True)
        subprocess.run(["git", "-C", str(work), "commit", "-qm", "one"], env=self.env, check=True)
        self.head = subprocess.run(["git", "-C", str(work), "rev-parse", "HEAD"], env=self.env, capture_output=True,
                                   text=True, check=True).stdout.strip()
        self.work = work
        self.proc = None

    @property
    def url(self):
        return f"http://{addr(self.i)}:{API_PORT}"

    @property
    def entry(self):
        return f"/ip4/{addr(self.i)}/tcp/{P2P_PORT}/api/{API_PORT}"

    def write_config(self, bootstrap, token):
        peers = "".join(f'    "{b}",\n' for b in bootstrap)
        (self.home / ".config/marrowfen/config.toml").write_text(
            f'data_dir = "{self.root / "data"}"\n'
            f"p2p_port = {P2P_PORT}\napi_port = {API_PORT}\n"
            "auto_seed = true\nmax_upload_rate = 0\nmax_download_rate = 0\n"
            f"bootstrap_peers = [\n{peers}]\n"
            f'cluster_token = "{token}"\n'
            "enable_mdns = false\n"
            f'\n[[repos]]\nname = "{self.repo}"\npath = "{self.work}"\nowner = "{self.peer_id}"\nseeding = true\n')

    def start(self):
        self.log = open(self.root / "daemon.log", "w")
        # `ip netns exec` execs the daemon, so this pid is the daemon's.
        self.proc = subprocess.Popen(["ip", "netns", "exec", self.ns, f"{self.bin_dir}/marrowfen", "daemon"],
                                     env=self.env, stdout=self.log, stderr=subprocess.STDOUT)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def answers(self):
        try:
            get(self.url + "/api/id", timeout=2)
            return True
        except Exception:
            return False

    def clone(self, owner, dest):
        """(worked, seconds, git's last line of complaint)."""
        t = time.monotonic()
        try:
            r = subprocess.run(["git", "clone", "-q", f"marrowfen://{owner.peer_id}/{owner.repo}", str(dest)],
                               env=self.env, capture_output=True, text=True, timeout=120)
        except subprocess.TimeoutExpired:
            return False, time.monotonic() - t, "timed out after 120 s"
        finally:
            shutil.rmtree(dest, ignore_errors=True)
        lines = [ln.strip() for ln in r.stderr.splitlines() if ln.strip()]
        return r.returncode == 0, time.monotonic() - t, (lines[-1] if lines else f"exit {r.returncode}")


def bootstrap_graph(n, graph, seeds, rng):
    edges = []
    for i in range(n):
        if graph == "chain":
            edges.append([i - 1] if i else [])
        elif graph == "random":
            e = {i - 1, rng.randrange(i - 1)} if i > 1 else ({0} if i == 1 else set())
            edges.append(sorted(e))
        else:
            edges.append([s for s in range(min(seeds, n)) if s != i])
    return edges


def inner(args):
    rng = random.Random(args.seed)
    root = Path(tempfile.mkdtemp(prefix="mf-scale-"))
    token = secrets.token_hex(16)
    nodes = []
    pool = ThreadPoolExecutor(max_workers=32)
    try:
        nodes = list(pool.map(lambda i: Node(root, i, args.bin_dir, f"{args.prefix}-{i}"), range(args.nodes)))
        graph = bootstrap_graph(args.nodes, args.graph, args.seeds, rng)
        for n, edges in zip(nodes, graph):
            n.write_config([nodes[j].entry for j in edges], token)
        t0 = time.monotonic()
        t0_wall = time.time()
        # Started in order, each after its bootstrap peers answer, as a growing network would.
        for n in nodes:
            n.start()
            time.sleep(args.stagger)
        pending = set(range(len(nodes)))
        while pending and time.monotonic() - t0 < args.timeout:
            pending = {i for i in pending if not nodes[i].answers()}
            dead = [nodes[i].i for i in pending if nodes[i].proc.poll() is not None]
            if dead:
                raise SystemExit(f"nodes {dead} exited; see {root}")
            time.sleep(0.2)
        t_up = time.monotonic() - t0
        print(f"all {len(nodes)} answer /api/id after {t_up:.1f} s (started {args.stagger}s apart)", flush=True)

        # Clones, sampled: each node tries --clones random owners, and every
        # owner is tried by some node.
        want = {(n.peer_id, n.repo) for n in nodes}
        plan = {n.i: set() for n in nodes}
        order = list(range(len(nodes)))
        rng.shuffle(order)
        for k, owner in enumerate(order):
            by = nodes[(owner + 1 + k % max(1, len(nodes) - 1)) % len(nodes)].i
            if by == owner:
                by = (by + 1) % len(nodes)
            plan[by].add(owner)
        for n in nodes:
            others = [j for j in range(len(nodes)) if j != n.i]
            while len(plan[n.i]) < min(args.clones, len(others)):
                plan[n.i].add(rng.choice(others))
        cloned_at = {}
        ok = {(a, b): False for a in plan for b in plan[a]}
        # Each clone is tried again --poll seconds after its own failure, never held back by a slower
        # one; at most 32 run at once.
        clone_pool = ThreadPoolExecutor(max_workers=32)
        running, retry_at, tries_n, reasons, took = {}, {pair: 0.0 for pair in ok}, {}, {}, []
        t1 = time.monotonic()
        while time.monotonic() - t1 < args.converge:
            now = time.monotonic()
            for pair, fut in list(running.items()):
                if not fut.done():
                    continue
                del running[pair]
                good, secs, why = fut.result()
                tries_n[pair] = tries_n.get(pair, 0) + 1
                if good:
                    ok[pair] = True
                    cloned_at[pair] = time.monotonic() - t0
                    took.append(secs)
                else:
                    reasons[why] = reasons.get(why, 0) + 1
                    retry_at[pair] = now + args.poll
            for pair, at in list(retry_at.items()):
                if at <= now and not ok[pair] and pair not in running:
                    del retry_at[pair]
                    a, b = pair
                    running[pair] = clone_pool.submit(nodes[a].clone, nodes[b], root / f"c{a}-{b}-{tries_n.get(pair, 0)}")
            if all(ok.values()):
                break
            time.sleep(0.5)
        # Clones still under way end before the idle window, which starts --converge seconds after all
        # answered whenever the clones were done, so that it finds the network as settled in every run.
        clone_pool.shutdown(wait=True, cancel_futures=True)
        time.sleep(max(0.0, t1 + args.converge - time.monotonic()))
        if took:
            first = sum(1 for pair in ok if ok[pair] and tries_n.get(pair) == 1)
            print(f"clone attempts: {sum(tries_n.values())} for {len(ok)} pairs, {first} on the first try; "
                  f"a working clone took median {statistics.median(took):.1f} s, max {max(took):.1f} s", flush=True)
        if reasons:
            print("failed attempts: " + "; ".join(f"{v} × {k[:120]}" for k, v in
                                                  sorted(reasons.items(), key=lambda kv: -kv[1])[:6]), flush=True)
        t_end = time.monotonic() - t0
        frac = sum(ok.values()) / len(ok)
        owners_ok = {b for (a, b), v in ok.items() if v}
        print(f"clones: {sum(ok.values())}/{len(ok)} ({frac:.0%}) work, {len(owners_ok)}/{len(nodes)} owners reached, "
              f"all by {max(cloned_at.values()):.1f} s" if all(ok.values()) else
              f"clones: {sum(ok.values())}/{len(ok)} ({frac:.0%}) work after {t_end:.0f} s, "
              f"{len(owners_ok)}/{len(nodes)} owners reached", flush=True)
        if not all(ok.values()):
            print("clones that never worked (through → owner): "
                  + ", ".join(f"n{a} → n{b}" for (a, b), v in sorted(ok.items()) if not v), flush=True)
        # Idle figures over a quiet window.
        pids = [n.proc.pid for n in nodes]
        cpu0 = [proc_cpu_s(p) for p in pids]
        b0 = [net_bytes(p) for p in pids]
        time.sleep(args.idle)
        cpu1 = [proc_cpu_s(p) for p in pids]
        b1 = [net_bytes(p) for p in pids]
        rss = [proc_rss_kib(p) / 1024 for p in pids]
        socks = [proc_sockets(p) for p in pids]
        cpu = [(b - a) / args.idle * 100 for a, b in zip(cpu0, cpu1)]
        byt = [(b - a) / args.idle for a, b in zip(b0, b1)]
        t_idle_end = time.time()
        busiest = max(range(len(nodes)), key=lambda k: socks[k])
        # After the first two minutes of the run, and after the first two once all nodes answered.
        late_from = t0_wall + 120
        settled_from = t0_wall + t_up + 120
        failed = late = settled = 0
        refused = {k: 0 for k in REFUSALS}
        for n in nodes:
            f, (l, m), r = log_counts((n.root / "daemon.log").read_text(errors="replace"), (late_from, settled_from))
            failed += f
            late += l
            settled += m
            for k in REFUSALS:
                refused[k] += r[k]
        late_rate = late / len(nodes) / max(1e-9, (t_idle_end - late_from) / 60)
        settled_rate = settled / len(nodes) / max(1e-9, (t_idle_end - settled_from) / 60)
        print(f"idle {args.idle:.0f} s: RSS median {statistics.median(rss):.1f} MiB max {max(rss):.1f}; "
              f"CPU median {statistics.median(cpu):.2f}% max {max(cpu):.2f}%; "
              f"eth0 bytes/s median {statistics.median(byt):.0f} max {max(byt):.0f}", flush=True)
        print(f"busiest node n{busiest}: {socks[busiest]} sockets (median {statistics.median(socks):.0f})", flush=True)
        print(f"failed-connection warnings: {failed} in all, {late} after the first 2 min "
              f"({late_rate:.2f} per node per minute), {settled} from 2 min after all answered "
              f"({settled_rate:.2f} per node per minute); refused by the nodes' limits: "
              + ", ".join(f"'{k}' {v}" for k, v in refused.items()), flush=True)

        # A seed's exchange answer, and the load of a seed of 10,000 children that ask the way these
        # do: each turn (30 s) a child asks ceil(K/8) of its K seeds, so a seed gets 1/K of them.
        seeds = list(range(min(args.seeds, len(nodes)))) if args.graph == "seeds" else [0]
        sizes = [exchange_answer_size(addr(i)) for i in seeds]
        size = statistics.median(b for b, _ in sizes)
        k = len(seeds) if args.graph == "seeds" else 3
        per_seed = 10_000 * math.ceil(k / 8) / k / 30
        print(f"exchange answer of the seeds: {size:.0f} bytes ({', '.join(f'{p} entries' for _, p in sizes)}); "
              f"10,000 children on {k} seeds: {per_seed:.0f} requests/s and {per_seed * size / 1e6:.2f} MB/s per seed "
              f"(asking every seed each turn: {10_000 / 30:.0f} requests/s, {10_000 / 30 * size / 1e6:.2f} MB/s)", flush=True)

        done_after = max(cloned_at.values()) - t_up if all(ok.values()) else None
        print(f"ROW | {args.nodes} | {args.graph} | {t_up:.1f} s | "
              + (f"{done_after:.0f} s" if done_after is not None else "—")
              + f" | {frac:.0%} | {len(owners_ok)}/{len(nodes)} | {statistics.median(rss):.0f} MiB | "
              f"{statistics.median(cpu):.2f}% | {statistics.median(byt):,.0f} | {socks[busiest]} | "
              f"{failed:,} / {late_rate:.2f} / {settled_rate:.2f} | " + " / ".join(f"{v:,}" for v in refused.values()) + " |", flush=True)
        if args.keep:
            print(f"kept {root}")
    finally:
        for n in nodes:
            n.stop()
        pool.shutdown()
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nodes", type=int, default=10)
    ap.add_argument("--graph", choices=("chain", "random", "seeds"), default="random")
    ap.add_argument("--seeds", type=int, default=3, help="seed count for --graph seeds")
    ap.add_argument("--clones", type=int, default=2, help="owners each node clones from")
    ap.add_argument("--stagger", type=float, default=0.2, help="seconds between daemon starts")
    ap.add_argument("--timeout", type=float, default=120, help="seconds for all to answer")
    ap.add_argument("--converge", type=float, default=300, help="seconds for clones; the idle window follows")
    ap.add_argument("--poll", type=float, default=5, help="seconds before a failed clone is tried again")
    ap.add_argument("--idle", type=float, default=30)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep", action="store_true", help="keep the node folders (logs)")
    ap.add_argument("--bin-dir", default=str(HERE.parent / "build/release/bin"))
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--prefix", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.bin_dir = os.path.abspath(args.bin_dir)
    if args.inner:
        signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
        return inner(args)
    if os.geteuid() != 0:
        raise SystemExit("needs root: it makes network namespaces")
    if not os.path.exists(f"{args.bin_dir}/marrowfen"):
        raise SystemExit(f"missing {args.bin_dir}/marrowfen: build the release tree first")
    net = Net(args.nodes)

    def on_signal(signum, _frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    child = None
    try:
        net.up()
        child = subprocess.Popen(["ip", "netns", "exec", net.hub, sys.executable, __file__, "--inner",
                                  "--prefix", net.prefix] + sys.argv[1:])
        return child.wait()
    except KeyboardInterrupt:
        if child and child.poll() is None:
            child.send_signal(signal.SIGTERM)
            child.wait()
        return 130
    finally:
        net.down()


if __name__ == "__main__":
    sys.exit(main() or 0)
