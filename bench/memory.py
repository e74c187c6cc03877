"""Resident memory of processes the benchmarks start: now, and the peak while something runs."""
import threading
import time
from pathlib import Path


def rss_parts_kib(pid):
    """Resident memory of `pid`: all of it, and the anonymous part alone (without the pages of
    mapped files, such as a git pack, which the page cache holds either way)."""
    total = anon = 0
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                total = int(line.split()[1])
            elif line.startswith("RssAnon:"):
                anon = int(line.split()[1])
    except OSError:  # ended between the listing and the read
        pass
    return total, anon


def rss_kib(pid):
    return rss_parts_kib(pid)[0]


def children_map():
    """Each process's children, from one walk of /proc."""
    kids = {}
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            # The command name may hold spaces and parentheses: the fields start after the last ")".
            fields = (d / "stat").read_text().rpartition(")")[2].split()
            kids.setdefault(int(fields[1]), []).append(int(d.name))
        except (OSError, IndexError, ValueError):
            continue
    return kids


def _children(pid):
    """The children of `pid` as the kernel lists them for each of its threads; None where the
    kernel keeps no such lists."""
    try:
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
    except OSError:  # ended
        return []
    found = []
    for t in tasks:
        try:
            found += [int(c) for c in (t / "children").read_text().split()]
        except FileNotFoundError:
            if t.exists():
                return None
        except OSError:
            continue
    return found


def descendants(pid, kids=None):
    """The processes below `pid` (its git children and theirs): from the kernel's lists of
    children when it keeps them (cheap: only these processes are read), else from `kids` or
    one walk of /proc."""
    below, todo = [], [pid]
    while todo:
        p = todo.pop()
        found = _children(p) if kids is None else None
        if found is None:
            kids = children_map() if kids is None else kids
            found = kids.get(p, [])
        below += found
        todo += found
    return below


def tree_rss_parts_kib(pid, kids=None):
    """rss_parts_kib of `pid` and of every process below it, summed."""
    parts = [rss_parts_kib(p) for p in (pid, *descendants(pid, kids))]
    return sum(t for t, _ in parts), sum(a for _, a in parts)


def tree_rss_kib(pid):
    """Resident memory of `pid` and of every process below it, summed."""
    return tree_rss_parts_kib(pid)[0]


class PeakSampler(threading.Thread):
    """Samples until `stop_flag` is set; `peak` maps each pid to its highest value, `peak_anon`
    to the highest of the anonymous part. With tree, each value counts the processes below the
    pid too (a daemon's git children), sampled every 20 ms; without, every 10 ms."""

    def __init__(self, pids, tree=False):
        super().__init__(daemon=True)
        self.pids, self.stop_flag, self.tree = pids, False, tree
        self.peak, self.peak_anon = {p: 0 for p in pids}, {p: 0 for p in pids}

    def run(self):
        while not self.stop_flag:
            for p in self.pids:
                total, anon = tree_rss_parts_kib(p) if self.tree else rss_parts_kib(p)
                self.peak[p] = max(self.peak[p], total)
                self.peak_anon[p] = max(self.peak_anon[p], anon)
            time.sleep(0.02 if self.tree else 0.01)
