"""Helpers for the DHT tests: line-driven peers (ours and the JavaScript ones), network namespaces."""
import os
import queue
import shutil
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class LinePeer:
    """A child process speaking one command per line on stdin, one result per line on stdout."""

    def __init__(self, argv, netns=None, env=None):
        if netns:
            argv = ["ip", "netns", "exec", netns] + argv
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1, env=env)
        self.lines = queue.Queue()
        self.history = []  # every line so far, also those that expect() passed over
        threading.Thread(target=self._pump, daemon=True).start()
        ready = self.expect("ready", timeout=20)
        parts = ready.split()
        self.peer_id = parts[1]
        self.addrs = parts[2:]

    def _pump(self):
        for line in self.proc.stdout:
            self.history.append(line.rstrip("\n"))
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def expect(self, prefix, timeout=20):
        end = time.time() + timeout
        while True:
            left = end - time.time()
            if left <= 0:
                raise TimeoutError(f"no line starting {prefix!r}")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise EOFError(f"peer exited while waiting for {prefix!r}")
            if line.startswith(prefix):
                return line

    def collect_get(self, timeout=30):
        """Lines of one get: the 'found' lines and the final 'get-done' line."""
        found = []
        end = time.time() + timeout
        while True:
            line = self.expect("", timeout=max(0.1, end - time.time()))
            if line.startswith("found "):
                found.append(line.split())
            elif line.startswith("get-done"):
                return found, line

    def addr(self):
        return f"{self.addrs[0]}/p2p/{self.peer_id}"

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(timeout=5)
            except Exception:
                self.proc.kill()
                self.proc.wait()


def ours(build_bin, listen="/ip4/127.0.0.1/tcp/0", netns=None, extra=()):
    return LinePeer([os.path.join(build_bin, "mw_kad_peer"), "--listen", listen, *extra], netns=netns)


def ours_node(build_bin, seed):
    """A whole node of ours (the node loop behind its handles) on loopback, with the given
    32-byte identity seed."""
    return LinePeer([os.path.join(build_bin, "mw_kad_node_peer"), "--seed", seed.hex()])


def node22():
    p = os.path.join(HERE, "node_modules", "node", "bin", "node")
    return p if os.path.exists(p) else shutil.which("node")


def theirs(listen="/ip4/127.0.0.1/tcp/0", netns=None, extra=()):
    return LinePeer([node22(), os.path.join(HERE, "peer.mjs"), "--listen", listen, *extra], netns=netns)


class Namespaces:
    """A bridge in its own namespace with one namespace per node attached by a veth pair,
    addresses 10.77.0.{n}/24. Removed again by close()."""

    def __init__(self, count, tag):
        self.tag = tag
        self.hub = f"mwk{tag}h"
        self.names = []
        # Leftovers of an interrupted run go first.
        for ns in [self.hub] + [f"mwk{tag}n{i}" for i in range(count)]:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self._run("ip", "netns", "add", self.hub)
        self._run("ip", "-n", self.hub, "link", "add", "br0", "type", "bridge")
        self._run("ip", "-n", self.hub, "link", "set", "br0", "up")
        for i in range(count):
            ns = f"mwk{tag}n{i}"
            self._run("ip", "netns", "add", ns)
            self._run("ip", "link", "add", f"mk{tag}a{i}", "netns", ns, "type", "veth", "peer", "name",
                      f"mk{tag}b{i}", "netns", self.hub)
            self._run("ip", "-n", ns, "link", "set", f"mk{tag}a{i}", "name", "eth0")
            self._run("ip", "-n", ns, "addr", "add", f"10.77.0.{i + 1}/24", "dev", "eth0")
            self._run("ip", "-n", ns, "link", "set", "eth0", "up")
            self._run("ip", "-n", ns, "link", "set", "lo", "up")
            # Multicast leaves by eth0 also for programs that do not pick an interface.
            self._run("ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", "eth0")
            self._run("ip", "-n", self.hub, "link", "set", f"mk{tag}b{i}", "master", "br0")
            self._run("ip", "-n", self.hub, "link", "set", f"mk{tag}b{i}", "up")
            self.names.append(ns)

    @staticmethod
    def _run(*argv):
        subprocess.run(argv, check=True, capture_output=True)

    def ip(self, i):
        return f"10.77.0.{i + 1}"

    def close(self):
        for ns in self.names + [self.hub]:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def can_make_namespaces():
    if os.geteuid() != 0 or not shutil.which("ip"):
        return False
    r = subprocess.run(["ip", "netns", "add", "mwkprobe"], capture_output=True)
    subprocess.run(["ip", "netns", "del", "mwkprobe"], capture_output=True)
    return r.returncode == 0
