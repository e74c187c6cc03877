"""Resident memory of processes the benchmarks start: now, and the peak while something runs."""
import threading
import time
from pathlib import Path


def rss_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:  # ended between the listing and the read
        pass
    return 0


def descendants(pid):
    """The processes below `pid` (its git children and theirs), from one walk of /proc."""
    parent = {}
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            # The command name may hold spaces and parentheses: the fields start after the last ")".
            fields = (d / "stat").read_text().rpartition(")")[2].split()
            parent[int(d.name)] = int(fields[1])
        except (OSError, IndexError, ValueError):
            continue
    below, todo = [], [pid]
    while todo:
        p = todo.pop()
        kids = [c for c, pp in parent.items() if pp == p]
        below += kids
        todo += kids
    return below


def tree_rss_kib(pid):
    """Resident memory of `pid` and of every process below it, summed."""
    return rss_kib(pid) + sum(rss_kib(c) for c in descendants(pid))


class PeakSampler(threading.Thread):
    """Samples until `stop_flag` is set; `peak` maps each pid to its highest value. With tree,
    each value counts the processes below the pid too (a daemon's git children), sampled every
    20 ms; without, every 10 ms."""

    def __init__(self, pids, tree=False):
        super().__init__(daemon=True)
        self.pids, self.peak, self.stop_flag, self.tree = pids, {p: 0 for p in pids}, False, tree

    def run(self):
        while not self.stop_flag:
            for p in self.pids:
                self.peak[p] = max(self.peak[p], tree_rss_kib(p) if self.tree else rss_kib(p))
            time.sleep(0.02 if self.tree else 0.01)
