"""Listening ports for test daemons that no other test process can be handed at the same time.

Binding port 0 and closing leaves a window in which a concurrent test (or any outgoing connection,
which takes its local port from the same ephemeral range) can take the port before the daemon
binds it. Ports here come from below the kernel's ephemeral range, so neither bind(0) nor connect()
hands them out, and each is held by a byte-range lock on one shared file for as long as the test
process lives, so concurrent test processes (ctest -j, other checkouts) never share one.
"""
import fcntl
import os
import random
import socket
import tempfile
import threading
from pathlib import Path

_LOCK_FILE = Path(tempfile.gettempdir()) / "marrowfen-test-ports.lock"
_LOW = 12000
_mutex = threading.Lock()
_fd = None
_given = set()  # ports this process holds; never handed out twice


def _ephemeral_floor():
    try:
        return int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _lock_fd():
    global _fd
    if _fd is None:
        # Record locks belong to the process and end with it, so nothing needs cleaning up; the
        # file is opened once, because closing any descriptor of it would drop every lock.
        _fd = os.open(_LOCK_FILE, os.O_RDWR | os.O_CREAT, 0o666)
    return _fd


def _bindable(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


def _claim(port):
    if port in _given:
        return False
    try:
        fcntl.lockf(_lock_fd(), fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
    except OSError:
        return False  # another test process holds it
    if not _bindable(port):
        fcntl.lockf(_lock_fd(), fcntl.LOCK_UN, 1, port)
        return False
    _given.add(port)
    return True


def _release(port):
    _given.discard(port)
    fcntl.lockf(_lock_fd(), fcntl.LOCK_UN, 1, port)


def reserve(count=1):
    """`count` consecutive ports, free now and held for this process: the first is returned."""
    high = _ephemeral_floor() - count
    with _mutex:
        if high - _LOW < 1000:
            raise RuntimeError("no port range below the ephemeral ports to hand out")
        for _ in range(2000):
            first = random.randrange(_LOW, high)
            got = []
            for p in range(first, first + count):
                if not _claim(p):
                    break
                got.append(p)
            if len(got) == count:
                return first
            for p in got:
                _release(p)
        raise RuntimeError("no free port")


def free_port():
    """A port for a listener that a test starts later."""
    return reserve(1)


def free_port_pair():
    """A peer-to-peer port whose successor (its git port) is held too."""
    return reserve(2)
