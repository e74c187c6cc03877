"""Compute jobs in a real daemon: the local job routes and commands, and the worker loop running a
submitted single-job file on this machine (steps, outputs, summary, artifacts, secrets, limits)."""
import hashlib
import json
import os
import subprocess
import time
import urllib.request

import pytest

from cli_util import http_call
from conftest import Node
from node_util import LOCAL_WORKER, NodeDaemon, sleeper, wait_no_processes


MAIN_JOB = """name: build
docker_image: alpine:3
timeout_secs: 60
env:
  MODE: ci
secrets:
  API_KEY: hunter2-secret
artifacts: [dist/app.bin, dist/notes.txt]
outputs:
  path: ${{ steps.make.outputs.path }}
  leaked: ${{ steps.make.outputs.leaked }}
steps:
  - name: make
    id: make
    run: |
      cat README
      mkdir -p dist
      printf 'binary\\000payload' > dist/app.bin
      printf 'notes for %s\\n' "$MODE" > dist/notes.txt
      echo "path=dist/app.bin" >> "$MF_OUTPUTS"
      echo "leaked=$API_KEY" >> "$MF_OUTPUTS"
      echo "key is $API_KEY"
      echo "stderr key $API_KEY" >&2
  - name: use
    condition: {expr: "steps.make.outputs.path == 'dist/app.bin'"}
    run: |
      echo "step output seen"
      echo "daemon secret: ${MF_SECRETS_PASSPHRASE-unset}"
      printf '# Report\\nmode %s key %s\\n' "$MODE" "$API_KEY" > "$MF_SUMMARY"
  - name: never
    condition: {expr: "steps.make.outputs.path == 'elsewhere'"}
    run: echo "must not run"
"""


def git(repo, *args):
    subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True,
                   env={**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@x",
                        "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@x"})


def make_repo(path, ci_text):
    path.mkdir(parents=True)
    git(path, "init", "-q")
    (path / "README").write_text("hello from the repo\n")
    (path / ".marrowfen-ci.yml").write_text(ci_text)
    git(path, "add", "-A")
    git(path, "commit", "-q", "-m", "first")
    return subprocess.run(["git", "-C", str(path), "rev-parse", "HEAD"], check=True, capture_output=True,
                          text=True).stdout.strip()


class Api:
    def __init__(self, daemon):
        self.base = f"http://127.0.0.1:{daemon.api_port}"
        self.token = (daemon.node.home / ".local/share/marrowfen/api.token").read_text()

    def call(self, method, path, body=None, token=True, raw=False):
        data = None if body is None else json.dumps(body).encode()
        status, payload = http_call(self.base + path, method, data, self.token if token else None)
        if raw:
            return status, payload
        return status, (json.loads(payload) if payload else None)

    def submit(self, yaml_text, repo="proj", commit="HEAD", **extra):
        status, body = self.call("POST", "/api/compute/jobs",
                                 {"repo_name": repo, "commit_sha": commit, "job_config_yaml": yaml_text,
                                  "max_payment_sats": 100, **extra})
        assert status == 200, (status, body)
        return body

    def job(self, job_id):
        status, body = self.call("GET", f"/api/compute/jobs/{job_id}")
        assert status == 200, (status, body)
        return body

    def wait_finished(self, job_id, timeout=90):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            view = self.job(job_id)
            if view["status"] in ("completed", "failed", "cancelled"):
                return view
            time.sleep(0.3)
        raise AssertionError(f"job {job_id} never finished: {self.job(job_id)}")


@pytest.fixture
def worker(tmp_path):
    node = Node(tmp_path / "w")
    # The daemon's own secret must not reach its jobs.
    node.env["MF_SECRETS_PASSPHRASE"] = "daemon-passphrase"
    # The worker's passes that leave jobs pending say so at debug level.
    node.env["MARROWFEN_LOG"] = "info,marrowfen::dispatch=debug"
    repo = tmp_path / "proj"
    commit = make_repo(repo, MAIN_JOB)
    d = NodeDaemon(node, repos=[("proj", repo, False)], extra=LOCAL_WORKER)
    try:
        yield d, Api(d), repo, commit
    finally:
        d.stop()


def test_submitted_file_runs_locally_end_to_end(worker, tmp_path):
    d, api, repo, commit = worker
    out = d.node.run("compute", "submit", "proj", "--max-sats", "250")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("Job submitted: ")
    job_id = lines[0].removeprefix("Job submitted: ")
    assert lines[1:5] == ["  Repo: proj", f"  Commit: {commit}", "  Status: Pending", "  Max payment: 250 sats"]
    assert lines[-2:] == ["", f"To check status: marrowfen compute status {job_id}"]

    view = api.wait_finished(job_id)
    assert view["status"] == "completed", view
    assert view["commit_sha"] == commit and view["max_payment_sats"] == 250
    assert view["job_config"] == {"docker_image": "alpine:3", "name": "build", "steps": 3, "timeout_secs": 60}
    assert "payment" not in view
    r = view["result"]
    assert r["exit_code"] == 0
    own = json.loads(urllib.request.urlopen(api.base + "/api/id").read())["peer_id"]
    assert r["worker_id"] == own and view["submitter"] == own
    # Steps ran in order in a copy of the repository; outputs passed between steps.
    assert "hello from the repo" in r["stdout_tail"]
    assert "step output seen" in r["stdout_tail"] and "must not run" not in r["stdout_tail"]
    # Secrets are redacted from logs, outputs and summary; the daemon's own secret never arrives.
    assert "hunter2-secret" not in json.dumps(view)
    assert "key is ***" in r["stdout_tail"] and "stderr key ***" in r["stderr_tail"]
    assert "daemon secret: unset" in r["stdout_tail"]
    assert r["outputs"]["path"] == "dist/app.bin"
    assert r["summary"] == "# Report\nmode ci key ***\n"
    # Artifacts became blobs of the node's store, downloadable by name.
    expected = {"dist/app.bin": b"binary\x00payload", "dist/notes.txt": b"notes for ci\n"}
    assert r["artifacts"] == 2
    rows = {a["name"]: a for a in r["artifact_blobs"]}
    assert set(rows) == set(expected)
    for name, content in expected.items():
        assert rows[name]["blob_id"] == hashlib.sha256(content).hexdigest()
        assert rows[name]["size"] == len(content) and rows[name]["local"] is True
        status, body = api.call("GET", f"/api/compute/jobs/{job_id}/artifacts/{name}", raw=True)
        assert (status, body) == (200, content)
        # The same bytes through the blob routes, by the blob's id.
        status, body = api.call("GET", f"/api/blobs/{rows[name]['blob_id']}/download", raw=True)
        assert (status, body) == (200, content)
    assert api.call("GET", f"/api/compute/jobs/{job_id}/artifacts/dist/other.bin", raw=True)[0] == 404

    # The command line shows the same job.
    st = d.node.run("compute", "status", job_id)
    assert st.returncode == 0, st.stderr
    assert f"Job {job_id}\n  Status: completed\n  Repo: proj\n  Commit: {commit}\n" in st.stdout
    assert "  Exit code: 0" in st.stdout and "dist/app.bin (14 bytes, local)" in st.stdout
    dl = d.node.run("compute", "download-artifact", job_id, "dist/notes.txt", "--out", str(tmp_path / "n.txt"))
    assert dl.returncode == 0, dl.stderr
    assert (tmp_path / "n.txt").read_bytes() == b"notes for ci\n"

    # A cancel after the end changes nothing.
    assert api.call("POST", f"/api/compute/jobs/{job_id}/cancel") == (200, {"cancelled": True,
                                                                            "note": "already terminal"})
    assert api.job(job_id)["status"] == "completed"


def limit_job(name, run, timeout=60):
    return (f"name: {name}\ndocker_image: alpine:3\ntimeout_secs: {timeout}\n"
            f"steps:\n  - name: s\n    run: |\n" + "".join(f"      {line}\n" for line in run.splitlines()))


def test_limits_end_jobs_with_their_exit_codes(worker, tmp_path):
    d, api, repo, commit = worker
    child = sleeper(301)
    timed = api.submit(limit_job("slow", f"{child} &\nsleep 120", timeout=2))["id"]
    # Sizes count as the files say (a sparse file too), so the quota is crossed without filling a disk.
    quota = api.submit(limit_job("fill", "truncate -s 1100M big.bin\nsleep 60"))["id"]
    chatty = api.submit(limit_job("chatty", "yes 0123456789abcdef | head -c 12000000\necho last-line"))["id"]
    failing = api.submit(limit_job("failing", "echo before\nexit 7"))["id"]

    view = api.wait_finished(timed)
    assert view["status"] == "failed" and view["result"]["exit_code"] == -2, view
    # Everything the script started went with it, the background child too.
    assert wait_no_processes(child), "a timed-out job's background child outlived it"

    view = api.wait_finished(quota)
    assert view["status"] == "failed" and view["result"]["exit_code"] == -3, view

    view = api.wait_finished(chatty)
    assert view["status"] == "completed", view
    tail = view["result"]["stdout_tail"]
    # Only the tail of a long log is kept.
    assert len(tail) <= 8192 and tail.endswith("last-line\n")

    view = api.wait_finished(failing)
    assert view["status"] == "failed" and view["result"]["exit_code"] == 7
    assert "before" in view["result"]["stdout_tail"]
    rows = {j["id"]: j for j in api.call("GET", "/api/compute/jobs")[1]}
    assert {rows[i]["status"] for i in (timed, quota, failing)} == {"failed"}
    assert rows[chatty]["status"] == "completed"


def test_job_on_a_repository_not_hosted_waits(worker):
    d, api, repo, commit = worker
    job_id = api.submit(limit_job("elsewhere", "true"), repo="not-here")["id"]
    # The worker's next pass sees the job and cannot take it, so it stays pending.
    d.wait_log("worker idle with 1 pending job(s)", timeout=30)
    assert api.job(job_id)["status"] == "pending"
    assert api.call("POST", f"/api/compute/jobs/{job_id}/cancel") == (200, {"cancelled": True,
                                                                            "remote_notified": False})
    assert api.job(job_id)["status"] == "cancelled"


def test_job_routes_on_a_node_without_a_worker(tmp_path):
    d = NodeDaemon(Node(tmp_path / "n"))
    try:
        api = Api(d)
        assert api.call("GET", "/api/compute/jobs", token=False) == (200, [])
        yaml_text = limit_job("plain", "true")
        body = {"repo_name": "anything", "commit_sha": "abc", "job_config_yaml": yaml_text, "max_payment_sats": 5}
        assert api.call("POST", "/api/compute/jobs", body, token=False)[0] == 401
        assert api.call("POST", "/api/compute/jobs", {**body, "job_config_yaml": "steps: ["})[0] == 400
        # Without a worker of its own, a job that carries values is sent out with a warning.
        carrying = yaml_text + "env: {A: 1, B: 2}\nsecrets: {S: x}\n"
        answer = api.submit(carrying, repo="not-hosted", max_payment_units=None, unknown_key=1)
        assert answer["status"] == "Pending"
        assert answer["warning"] == ("job carries 2 env var(s) and 1 secret(s) and may run on untrusted remote "
                                     "workers; values are visible to whoever runs the job")
        first = answer["id"]
        view = api.job(first)
        assert view["preferred_chain"] == "lightning" and view["status"] == "pending"
        assert "result" not in view and "payment" not in view
        assert view["created_at"].endswith("+00:00")
        # The array form, values in field order.
        status, arr = api.call("POST", "/api/compute/jobs", ["r", "c", yaml_text, 1, "evm", None, True])
        assert status == 200 and arr["warning"] is None
        assert api.job(arr["id"])["preferred_chain"] == "evm"
        assert api.call("GET", f"/api/compute/jobs/{first}", token=False)[0] == 401
        assert api.call("GET", "/api/compute/jobs/no-such-job")[0] == 404
        assert api.call("POST", "/api/compute/jobs/no-such-job/cancel")[0] == 404
        assert api.call("POST", f"/api/compute/jobs/{first}/approve") == (200, {"approved": True,
                                                                               "note": "no approval pending"})
        assert api.call("POST", f"/api/compute/jobs/{first}/reject") == (200, {"rejected": True,
                                                                              "note": "no approval pending"})
        assert api.call("GET", f"/api/compute/jobs/{first}/artifacts/x")[0] == 404
        # 32 active own jobs at most; a finished one frees a place.
        for _ in range(30):
            api.submit(yaml_text)
        assert api.call("POST", "/api/compute/jobs", body)[0] == 429
        assert api.call("POST", f"/api/compute/jobs/{first}/cancel") == (200, {"cancelled": True,
                                                                              "remote_notified": False})
        api.submit(yaml_text)
        assert api.call("POST", "/api/compute/jobs", body)[0] == 429
        rows = api.call("GET", "/api/compute/jobs")[1]
        assert len(rows) == 33
        row = next(r for r in rows if r["id"] == first)
        assert row["status"] == "cancelled" and row["repo"] == row["repo_name"] == "not-hosted"
        assert list(row) == sorted(row)
    finally:
        d.stop()


def test_submit_refusals(tmp_path):
    plain = tmp_path / "plain"
    make_repo(plain, "name: x\n")
    (plain / ".marrowfen-ci.yml").unlink()
    broken = tmp_path / "broken"
    make_repo(broken, "name: x\nsteps: []\n")
    d = NodeDaemon(Node(tmp_path / "n"), repos=[("plain", plain, False), ("broken", broken, False)])
    try:
        cases = [
            ("nope", "Repo 'nope' not found locally. Add it first with `marrowfen add`.\n"),
            ("plain", "No .marrowfen-ci.yml found in repo. Create one first.\n"),
        ]
        for repo, message in cases:
            r = d.node.run("compute", "submit", repo)
            assert (r.returncode, r.stderr, r.stdout) == (1, message, ""), repo
        r = d.node.run("compute", "submit", "broken")
        assert r.returncode == 1 and r.stderr.startswith("Invalid .marrowfen-ci.yml: ")
        assert "docker_image" in r.stderr
        assert Api(d).call("GET", "/api/compute/jobs") == (200, [])
    finally:
        d.stop()


def test_amounts_are_shown_in_their_chains_unit(tmp_path):
    repo = tmp_path / "proj"
    make_repo(repo, limit_job("plain", "true"))
    d = NodeDaemon(Node(tmp_path / "n"), repos=[("proj", repo, False)])
    try:
        api = Api(d)
        # Lightning and credit count sats, the EVM networks wei, Solana lamports.
        cases = [("eth-base", "wei"), ("base", "wei"), ("eth-polygon", "wei"), ("lightning", "sats"),
                 ("solana", "lamports"), ("no-such-chain", "sats")]
        ids = {}
        for chain, unit in cases:
            r = d.node.run("compute", "submit", "proj", "--chain", chain, "--max-sats", "500")
            assert r.returncode == 0, r.stdout + r.stderr
            lines = r.stdout.splitlines()
            assert lines[4] == f"  Max payment: 500 {unit}", (chain, r.stdout)
            job_id = lines[0].removeprefix("Job submitted: ")
            ids[job_id] = unit
            view = api.job(job_id)
            assert (view["preferred_chain"], view["max_payment_sats"], view["unit"]) == (chain, 500, unit)
        rows = api.call("GET", "/api/compute/jobs")[1]
        assert {r["id"]: r["unit"] for r in rows} == ids
        assert all(list(r) == sorted(r) for r in rows)
    finally:
        d.stop()


def test_cancel_of_a_running_job_stands_when_the_run_ends(worker):
    d, api, repo, commit = worker
    job_id = api.submit(limit_job("long", "sleep 4\necho finished"))["id"]
    deadline = time.monotonic() + 30
    while api.job(job_id)["status"] != "running":
        assert time.monotonic() < deadline, api.job(job_id)
        time.sleep(0.1)
    assert api.call("POST", f"/api/compute/jobs/{job_id}/cancel") == (200, {"cancelled": True,
                                                                            "remote_notified": False})
    # The run goes on to its end; its result is kept but the job stays cancelled.
    deadline = time.monotonic() + 30
    while "result" not in api.job(job_id):
        assert time.monotonic() < deadline, api.job(job_id)
        time.sleep(0.2)
    view = api.job(job_id)
    assert view["status"] == "cancelled" and view["result"]["exit_code"] == 0
    assert "finished" in view["result"]["stdout_tail"]


WORKFLOW = """name: pipeline
on:
  workflow_dispatch: {}
jobs:
  build:
    outputs:
      ver: ${{ steps.v.outputs.ver }}
    steps:
      - id: v
        run: echo "ver=1.2.3" >> "$MF_OUTPUTS"
  test:
    needs: build
    steps:
      - run: echo "testing ${{ needs.build.outputs.ver }}"
"""


def test_workflow_jobs_run_on_the_local_worker(tmp_path):
    node = Node(tmp_path / "w")
    repo = tmp_path / "proj"
    repo.mkdir()
    (repo / ".marrowfen" / "workflows").mkdir(parents=True)
    (repo / ".marrowfen" / "workflows" / "ci.yml").write_text(WORKFLOW)
    (repo / "README").write_text("x\n")
    git(repo, "init", "-q", "-b", "main")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "wf")
    # Workflow jobs ask for 2 cores, 4096 MB RAM and 10240 MB disk unless they say otherwise.
    worker_cfg = LOCAL_WORKER.replace("max_ram_mb = 2048", "max_ram_mb = 4096").replace("max_disk_mb = 1024",
                                                                                       "max_disk_mb = 10240")
    d = NodeDaemon(node, repos=[("proj", repo, False)], extra=worker_cfg)
    try:
        api = Api(d)
        status, body = api.call("POST", "/api/repos/proj/workflows/dispatch",
                                {"workflow": None, "branch": None, "tag": None, "commit_sha": None, "inputs": {}})
        assert status == 200, body
        [run] = body["runs"]
        views = {}
        for job_id in run["job_ids"]:
            views[job_id] = api.wait_finished(job_id, timeout=120)
        assert {v["status"] for v in views.values()} == {"completed"}, views
        tails = "".join(v["result"]["stdout_tail"] for v in views.values())
        # The second job saw the first one's output.
        assert "testing 1.2.3" in tails
    finally:
        d.stop()


def test_two_jobs_run_at_once_under_a_limit_of_two(worker):
    """max_concurrent_jobs = 2: the second job starts while the first still runs."""
    d, api, repo, commit = worker
    span = limit_job("span", "echo \"start $(date +%s.%N)\"\nsleep 4\necho \"end $(date +%s.%N)\"")
    ids = [api.submit(span)["id"] for _ in range(2)]
    spans = []
    for job_id in ids:
        view = api.wait_finished(job_id)
        assert view["status"] == "completed", view
        marks = dict(line.split(" ", 1) for line in view["result"]["stdout_tail"].splitlines()
                     if line.startswith(("start ", "end ")))
        spans.append((float(marks["start"]), float(marks["end"])))
    (s1, e1), (s2, e2) = spans
    assert s1 < e2 and s2 < e1, f"the runs did not overlap: {spans}"
