"""What a submitting node tells its user and what it sends out: an abbreviated commit id resolved to
the full id at submission, a node that can neither run nor offer its jobs saying so, and workflow
jobs that take the repository's secrets to other nodes' workers warning as a submitted job does."""
import json
import re

from market_util import CLUSTER_TOKEN, MarketNode, make_repo

CI_JOB = """name: ci
docker_image: alpine:3
timeout_secs: 60
steps:
  - name: s
    run: echo hi
"""

WORKFLOW = """name: Build
on:
  workflow_dispatch:
jobs:
  test:
    steps:
      - run: echo test
"""

VALUES_WARNING = ("job carries 0 env var(s) and 1 secret(s) and may run on untrusted remote workers; values are "
                  "visible to whoever runs the job")


def submit_body(commit, repo="site"):
    return {"repo_name": repo, "commit_sha": commit, "job_config_yaml": CI_JOB, "max_payment_sats": 10,
            "preferred_chain": "credit"}


def test_abbreviated_commit_is_resolved_at_submission(tmp_path):
    full = make_repo(tmp_path / "site", {"README": "x\n"})
    a = MarketNode(tmp_path / "a", repos=[("site", tmp_path / "site")])
    try:
        for given in (full[:7], full[:4].upper(), full):
            job_id = a.submit(CI_JOB, given)
            assert a.job(job_id)["commit_sha"] == full, given
        # An abbreviation that names no commit of the repository is refused, with the reason.
        status, payload = a.call("POST", "/api/compute/jobs", submit_body("0000000"))
        assert status == 400 and b"commit 0000000 is not a commit of repository site" in payload, payload
        # The CLI's --commit goes through the same route.
        (tmp_path / "site" / ".marrowfen-ci.yml").write_text(CI_JOB)
        r = a.node.run("compute", "submit", "site", "--commit", full[:8])
        assert r.returncode == 0, r.stderr
        job_id = re.search(r"Job submitted: (\S+)", r.stdout).group(1)
        assert a.job(job_id)["commit_sha"] == full
    finally:
        a.stop()


def test_node_without_cluster_token_says_its_jobs_stay_pending(tmp_path):
    make_repo(tmp_path / "site", {".marrowfen-ci.yml": CI_JOB})
    a = MarketNode(tmp_path / "a", repos=[("site", tmp_path / "site")], start=False)
    cfg = a.config_path
    cfg.write_text(cfg.read_text().replace(f'cluster_token = "{CLUSTER_TOKEN}"\n', ""))
    a.start()
    try:
        r = a.node.run("compute", "submit", "site")
        assert r.returncode == 0, r.stderr
        notice = re.search(r"^  Notice: (.*)$", r.stdout, re.M)
        assert notice and notice.group(1).startswith("no cluster_token configured"), r.stdout
        job_id = re.search(r"Job submitted: (\S+)", r.stdout).group(1)
        view = a.job(job_id)
        assert view["notice"] == notice.group(1) and view["status"] == "pending"
        status = a.node.run("compute", "status", job_id)
        assert f"  Notice: {notice.group(1)}\n" in status.stdout
        code, payload = a.call("POST", "/api/compute/jobs", submit_body("HEAD"))
        assert code == 200 and json.loads(payload)["notice"] == notice.group(1)

        # With a cluster token the node offers its jobs, and nothing is said.
        cfg.write_text(f'cluster_token = "{CLUSTER_TOKEN}"\n' + cfg.read_text())
        a.restart()
        code, payload = a.call("POST", "/api/compute/jobs", submit_body("HEAD"))
        assert code == 200 and "notice" not in json.loads(payload)
        assert "notice" not in a.job(json.loads(payload)["id"])
    finally:
        a.stop()


def test_workflow_job_carrying_secrets_to_remote_workers_warns(tmp_path):
    make_repo(tmp_path / "site", {".marrowfen/workflows/ci.yml": WORKFLOW})
    a = MarketNode(tmp_path / "a", repos=[("site", tmp_path / "site")])
    try:
        code, payload = a.call("POST", "/api/repos/site/secrets", {"key": "API_TOKEN", "value": "hunter2-value"})
        assert code == 200, payload
        code, payload = a.call("POST", "/api/repos/site/workflows/dispatch", {"workflow": "ci.yml"})
        assert code == 200, payload
        [run] = a.get_json("/api/workflows/runs?repo=site")
        [job_id] = run["job_ids"]
        assert a.job(job_id)["warning"] == VALUES_WARNING
        [row] = a.get_json(f"/api/workflows/runs/{run['id']}")["jobs"]
        assert row["warning"] == VALUES_WARNING
        a.wait_log(f"workflow job {job_id} of site: {VALUES_WARNING}")
        assert "hunter2-value" not in a.log()
    finally:
        a.stop()
