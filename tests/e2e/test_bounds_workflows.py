"""Hostile workflow files against a real daemon: an alias bomb is refused with its reason while the
daemon keeps answering, and floods of matrix jobs from dispatches and schedules stop at the bounds
on pending jobs with a clear refusal, the daemon answering /api/id within a second throughout."""
import re
import secrets
import time

import pytest
import requests

from bounds_util import ASAN_SMALL_QUARANTINE, IdProbe, memory_back, rss_mib, settled_rss
from exchange_util import ExchangeNode, git

TOO_WIDE = "YAML document is too large: its values expand to more than 8388608 bytes"

# One anchored 900 KB text and 1,500 aliases of it: 906 KB on disk, 1.35 GB expanded.
BOMB = ("big: &big " + "x" * (900 * 1024) + "\non: workflow_dispatch\njobs:\n  a:\n    steps:\n"
        "      - run: echo hi\nmany: [" + ", ".join(["*big"] * 1500) + "]\n")

# 4 jobs of 16 x 16 combinations: 1,024 jobs per file.
MATRIX_JOB = """  {name}:
    strategy:
      matrix:
        a: [{axis}]
        b: [{axis}]
    steps:
      - run: echo ${{{{ matrix.a }}}} ${{{{ matrix.b }}}}
"""


def matrix_file(on):
    axis = ", ".join(str(i) for i in range(16))
    return on + "jobs:\n" + "".join(MATRIX_JOB.format(name=f"j{i}", axis=axis) for i in range(4))


DISPATCHED = matrix_file("on: workflow_dispatch\n")
SCHEDULED = matrix_file('on:\n  schedule:\n    - cron: "* * * * *"\n')


def repo_with(tmp_path, env, name, files):
    work = tmp_path / f"{name}-work"
    work.mkdir()
    git("init", "-q", "-b", "main", str(work), env=env)
    for path, text in files.items():
        (work / path).parent.mkdir(parents=True, exist_ok=True)
        (work / path).write_text(text)
    git("add", "-A", cwd=work, env=env)
    git("commit", "-q", "-m", "first", cwd=work, env=env)
    bare = tmp_path / f"{name}.git"
    git("clone", "-q", "--bare", str(work), str(bare), env=env)
    return bare


def start_node(tmp_path, repos):
    n = ExchangeNode(tmp_path, "a")
    env = n.git_env()
    for name, files in repos.items():
        n.host_repo(name, repo_with(tmp_path, env, name, files))
    n.write_config([], secrets.token_hex(16))
    # A sanitizer build keeps freed memory in quarantine; a small one lets resident sizes tell.
    n.node.env["ASAN_OPTIONS"] = ASAN_SMALL_QUARANTINE
    n.start()
    return n


def api(n, method, path, body=None):
    return requests.request(method, n.url + path, json=body, headers=n.auth(), timeout=120)


def jobs_of(n, repo):
    r = api(n, "GET", f"/api/workflows/runs?repo={repo}")
    assert r.status_code == 200, r.text
    return sum(len(run["job_ids"]) for run in r.json())


def log_of(n):
    return n.daemon.output()


@pytest.fixture
def bomb_node(tmp_path):
    n = start_node(tmp_path, {"site": {".marrowfen/workflows/bomb.yml": BOMB,
                                       ".marrowfen/workflows/ok.yml":
                                           "on: [push, pull_request, workflow_dispatch]\njobs:\n  a:\n    steps:\n"
                                           "      - run: echo ok\n"}})
    yield n
    n.stop()


def test_alias_bomb_is_refused_and_the_daemon_lives(bomb_node, tmp_path):
    n = bomb_node
    assert len(BOMB) > 900 * 1024
    pid = n.daemon.proc.pid
    idle = settled_rss(pid)
    with IdProbe(n.url) as probe:
        peak = idle
        for _ in range(5):
            listed = api(n, "GET", "/api/repos/site/workflows")
            assert listed.status_code == 200, listed.text
            body = listed.json()
            errors = {e["file"]: e["error"] for e in body["errors"]}
            assert errors == {"bomb.yml": TOO_WIDE}, body
            # The good file beside it still reads and starts.
            r = api(n, "POST", "/api/repos/site/workflows/dispatch", {})
            assert r.status_code == 200, r.text
            # The refused file is reported as a failed run of its own, with the reason.
            runs = {run["file"]: run for run in r.json()["runs"]}
            assert list(runs) == ["ok.yml", "bomb.yml"] and runs["bomb.yml"]["error"] == TOO_WIDE
            assert runs["bomb.yml"]["job_ids"] == [] and "error" not in runs["ok.yml"]
            peak = max(peak, rss_mib(pid))
        # A push and a merge request read the files too: the good one starts, the bomb is skipped.
        env = n.git_env()
        clone = tmp_path / "clone"
        git("clone", "-q", f"marrowfen://{n.peer_id}/site", str(clone), env=env)
        git("checkout", "-q", "-b", "feature", cwd=clone, env=env)
        (clone / "f.txt").write_text("f\n")
        git("add", "-A", cwd=clone, env=env)
        git("commit", "-q", "-m", "feature", cwd=clone, env=env)
        git("push", "-q", "origin", "main", "feature", cwd=clone, env=env)
        r = api(n, "POST", "/api/repos/site/merge-requests",
                {"source_repo": "site", "source_branch": "feature", "target_branch": "main", "title": "t",
                 "description": "d"})
        assert r.status_code == 200, r.text
        runs = api(n, "GET", "/api/workflows/runs?repo=site").json()
        started = [r for r in runs if "error" not in r]
        assert sorted(r["event"] for r in started) == ["pull_request", "push"] + ["workflow_dispatch"] * 5
        assert {r["workflow"] for r in started} == {"ok.yml"}
        # The push and each dispatch (a merge request does not) report the refused file, each once.
        refused = [r for r in runs if "error" in r]
        assert sorted(r["event"] for r in refused) == ["push"] + ["workflow_dispatch"] * 5
        assert {(r["workflow"], r["error"], r["summary"]["total"]) for r in refused} == {("bomb.yml", TOO_WIDE, 0)}
        peak = max(peak, rss_mib(pid))
    probe.check()
    assert n.daemon.proc.poll() is None
    assert re.search(r"bomb\.yml: .*" + TOO_WIDE, log_of(n))
    # Expanded it would take gigabytes; refused, it never comes near.
    assert peak < idle + 256, (idle, peak)
    assert memory_back(pid, idle) <= idle + 64


@pytest.fixture
def flood_node(tmp_path):
    n = start_node(tmp_path, {
        "flood": {f".marrowfen/workflows/f{i:02}.yml": DISPATCHED for i in range(21)},
        "cron": {f".marrowfen/workflows/c{i}.yml": SCHEDULED for i in range(5)},
        "more": {".marrowfen/workflows/m.yml": DISPATCHED},
    })
    yield n
    n.stop()


def test_dispatch_and_schedule_floods_stop_at_the_pending_bounds(flood_node):
    n = flood_node
    pid = n.daemon.proc.pid
    with IdProbe(n.url) as probe:
        # The tick at start fires all five schedules: two files fit the repository's bound.
        refusal = "workflows of cron not started: too many pending jobs: repository cron has 2048 and 1024 more would pass its bound of 2048"
        deadline = time.monotonic() + 120
        while log_of(n).count(refusal) < 3 and time.monotonic() < deadline:
            time.sleep(0.5)
        assert log_of(n).count(refusal) == 3, log_of(n)[-3000:]
        assert jobs_of(n, "cron") == 2048

        # One dispatch of 21 files starts nothing: the third file is already too many.
        r = api(n, "POST", "/api/repos/flood/workflows/dispatch", {})
        assert r.status_code == 429, r.text
        assert r.json() == {"error": "too many pending jobs: repository flood has 0 and 3072 more would pass its bound of 2048"}
        assert jobs_of(n, "flood") == 0
        for name in ("f00.yml", "f01.yml"):
            r = api(n, "POST", "/api/repos/flood/workflows/dispatch", {"workflow": name})
            assert r.status_code == 200, r.text
            assert len(r.json()["runs"][0]["job_ids"]) == 1024
        r = api(n, "POST", "/api/repos/flood/workflows/dispatch", {"workflow": "f02.yml"})
        assert r.status_code == 429
        assert r.json() == {"error": "too many pending jobs: repository flood has 2048 and 1024 more would pass its bound of 2048"}

        # Another repository below its own bound meets the node's.
        r = api(n, "POST", "/api/repos/more/workflows/dispatch", {})
        assert r.status_code == 429
        assert r.json() == {"error": "too many pending jobs: the node has 4096 and 1024 more would pass its bound of 4096"}
        assert jobs_of(n, "more") == 0

        # Refused floods leave nothing behind.
        full = settled_rss(pid)
        for _ in range(5):
            assert api(n, "POST", "/api/repos/flood/workflows/dispatch", {}).status_code == 429
    probe.check()
    assert n.daemon.proc.poll() is None
    assert memory_back(pid, full) <= full + 64
    assert jobs_of(n, "flood") == 2048 and jobs_of(n, "cron") == 2048
