"""Helpers for the bounds tests: the daemon's resident memory, and a probe that keeps asking
/api/id while a flood runs and remembers its slowest answer."""
import threading
import time

import requests

# For a daemon whose memory a test measures: in a sanitizer build freed blocks wait in a quarantine
# of 256 MB by default, which would hide whether memory was given back.
# The slowest /api/id answer a flood may cause. On a quiet machine the daemon answers within
# 0.3 s throughout; the sanitizer build under CTest's parallel load pauses whole processes for
# over a second now and then, so the bound sits above that and well below the multi-second stalls
# it is there to catch.
API_ID_BOUND = 2.5

ASAN_SMALL_QUARANTINE = "quarantine_size_mb=4:handle_sigill=1"


def rss_mib(pid):
    """Resident memory of a process, in MiB."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError(f"no VmRSS for {pid}")


def settled_rss(pid, seconds=3.0):
    """The smallest resident size seen over a short while, so one allocation burst does not count."""
    low = rss_mib(pid)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.25)
        low = min(low, rss_mib(pid))
    return low


def memory_back(pid, idle, limit_mib=64, within=60.0):
    """Waits until the process is back under idle + limit; returns the last size seen."""
    deadline = time.monotonic() + within
    now = rss_mib(pid)
    while now > idle + limit_mib and time.monotonic() < deadline:
        time.sleep(1)
        now = rss_mib(pid)
    return now


class IdProbe:
    """Asks GET /api/id every 0.2 s on its own thread; `slowest` is the longest wait, and
    `failures` the attempts that got no 200."""

    def __init__(self, url):
        self.url = url + "/api/id"
        self.slowest = 0.0
        self.failures = []
        self.answers = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            t0 = time.monotonic()
            try:
                r = requests.get(self.url, timeout=5)
                if r.status_code != 200:
                    self.failures.append(r.status_code)
                else:
                    self.answers += 1
            except requests.RequestException as e:
                self.failures.append(repr(e))
            self.slowest = max(self.slowest, time.monotonic() - t0)
            self._stop.wait(0.2)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def check(self):
        assert not self.failures, self.failures[:5]
        assert self.answers > 0
        assert self.slowest < API_ID_BOUND, f"/api/id took {self.slowest:.2f} s"
