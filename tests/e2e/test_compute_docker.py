"""A compute job of a daemon whose worker runs jobs in Docker containers, on the private test
engine (tests/docker/dockerd_harness.py): under CTest the engine fixture's, else one of its own."""
import json
import os
import secrets
import subprocess
import sys
import time
from pathlib import Path

import pytest

from cli_util import Daemon, wait_for_api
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


def docker(engine, *args, check=True):
    r = subprocess.run([engine["docker_cli"], "-H", f"unix://{engine['socket']}", *args], capture_output=True,
                       text=True)
    if check:
        assert r.returncode == 0, r.stderr
    return r


def engine_names(engine):
    """Names of every container and every network on the test engine."""
    ps = docker(engine, "ps", "-a", "--format", "{{.Names}}").stdout.split()
    nets = docker(engine, "network", "ls", "--format", "{{.Name}}").stdout.split()
    return set(ps), set(nets)


def job_objects(job_id, service="db"):
    """The job container, the service container and the services network of a job, as the
    engine names them."""
    cname = "marrowfen-job-" + job_id[:8]
    return cname, f"mf-svc-{cname}-marrowfen-job-{service}", f"mf-svc-{cname}"


def wait_engine(engine, test, what, timeout=90):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        names = engine_names(engine)
        if test(*names):
            return names
        time.sleep(0.3)
    raise AssertionError(f"engine never showed {what}: {engine_names(engine)}")


def service_job_yaml(engine, run, timeout_secs):
    return (f"name: with-db\ndocker_image: {engine['image']}\ntimeout_secs: {timeout_secs}\n"
            "services:\n"
            f"  - name: db\n    image: {engine['service_image']}\n    env: {{READY_AFTER: '1'}}\n"
            "    health: {cmd: 'test -f /tmp/ready', interval_secs: 1, timeout_secs: 1, retries: 5}\n"
            "steps:\n  - name: s\n    run: |\n" + "".join(f"      {line}\n" for line in run.splitlines()))


def docker_worker_with_services(engine):
    job_image, service_image = engine["image"], engine["service_image"]
    return docker_worker(engine).replace(f'allowed_images = ["{job_image}"]',
                                         f'allowed_images = ["{job_image}", "{service_image}"]')


def test_failed_and_timed_out_jobs_leave_nothing_on_the_engine(engine, tmp_path):
    repo = tmp_path / "proj"
    make_repo(repo, "name: unused\n")
    d = NodeDaemon(Node(tmp_path / "w"), repos=[("proj", repo, False)], extra=docker_worker_with_services(engine))
    try:
        api = Api(d)
        cases = [  # (script, time limit, exit code)
            ("wget -q -O - http://db:8080/group | head -1\nexit 3", 120, 3),
            ("echo waiting\nsleep 60", 2, -2),
        ]
        ids = [api.submit(service_job_yaml(engine, run, limit))["id"] for run, limit, _ in cases]
        for job_id, (_, _, code) in zip(ids, cases):
            view = api.wait_finished(job_id, timeout=240)
            assert view["status"] == "failed" and view["result"]["exit_code"] == code, view
            containers, networks = engine_names(engine)
            cname, sname, net = job_objects(job_id)
            assert cname not in containers and sname not in containers, containers
            assert net not in networks, networks
        # The first job reached its healthy service before it failed.
        assert "root:x:0:" in api.job(ids[0])["result"]["stdout_tail"]
        ledger = json.loads((d.node.root / "data" / "docker-objects.json").read_text())
        assert ledger == {"objects": []}
    finally:
        d.stop()


def test_restart_removes_what_a_killed_daemon_left_on_the_engine(engine, tmp_path):
    repo = tmp_path / "proj"
    make_repo(repo, "name: unused\n")
    d = NodeDaemon(Node(tmp_path / "w"), repos=[("proj", repo, False)], extra=docker_worker_with_services(engine))
    # Another user's objects on the same engine, named as another node's job would name them.
    other = "marrowfen-job-" + secrets.token_hex(4)
    try:
        api = Api(d)
        job_id = api.submit(service_job_yaml(engine, "echo started\nsleep 600", 900))["id"]
        cname, sname, net = job_objects(job_id)
        wait_engine(engine, lambda cs, ns: {cname, sname} <= cs and net in ns, "the job's objects")
        docker(engine, "network", "create", "--internal", "mf-svc-" + other)
        docker(engine, "create", "--name", other, "--network", "none", engine["service_image"], "true")
        deadline = time.monotonic() + 60
        while cname not in docker(engine, "ps", "--format", "{{.Names}}").stdout.split():
            assert time.monotonic() < deadline, "job container never ran"
            time.sleep(0.3)
        recorded = json.loads((d.node.root / "data" / "docker-objects.json").read_text())["objects"]
        assert sorted((o["kind"], o["name"]) for o in recorded) == sorted(
            [("container", cname), ("container", sname), ("network", net)])
        assert all(o.get("id") for o in recorded), recorded

        job_folder = d.node.root / "data" / "jobs" / job_id
        d.stop()  # SIGKILL, mid-job
        containers, networks = engine_names(engine)
        assert {cname, sname} <= containers and net in networks  # the engine keeps them running
        assert (job_folder / "workspace" / "README").is_file()

        d.daemon = Daemon(d.node)
        wait_for_api(d.api_port, d.daemon.proc)
        wait_engine(engine, lambda cs, ns: not ({cname, sname} & cs) and net not in ns, "the job's objects gone", 60)
        d.wait_log("Leftover Docker objects: 3 removed", timeout=30)
        containers, networks = engine_names(engine)
        assert other in containers and "mf-svc-" + other in networks  # not this node's
        assert json.loads((d.node.root / "data" / "docker-objects.json").read_text()) == {"objects": []}
        assert not job_folder.exists()
    finally:
        d.stop()
        docker(engine, "rm", "-f", other, check=False)
        docker(engine, "network", "rm", "mf-svc-" + other, check=False)


def test_start_is_not_held_by_an_engine_that_is_gone(tmp_path):
    """Leftovers recorded on an engine that no longer answers stay recorded; the API comes up."""
    node = Node(tmp_path / "w")
    data = node.root / "data"
    data.mkdir(parents=True)
    gone = str(tmp_path / "no-engine.sock")
    recorded = {"objects": [{"kind": "container", "engine": gone, "name": "marrowfen-job-0badc0de",
                             "since": int(time.time()) - 60, "id": "0badc0de" * 8},
                            {"kind": "network", "engine": gone, "name": "mf-svc-marrowfen-job-0badc0de",
                             "since": int(time.time()) - 60, "id": "feed" * 16}]}
    (data / "docker-objects.json").write_text(json.dumps(recorded))
    started = time.monotonic()
    d = NodeDaemon(node)
    try:
        assert time.monotonic() - started < 30
        d.wait_log("unreachable, 2 leftover object(s) kept for a later sweep", timeout=20)
        assert json.loads((data / "docker-objects.json").read_text()) == recorded
    finally:
        d.stop()


def test_a_docker_job_gets_nothing_of_the_node_back(engine, tmp_path):
    """A job that swaps its workspace and its summary for links to the node's own folder (the
    engine shares this machine's paths) gets none of the node's files back; a job refused while its
    container is set up leaves no folder; /dev/shm is bounded by the job's memory."""
    repo = tmp_path / "proj"
    make_repo(repo, "name: unused\n")
    node = Node(tmp_path / "w")
    d = NodeDaemon(node, repos=[("proj", repo, False)], extra=docker_worker(engine))
    try:
        api = Api(d)
        own = node.config_dir  # identity.key and config.toml
        swap = (f"cd / && mv /job/workspace /job/moved && ln -s {own} /job/workspace\n"
                f"rm -f /job/summary.md && ln -s {own}/config.toml /job/summary.md\n"
                "echo swapped")
        job = api.submit(job_yaml(engine["image"], swap, artifacts=["identity.key", "config.toml"]))["id"]
        bad_volume = api.submit(job_yaml(engine["image"], "true") +
                                "container:\n  image: x\n  volumes: [{source: /etc, target: /host, read_only: true}]\n")["id"]
        big_shm = api.submit(job_yaml(engine["image"], "true") +
                             "container:\n  image: x\n  resources: {shm_bytes: 1099511627776}\n")["id"]
        view = api.wait_finished(job, timeout=240)
        assert view["status"] == "completed", view
        r = view["result"]
        assert r["stdout_tail"] == "=== s ===\nswapped\n"
        assert r["artifact_blobs"] == [] and r["summary"] == ""
        for refused, why in ((bad_volume, 'container volume source "/etc" is not a named volume'),
                             (big_shm, "container shm_bytes 1099511627776 exceeds the job's memory limit")):
            v = api.wait_finished(refused, timeout=120)
            assert v["status"] == "failed" and "result" not in v, v
            assert why in d.log()
        assert not any((node.root / "data" / "jobs").iterdir())
        texts = [json.dumps(api.call("GET", "/api/compute/jobs")[1]), json.dumps(view), d.log()]
        for blob in api.call("GET", "/api/blobs")[1]:
            texts.append(api.call("GET", f"/api/blobs/{blob['blob_id']}/download", raw=True)[1].hex())
        key = (own / "identity.key").read_bytes()
        config = (own / "config.toml").read_text()
        for text in texts:
            assert key.hex() not in text and (key.decode(errors="ignore").strip() or key.hex()) not in text
            assert config.strip() not in text
    finally:
        d.stop()


def test_foreign_job_runs_in_a_container_of_a_worker_found_through_the_dht(engine, tmp_path):
    from market_util import Market
    m = Market(tmp_path, {"README": "hello from the site\n"}, worker_extra=docker_worker(engine))
    try:
        m.c.stop()
        job_id = m.a.submit(job_yaml(engine["image"], "cat README\nmkdir -p out\necho built > out/r.txt",
                                     artifacts=["out/r.txt"]), m.commit)
        view = m.a.wait_status(job_id, ("completed", "failed", "disputed"), timeout=240)
        assert view["status"] == "completed", view
        r = view["result"]
        assert r["worker_id"] == m.b.peer_id and r["exit_code"] == 0
        assert "hello from the site" in r["stdout_tail"]
        assert m.a.call("GET", f"/api/compute/jobs/{job_id}/artifacts/out/r.txt") == (200, b"built\n")
        ps = docker(engine, "ps", "-a", "--format", "{{.Names}}").stdout
        assert ("marrowfen-job-" + job_id[:8]) not in ps
    finally:
        m.close()
