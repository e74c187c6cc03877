"""What a workflow's reader and a run's view tell a user: expressions a ported file holds that reach
the shell as written are warned of at push, dispatch and in the workflow list, with the file's place,
the line and what to write instead; a run's view shows each step with its status, its time and its
own part of the log, and counts a cancelled job as cancelled."""
import json
import re

from exchange_util import git, site_node
from market_util import LOCAL_WORKER, MarketNode, make_repo, wait_until

LOOPBACK = 'p2p_listen = "127.0.0.1"\n'

# A step as a GitHub Actions file writes it; lines 15 to 17 hold what the engine leaves alone.
PORTED = """name: Ported
on:
  push: {}
  workflow_dispatch: {}
jobs:
  build:
    cpu: 1
    ram-mb: 256
    disk-mb: 256
    env:
      CC: gcc
    steps:
      - name: Stamp
        run: |
          echo "rev ${{ github.sha }}"
          echo "cc ${{ env.CC }}"
          echo "stamp=1" >> $GITHUB_OUTPUT
"""
PATH = ".marrowfen/workflows/ported.yml"
WARNINGS = [
    'line 15: "${{ github.sha }}" in step 1 of job build is left as written: the github context is not '
    'substituted in step text; write $(git rev-parse HEAD) instead',
    'line 16: "${{ env.CC }}" in step 1 of job build is left as written: the env context is not substituted; '
    "the value is in the step's environment; write $CC instead",
    'line 17: "$GITHUB_OUTPUT" in step 1 of job build is left as written: no runner here sets GITHUB_OUTPUT; '
    "write $MF_OUTPUTS instead",
]


def test_unread_expressions_are_warned_at_push_dispatch_and_list(tmp_path):
    n = site_node(tmp_path, extra_toml=LOOPBACK)
    env = n.git_env()
    try:
        work = tmp_path / "work"
        git("clone", "-q", f"marrowfen://{n.peer_id}/site", str(work), env=env)
        (work / PATH).parent.mkdir(parents=True)
        (work / PATH).write_text(PORTED)
        git("add", "-A", cwd=work, env=env)
        git("commit", "-qm", "ported CI", cwd=work, env=env)
        git("push", "-q", "origin", "main", cwd=work, env=env)

        # The push: the daemon's log names the file and each expression, as for unknown keys.
        for w in WARNINGS:
            wait_until(lambda: w in n.daemon.output(), f"{w!r} in the log", timeout=60)
        assert "ported.yml: " + WARNINGS[0] in n.daemon.output()

        # The workflow list, through the API and the command line.
        status, body = http_json(n, "GET", "/api/repos/site/workflows")
        assert status == 200, body
        assert [w for w in body["warnings"] if w["file"] == PATH] == [{"file": PATH, "warning": w} for w in WARNINGS]
        r = n.node.run("workflow", "list", "site")
        assert r.returncode == 0, r.stderr
        for w in WARNINGS:
            assert f"warning in {PATH}: {w}\n" in r.stderr, r.stderr

        # A dispatch answers with them, and the command prints them; a warning never refuses.
        status, body = http_json(n, "POST", "/api/repos/site/workflows/dispatch", {"workflow": "ported.yml"})
        assert status == 200, body
        [run] = body["runs"]
        assert run["warnings"] == [{"file": PATH, "warning": w} for w in WARNINGS]
        assert len(run["job_ids"]) == 1 and "error" not in run
        r = n.node.run("workflow", "dispatch", "site", "--workflow", "ported.yml")
        assert r.returncode == 0, r.stderr
        for w in WARNINGS:
            assert f"warning in {PATH}: {w}\n" in r.stderr, r.stderr
    finally:
        n.stop()


def http_json(n, method, path, body=None):
    import requests
    r = requests.request(method, n.url + path, headers=n.auth(), timeout=30, json=body)
    return r.status_code, r.json()


# One job of two steps, the second skipped while the job runs; one whose first step fails; one job
# no worker here can take.
STEPS = """name: Steps
on:
  workflow_dispatch: {}
jobs:
  two:
    cpu: 1
    ram-mb: 256
    disk-mb: 256
    steps:
      - name: Greet
        run: |
          echo "hello one"
          echo "hello two"
      - name: Only on failure
        if: failure()
        run: echo "should not run"
  bad:
    cpu: 1
    ram-mb: 256
    disk-mb: 256
    steps:
      - name: Break
        run: |
          echo "breaking"
          exit 3
      - name: After
        run: echo "not reached"
  big:
    cpu: 1
    ram-mb: 999999
    disk-mb: 256
    steps:
      - name: Huge
        run: echo huge
"""


def test_run_view_shows_each_step_and_counts_a_cancel_as_cancelled(tmp_path):
    make_repo(tmp_path / "site", {"README": "x\n", ".marrowfen/workflows/steps.yml": STEPS})
    a = MarketNode(tmp_path / "a", extra=LOCAL_WORKER, repos=[("site", tmp_path / "site")])
    try:
        status, payload = a.call("POST", "/api/repos/site/workflows/dispatch", {"workflow": "steps.yml"})
        assert status == 200, payload
        [run] = json.loads(payload)["runs"]
        view = a.get_json(f"/api/workflows/runs/{run['id']}")
        ids = {row["name"]: row["id"] for row in view["jobs"]}
        two, bad, big = ids["Steps / two"], ids["Steps / bad"], ids["Steps / big"]
        done = a.wait_status(two, ("completed", "failed"), timeout=240)
        assert done["status"] == "completed", done
        assert a.wait_status(bad, ("completed", "failed"), timeout=240)["status"] == "failed"
        # The job no worker takes is stopped by hand.
        status, payload = a.call("POST", f"/api/compute/jobs/{big}/cancel")
        assert status == 200, payload
        a.wait_status(big, ("cancelled",))

        view = a.get_json(f"/api/workflows/runs/{run['id']}")
        rows = {row["name"]: row for row in view["jobs"]}
        # A step's time is its own, measured by the script: within the job's.
        greet = rows["Steps / two"]["steps"][0]["duration_ms"]
        assert 0 <= greet <= a.job(two)["result"]["execution_time_ms"]
        assert rows["Steps / two"]["steps"] == [
            {"index": 0, "name": "Greet", "status": "success", "duration_ms": greet, "log": "hello one\nhello two\n"},
            {"index": 1, "name": "Only on failure", "status": "skipped", "duration_ms": 0,
             "reason": "condition_false", "message": "condition false when the job ran (if: failure())",
             "log": "[marrowfen] skipping step Only on failure (if: failure())\n"},
        ]
        took = rows["Steps / bad"]["steps"][0]["duration_ms"]
        assert 0 <= took <= a.job(bad)["result"]["execution_time_ms"]
        assert rows["Steps / bad"]["steps"] == [
            {"index": 0, "name": "Break", "status": "failure", "duration_ms": took, "log": "breaking\n"},
            {"index": 1, "name": "After", "status": "skipped", "duration_ms": 0,
             "reason": "condition_false", "message": "condition false when the job ran (if: success())",
             "log": "[marrowfen] skipping step After (if: success())\n"},
        ]
        # A job stopped before it ran: its step is cancelled, with no time and no log.
        assert rows["Steps / big"]["steps"] == [{"index": 0, "name": "Huge", "status": "cancelled", "log": ""}]
        # The job view tells the same steps.
        assert a.job(two)["steps"] == rows["Steps / two"]["steps"]
        assert a.job(big)["steps"] == rows["Steps / big"]["steps"]
        assert a.job(bad)["steps"] == rows["Steps / bad"]["steps"]

        # The cancel counts as cancelled, not failed: in the API and the command line.
        s = view["summary"]
        assert (s["total"], s["completed"], s["failed"], s["cancelled"]) == (3, 1, 1, 1), s
        # The command line shows the steps too.
        shown = a.node.run("workflow", "show", run["id"])
        assert shown.returncode == 0, shown.stderr
        for line in (f"      step Greet: success ({greet} ms)\n",
                     "      step Only on failure: skipped (0 ms)\n", f"      step Break: failure ({took} ms)\n",
                     "      step Huge: cancelled\n"):
            assert line in shown.stdout, shown.stdout
        listed = a.node.run("workflow", "runs")
        assert listed.returncode == 0, listed.stderr
        assert re.search(rf"^{run['id']} .* 1/3 done, 1 failed, 1 cancelled, 2 steps skipped$", listed.stdout, re.M), \
            listed.stdout
    finally:
        a.stop()
