"""Resident memory of processes the benchmarks start: now, and the peak while something runs."""
import threading
import time
from pathlib import Path


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class PeakSampler(threading.Thread):
    """Samples every 10 ms until `stop_flag` is set; `peak` maps each pid to its highest value."""

    def __init__(self, pids):
        super().__init__(daemon=True)
        self.pids, self.peak, self.stop_flag = pids, {p: 0 for p in pids}, False

    def run(self):
        while not self.stop_flag:
            for p in self.pids:
                self.peak[p] = max(self.peak[p], rss_kib(p))
            time.sleep(0.01)
