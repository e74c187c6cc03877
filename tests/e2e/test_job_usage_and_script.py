"""A local job's result tells what it used at its peak (CPU, memory, disk), and a failed job keeps
its script, secrets masked, where its view and `compute status` show the failing step's lines."""
import json
import os
import subprocess
import time

import pytest

from cli_util import http_call
from conftest import Node
from node_util import LOCAL_WORKER, NodeDaemon

# Burns one core for about 1.5 s while holding 64 MiB it wrote to, then leaves 20 MiB in its folder.
USAGE_JOB = """name: usage
docker_image: alpine:3
timeout_secs: 120
steps:
  - name: work
    run: |
      python3 -c "
      import time
      held = b'x' * (64 << 20)
      end = time.monotonic() + 1.5
      while time.monotonic() < end:
          pass
      print('held', len(held))
      "
      head -c 20971520 /dev/zero > big.bin
"""

SECRET = "tok-9f8e7d6c5b4a"

FAILING_JOB = f"""name: failing
docker_image: alpine:3
timeout_secs: 60
secrets:
  DEPLOY_TOKEN: {SECRET}
steps:
  - name: first
    run: echo one
  - name: second
    run: |
      echo "deploying with {SECRET}" > /dev/null
      false
      echo unreachable
  - name: third
    run: echo three
"""


def git(repo, *args):
    subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True,
                   env={**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@x",
                        "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@x"})


@pytest.fixture
def worker(tmp_path):
    repo = tmp_path / "proj"
    repo.mkdir()
    git(repo, "init", "-q")
    (repo / "README").write_text("hello\n")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "first")
    d = NodeDaemon(Node(tmp_path / "w"), repos=[("proj", repo, False)], extra=LOCAL_WORKER)
    try:
        yield d
    finally:
        d.stop()


def call(d, method, path, body=None):
    token = (d.node.home / ".local/share/marrowfen/api.token").read_text()
    data = None if body is None else json.dumps(body).encode()
    status, payload = http_call(f"http://127.0.0.1:{d.api_port}{path}", method, data, token)
    return status, (json.loads(payload) if payload else None)


def run_job(d, yaml_text, timeout=120):
    status, body = call(d, "POST", "/api/compute/jobs", {"repo_name": "proj", "commit_sha": "HEAD",
                                                          "job_config_yaml": yaml_text, "max_payment_sats": 100})
    assert status == 200, (status, body)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status, view = call(d, "GET", f"/api/compute/jobs/{body['id']}")
        assert status == 200, view
        if view["status"] in ("completed", "failed", "cancelled") and "result" in view:
            return view
        time.sleep(0.3)
    raise AssertionError(f"job never finished: {view}")


def test_local_job_reports_its_peak_cpu_memory_and_disk(worker):
    view = run_job(worker, USAGE_JOB)
    r = view["result"]
    assert r["exit_code"] == 0, r
    assert "held 67108864" in r["stdout_tail"]
    u = r["resource_usage"]
    # Loose bounds: the machine may be loaded, and memory counts differ by how they are taken.
    assert u["peak_cpu_percent"] > 20, u
    assert u["peak_ram_mb"] >= 50, u
    assert u["disk_used_mb"] >= 15, u
    # A job that succeeded keeps no script.
    assert "script" not in r and "failed_step" not in r
    out = worker.node.run("compute", "status", view["id"])
    assert out.returncode == 0, out.stderr
    line = next(x for x in out.stdout.splitlines() if x.startswith("  Peak usage: "))
    assert line != "  Peak usage: 0.0% CPU, 0 MB RAM, 0 MB disk"
    assert line == f"  Peak usage: {u['peak_cpu_percent']:.1f}% CPU, {u['peak_ram_mb']} MB RAM, {u['disk_used_mb']} MB disk"


def test_failed_job_keeps_its_script_with_the_secret_masked(worker):
    view = run_job(worker, FAILING_JOB)
    r = view["result"]
    assert r["exit_code"] == 1, r
    assert "three" not in r["stdout_tail"]
    script = r["script"]
    assert script["file"] == "run.sh" and script["whole"] is True and script["first_line"] == 1
    text = script["text"]
    assert text.startswith("#!/bin/sh\n")
    assert SECRET not in text and 'echo "deploying with ***" > /dev/null' in text
    lines = text.split("\n")
    # Where the failing step's commands stand, read from the script itself and from what it printed.
    # The step's text ends with a line feed: its last line is the empty one before the subshell's ")".
    first = lines.index('echo "deploying with ***" > /dev/null') + 1
    last = lines.index(")", first)
    assert lines[first - 1:last] == ['echo "deploying with ***" > /dev/null', "false", "echo unreachable", ""]
    assert f"its commands are lines {first}-{last} of run.sh" in r["stderr_tail"]
    f = r["failed_step"]
    assert (f["name"], f["first_line"], f["last_line"]) == ("second", first, last)
    assert f["lines"] == [{"number": first, "text": 'echo "deploying with ***" > /dev/null'},
                          {"number": first + 1, "text": "false"},
                          {"number": first + 2, "text": "echo unreachable"},
                          {"number": last, "text": ""}]

    out = worker.node.run("compute", "status", view["id"])
    assert out.returncode == 0, out.stderr
    assert SECRET not in out.stdout
    shown = out.stdout.splitlines()
    at = shown.index(f"  Failed step: second (lines {first}-{last} of run.sh)")
    assert shown[at + 1:at + 5] == [f"    {first:>4}  echo \"deploying with ***\" > /dev/null",
                                   f"    {first + 1:>4}  false",
                                   f"    {first + 2:>4}  echo unreachable",
                                   f"    {last:>4}  "]
