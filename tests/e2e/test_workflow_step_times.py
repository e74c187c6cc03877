"""Each step's own time in the run view and `workflow show`, as the job's script measured it; what
reading the workflows a push starts warns of, in the pusher's git output."""
import json

from exchange_util import git, site_node
from market_util import LOCAL_WORKER, MarketNode, make_repo

TIMED = """name: Timed
on:
  workflow_dispatch: {}
jobs:
  two:
    cpu: 1
    ram-mb: 256
    disk-mb: 256
    steps:
      - name: Long
        run: sleep 1
      - name: Short
        run: sleep 0.2
"""


def test_each_step_that_ran_has_its_own_time(tmp_path):
    make_repo(tmp_path / "site", {"README": "x\n", ".marrowfen/workflows/timed.yml": TIMED})
    a = MarketNode(tmp_path / "a", extra=LOCAL_WORKER, repos=[("site", tmp_path / "site")])
    try:
        status, payload = a.call("POST", "/api/repos/site/workflows/dispatch", {"workflow": "timed.yml"})
        assert status == 200, payload
        [run] = json.loads(payload)["runs"]
        [job_id] = run["job_ids"]
        assert a.wait_status(job_id, ("completed", "failed"), timeout=240)["status"] == "completed"
        view = a.get_json(f"/api/workflows/runs/{run['id']}")
        [row] = view["jobs"]
        long, short = row["steps"]
        assert (long["name"], long["status"], short["name"], short["status"]) == ("Long", "success", "Short", "success")
        # Loose bounds: a sleep takes at least its time, and the two fit in the job's.
        took = a.job(job_id)["result"]["execution_time_ms"]
        assert 900 <= long["duration_ms"] <= took, (long, took)
        assert 150 <= short["duration_ms"] < long["duration_ms"], (short, long)
        assert long["duration_ms"] + short["duration_ms"] <= took
        assert a.job(job_id)["steps"] == row["steps"]
        shown = a.node.run("workflow", "show", run["id"])
        assert shown.returncode == 0, shown.stderr
        for st in (long, short):
            assert f"      step {st['name']}: success ({st['duration_ms']} ms)\n" in shown.stdout, shown.stdout
    finally:
        a.stop()


# 23 lines that each reach the shell as written: the pusher sees the first 20 and a count.
SHA_LINES = 23
PUSHED = """name: Stamped
on:
  push: {}
jobs:
  build:
    cpu: 1
    ram-mb: 256
    disk-mb: 256
    steps:
      - name: Stamp
        run: |
""" + "".join(f'          echo "rev{i} ${{{{ github.sha }}}}"\n' for i in range(SHA_LINES))
PATH = ".marrowfen/workflows/stamped.yml"


def test_a_push_shows_the_warnings_of_the_workflows_it_starts(tmp_path):
    n = site_node(tmp_path, extra_toml='p2p_listen = "127.0.0.1"\n')
    env = n.git_env()
    try:
        work = tmp_path / "work"
        git("clone", "-q", f"marrowfen://{n.peer_id}/site", str(work), env=env)
        (work / PATH).parent.mkdir(parents=True)
        (work / PATH).write_text(PUSHED)
        git("add", "-A", cwd=work, env=env)
        git("commit", "-qm", "stamped", cwd=work, env=env)
        pushed = git("push", "origin", "main", cwd=work, env=env)

        # The file's lines that hold the expression, counted from 1.
        lines = [i + 1 for i, text in enumerate(PUSHED.splitlines()) if "${{ github.sha }}" in text]
        assert len(lines) == SHA_LINES
        want = [f'warning: {PATH}: line {k}: "${{{{ github.sha }}}}" in step 1 of job build is left as written: '
                "the github context is not substituted in step text; write $(git rev-parse HEAD) instead"
                for k in lines]
        got = [line for line in pushed.stderr.splitlines() if line.startswith("warning: ")]
        assert got == want[:20] + [f"warning: \u2026 and {SHA_LINES - 20} more"], pushed.stderr
        # A warning refuses nothing: the commit landed.
        head = git("rev-parse", "HEAD", cwd=work, env=env).stdout.strip()
        assert git("rev-parse", "refs/heads/main", cwd=tmp_path / "site.git", env=env).stdout.strip() == head
    finally:
        n.stop()
