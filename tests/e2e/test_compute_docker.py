"""A compute job of a daemon whose worker runs jobs in Docker containers, on the private test
engine (tests/docker/dockerd_harness.py): under CTest the engine fixture's, else one of its own."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import Node
from node_util import NodeDaemon
from test_compute_local import Api, make_repo

HARNESS = Path(__file__).resolve().parents[1] / "docker" / "dockerd_harness.py"


@pytest.fixture(scope="module")
def engine():
    info = os.environ.get("MW_DOCKERD_INFO")
    if info:
        facts = json.loads(Path(info).read_text())
        if "error" in facts:
            pytest.skip(facts["error"])
        yield facts
        return
    proc = subprocess.Popen([sys.executable, str(HARNESS), "serve"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        facts = json.loads(proc.stdout.readline() or '{"error": "harness gave nothing"}')
        if "error" in facts:
            pytest.skip(facts["error"])
        yield facts
    finally:
        proc.stdin.close()  # the harness stops its engine when its input closes
        proc.wait(120)


def docker_worker(engine):
    return f"""
[compute]
worker_enabled = true
max_cpu_cores = 1
max_ram_mb = 1024
max_disk_mb = 1024
docker_socket = "{engine['socket']}"
hourly_rate_sats = 1000
accepted_chains = ["lightning"]
wallets = {{}}
max_concurrent_jobs = 1
allowed_images = ["{engine['image']}"]
gpu_auto_detect = false
execution_mode = "docker"
"""


def job_yaml(image, run, artifacts=()):
    return (f"name: in-docker\ndocker_image: {image}\ntimeout_secs: 120\n"
            f"secrets: {{TOKEN: tok-secret-9}}\nartifacts: {json.dumps(list(artifacts))}\n"
            "steps:\n  - name: s\n    run: |\n" + "".join(f"      {line}\n" for line in run.splitlines()))


def test_docker_mode_job_end_to_end(engine, tmp_path):
    repo = tmp_path / "proj"
    make_repo(repo, "name: unused\n")
    d = NodeDaemon(Node(tmp_path / "w"), repos=[("proj", repo, False)], extra=docker_worker(engine))
    try:
        api = Api(d)
        ok = api.submit(job_yaml(engine["image"], "cat README\nmkdir -p out\necho built > out/r.txt\n"
                                                  "echo \"t=$TOKEN\"", artifacts=["out/r.txt"]))["id"]
        refused = api.submit(job_yaml("elsewhere/image:1", "true"))["id"]
        view = api.wait_finished(ok, timeout=240)
        assert view["status"] == "completed", view
        r = view["result"]
        assert r["exit_code"] == 0
        assert "hello from the repo" in r["stdout_tail"] and "t=***" in r["stdout_tail"]
        assert [a["name"] for a in r["artifact_blobs"]] == ["out/r.txt"]
        assert api.call("GET", f"/api/compute/jobs/{ok}/artifacts/out/r.txt", raw=True) == (200, b"built\n")
        # An image outside the worker's allow-list is refused as the job's failure.
        view = api.wait_finished(refused, timeout=60)
        assert view["status"] == "failed" and "result" not in view
        rows = {j["id"]: j for j in api.call("GET", "/api/compute/jobs")[1]}
        assert rows[refused]["status"] == "failed"
        assert "is not in the worker allowlist" in d.log()
        # No container of either job is left on the engine.
        ps = subprocess.run(f"{engine['docker_cli']} -H unix://{engine['socket']} ps -a --format '{{{{.Names}}}}'", shell=True, capture_output=True,
                            text=True).stdout
        assert ok not in ps and refused not in ps
    finally:
        d.stop()
