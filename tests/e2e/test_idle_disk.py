"""An idle daemon leaves the disk alone: none of the state it keeps changes, so none of its
periodic passes rewrites or syncs a file."""
import shutil
import signal
import subprocess
import time

from conftest import Node
from node_util import NodeDaemon

SYNCS = "fsync,fdatasync,sync,syncfs,sync_file_range,msync"


def test_an_idle_daemon_syncs_nothing_for_a_minute(tmp_path):
    strace = shutil.which("strace")
    assert strace, "strace comes with scripts/install-deps.sh"
    d = NodeDaemon(Node(tmp_path / "n"))
    trace = tmp_path / "syncs.txt"
    try:
        tracer = subprocess.Popen([strace, "-f", "-qq", "-e", f"trace={SYNCS}", "-o", str(trace),
                                   "-p", str(d.daemon.proc.pid)], stderr=subprocess.PIPE, text=True)
        try:
            # The span measured, four passes of the 15 s submitter loop: no state to wait for.
            time.sleep(60)
            assert tracer.poll() is None, f"strace could not follow the daemon: {tracer.stderr.read()}"
            assert d.daemon.proc.poll() is None, d.log()[-3000:]
        finally:
            tracer.send_signal(signal.SIGINT)
            tracer.wait(timeout=20)
        calls = [line for line in trace.read_text().splitlines() if "(" in line]
        assert calls == [], "\n".join(calls[:20])
    finally:
        d.stop()
