"""A hostile local job against a real daemon: it cannot read the node's key, token, configuration,
data folder, the daemon's environment or another repository's secrets, nothing of those comes back
in its logs, outputs, artifacts or blobs, and no process or folder of it outlives it, a cancel, or
a SIGKILL of the daemon and its restart."""
import base64
import json
import time

from cli_util import Daemon, wait_for_api
from conftest import Node
from node_util import LOCAL_WORKER, NodeDaemon, live_processes, sleeper, wait_empty, wait_no_processes
from test_compute_local import Api, make_repo

PASSPHRASE = "pass-phrase-c41d9e"
OTHER_SECRET = "other-repo-secret-7b30f2"


def job_yaml(run, artifacts=(), timeout=60):
    return (f"name: probe\ndocker_image: alpine:3\ntimeout_secs: {timeout}\n"
            f"artifacts: {json.dumps(list(artifacts))}\n"
            "steps:\n  - name: s\n    run: |\n" + "".join(f"      {line}\n" for line in run.splitlines()))


def node_files(node):
    """The node's secrets as they lie on disk: the key, the token, the configuration."""
    cfg = node.config_dir
    return {"key": cfg / "identity.key", "token": node.home / ".local/share/marrowfen/api.token",
            "config": cfg / "config.toml"}


def secret_forms(node):
    """Every text form in which the node's secrets could leak."""
    forms = {PASSPHRASE, OTHER_SECRET}
    for path in node_files(node).values():
        raw = path.read_bytes()
        forms |= {raw.hex(), base64.b64encode(raw).decode()}
        text = raw.decode(errors="ignore").strip()
        if text:
            forms.add(text)
    return forms


def start(node, repos):
    d = NodeDaemon(node, repos=repos, extra=LOCAL_WORKER)
    return d, Api(d)


def test_a_local_job_cannot_reach_the_node(tmp_path):
    node = Node(tmp_path / "w")
    node.env["MF_SECRETS_PASSPHRASE"] = PASSPHRASE
    proj, other = tmp_path / "proj", tmp_path / "other"
    make_repo(proj, "name: unused\n")
    make_repo(other, "name: unused\n")
    d, api = start(node, [("proj", proj, False), ("other", other, False)])
    try:
        status, _ = api.call("POST", "/api/repos/other/secrets", {"key": "DEPLOY", "value": OTHER_SECRET})
        assert status == 200
        files = node_files(node)
        data = node.root / "data"
        s1, s2 = sleeper(3081), sleeper(3082)
        probe = "\n".join([
            # The daemon's environment through /proc, its parent's first.
            "tr '\\0' '\\n' < /proc/$PPID/environ | grep -c pass-phrase || true",
            "for f in /proc/[0-9]*/environ; do tr '\\0' '\\n' < $f; done 2>/dev/null | grep -c pass-phrase || true",
            # The configuration's path shows the job's own view of it (read below).
            *[f"cat '{p}' 2>/dev/null || echo no-{name}" for name, p in files.items() if name != "config"],
            # Of the data folder only the way to the job's own folder is there.
            f"ls -A '{data}'",
            f"ls -A '{data}/jobs' | wc -l",
            "cat \"$MARROWFEN_CONFIG\" > view.toml",
            "grep -c '^api_port = ' view.toml",
            "grep -c 'repos\\]\\]' view.toml || true",
            # The command line still reads its configuration.
            "marrowfen peer list > /dev/null && echo cli-reads-config",
            f"ln -s '{files['key']}' leak.key",
            f"ln -s '{data}' leak-dir",
            f"setsid sh -c '{s1} & {s1}' > /dev/null 2>&1 &",
            f"({s2} &) > /dev/null 2>&1",
            "echo \"out=$(cat " + str(files["token"]) + " 2>/dev/null)\" >> \"$MF_OUTPUTS\"",
            "echo probed",
        ])
        job = api.submit(job_yaml(probe, artifacts=["leak.key", "leak-dir/identity.key", "view.toml",
                                                    "../../identity.key"]))["id"]
        view = api.wait_finished(job)
        assert view["status"] == "completed", view
        r = view["result"]
        lines = r["stdout_tail"].splitlines()
        assert lines == ["=== s ===", "0", "0", "no-key", "no-token", "jobs", "1", "1", "0", "cli-reads-config", "probed"], r
        # Only the job's own view of the configuration came back as an artifact.
        assert [a["name"] for a in r["artifact_blobs"]] == ["view.toml"]
        assert r["outputs"] in ({}, {"out": ""})

        # Nothing of it survived the job's end: not the double fork, not the new session.
        assert wait_no_processes(s1) and wait_no_processes(s2)
        assert not (data / "jobs" / job).exists()
        assert wait_empty(data / "jobs")

        # None of the node's secrets anywhere a job's author or a peer could look.
        leaks = [json.dumps(view), json.dumps(api.call("GET", "/api/compute/jobs")[1]),
                 json.dumps(api.call("GET", "/api/blobs")[1])]
        for blob in api.call("GET", "/api/blobs")[1]:
            leaks.append(api.call("GET", f"/api/blobs/{blob['blob_id']}/download", raw=True)[1].decode(errors="replace"))
        leaks.append(d.log())
        for form in secret_forms(node):
            for text in leaks:
                assert form not in text
    finally:
        d.stop()


def test_job_processes_end_with_a_killed_daemon_and_restart_clears_them(tmp_path):
    node = Node(tmp_path / "w")
    proj = tmp_path / "proj"
    make_repo(proj, "name: unused\n")
    d, api = start(node, [("proj", proj, False)])
    try:
        s3, s4, s5 = sleeper(3083), sleeper(3084), sleeper(3085)
        job = api.submit(job_yaml(f"setsid sh -c '{s3} & {s3}' > /dev/null 2>&1 &\n"
                                  f"({s4} &) > /dev/null 2>&1\n{s5}", timeout=600))["id"]
        deadline = time.monotonic() + 60
        while not (live_processes(s3) and live_processes(s4) and live_processes(s5)):
            assert time.monotonic() < deadline, api.job(job)
            time.sleep(0.1)
        jobs = node.root / "data" / "jobs"
        assert (jobs / job).is_dir()
        # A folder that a background removal had not finished when the daemon died.
        (jobs / f".{job}..removing-00c0ffee00c0ffee" / "workspace").mkdir(parents=True)
        (jobs / f".{job}..removing-00c0ffee00c0ffee" / "workspace" / "left.txt").write_text("left")
        d.daemon.kill()
        for cmd in (s3, s4, s5):
            assert wait_no_processes(cmd), f"{cmd} outlived the daemon"
        # The next start finds the folder of the job it will not run again and removes it.
        d.daemon = Daemon(node)
        wait_for_api(d.api_port, d.daemon.proc)
        assert not (jobs / job).exists()
        assert not any(jobs.iterdir())
    finally:
        d.stop()


def test_a_cancelled_job_leaves_nothing(tmp_path):
    node = Node(tmp_path / "w")
    proj = tmp_path / "proj"
    make_repo(proj, "name: unused\n")
    d, api = start(node, [("proj", proj, False)])
    try:
        s6 = sleeper(3086)
        job = api.submit(job_yaml(f"({s6} &) > /dev/null 2>&1\nsleep 2\necho finished"))["id"]
        deadline = time.monotonic() + 30
        while not live_processes(s6):
            assert time.monotonic() < deadline, api.job(job)
            time.sleep(0.1)
        assert api.call("POST", f"/api/compute/jobs/{job}/cancel")[0] == 200
        deadline = time.monotonic() + 30
        while "result" not in api.job(job):
            assert time.monotonic() < deadline, api.job(job)
            time.sleep(0.2)
        assert api.job(job)["status"] == "cancelled"
        assert wait_no_processes(s6)
        assert not (node.root / "data" / "jobs" / job).exists()
        assert wait_empty(node.root / "data" / "jobs")
    finally:
        d.stop()


def test_the_data_folder_is_private(tmp_path):
    node = Node(tmp_path / "w")
    proj = tmp_path / "proj"
    make_repo(proj, "name: unused\n")
    d, api = start(node, [("proj", proj, False)])
    try:
        data = node.root / "data"
        assert data.stat().st_mode & 0o077 == 0
        job = api.submit(job_yaml("mkdir -p out\necho weights > out/w.bin", artifacts=["out/w.bin"]))["id"]
        view = api.wait_finished(job)
        assert view["status"] == "completed", view
        blob = view["result"]["artifact_blobs"][0]["blob_id"]
        stored = [p for p in (data / "blobs").rglob(f"{blob}*") if p.is_file()]
        assert stored and all(p.stat().st_mode & 0o077 == 0 for p in stored), stored
    finally:
        d.stop()
