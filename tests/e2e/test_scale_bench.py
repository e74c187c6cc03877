"""The scale bench can tell a broken network from a working one: its verdict and exit status come
from clones checked against the owners' commits, so a network where no node knows another is
reported broken however well every node answers."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BIN_DIR

BENCH = Path(__file__).resolve().parents[2] / "bench/scale.py"

needs_root = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("ip"), reason="needs root and ip (namespaces)")


@needs_root
@pytest.mark.parametrize("extra, status, verdict", [
    ([], 0, r"clones (\d+)/\1 \(100%\) work with the owner's HEAD and file, 4/4 owners reached.*\nVERDICT: OK\n"),
    (["--break", "isolated"], 1,
     r"clones 0/(\d+) \(0%\) work.*\nVERDICT: BROKEN: \1 of \1 clones first round did not work within 45 s\n"),
    # A sample of clones, every owner reached by a listing of its refs otherwise.
    (["--clone-sample", "2"], 0,
     r"clones 2/2 \(100%\) work with the owner's HEAD and file, listings (\d+)/\1 give the owner's branch, "
     r"4/4 owners reached.*\nVERDICT: OK\n"),
    (["--break", "isolated", "--clone-sample", "2"], 1,
     r"clones 0/2 \(0%\) work.*listings 0/\d+ .*\nVERDICT: BROKEN: (\d+) of \1 clones and listings first round "
     r"did not work within 45 s\n"),
])
def test_the_bench_reports_what_the_network_does(extra, status, verdict):
    r = subprocess.run([sys.executable, str(BENCH), "--nodes", "4", "--bin-dir", str(BIN_DIR), "--idle", "2",
                        "--converge", "45", "--timeout", "60", *extra], capture_output=True, text=True, timeout=300)
    out = r.stdout + r.stderr
    assert r.returncode == status, out
    assert re.search(verdict, out, re.S), out
