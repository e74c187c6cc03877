"""Repository secrets and the workflow list through a real daemon, its routes and the command line."""
import json

import requests

from repo_util import RepoNode, git, make_repo

CI = """name: Build
on:
  push:
    branches: [main]
  schedule:
    - cron: '0 * * * *'
  workflow_run:
    workflows: [Other]
jobs:
  test:
    steps:
      - run: echo test
  lint:
    steps:
      - run: echo lint
"""


def start_node(tmp_path, repos):
    n = RepoNode(tmp_path / "n1")
    for name, path in repos.items():
        n.add_config_repo(name, path)
    n.write_config()
    return n.start()


def test_secrets_routes_and_commands(tmp_path):
    site = make_repo(tmp_path / "site")
    n = start_node(tmp_path, {"site": site, "bad name": make_repo(tmp_path / "other")})
    try:
        base = "/api/repos/site/secrets"
        assert n.get(base, token=True).json() == {"names": []}
        r = n.post(base, {"key": "API_TOKEN", "value": "hunter2-value"})
        assert (r.status_code, r.json()) == (200, {"key": "API_TOKEN", "status": "stored"})
        assert n.post(base, ["API_TOKEN", "second-value"]).json() == {"key": "API_TOKEN", "status": "stored"}
        listed = n.get(base, token=True)
        assert listed.json() == {"names": ["API_TOKEN"]}
        assert "value" not in listed.text
        # The file on disk is sealed: neither value appears in it.
        sealed = b"".join(p.read_bytes() for p in (tmp_path / "n1/data/secrets").iterdir())
        assert b"second-value" not in sealed and b"hunter2" not in sealed

        cases = [("_x", "v", 200), ("a1", "v", 200), ("1a", "v", 400), ("a-b", "v", 400), ("a b", "v", 400),
                 ("", "v", 400), ("BIG", "x" * 1048576, 200), ("BIGGER", "x" * 1048577, 400), ("EMPTY", "", 400)]
        for key, value, status in cases:
            r = n.post(base, {"key": key, "value": value})
            assert r.status_code == status, key
            if status != 200:
                assert r.content == b"", key
        assert n.get(base, token=True).json() == {"names": ["API_TOKEN", "BIG", "_x", "a1"]}

        assert n.delete(base + "/a1").json() == {"key": "a1", "status": "deleted"}
        assert n.delete(base + "/a1").status_code == 404
        # A configured repository whose name cannot name a file: listed empty, never stored.
        assert n.get("/api/repos/bad%20name/secrets", token=True).json() == {"names": []}
        assert n.post("/api/repos/bad%20name/secrets", {"key": "A", "value": "v"}).status_code == 400
        # Unknown repositories and missing tokens.
        for method in ("GET", "POST", "DELETE"):
            path = "/api/repos/nope/secrets" + ("/A" if method == "DELETE" else "")
            body = {"key": "A", "value": "v"}
            r = requests.request(method, n.url + path, json=body, headers=n.auth(), timeout=30)
            assert r.status_code == 404, method
            path = base + ("/A" if method == "DELETE" else "")
            r = requests.request(method, n.url + path, json=body, timeout=30)
            assert (r.status_code, r.content) == (401, b""), method

        # The command line over the same routes.
        run = n.node.run
        r = run("secrets", "site", "set", "DEPLOY_KEY", "s3cr3t")
        assert (r.returncode, r.stdout) == (0, "Stored secret DEPLOY_KEY for site\n"), r.stderr
        value = tmp_path / "value.txt"
        value.write_text("from-a-file")
        assert run("secrets", "site", "set", "FILED", "--from-file", str(value)).returncode == 0
        r = run("secrets", "site", "list")
        assert r.stdout == "API_TOKEN\nBIG\nDEPLOY_KEY\nFILED\n_x\n"
        assert "s3cr3t" not in r.stdout + r.stderr
        assert run("secrets", "site", "delete", "DEPLOY_KEY").stdout == "Deleted secret DEPLOY_KEY from site\n"
        r = run("secrets", "site", "delete", "DEPLOY_KEY")
        assert r.returncode != 0
        assert "DEPLOY_KEY" not in run("secrets", "site", "list").stdout
    finally:
        n.stop()
    assert "s3cr3t" not in (tmp_path / "n1/server.log").read_text()


def test_workflow_list_reads_the_head_commit(tmp_path):
    site = make_repo(tmp_path / "site", {
        ".marrowfen/workflows/ci.yml": CI,
        ".marrowfen/workflows/broken.yml": "on: push\njobs: [\n",
        "marrowfen/workflows/manual.yaml": "on: [workflow_dispatch, pull_request]\njobs:\n  go:\n    steps:\n"
                                          "      - run: echo go\n",
    })
    # Files only in the working tree are not what a push or dispatch would run.
    (site / ".marrowfen/workflows/local.yml").write_text("on: push\njobs:\n  x:\n    steps:\n      - run: echo\n")
    empty = make_repo(tmp_path / "empty")
    n = start_node(tmp_path, {"site": site, "empty": empty})
    try:
        r = n.get("/api/repos/site/workflows", token=True)
        assert r.status_code == 200
        j = r.json()
        assert j["repo"] == "site"
        # The folder without the dot comes first.
        assert j["workflows"] == [
            {"file": "manual.yaml", "jobs": ["go"], "name": "manual.yaml",
             "triggers": ["pull_request", "workflow_dispatch"]},
            {"file": "ci.yml", "jobs": ["lint", "test"], "name": "Build", "triggers": ["push"]},
        ]
        assert [e["file"] for e in j["errors"]] == ["broken.yml"]
        assert j["errors"][0]["error"]
        assert n.get("/api/repos/empty/workflows", token=True).json() == {"errors": [], "repo": "empty",
                                                                          "warnings": [], "workflows": []}
        assert n.get("/api/repos/nope/workflows", token=True).status_code == 404
        assert n.get("/api/repos/site/workflows").status_code == 401

        r = n.node.run("workflow", "list", "site")
        assert r.returncode == 0, r.stderr
        assert "Build (ci.yml) triggers=[push]" in r.stdout
        assert "error in broken.yml: " in r.stdout
        assert "local.yml" not in r.stdout

        # Once committed, it is listed.
        git("add", "-A", cwd=site)
        git("commit", "-q", "-m", "local", cwd=site)
        files = [w["file"] for w in n.get("/api/repos/site/workflows", token=True).json()["workflows"]]
        assert files == ["manual.yaml", "ci.yml", "local.yml"]
    finally:
        n.stop()
