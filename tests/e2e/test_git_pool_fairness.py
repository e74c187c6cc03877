"""A handful of addresses hammering the git-backed routes as fast as their rate limit lets them
must not make another address's tree, file and log requests wait behind them: each completes
within a second and a half of what it takes on the idle daemon. Nor may they hold up the node's
own user pushing through the remote helper: the push completes within a few seconds of its idle
time."""
import http.client
import subprocess
import threading
import time

from exchange_util import git, hosting_node

FLOODERS = [f"127.0.0.{i}" for i in range(2, 8)]
CONNECTIONS = 24  # per flooding address; the daemon admits 64
ROUNDS = 3  # of the victim's calls under the flood
FILES = 40
ADDED_WAIT = 1.5  # seconds a victim's call may take beyond its time on the idle daemon (a loaded machine)
# A push is a dozen processes one after another on both sides (git, the helper, its git runs, the
# daemon's unbundling and ref update), each slowed on a loaded machine; waiting behind the flood
# made it 8-14 s against about 1 s idle.
ADDED_PUSH_WAIT = 5.0


def get(port, path, source="127.0.0.1", conn=None):
    c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(source, 0))
    c.request("GET", path)
    r = c.getresponse()
    r.read()
    if conn is None:
        c.close()
    return r.status, (r.getheader("connection") or "").lower()


class Flood:
    """Every flooding connection asks for trees, files and logs back to back, as fast as the
    daemon answers, until its address is refused (429) or the flood is stopped."""

    def __init__(self, port):
        self.port, self.lock, self.stop = port, threading.Lock(), threading.Event()
        self.ok, self.limited, self.other = 0, 0, []
        self.threads = [threading.Thread(target=self.run, args=(src, k), daemon=True)
                        for src in FLOODERS for k in range(CONNECTIONS)]

    def run(self, source, k):
        paths = ["/api/repos/proj/tree?ref=main", "/api/repos/proj/log",
                 *(f"/api/repos/proj/file?ref=main&path=d/f{i}.txt" for i in range(FILES))]
        i, conn = k, None
        while not self.stop.is_set():
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120, source_address=(source, 0))
                status, connection = get(self.port, paths[i % len(paths)], conn=conn)
            except OSError as e:
                with self.lock:
                    self.other.append(repr(e))
                return
            i += 1
            with self.lock:
                if status == 200:
                    self.ok += 1
                elif status == 429:
                    self.limited += 1
                else:
                    self.other.append(status)
            if status != 200:
                conn.close()
                return
            if connection == "close":
                conn.close()
                conn = None
        if conn is not None:
            conn.close()

    def start(self):
        for t in self.threads:
            t.start()

    def running(self):
        return any(t.is_alive() for t in self.threads)

    def answered(self):
        with self.lock:
            return self.ok

    def join(self):
        self.stop.set()
        for t in self.threads:
            t.join(180)


class Victim:
    """Browses from 127.0.0.1 and pushes a new commit with git through the remote helper, noting
    how long each call took."""

    def __init__(self, n, work, env):
        self.n, self.work, self.env, self.pushes = n, work, env, 0

    def commit(self):
        self.pushes += 1
        (self.work / f"p{self.pushes}.txt").write_text(f"push {self.pushes}\n")
        git("add", "-A", cwd=self.work, env=self.env)
        git("commit", "-qm", f"push {self.pushes}", cwd=self.work, env=self.env)

    def push(self):
        r = subprocess.run(["git", "push", "-q", f"marrowfen://{self.n.peer_id}/proj", f"HEAD:refs/heads/p{self.pushes}"],
                           cwd=self.work, env=self.env, capture_output=True, text=True, timeout=180)
        assert r.returncode == 0, r.stderr
        return 200

    def calls(self):
        port = self.n.api_port
        return [
            ("tree", None, lambda: get(port, "/api/repos/proj/tree?ref=main&path=d")[0]),
            ("file", None, lambda: get(port, "/api/repos/proj/file?ref=main&path=d/f1.txt")[0]),
            ("log", None, lambda: get(port, "/api/repos/proj/log")[0]),
            ("push", self.commit, self.push),
        ]

    def round(self, flood=None):
        """One call of each kind: (kind, seconds, flood answers by its end)."""
        out = []
        for kind, prepare, call in self.calls():
            if prepare:
                prepare()
            t0 = time.monotonic()
            assert call() == 200, kind
            took = time.monotonic() - t0
            before = flood.answered() if flood else 0
            out.append((kind, took, before))
        return out


def make_hosted(n, env):
    d = n.hosted / "d"
    d.mkdir()
    for c in range(3):
        for i in range(FILES):
            (d / f"f{i}.txt").write_text(f"file {i} at {c}\n" * 50)
        git("add", "-A", cwd=n.hosted, env=env)
        git("commit", "-qm", f"round {c}", cwd=n.hosted, env=env)


def test_browsing_and_pushing_stay_quick_while_other_addresses_flood(tmp_path):
    n = hosting_node(tmp_path)
    try:
        env = n.git_env()
        make_hosted(n, env)
        work = tmp_path / "work"
        git("clone", "-q", str(n.hosted), str(work), env=env)
        victim = Victim(n, work, env)

        victim.round()  # warm: the first runs of each kind fill caches and pages
        idle = {}
        for _ in range(2):
            for kind, took, _ in victim.round():
                idle[kind] = max(idle.get(kind, 0.0), took)

        flood = Flood(n.api_port)
        flood.start()
        # Measure once the flood's connections are all asking.
        deadline = time.monotonic() + 60
        while flood.answered() < 2 * len(flood.threads) and flood.running():
            assert time.monotonic() < deadline, "the flood did not get going"
            time.sleep(0.01)
        measured = []
        for _ in range(ROUNDS):
            if not flood.running():
                break
            measured.extend(victim.round(flood))
        time.sleep(0.5)  # flood answers after the last call show it was still under way
        total = flood.answered()
        flood.join()

        # Only calls with flood answers still to come after them ran under the flood.
        under = [(kind, took) for kind, took, before in measured if before < total]
        kinds = {kind for kind, _ in under}
        assert kinds == {"tree", "file", "log", "push"}, (
            f"the flood ended before every kind of call was made under it: {measured}, total {total}")
        slow = [(kind, round(took, 3), round(idle[kind], 3)) for kind, took in under
                if took > idle[kind] + (ADDED_PUSH_WAIT if kind == "push" else ADDED_WAIT)]
        assert not slow, f"calls that waited on the flood (kind, seconds, idle seconds): {slow}"
        # Refusals past the rate limit are the only other answers the flood may get.
        assert not flood.other, flood.other[:5]
    finally:
        n.stop()
