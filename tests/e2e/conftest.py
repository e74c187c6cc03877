"""Shared fixtures: the built programs and isolated node folders."""
import os
import subprocess
from pathlib import Path

import pytest

BIN_DIR = Path(os.environ.get("MARROWFEN_BIN_DIR", Path(__file__).resolve().parents[2] / "build/debug/bin"))


def marrowfen_bin():
    return str(BIN_DIR / "marrowfen")


def stop_process(proc, grace=10):
    """Ends a process this test started: SIGTERM, then SIGKILL after `grace` seconds."""
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Node:
    """One node's isolated environment: its own HOME and runtime folder."""

    def __init__(self, root: Path):
        self.root = root
        self.home = root / "home"
        self.runtime = root / "run"
        self.home.mkdir(parents=True)
        self.runtime.mkdir(mode=0o700)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("MARROWFEN_", "MF_", "XDG_"))}
        self.env.update({"HOME": str(self.home), "XDG_RUNTIME_DIR": str(self.runtime), "MARROWFEN_LOG": "info"})

    @property
    def config_dir(self) -> Path:
        return self.home / ".config" / "marrowfen"

    def run(self, *args, check=False, env=None, argv0=None, **kw):
        e = dict(self.env)
        if env:
            e.update(env)
        cmd = [marrowfen_bin(), *args]
        return subprocess.run(cmd, env=e, capture_output=True, text=True, timeout=120, check=check,
                              executable=marrowfen_bin() if argv0 else None, **kw) if not argv0 else \
            subprocess.run([argv0, *args], env=e, capture_output=True, text=True, timeout=120, check=check,
                           executable=marrowfen_bin(), **kw)


@pytest.fixture
def node(tmp_path):
    return Node(tmp_path / "n1")


def pytest_addoption(parser):
    # CTest runs a long file as several entries so that its parts run side by side.
    parser.addoption("--shard", default=None, metavar="K/N",
                     help="run only the tests at positions K, K+N, K+2N, ... (K from 1)")


def pytest_collection_modifyitems(config, items):
    shard = config.getoption("--shard")
    if not shard:
        return
    k, n = (int(x) for x in shard.split("/"))
    if not 1 <= k <= n:
        raise pytest.UsageError(f"--shard {shard}: K must be from 1 to N")
    keep = [item for i, item in enumerate(items) if i % n == k - 1]
    config.hook.pytest_deselected(items=[item for i, item in enumerate(items) if i % n != k - 1])
    items[:] = keep


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # A failed test shows the ends of its daemons' logs: a run elsewhere (CI) keeps nothing else.
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    tmp = item.funcargs.get("tmp_path") if hasattr(item, "funcargs") else None
    if not tmp:
        return
    for path in sorted(Path(tmp).rglob("daemon-*.log"))[:8]:
        try:
            lines = path.read_text(errors="replace").splitlines()
        except OSError:
            continue
        report.sections.append((f"daemon log {path.relative_to(tmp)} (last 40 lines)", "\n".join(lines[-40:])))
