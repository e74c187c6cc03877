"""A daemon killed with SIGKILL leaves no child running, and its next start removes what it left."""
import os
import secrets
import signal
import socket
import threading
import time
from pathlib import Path

import requests

from exchange_util import ExchangeNode, git


def proc_stat(pid):
    """(state, ppid, pgrp) of a process, or None once it is gone."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = stat[stat.rfind(")") + 2:].split()
    return fields[0], int(fields[1]), int(fields[2])


def living(pids):
    """The processes among `pids` that still run (a zombie has ended)."""
    out = []
    for pid in pids:
        s = proc_stat(pid)
        if s and s[0] != "Z":
            out.append(pid)
    return out


def processes(where):
    """The processes whose (state, ppid, pgrp) satisfy `where`."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            s = proc_stat(int(entry))
            if s and where(*s):
                out.append(int(entry))
    return out


def children_of(pid):
    return processes(lambda state, ppid, pgrp: ppid == pid)


def group_members(group):
    return processes(lambda state, ppid, pgrp: pgrp == group and state != "Z")


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class SilentServer:
    """Accepts HTTP connections and never answers, so that a clone from it hangs."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.done = False
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        self.sock.settimeout(0.2)
        while not self.done:
            try:
                conn, _ = self.sock.accept()
                self.conns.append(conn)
            except OSError:
                continue

    def close(self):
        self.done = True
        self.thread.join()
        for c in self.conns:
            c.close()
        self.sock.close()


def test_killed_daemon_leaves_no_child_and_restart_sweeps(tmp_path):
    n = ExchangeNode(tmp_path, "a")
    work = tmp_path / "work"
    git("init", "-q", "-b", "main", str(work))
    (work / "README").write_text("hello\n")
    env = n.git_env()
    git("add", "README", cwd=work, env=env)
    git("commit", "-q", "-m", "first", cwd=work, env=env)
    bare = tmp_path / "tools.git"
    git("clone", "-q", "--bare", str(work), str(bare))
    n.host_repo("tools", bare)
    n.write_config([], secrets.token_hex(16))
    n.start()
    server = SilentServer()
    dest = tmp_path / "dest"
    dest.mkdir()
    try:
        daemon_pid = n.daemon.proc.pid

        def clone():
            try:
                requests.post(n.url + "/api/repos/clone", headers=n.auth(),
                              json={"url": f"http://127.0.0.1:{server.port}/slow.git", "dest": str(dest)}, timeout=60)
            except requests.RequestException:
                pass  # the daemon dies under it

        threading.Thread(target=clone, daemon=True).start()
        assert wait_until(lambda: any(proc_stat(p) and Path(f"/proc/{p}/comm").read_text().strip() == "git"
                                      for p in children_of(daemon_pid)), 30), "git clone never started"
        kids = children_of(daemon_pid)
        assert wait_until(lambda: server.conns, 30), "git never reached the server"
        # The clone's own children (git's HTTP helper) are in its process group.
        groups = {proc_stat(k)[2] for k in kids if proc_stat(k)}
        assert groups == set(kids), "each child leads its own process group"

        n.daemon.kill()
        n.daemon = None
        assert wait_until(lambda: not living(kids), 10), f"children outlived the daemon: {living(kids)}"
        # What they started ends once its connection closes; none of it may stay behind.
        server.close()
        assert wait_until(lambda: not any(group_members(g) for g in groups), 10), \
            f"processes left: {[group_members(g) for g in groups]}"

        # What a killed run leaves: temporaries of whole-file writes, git's temporary pack,
        # quarantine and ref lock, a browsing mirror's bundle, its private bundle folder.
        data = n.node.root / "data"
        stale = [data / "workers.json.tmp-deadbeef", data / "secrets" / "tools.json.tmp-0123abcd",
                 data / "blobs" / "ab" / "cd" / ("ab" * 32 + ".tmp-partial"), bare / "objects" / "pack" / "tmp_pack_Xy12ab",
                 bare / "refs" / "heads" / "main.lock", data / "network-browse-cache" / ".bundle-1234"]
        # Also the prompt folder of an inference run and the folder of a running job, with a
        # folder the job locked.
        stale_dirs = [bare / "objects" / "tmp_objdir-incoming-q1w2e3", n.tmp / f"marrowfen-exchange-{daemon_pid}-AbC123",
                      data / "models" / "m1" / ".runs" / "0a1b2c3d", data / "jobs" / "job-1"]
        kept = [data / "keep.json", bare / "HEAD", bare / "config", data / "models" / "m1" / "model.gguf"]
        for p in stale + [data / "keep.json", data / "models" / "m1" / "model.gguf"]:
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_text("x")
        for d in stale_dirs:
            d.mkdir(parents=True)
            (d / "inside").write_text("x")
        locked = data / "jobs" / "job-1" / "workspace" / "locked"
        locked.mkdir(parents=True)
        (locked / "f").write_text("x")
        locked.chmod(0)

        n.start()
        left = [str(p) for p in stale + stale_dirs if p.exists()]
        assert not left, f"stale files kept: {left}"
        assert all(p.exists() for p in kept)
        # The repository is still whole and served.
        assert git("--git-dir", str(bare), "rev-parse", "main").stdout.strip() == \
            git("-C", str(work), "rev-parse", "HEAD").stdout.strip()
    finally:
        if not server.done:
            server.close()
        if n.daemon:
            n.stop()
