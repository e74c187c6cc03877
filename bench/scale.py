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

A clone counts only when its HEAD and its file are the owner's. After the first round of clones a
fault can follow (--fault), for --fault-secs, then a second round of clones whose every pair must
work within --after-fault seconds of the fault's end:
  partition  the network cut into halves by nftables rules in every node's namespace, then healed
  delay      a third of the nodes' links delayed 200 ms ± 50 ms each way (a vde switch and wirefilter
             between the node's veth and the bridge), then put back
  churn      5 % of the nodes restarted each minute: half of them on a new address, a quarter with
             a new identity (and so a new peer id for their repository)
--clone-sample K clones only K random pairs a round and reaches every owner with a listing of its
refs (`git ls-remote` through another node, its branch checked against the owner's commit): on two
CPUs a few hundred clones take longer than a round's window, a listing far less.
--break isolated starts every node with no bootstrap peer: a network the bench must report broken.
The last line is "VERDICT: OK" or "VERDICT: BROKEN: …", and the exit status 0 or 1 says the same.
Needs nftables for partition and vde-switch, vde-wirefilter for delay (`make bench-deps`).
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


def addr(i, gen=0):
    # A node moved to a new address takes the next generation's block: 10.77.(100·gen + i/250).x
    return f"10.77.{100 * gen + i // 250}.{i % 250 + 1}"


def mac(i):
    return f"02:77:00:00:{i >> 8:02x}:{i & 255:02x}"


HUB_ADDR, HUB_MAC = "10.77.255.254", "02:77:00:00:ff:fe"


def batch(ns, lines):
    r = subprocess.run(["ip", "-n", ns, "-batch", "-"], input="\n".join(lines) + "\n", capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"ip -n {ns} -batch failed: {r.stderr.strip()}")


class Net:
    def __init__(self, n, prefix=None):
        self.prefix = prefix or f"mfs{os.getpid()}"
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

    def move(self, moves):
        """Gives nodes new addresses: [(i, old, new)]. Every namespace learns the new neighbour and
        forgets the old, so the old address answers nobody, as a node that left it."""
        for i, old, new in moves:
            batch(self.ns(i), [f"addr del {old}/16 dev eth0", f"addr add {new}/16 dev eth0"])
        for j in range(self.n):
            lines = []
            for i, old, new in moves:
                if i != j:
                    lines += [f"neigh del {old} dev eth0", f"neigh replace {new} lladdr {mac(i)} dev eth0 nud permanent"]
            if lines:
                batch_lenient(self.ns(j), lines)
        batch_lenient(self.hub, [x for i, old, new in moves for x in
                                 (f"neigh del {old} dev br0", f"neigh replace {new} lladdr {mac(i)} dev br0 nud permanent")])

    def partition(self, side, addrs):
        """Cuts every node off from the nodes of the other side (side[i] is 0 or 1); the hub, where
        the bench's own requests come from, still reaches all."""
        for i in range(self.n):
            others = ", ".join(a for j, a in enumerate(addrs) if side[j] != side[i])
            rules = ("table inet mfscale {\n"
                     f"  set other {{ type ipv4_addr; elements = {{ {others} }} }}\n"
                     "  chain in { type filter hook input priority 0; policy accept; ip saddr @other drop; }\n"
                     "  chain out { type filter hook output priority 0; policy accept; ip daddr @other drop; }\n"
                     "}\n")
            r = subprocess.run(["ip", "netns", "exec", self.ns(i), "nft", "-f", "-"], input=rules,
                               capture_output=True, text=True)
            if r.returncode != 0:
                raise SystemExit(f"nft in {self.ns(i)} failed: {r.stderr.strip()}")

    def heal(self):
        for i in range(self.n):
            sh("ip", "netns", "exec", self.ns(i), "nft", "delete", "table", "inet", "mfscale", check=False)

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


def batch_lenient(ns, lines):
    # -force goes on past lines that fail (a neighbour entry that is not there to delete)
    subprocess.run(["ip", "-force", "-n", ns, "-batch", "-"], input="\n".join(lines) + "\n", capture_output=True,
                   text=True)


class Delays:
    """Delays the links of some nodes, both ways: the node's veth goes from the bridge onto a bridge
    of its own with tap A; a vde switch on A and wirefilter between it and tap B, which sits on the
    network's bridge, hold each packet MS ± JITTER. Runs in the hub's namespace (this process's)."""

    def __init__(self, root):
        self.root = root
        self.links = {}  # node → (switch pid, wirefilter process)

    def add(self, i, ms, jitter):
        d = self.root / f"vde{i}"
        d.mkdir(exist_ok=True)
        br, ta, tb = f"bd{i}", f"ta{i}", f"tb{i}"
        for cmd in (["link", "add", br, "type", "bridge"], ["link", "set", br, "up"],
                    ["tuntap", "add", ta, "mode", "tap"], ["tuntap", "add", tb, "mode", "tap"],
                    ["link", "set", f"v{i}", "nomaster"], ["link", "set", f"v{i}", "master", br],
                    ["link", "set", ta, "master", br, "up"], ["link", "set", tb, "master", "br0", "up"]):
            sh("ip", *cmd)
        log = open(d / "log", "w")
        sh("vde_switch", "--daemon", "--hub", "--tap", ta, "--sock", str(d / "sw"), "--pidfile", str(d / "pid"))
        # wirefilter ends when its standard input does: it keeps an open pipe of ours.
        wf = subprocess.Popen(["wirefilter", "-v", f"{d / 'sw'}:tap://{tb}", "-d", f"{ms}+{jitter}"],
                              stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        for _ in range(50):
            if (d / "pid").exists() and (d / "pid").read_text().strip():
                break
            time.sleep(0.1)
        self.links[i] = (int((d / "pid").read_text()), wf)

    def remove_all(self):
        for i, (sw, wf) in list(self.links.items()):
            wf.kill()
            wf.wait()
            try:
                os.kill(sw, signal.SIGTERM)
            except OSError:
                pass
            sh("ip", "link", "set", f"v{i}", "nomaster", check=False)
            sh("ip", "link", "set", f"v{i}", "master", "br0", check=False)
            for dev in (f"ta{i}", f"tb{i}", f"bd{i}"):
                sh("ip", "link", "del", dev, check=False)
        self.links = {}


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return json.loads(r.read())


# Log lines of failed connections, and of connections a node's own limits refused.
FAILED = ("connection failed", "Failed to dial")
REFUSALS = ("too many connections to the peer", "too many incoming connections", "too many pending incoming connections")
LEVELS = ("warn", "warning", "error", "critical")
_VARIABLE = [(re.compile(r"[0-9a-f]{16,}"), "<id>"), (re.compile(r"\b(12D3KooW|Qm)[1-9A-HJ-NP-Za-km-z]{20,}"), "<peer>"), (re.compile(r"/ip[46]/[^\s,;)\]]+"), "<addr>"),
             (re.compile(r"\b\d+(\.\d+){3}(:\d+)?\b"), "<ip>"), (re.compile(r"\d+(\.\d+)?"), "<n>")]


def log_kind(text):
    """A log message with its ids, addresses and numbers blanked, so that one kind counts as one."""
    for rx, sub in _VARIABLE:
        text = rx.sub(sub, text)
    return text[:140]


def log_counts(text, after):
    """Warnings and errors of one log: (failed-connection warnings, those at or after each time in
    `after`, refusals by kind, {(level, kind): [count, count at or after after[0]]})."""
    failed = 0
    late = [0] * len(after)
    refused = {k: 0 for k in REFUSALS}
    kinds = {}
    for line in text.splitlines():
        for k in REFUSALS:
            if k in line:
                refused[k] += 1
        parts = line.split(None, 2)
        if len(parts) < 3 or parts[1].lower() not in LEVELS:
            continue
        try:
            at = datetime.datetime.strptime(parts[0], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                tzinfo=datetime.timezone.utc).timestamp()
        except ValueError:
            at = None
        level = "error" if parts[1].lower() in ("error", "critical") else "warn"
        entry = kinds.setdefault((level, log_kind(parts[2])), [0, 0])
        entry[0] += 1
        if at is not None and after and at >= after[0]:
            entry[1] += 1
        if level != "warn" or not any(f in parts[2] for f in FAILED):
            continue
        failed += 1
        if at is None:
            continue
        for k, t in enumerate(after):
            if at >= t:
                late[k] += 1
    return failed, late, refused, kinds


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
    """CPU seconds of the process's threads, from the scheduler's nanosecond clock (the clock ticks
    of /proc/<pid>/stat count 10 ms, coarser than a node's idle minute)."""
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9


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
        self.ip = addr(i)
        self.gen = 0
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
        self.content = (work / "f").read_text()
        self.proc = None

    @property
    def url(self):
        return f"http://{self.ip}:{API_PORT}"

    @property
    def entry(self):
        return f"/ip4/{self.ip}/tcp/{P2P_PORT}/api/{API_PORT}"

    def new_identity(self):
        """A fresh key, so a new peer id; its repository's owner follows."""
        for f in (self.home / ".config/marrowfen").glob("identity.*"):
            f.unlink()
        out = subprocess.run([f"{self.bin_dir}/marrowfen", "init"], env=self.env, capture_output=True, text=True,
                             check=True).stdout
        self.peer_id = re.search(r"[0-9a-f]{64}", out).group(0)
        self.write_config(self.bootstrap, self.token)

    def write_config(self, bootstrap, token):
        self.bootstrap, self.token = bootstrap, token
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
        self.env["MARROWFEN_DAEMON_URL"] = self.url
        self.log = open(self.root / "daemon.log", "a")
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

    def clone(self, owner, dest, timeout=120):
        """(worked, seconds, why not): a clone works when git says so and its HEAD and file are the
        owner's."""
        t = time.monotonic()
        try:
            r = subprocess.run(["git", "clone", "-q", f"marrowfen://{owner.peer_id}/{owner.repo}", str(dest)],
                               env=self.env, capture_output=True, text=True, timeout=timeout)
            secs = time.monotonic() - t
            if r.returncode != 0:
                lines = [ln.strip() for ln in r.stderr.splitlines() if ln.strip()]
                return False, secs, (lines[-1] if lines else f"exit {r.returncode}")
            head = subprocess.run(["git", "-C", str(dest), "rev-parse", "HEAD"], env=self.env, capture_output=True,
                                  text=True).stdout.strip()
            if head != owner.head:
                return False, secs, f"cloned HEAD {head[:12] or '(none)'} is not the owner's {owner.head[:12]}"
            try:
                content = (dest / "f").read_text()
            except OSError:
                content = None
            if content != owner.content:
                return False, secs, "cloned file f is not the owner's"
            return True, secs, ""
        except subprocess.TimeoutExpired:
            return False, time.monotonic() - t, f"timed out after {timeout:.0f} s"
        finally:
            shutil.rmtree(dest, ignore_errors=True)

    def reach(self, owner, dest, timeout=120):
        """(worked, seconds, why not): the owner is reached when `git ls-remote` through this node
        lists the owner's commit as its branch; `dest` is unused (no files)."""
        t = time.monotonic()
        try:
            r = subprocess.run(["git", "ls-remote", f"marrowfen://{owner.peer_id}/{owner.repo}"],
                               env=self.env, capture_output=True, text=True, timeout=timeout)
            secs = time.monotonic() - t
            if r.returncode != 0:
                lines = [ln.strip() for ln in r.stderr.splitlines() if ln.strip()]
                return False, secs, (lines[-1] if lines else f"exit {r.returncode}")
            listed = dict(reversed(ln.split("\t", 1)) for ln in r.stdout.splitlines() if "\t" in ln)
            if listed.get("refs/heads/main") != owner.head:
                return False, secs, f"listed main {listed.get('refs/heads/main', '(none)')[:12]} is not the owner's {owner.head[:12]}"
            return True, secs, ""
        except subprocess.TimeoutExpired:
            return False, time.monotonic() - t, f"timed out after {timeout:.0f} s"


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


def clone_plan(nodes, per_node, rng):
    """Pairs (through, owner): each node tries `per_node` random owners, and every owner is tried by
    some node other than itself."""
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
        while len(plan[n.i]) < min(per_node, len(others)):
            plan[n.i].add(rng.choice(others))
    return sorted((a, b) for a in plan for b in plan[a])


def round_plan(nodes, per_node, sample, rng):
    """{pair: "clone" | "reach"}: with no sample every planned pair is cloned; with one, each owner
    is reached (its refs listed through another node) and `sample` random pairs are cloned."""
    pairs = clone_plan(nodes, per_node, rng)
    if not sample:
        return {pair: "clone" for pair in pairs}
    plan = {}
    for a, b in pairs:
        if not any(o == b for _, o in plan):
            plan[(a, b)] = "reach"
    for pair in rng.sample(pairs, min(sample, len(pairs))):
        plan[pair] = "clone"
    return plan


def clone_round(nodes, plan, window, poll, root, tag):
    """Tries each pair of `plan` (a clone, or a listing of the owner's refs) until it works or
    `window` seconds have passed, each tried again `poll` seconds after its own failure, never held
    back by a slower one; at most 32 at once."""
    pairs = list(plan)
    ok = {pair: False for pair in pairs}
    pool = ThreadPoolExecutor(max_workers=32)
    running, retry_at, tries, reasons, took, worked_at = {}, {pair: 0.0 for pair in ok}, {}, {}, [], {}
    t1 = time.monotonic()
    while time.monotonic() - t1 < window:
        now = time.monotonic()
        for pair, fut in list(running.items()):
            if not fut.done():
                continue
            del running[pair]
            good, secs, why = fut.result()
            tries[pair] = tries.get(pair, 0) + 1
            if good:
                ok[pair] = True
                worked_at[pair] = time.monotonic() - t1
                took.append(secs)
            else:
                why = log_kind(why)
                reasons[why] = reasons.get(why, 0) + 1
                retry_at[pair] = now + poll
        for pair, at in list(retry_at.items()):
            if at <= now and not ok[pair] and pair not in running:
                del retry_at[pair]
                a, b = pair
                check = nodes[a].clone if plan[pair] == "clone" else nodes[a].reach
                running[pair] = pool.submit(check, nodes[b], root / f"c{tag}-{a}-{b}-{tries.get(pair, 0)}")
        if all(ok.values()):
            break
        time.sleep(0.5)
    # Clones under way past the window are not counted; they end before anything else is measured.
    pool.shutdown(wait=True, cancel_futures=True)
    return {"ok": ok, "tries": tries, "reasons": reasons, "took": took, "worked_at": worked_at, "plan": plan}


def report_round(label, r, n_nodes, window):
    """Prints a round of clones; gives the problem it shows, if any."""
    ok, tries = r["ok"], r["tries"]
    good = sum(ok.values())
    if r["took"]:
        first = sum(1 for pair in ok if ok[pair] and tries.get(pair) == 1)
        print(f"{label}: clone attempts {sum(tries.values())} for {len(ok)} pairs, {first} on the first try; "
              f"a working clone took median {statistics.median(r['took']):.1f} s, max {max(r['took']):.1f} s", flush=True)
    if r["reasons"]:
        print(f"{label}: failed attempts: " + "; ".join(f"{v} × {k[:120]}" for k, v in
                                                        sorted(r["reasons"].items(), key=lambda kv: -kv[1])[:6]), flush=True)
    owners = {b for (a, b), v in ok.items() if v}
    last = max(r["worked_at"].values()) if r["worked_at"] else None
    plan = r["plan"]
    clones = [pair for pair in ok if plan[pair] == "clone"]
    reaches = [pair for pair in ok if plan[pair] == "reach"]
    cloned = sum(ok[pair] for pair in clones)
    reached = sum(ok[pair] for pair in reaches)
    listing = f"listings {reached}/{len(reaches)} give the owner's branch, " if reaches else ""
    print(f"{label}: clones {cloned}/{len(clones)} ({cloned / max(1, len(clones)):.0%}) work with the owner's HEAD and "
          f"file, {listing}{len(owners)}/{n_nodes} owners reached"
          + (f", the last after {last:.1f} s" if last is not None else ""), flush=True)
    if good == len(ok):
        return None
    print(f"{label}: pairs that never worked (through → owner): "
          + ", ".join(f"n{a} → n{b}{'' if plan[(a, b)] == 'clone' else ' (listing)'}"
                      for (a, b), v in sorted(ok.items()) if not v)[:2000], flush=True)
    # A pair the window ended before it was tried failed no clone: the round's pace (32 at a time)
    # ran out, which the verdict says apart from clones that were tried and failed.
    untried = sum(1 for pair, v in ok.items() if not v and tries.get(pair, 0) == 0)
    why = f" ({untried} of them never tried: 32 at a time took the whole window)" if untried else ""
    what = "clones" if not reaches else "clones and listings"
    return f"{len(ok) - good} of {len(ok)} {what} {label} did not work within {window:.0f} s{why}"


def churn(args, net, nodes, rng, t_end):
    """Restarts 5 % of the nodes each minute until t_end: half on a new address, a quarter with a
    new identity."""
    rounds = 0
    moved = renamed = 0
    while time.monotonic() < t_end:
        t_round = time.monotonic()
        k = max(1, math.ceil(len(nodes) * 0.05))
        chosen = rng.sample(range(len(nodes)), k)
        movers = set(chosen[: math.ceil(k / 2)])
        newids = set(chosen[len(chosen) - max(1, k // 4):]) if k >= 2 else set()
        for i in chosen:
            nodes[i].stop()
        moves = []
        for i in movers:
            n = nodes[i]
            n.gen += 1
            new = addr(i, n.gen)
            moves.append((i, n.ip, new))
            n.ip = new
        if moves:
            net.move(moves)
        for i in newids:
            nodes[i].new_identity()
        for i in chosen:
            nodes[i].start()
        rounds += 1
        moved += len(movers)
        renamed += len(newids)
        time.sleep(max(0.0, min(60.0 - (time.monotonic() - t_round), t_end - time.monotonic())))
    print(f"churn: {rounds} rounds, {rounds * max(1, math.ceil(len(nodes) * 0.05))} restarts, {moved} on a new "
          f"address, {renamed} with a new identity", flush=True)


def round_trip(ip):
    r = subprocess.run(["ping", "-c", "5", "-i", "0.2", "-q", ip], capture_output=True, text=True)
    m = re.search(r"= [\d.]+/([\d.]+)/", r.stdout)
    return f"{float(m.group(1)):.0f} ms" if m else "no answer"


def inner(args):
    rng = random.Random(args.seed)
    root = Path(tempfile.mkdtemp(prefix="mf-scale-"))
    token = secrets.token_hex(16)
    nodes = []
    problems = []
    net = Net(args.nodes, args.prefix)
    delays = Delays(root)
    pool = ThreadPoolExecutor(max_workers=32)
    try:
        nodes = list(pool.map(lambda i: Node(root, i, args.bin_dir, f"{args.prefix}-{i}"), range(args.nodes)))
        graph = bootstrap_graph(args.nodes, args.graph, args.seeds, rng)
        for n, edges in zip(nodes, graph):
            n.write_config([] if args.break_ == "isolated" else [nodes[j].entry for j in edges], token)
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
        if pending:
            problems.append(f"{len(pending)} nodes did not answer /api/id within {args.timeout:.0f} s")
        print(f"all {len(nodes) - len(pending)} of {len(nodes)} answer /api/id after {t_up:.1f} s "
              f"(started {args.stagger}s apart)", flush=True)

        first = clone_round(nodes, round_plan(nodes, args.clones, args.clone_sample, rng), args.converge, args.poll, root, "a")
        p = report_round("first round", first, len(nodes), args.converge)
        if p:
            problems.append(p)
        done_after = max(first["worked_at"].values()) if all(first["ok"].values()) else None
        frac = sum(first["ok"].values()) / max(1, len(first["ok"]))
        owners_ok = {b for (a, b), v in first["ok"].items() if v}

        after = None
        if args.fault != "none":
            t_fault = time.monotonic()
            t_fault_end = t_fault + args.fault_secs
            if args.fault == "partition":
                side = [0 if i < len(nodes) // 2 else 1 for i in range(len(nodes))]
                net.partition(side, [n.ip for n in nodes])
                print(f"partition: {side.count(0)} and {side.count(1)} nodes cut apart for {args.fault_secs:.0f} s",
                      flush=True)
                # The cut must hold: a clone across it fails while one within a half still works.
                a, b = 0, len(nodes) - 1
                across = nodes[a].clone(nodes[b], root / "cut-across", timeout=max(5.0, args.fault_secs / 3))
                within = nodes[a].clone(nodes[1 % len(nodes)], root / "cut-within", timeout=max(5.0, args.fault_secs / 3)) \
                    if len(nodes) > 3 else (True, 0, "")
                print(f"partition: a clone across the cut {'WORKED' if across[0] else 'failed (' + across[2][:80] + ')'}, "
                      f"one within a half {'worked' if within[0] else 'FAILED (' + within[2][:80] + ')'}", flush=True)
                if across[0]:
                    problems.append("a clone across the partition worked: the fault did not hold")
                time.sleep(max(0.0, t_fault_end - time.monotonic()))
                net.heal()
            elif args.fault == "delay":
                slow = sorted(rng.sample(range(len(nodes)), max(1, len(nodes) // 3)))
                for i in slow:
                    delays.add(i, 200, 50)
                print(f"delay: {len(slow)} links at 200 ms ± 50 ms each way; round trip from the hub to "
                      f"n{slow[0]}: {round_trip(nodes[slow[0]].ip)}, to an undelayed node: "
                      f"{round_trip(nodes[next(i for i in range(len(nodes)) if i not in slow)].ip)}", flush=True)
                during = clone_round(nodes, round_plan(nodes, args.clones, args.clone_sample, rng), args.fault_secs, args.poll, root, "d")
                p = report_round("during the delay", during, len(nodes), args.fault_secs)
                if p:
                    problems.append(p)
                time.sleep(max(0.0, t_fault_end - time.monotonic()))
                delays.remove_all()
            elif args.fault == "churn":
                churn(args, net, nodes, rng, t_fault_end)
            after = clone_round(nodes, round_plan(nodes, args.clones, args.clone_sample, rng), args.after_fault, args.poll, root, "b")
            p = report_round("after the fault", after, len(nodes), args.after_fault)
            if p:
                problems.append(p)
        dead = [n.i for n in nodes if n.proc.poll() is not None]
        if dead:
            problems.append(f"nodes {dead} exited")

        # Idle figures over whole rounds of the nodes' periodic work.
        pids = [n.proc.pid for n in nodes if n.proc.poll() is None]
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
        busiest = max(range(len(pids)), key=lambda k: socks[k])
        # After the first two minutes of the run, and after the first two once all nodes answered.
        late_from = t0_wall + 120
        settled_from = t0_wall + t_up + 120
        failed = late = settled = 0
        refused = {k: 0 for k in REFUSALS}
        kinds = {}
        for n in nodes:
            f, (l, m), r, kd = log_counts((n.root / "daemon.log").read_text(errors="replace"), (late_from, settled_from))
            failed += f
            late += l
            settled += m
            for k in REFUSALS:
                refused[k] += r[k]
            for key, (c_all, c_late) in kd.items():
                e = kinds.setdefault(key, [0, 0])
                e[0] += c_all
                e[1] += c_late
        late_rate = late / len(nodes) / max(1e-9, (t_idle_end - late_from) / 60)
        settled_rate = settled / len(nodes) / max(1e-9, (t_idle_end - settled_from) / 60)
        print(f"idle {args.idle:.0f} s: RSS median {statistics.median(rss):.1f} MiB max {max(rss):.1f}; "
              f"CPU median {statistics.median(cpu):.3f}% max {max(cpu):.3f}%; "
              f"eth0 bytes/s median {statistics.median(byt):.0f} max {max(byt):.0f}", flush=True)
        print(f"busiest node: {socks[busiest]} sockets (median {statistics.median(socks):.0f})", flush=True)
        print(f"failed-connection warnings: {failed} in all, {late} after the first 2 min "
              f"({late_rate:.2f} per node per minute), {settled} from 2 min after all answered "
              f"({settled_rate:.2f} per node per minute); refused by the nodes' limits: "
              + ", ".join(f"'{k}' {v}" for k, v in refused.items()), flush=True)
        n_warn = sum(v[0] for (lv, _), v in kinds.items() if lv == "warn")
        n_err = sum(v[0] for (lv, _), v in kinds.items() if lv == "error")
        print(f"warnings and errors of all logs: {n_warn} warnings, {n_err} errors, {len(kinds)} kinds; "
              "the most frequent (all / after the first 2 min):", flush=True)
        for (lv, text), (c_all, c_late) in sorted(kinds.items(), key=lambda kv: -kv[1][0])[:12]:
            print(f"  {c_all:>7,} / {c_late:>7,}  {lv:5} {text}", flush=True)

        # A seed's exchange answer, and the load of a seed of 10,000 children that ask the way these
        # do: each turn (30 s) a child asks ceil(K/8) of its K seeds, so a seed gets 1/K of them.
        seeds = list(range(min(args.seeds, len(nodes)))) if args.graph == "seeds" else [0]
        sizes = [exchange_answer_size(nodes[i].ip) for i in seeds]
        size = statistics.median(b for b, _ in sizes)
        k = len(seeds) if args.graph == "seeds" else 3
        per_seed = 10_000 * math.ceil(k / 8) / k / 30
        print(f"exchange answer of the seeds: {size:.0f} bytes ({', '.join(f'{p} entries' for _, p in sizes)}); "
              f"10,000 children on {k} seeds: {per_seed:.0f} requests/s and {per_seed * size / 1e6:.2f} MB/s per seed "
              f"(asking every seed each turn: {10_000 / 30:.0f} requests/s, {10_000 / 30 * size / 1e6:.2f} MB/s) — "
              "computed by that model, not measured", flush=True)

        after_txt = "—"
        if after is not None:
            good = sum(after["ok"].values())
            last = max(after["worked_at"].values()) if after["worked_at"] else None
            after_txt = f"{good}/{len(after['ok'])}" + (f" by {last:.0f} s" if good == len(after["ok"]) else "")
        print(f"ROW | {args.nodes} | {args.graph} | {args.fault}{' / ' + args.break_ if args.break_ != 'none' else ''} | "
              f"{t_up:.1f} s | " + (f"{done_after:.0f} s" if done_after is not None else "—")
              + f" | {frac:.0%} | {len(owners_ok)}/{len(nodes)} | {after_txt} | {statistics.median(rss):.0f} MiB | "
              f"{statistics.median(cpu):.3f}% | {statistics.median(byt):,.0f} | {socks[busiest]} | "
              f"{failed:,} / {late_rate:.2f} / {settled_rate:.2f} | {n_warn:,} / {n_err:,} | "
              + " / ".join(f"{v:,}" for v in refused.values()) + " |", flush=True)
        if args.keep:
            print(f"kept {root}")
    finally:
        delays.remove_all()
        for n in nodes:
            n.stop()
        pool.shutdown()
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    if problems:
        print("VERDICT: BROKEN: " + "; ".join(problems), flush=True)
        return 1
    print("VERDICT: OK", flush=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nodes", type=int, default=10)
    ap.add_argument("--graph", choices=("chain", "random", "seeds"), default="random")
    ap.add_argument("--seeds", type=int, default=3, help="seed count for --graph seeds")
    ap.add_argument("--clones", type=int, default=2, help="owners each node clones from")
    ap.add_argument("--clone-sample", type=int, default=0,
                    help="clone only this many random pairs a round; every owner is then reached by a listing "
                         "of its refs through another node (git ls-remote), a cheaper check that it is reachable")
    ap.add_argument("--stagger", type=float, default=0.2, help="seconds between daemon starts")
    ap.add_argument("--timeout", type=float, default=120, help="seconds for all to answer")
    ap.add_argument("--converge", type=float, default=300, help="seconds for clones; the idle window follows")
    ap.add_argument("--poll", type=float, default=5, help="seconds before a failed clone is tried again")
    ap.add_argument("--idle", type=float, default=600,
                    help="seconds of the idle window: two of the nodes' longest periodic rounds (300 s)")
    ap.add_argument("--fault", choices=("none", "partition", "delay", "churn"), default="none")
    ap.add_argument("--fault-secs", type=float, default=120, help="how long the fault lasts")
    ap.add_argument("--after-fault", type=float, default=120,
                    help="seconds after the fault's end within which every sampled clone must work")
    ap.add_argument("--break", dest="break_", choices=("none", "isolated"), default="none",
                    help="isolated: no node knows another (the bench must report it broken)")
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
    need = {"partition": ["nft"], "delay": ["vde_switch", "wirefilter", "ping"]}.get(args.fault, [])
    missing = [t for t in need if not shutil.which(t)]
    if missing:
        raise SystemExit(f"--fault {args.fault} needs {', '.join(missing)}: run `make bench-deps`")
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
