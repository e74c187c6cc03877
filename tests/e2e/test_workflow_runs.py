"""Workflow runs in a real daemon: a push through the remote helper, a merge request, tag pushes and
dispatches start the workflows of the pushed commit; runs are listed, shown and rerun through the
routes and the command line."""
import json
import secrets

import pytest
import requests

from exchange_util import ExchangeNode, git

CI = """name: CI {version}
on:
  push:
    branches: [main]
jobs:
  build:
    steps:
      - run: echo build
  test:
    needs: build
    steps:
      - run: echo test
"""

DEPLOY = """on:
  workflow_dispatch:
    inputs:
      target:
        default: staging
jobs:
  ship:
    if: inputs.target == 'prod'
    steps:
      - run: echo ship
"""

REVIEW = """name: Review
on:
  pull_request:
    branches: [main]
  push:
    tags: ['v*']
jobs:
  check:
    steps:
      - run: echo check
"""


@pytest.fixture
def hosted(tmp_path):
    work = tmp_path / "seed"
    work.mkdir()
    n = ExchangeNode(tmp_path, "a")
    env = n.git_env()
    git("init", "-q", "-b", "main", str(work), env=env)
    for name, text in {".marrowfen/workflows/ci.yml": CI.format(version=1),
                       ".marrowfen/workflows/deploy.yml": DEPLOY,
                       "marrowfen/workflows/review.yml": REVIEW}.items():
        (work / name).parent.mkdir(parents=True, exist_ok=True)
        (work / name).write_text(text)
    git("add", "-A", cwd=work, env=env)
    git("commit", "-q", "-m", "first", cwd=work, env=env)
    bare = tmp_path / "site.git"
    git("clone", "-q", "--bare", str(work), str(bare), env=env)
    n.host_repo("site", bare)
    n.write_config([], secrets.token_hex(16))
    n.start()
    yield n, bare
    n.stop()


def api(n, method, path, body=None, token=True):
    h = n.auth() if token else {}
    return requests.request(method, n.url + path, json=body, headers=h, timeout=60)


def runs_of(n, repo="site"):
    r = api(n, "GET", f"/api/workflows/runs?repo={repo}")
    assert r.status_code == 200, r.text
    return r.json()


def cli(n, *args):
    r = n.node.run(*args)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def test_pushes_merge_requests_and_dispatches_start_runs(hosted, tmp_path):
    n, bare = hosted
    env = n.git_env()
    assert runs_of(n) == []

    # A push through the remote helper runs the workflow as the pushed commit holds it.
    clone = tmp_path / "clone"
    git("clone", "-q", f"marrowfen://{n.peer_id}/site", str(clone), env=env)
    (clone / ".marrowfen/workflows/ci.yml").write_text(CI.format(version=2))
    git("commit", "-q", "-am", "second", cwd=clone, env=env)
    pushed = git("rev-parse", "HEAD", cwd=clone, env=env).stdout.strip()
    git("push", "-q", "origin", "main", cwd=clone, env=env)

    runs = runs_of(n)
    assert len(runs) == 1, runs
    run = runs[0]
    assert {k: run[k] for k in ("branch", "commit_sha", "event", "repo", "workflow")} == \
        {"branch": "main", "commit_sha": pushed, "event": "push", "repo": "site", "workflow": "CI 2"}
    assert run["summary"] == {"blocked": 1, "cancelled": 0, "completed": 0, "failed": 0, "pending": 1, "running": 0, "total": 2}
    assert run["created_at"].endswith("+00:00")
    assert len(run["job_ids"]) == 2

    view = api(n, "GET", f"/api/workflows/runs/{run['id']}").json()
    assert view["file"] == "ci.yml" and "job_ids" not in view
    assert [(j["id"], j["name"], j["status"]) for j in view["jobs"]] == \
        [(run["job_ids"][0], "CI 2 / build", "pending"), (run["job_ids"][1], "CI 2 / test", "blocked")]
    assert api(n, "GET", "/api/workflows/runs/nope").status_code == 404
    assert api(n, "GET", "/api/workflows/runs", token=False).status_code == 401

    out = cli(n, "workflow", "runs")
    assert run["id"] in out and "CI 2" in out and "0/2 done, 0 failed" in out
    out = cli(n, "workflow", "show", run["id"])
    assert f"Run {run['id']} (CI 2)" in out and f"Commit: {pushed}" in out
    assert "[pending] CI 2 / build" in out and "[blocked] CI 2 / test" in out

    # Nothing failed yet: a rerun starts nothing.
    assert api(n, "POST", f"/api/workflows/runs/{run['id']}/rerun").json() == {"runs": []}
    assert cli(n, "workflow", "rerun", run["id"]) == f"No failed jobs to rerun in {run['id']}\n"
    assert api(n, "POST", "/api/workflows/runs/nope/rerun").status_code == 404

    # A tag push and a merge request start the review workflow.
    git("tag", "v1", cwd=clone, env=env)
    git("push", "-q", "origin", "v1", cwd=clone, env=env)
    git("checkout", "-q", "-b", "feature", cwd=clone, env=env)
    (clone / "feature.txt").write_text("f\n")
    git("add", "-A", cwd=clone, env=env)
    git("commit", "-q", "-m", "feature", cwd=clone, env=env)
    feature = git("rev-parse", "HEAD", cwd=clone, env=env).stdout.strip()
    git("push", "-q", "origin", "feature", cwd=clone, env=env)
    assert [(r["event"], r["branch"]) for r in runs_of(n)] == [("tag", "v1"), ("push", "main")], \
        "a push of another branch starts nothing"
    r = api(n, "POST", "/api/repos/site/merge-requests",
            {"source_repo": "site", "source_branch": "feature", "target_branch": "main", "title": "t",
             "description": "d"})
    assert r.status_code == 200, r.text
    newest = runs_of(n)[0]
    assert (newest["event"], newest["branch"], newest["workflow"], newest["commit_sha"]) == \
        ("pull_request", "main", "Review", feature)

    # Dispatches: the inputs reach the job's condition; a selector picks the workflow.
    r = api(n, "POST", "/api/repos/site/workflows/dispatch", {"workflow": "deploy.yml", "inputs": {"target": "prod"}})
    assert r.status_code == 200, r.text
    started = r.json()["runs"]
    assert [(s["event"], s["file"], s["workflow"], len(s["job_ids"])) for s in started] == \
        [("workflow_dispatch", "deploy.yml", "deploy.yml", 1)]
    shown = api(n, "GET", f"/api/workflows/runs/{started[0]['id']}").json()
    assert shown["branch"] == "" and shown["jobs"][0]["status"] == "pending"
    out = cli(n, "workflow", "dispatch", "site", "--input", "target=staging")
    assert out.startswith("Run ") and "(deploy.yml)" in out
    staged = runs_of(n)[0]
    assert api(n, "GET", f"/api/workflows/runs/{staged['id']}").json()["jobs"][0]["status"] == "cancelled"
    assert api(n, "POST", "/api/repos/site/workflows/dispatch", {"workflow": "nothing"}).json() == {"runs": []}
    # As a push of a branch: the inputs are dropped, the HEAD commit is used.
    as_push = api(n, "POST", "/api/repos/site/workflows/dispatch", {"branch": "main"}).json()["runs"]
    assert [s["workflow"] for s in as_push] == ["CI 2"]
    assert api(n, "POST", "/api/repos/nope/workflows/dispatch", {}).status_code == 404
    assert api(n, "POST", "/api/repos/site/workflows/dispatch", {}, token=False).status_code == 401
    assert cli(n, "workflow", "dispatch", "site", "--workflow", "nothing") == "No workflows matched\n"

    every = api(n, "GET", "/api/workflows/runs").json()
    assert len(every) == 6
    assert every == sorted(every, key=lambda r: r["created_at"], reverse=True)
    assert runs_of(n, "other") == []
