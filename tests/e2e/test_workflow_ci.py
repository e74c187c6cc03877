"""A workflow shaped like a real project's CI, dispatched twice, once with the submitting node's own
worker and once with workers found through the market: matrices of one and two combinations, a step
condition on a matrix value, job outputs through needs (also in a step condition), a reusable call
and an external action. Both give the same outcome: every step that should run runs, every skip is
reported with its reason, and the second run's dependants see the outputs as the first run's do."""
import json
import re

from market_util import LOCAL_WORKER, Market, MarketNode, make_repo, wait_until

SIZE = """    cpu: 1
    ram-mb: 256
    disk-mb: 256
"""

CI = """name: CI
on:
  workflow_dispatch: {}
jobs:
  single:
""" + SIZE + """    strategy:
      matrix:
        arch: [amd64]
    steps:
      - name: Test
        if: ${{ matrix.arch == 'amd64' }}
        run: echo "tested on ${{ matrix.arch }}"
      - name: Stamp
        run: echo 'commit ${{ github.sha }}'
  pair:
""" + SIZE + """    strategy:
      matrix:
        arch: [amd64, arm64]
    outputs:
      built: ${{ steps.b.outputs.built }}
    steps:
      - name: Build
        id: b
        run: echo "built=yes-${{ matrix.arch }}" >> "$MF_OUTPUTS"
      - name: Amd64 only
        if: ${{ matrix.arch == 'amd64' }}
        run: echo "amd64 step ran"
      - name: Upload
        uses: actions/upload-artifact@v4
        with:
          name: logs
  deploy:
    uses: ./deploy.yml
  report:
""" + SIZE + """    needs: [single, pair, deploy]
    steps:
      - name: Show
        if: ${{ needs.pair.result == 'success' && needs.deploy.result == 'success' }}
        run: echo "pair=${{ needs.pair.outputs.built }} url=${{ needs.deploy.outputs.url }}"
      - name: Never
        if: ${{ needs.pair.outputs.built == 'no' }}
        run: echo "should not run"
"""

DEPLOY = """on:
  workflow_call:
    outputs:
      url: ${{ jobs.ship.outputs.url }}
jobs:
  ship:
    name: Ship
""" + SIZE + """    outputs:
      url: ${{ steps.s.outputs.url }}
    steps:
      - name: Ship
        id: s
        run: echo "url=https://deploy.example/site" >> "$MF_OUTPUTS"
"""

FILES = {"README": "x\n", ".marrowfen/workflows/ci.yml": CI, ".marrowfen/workflows/deploy.yml": DEPLOY}

# What each job of a run shows, worked out from the workflow above: its status, the lines its steps
# print, and the steps it left out with their reasons.
EXPECTED = {
    "CI / single (arch=amd64)": ("completed", ["tested on amd64"], []),
    "CI / pair (arch=amd64)": ("completed", ["amd64 step ran"],
                               [("Upload", "no_runner", "action actions/upload-artifact has no runner here")]),
    "CI / pair (arch=arm64)": ("completed", [],
                               [("Amd64 only", "decided_when_built",
                                 "condition false, decided when the script was built (if: 'arm64' == 'amd64')"),
                                ("Upload", "no_runner", "action actions/upload-artifact has no runner here")]),
    "CI / Ship": ("completed", [], []),
    "CI / report": ("completed", ["pair=yes-arm64 url=https://deploy.example/site"],
                    [("Never", "decided_when_built",
                      "condition false, decided when the script was built (if: 'yes-arm64' == 'no')")]),
}
# Lines a step prints, looked for in every job's log.
LINES = ["tested on amd64", "amd64 step ran", "pair=yes-arm64 url=https://deploy.example/site", "should not run"]


def unread_warning():
    """What reading ci.yml says of the Stamp step's expression, its line counted in the file's text."""
    line = CI.splitlines().index("        run: echo 'commit ${{ github.sha }}'") + 1
    return {"file": ".marrowfen/workflows/ci.yml",
            "warning": f'line {line}: "${{{{ github.sha }}}}" in step 2 of job single is left as written: the github '
                       'context is not substituted in step text; write $(git rev-parse HEAD) instead'}


def dispatch_and_wait(a):
    status, payload = a.call("POST", "/api/repos/site/workflows/dispatch",
                             {"workflow": "ci.yml", "max_payment_sats": 20, "preferred_chain": "credit"})
    assert status == 200, payload
    [run] = json.loads(payload)["runs"]
    # An expression the engine leaves as written is said when the file is read, with its line (the
    # script prints it on purpose here, in single quotes).
    assert unread_warning() in run["warnings"], run["warnings"]
    for job_id in run["job_ids"]:
        a.wait_status(job_id, ("completed", "failed", "cancelled", "disputed"), timeout=240)
    return run["id"]


def outcome(a, run_id):
    """Per job name: its status, the expected lines it printed, and its skipped steps."""
    view = a.get_json(f"/api/workflows/runs/{run_id}")
    got = {}
    for row in view["jobs"]:
        job = a.job(row["id"])
        tail = job["result"]["stdout_tail"]
        name = row["name"]
        printed = [line for line in LINES if re.search(rf"^{re.escape(line)}$", tail, re.M)]
        skips = [(s["step"], s["reason"], s["message"]) for s in job["skipped_steps"]]
        # The run view and the job view tell the same skips.
        assert [(s["step"], s["reason"], s["message"]) for s in row["skipped_steps"]] == skips
        assert row["steps_skipped"] == len(skips) == job["steps_skipped"]
        got[name] = (row["status"], printed, skips)
    return got, view["steps_skipped"]


def check_runs(a):
    runs = [dispatch_and_wait(a) for _ in range(2)]
    for run_id in runs:
        got, skipped = outcome(a, run_id)
        assert got == EXPECTED, run_id
        assert skipped == sum(len(v[2]) for v in EXPECTED.values())
    # The command line says what was skipped, in the list of runs and in a job's status.
    listed = a.node.run("workflow", "runs")
    assert listed.returncode == 0, listed.stderr
    for run_id in runs:
        assert re.search(rf"^{run_id} .* 5/5 done, 0 failed, 4 steps skipped$", listed.stdout, re.M), listed.stdout
    shown = a.node.run("workflow", "show", runs[1])
    assert "  skipped Amd64 only: condition false, decided when the script was built (if: 'arm64' == 'amd64')" \
        in shown.stdout, shown.stdout
    view = a.get_json(f"/api/workflows/runs/{runs[1]}")
    [arm] = [r for r in view["jobs"] if r["name"] == "CI / pair (arch=arm64)"]
    status = a.node.run("compute", "status", arm["id"])
    assert status.returncode == 0, status.stderr
    assert "  Skipped steps: 2 of 3\n" in status.stdout, status.stdout
    assert "    Upload: action actions/upload-artifact has no runner here\n" in status.stdout
    return runs


def test_ci_workflow_on_the_nodes_own_worker(tmp_path):
    make_repo(tmp_path / "site", FILES)
    a = MarketNode(tmp_path / "a", extra=LOCAL_WORKER, repos=[("site", tmp_path / "site")])
    try:
        check_runs(a)
    finally:
        a.stop()


def test_ci_workflow_on_remote_workers(tmp_path):
    market = Market(tmp_path, FILES)
    try:
        a = market.a
        assert "[compute]" not in a.config_path.read_text()
        runs = check_runs(a)
        # The jobs ran elsewhere, and no worker judged a condition without the values it needs.
        for run_id in runs:
            for row in a.get_json(f"/api/workflows/runs/{run_id}")["jobs"]:
                assert a.job(row["id"])["result"]["worker_id"] in (market.b.peer_id, market.c.peer_id)
        for w in (market.b, market.c):
            assert "runtime-only if" not in w.log()
    finally:
        market.close()
