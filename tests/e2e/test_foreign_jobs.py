"""Jobs that another node sends this worker: the submitter's repository fetched as a bundle from a
real daemon and checked out at the job's commit, and the signed result shipped back to a stand-in
submitter that checks the signature over a payload it computes itself."""
import hashlib
import json
import os
import shlex
import shutil
import socket
import struct
import subprocess
import threading
from http.server import BaseHTTPRequestHandler
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from conftest import BIN_DIR, Node
from http_stub import LoopbackServer
from node_util import LOCAL_WORKER
from repo_util import RepoNode, free_ports, git, make_repo
from result_util import message_digest

PROBE = BIN_DIR / "foreign_jobs_probe"
LIMIT = 536870912


def run_probe(env, *args):
    return subprocess.run([str(PROBE), *map(str, args)], env=env, capture_output=True, text=True, timeout=120)


def probe_env(node, tmp):
    env = dict(node.env)
    env["TMPDIR"] = str(tmp)
    return env


def last_line(proc):
    return proc.stderr.strip().splitlines()[-1]


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture(scope="module")
def hosting(tmp_path_factory):
    """Daemon A hosting "site" with two commits."""
    tmp_path = tmp_path_factory.mktemp("hosting")
    repo = make_repo(tmp_path / "site", {"README": "one\n"}, message="first")
    first = git("rev-parse", "HEAD", cwd=repo).strip()
    (repo / "README").write_text("two\n")
    git("commit", "-q", "-am", "second", cwd=repo)
    second = git("rev-parse", "HEAD", cwd=repo).strip()
    a = RepoNode(tmp_path / "a")
    a.add_config_repo("site", repo)
    a.start()
    yield a, first, second
    a.stop()


class Recorder:
    """A stand-in that counts requests and answers each with `answer(handler)`."""

    def __init__(self, answer):
        self.requests = []
        rec = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                rec.requests.append((self.path, dict(self.headers), body))
                answer(self)

            def log_message(self, *a):
                pass

        self.server = LoopbackServer(Handler)
        self.url = self.server.url

    def close(self):
        self.server.close()


def declares(length, send=b""):
    def answer(h):
        h.send_response(200)
        h.send_header("Content-Type", "application/x-git-bundle")
        h.send_header("Content-Length", str(length))
        h.end_headers()
        h.wfile.write(send)
        h.wfile.flush()
        h.close_connection = True
    return answer


def chunked(total):
    def answer(h):
        h.send_response(200)
        h.send_header("Transfer-Encoding", "chunked")
        h.end_headers()
        piece = b"x" * 1000
        try:
            for _ in range(total // 1000):
                h.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            h.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        h.close_connection = True
    return answer


def status(code):
    def answer(h):
        h.send_response(code)
        h.send_header("Content-Length", "0")
        h.end_headers()
    return answer


def test_fetch_checks_out_the_job_commit(tmp_path, hosting):
    a, first, second = hosting
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    dest = tmp_path / "jobs" / "repos" / "job-1"
    p = run_probe(probe_env(a.node, tmp), "fetch", a.url, a.peer_id, "site", first, dest)
    assert p.returncode == 0, p.stderr
    assert last_line(p) == f"ok {dest}"
    assert git("rev-parse", "HEAD", cwd=dest).strip() == first
    # A detached head at the commit, the tree of that commit, and a later commit present too.
    assert subprocess.run(["git", "symbolic-ref", "-q", "HEAD"], cwd=dest).returncode != 0
    assert (dest / "README").read_text() == "one\n"
    assert git("cat-file", "-t", second, cwd=dest).strip() == "commit"
    assert list(tmp.iterdir()) == []


def git_logging(tmp):
    """A folder whose `git` writes its arguments to a log, a line a run, and runs the real git."""
    folder = tmp / "logging-bin"
    folder.mkdir()
    log = tmp / "git.log"
    wrapper = folder / "git"
    wrapper.write_text(f'#!/bin/sh\necho "$*" >> {shlex.quote(str(log))}\nexec {shlex.quote(shutil.which("git"))} "$@"\n')
    wrapper.chmod(0o755)
    return folder, log


def test_fetch_reuses_the_checkout_of_the_same_bundle(tmp_path, hosting):
    a, first, second = hosting
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    kept = tmp_path / "jobs" / "kept-checkouts"
    folder, log = git_logging(tmp_path)
    env = probe_env(a.node, tmp)
    env["PATH"] = f"{folder}:{env.get('PATH', os.environ['PATH'])}"

    def fetch(job, commit, quota=0):
        dest = tmp_path / "jobs" / "repos" / job
        log.write_text("")
        p = run_probe(env, "fetch", a.url, a.peer_id, "site", commit, dest, LIMIT, quota, 1_000_000, kept)
        assert p.returncode == 0, p.stderr
        assert last_line(p) == f"ok {dest}"
        return dest, log.read_text().splitlines()

    def check(dest, commit, readme):
        assert git("rev-parse", "HEAD", cwd=dest).strip() == commit
        assert (dest / "README").read_text() == readme
        assert git("status", "--porcelain", cwd=dest) == ""

    one, runs = fetch("job-1", first)
    assert any(r.startswith("-c core.bigFileThreshold=16m bundle unbundle") for r in runs), runs
    check(one, first, "one\n")
    # The same bundle and commit again: the kept checkout, without a git run.
    two, runs = fetch("job-2", first)
    assert runs == []
    check(two, first, "one\n")
    # The same bundle at another commit, or under another quota: unpacked again.
    three, runs = fetch("job-3", second)
    assert runs, "a checkout of another commit was reused"
    check(three, second, "two\n")
    four, runs = fetch("job-4", first, quota=100)
    assert runs, "a checkout made under other limits was reused"
    check(four, first, "one\n")
    checkouts = [p for p in kept.iterdir() if p.is_dir()]
    assert len(checkouts) == 3, checkouts
    # A kept checkout that went is made again from the bundle.
    for p in checkouts:
        shutil.rmtree(p)
    five, runs = fetch("job-5", first)
    assert runs
    check(five, first, "one\n")
    # Eight are kept: of nine more, the least recently used go, the one just reused stays.
    for quota in range(200, 209):
        fetch(f"job-q{quota}", first, quota=quota)
        if quota == 203:
            assert fetch("job-again", first)[1] == []
    names = sorted(p.name for p in kept.iterdir() if p.is_dir())
    assert len(names) == 8, names
    assert any(n.endswith(f"-{first}-0-1000000") for n in names), names
    assert not any(n.endswith(f"-{first}-200-1000000") for n in names), names
    assert list(tmp.iterdir()) == []


# (name, where, repo, commit, max bytes, expected error, request count, folder made)
FETCH_FAULTS = [
    ("unknown route", "daemon", "nosuch", "first", None, "fetch failed: 404 Not Found", None, False),
    ("commit not in bundle", "daemon", "site", "0" * 40, None, f"commit {'0' * 40} not in bundle", None, True),
    ("declared too large", declares(LIMIT + 1), "site", "a" * 40, None, f"bundle too large: {LIMIT + 1}", 1, False),
    ("over limit while read", chunked(50_000), "site", "a" * 40, 10_000, "bundle too large: more than 10000", 1, False),
    ("server error", status(500), "site", "a" * 40, None, "fetch failed: 500 Internal Server Error", 1, False),
    ("not a bundle", declares(9, b"not a bdl"), "site", "a" * 40, None, "bundle unbundle failed", 1, True),
    ("ref name as commit", status(200), "site", "HEAD", None, "invalid commit id", 0, False),
    ("option as commit", status(200), "site", "--output=/tmp/x", None, "invalid commit id", 0, False),
    ("short commit", status(200), "site", "abc1234", None, "invalid commit id", 0, False),
    ("expression as commit", status(200), "site", "a" * 39 + "~", None, "invalid commit id", 0, False),
    ("repo with a slash", status(200), "../x", "a" * 40, None, "invalid repository name", 0, False),
    ("dot-dot repo", status(200), "..", "a" * 40, None, "invalid repository name", 0, False),
]


@pytest.mark.parametrize("case", FETCH_FAULTS, ids=[c[0] for c in FETCH_FAULTS])
def test_fetch_faults(tmp_path, hosting, case):
    name, where, repo, commit, limit, expected, count, made = case
    a, first, _ = hosting
    commit = first if commit == "first" else commit
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    dest = tmp_path / "jobs" / "repos" / "job-1"
    stand_in = None if where == "daemon" else Recorder(where)
    try:
        base, peer = (a.url, a.peer_id) if stand_in is None else (stand_in.url, "ab" * 32)
        args = ["fetch", base, peer, repo, commit, dest] + ([limit] if limit else [])
        p = run_probe(probe_env(a.node, tmp), *args)
        assert p.returncode == 1, p.stderr
        assert last_line(p) == f"error: {expected}"
        if stand_in is not None:
            assert len(stand_in.requests) == count
            if count:
                path, _, body = stand_in.requests[0]
                assert path == f"/api/remote/{peer}/{repo}/fetch" and body == b""
    finally:
        if stand_in:
            stand_in.close()
    assert dest.exists() == made
    assert list(tmp.iterdir()) == []


def test_fetch_declared_limit_itself_passes(tmp_path, hosting):
    """Exactly 512 MiB declared is not refused: the read goes on and ends with the cut-off body."""
    a, _, _ = hosting
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    stand_in = Recorder(declares(LIMIT, b"x" * 100))
    try:
        p = run_probe(probe_env(a.node, tmp), "fetch", stand_in.url, "ab" * 32, "site", "a" * 40, tmp_path / "d")
    finally:
        stand_in.close()
    assert p.returncode == 1
    assert last_line(p).startswith("error: ") and "too large" not in last_line(p)
    assert list(tmp.iterdir()) == []


def tree_bomb(repo, wide):
    """A commit whose tree names one subtree `wide` times, the subtree naming one blob `wide`
    times: `wide` squared files from three objects."""
    def mktree(lines):
        return subprocess.run(["git", "mktree"], cwd=repo, input="".join(lines).encode(), capture_output=True,
                              check=True).stdout.decode().strip()
    blob = subprocess.run(["git", "hash-object", "-w", "--stdin"], cwd=repo, input=b"x\n", capture_output=True,
                          check=True).stdout.decode().strip()
    inner = mktree(f"100644 blob {blob}\tf{i}\n" for i in range(wide))
    outer = mktree(f"040000 tree {inner}\td{i}\n" for i in range(wide))
    commit = git("commit-tree", outer, "-p", "HEAD", "-m", "wide", cwd=repo).strip()
    git("update-ref", "refs/heads/main", commit, cwd=repo)
    return commit


@pytest.fixture(scope="module")
def crowded(tmp_path_factory):
    """Daemon A hosting "crowd": 3 MiB of random bytes, then a commit of 2,500 files of 2 bytes
    named through one subtree."""
    tmp_path = tmp_path_factory.mktemp("crowded")
    repo = make_repo(tmp_path / "crowd", {"noise.bin": os.urandom(3 * 1024 * 1024)})
    wide = tree_bomb(repo, 50)
    a = RepoNode(tmp_path / "a")
    a.add_config_repo("crowd", repo)
    a.start()
    yield a, wide
    a.stop()


# (name, disk quota in MiB, most files, expected last line)
QUOTA_CASES = [
    ("more files than allowed", 64, 2_000, "error: repo exceeds job disk quota: more than 2000 files"),
    ("bundle over the quota", 2, None, "error: repo exceeds job disk quota: job disk quota exceeded: 3MB used, 2MB allowed"),
    ("within both", 64, 2_500, "ok"),
    ("no quota", 0, 2_000, "ok"),
]


@pytest.mark.parametrize("case", QUOTA_CASES, ids=[c[0] for c in QUOTA_CASES])
def test_fetch_held_to_the_disk_quota(tmp_path, crowded, case):
    name, quota, files, expected = case
    a, wide = crowded
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    dest = tmp_path / "jobs" / "repos" / "job-q"
    args = ["fetch", a.url, a.peer_id, "crowd", wide, dest, LIMIT, quota] + ([files] if files else [])
    p = run_probe(probe_env(a.node, tmp), *args)
    if expected == "ok":
        assert p.returncode == 0 and last_line(p) == f"ok {dest}", p.stderr
        assert (dest / "d49" / "f49").read_text() == "x\n"
    else:
        assert p.returncode == 1 and last_line(p) == expected, p.stderr
        # Refused before a file of the work tree was written, and nothing left of it.
        assert not dest.exists()
    assert list(tmp.iterdir()) == []


def test_fetch_bad_peer_id_and_unreachable_node(tmp_path, hosting):
    a, first, _ = hosting
    env = probe_env(a.node, tmp_path)
    p = run_probe(env, "fetch", a.url, "not-a-node", "site", first, tmp_path / "d1")
    assert last_line(p) == "error: invalid peer id"
    p = run_probe(env, "fetch", f"http://127.0.0.1:{closed_port()}", a.peer_id, "site", first, tmp_path / "d2")
    assert p.returncode == 1 and last_line(p) == "error: Connection refused"
    assert not (tmp_path / "d1").exists() and not (tmp_path / "d2").exists()


# --- shipping results back ---------------------------------------------------------------------

class Worker:
    """A worker's folders, key, configuration and the foreign job it holds."""

    def __init__(self, root: Path, token="tok-123", compute=""):
        self.node = Node(root)
        self.seed = os.urandom(32)
        self.key = root / "identity.key"
        self.key.write_bytes(self.seed)
        self.key.chmod(0o600)
        self.public = Ed25519PrivateKey.from_private_bytes(self.seed).public_key()
        self.peer_id = self.public.public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
        api, p2p = free_ports(2)
        self.config = root / "config.toml"
        text = (f'data_dir = "{root / "data"}"\napi_port = {api}\np2p_port = {p2p}\nenable_mdns = false\n'
                f'p2p_listen = "127.0.0.1"\n'
                f'bootstrap_peers = []\nauto_seed = true\nmax_upload_rate = 0\nmax_download_rate = 0\n')
        if token:
            text = f'cluster_token = "{token}"\n' + text
        self.config.write_text(text + compute)
        self.checkout = root / "data" / "jobs" / "repos" / "job-7"

    def ship(self, job):
        make_repo(self.checkout)
        return self.probe("ship", dict(job, checkout=str(self.checkout)))

    def probe(self, mode, job):
        spec = self.node.root / "job.json"
        spec.write_text(json.dumps(job))
        p = subprocess.run([str(PROBE), mode, str(self.config), str(self.key), str(spec)], env=self.node.env,
                           capture_output=True, text=True, timeout=300)
        assert p.returncode == 0, p.stdout + p.stderr
        return p


SUBMITTER = "cd" * 32
RESULT = {
    "exit_code": 0,
    "stdout": "built ok\n",
    "stderr": "warning: slow\n",
    "execution_time_ms": 4321,
    "outputs": {"path": "dist/app.bin", "Zeta": "last", "alpha": "é"},
    "summary": "# Build\nall good\n",
    "artifacts": [{"name": "dist/b.txt", "bytes": "bee"}, {"name": "dist/a.txt", "bytes": "ay"}],
    "artifact_blobs": [{"name": "dist/b.txt", "blob_id": "11" * 32, "size": 3},
                       {"name": "dist/a.txt", "blob_id": "22" * 32, "size": 2}],
    "peak_cpu_percent": 37.2,
    "peak_ram_mb": 512,
    "disk_used_mb": 9,
}


def answering(code, body):
    def answer(h):
        data = body.encode()
        h.send_response(code)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(data)))
        h.end_headers()
        h.wfile.write(data)
    return answer


def known(url):
    port = url.rsplit(":", 1)[1]
    return [f"/ip4/127.0.0.1/tcp/4001/mf/{SUBMITTER}/api/{port}"]


def check_message(worker, req):
    path, headers, body = req
    assert path == "/api/compute/remote/result"
    assert headers["Authorization"] == "Bearer tok-123"
    assert headers["Content-Type"] == "application/json"
    m = json.loads(body)
    assert m["worker_id"] == worker.peer_id and m["job_id"] == "job-7"
    assert len(m["signature"]) == 64
    worker.public.verify(bytes(m["signature"]), message_digest(m))  # raises when it does not match
    # The summary is outside the signature, and a changed field breaks it.
    tampered = dict(m, exit_code=m["exit_code"] + 1)
    with pytest.raises(Exception):
        worker.public.verify(bytes(m["signature"]), message_digest(tampered))
    return m


def check_result_fields(m, result):
    sha = lambda s: hashlib.sha256(s.encode()).hexdigest()
    assert m["exit_code"] == result["exit_code"]
    assert m["result_id"] != ""
    assert m["stdout_hash"] == sha(result["stdout"]) and m["stderr_hash"] == sha(result["stderr"])
    assert m["stdout_tail"] == result["stdout"] and m["stderr_tail"] == result["stderr"]
    assert m["artifact_hashes"] == [[a["name"], sha(a["bytes"])] for a in result["artifacts"]]
    assert m["artifact_blobs"] == result["artifact_blobs"]
    assert m["outputs"] == result["outputs"]
    assert m["summary_md"] == result["summary"]
    assert m["execution_time_ms"] == 4321 and m["peak_ram_mb"] == 512 and m["disk_used_mb"] == 9
    assert struct.pack("<f", m["peak_cpu_percent"]) == struct.pack("<f", 37.2)
    assert len(m["result_signature"]) == 64


# (name, job beyond its id and submitter, answer status, answer body, checkout kept)
SHIP_CASES = [
    ("result taken", {"result": RESULT}, 200, '{"ok": true}', False),
    ("refused", {"result": RESULT}, 200, '{"ok": false}', True),
    ("ok as text", {"result": RESULT}, 200, '{"ok": "yes"}', True),
    ("not json", {"result": RESULT}, 200, "nope", True),
    ("taken with an error status", {"result": RESULT}, 500, '{"ok": true}', False),
    ("failed run keeps its result", {"result": dict(RESULT, exit_code=3), "failure": "exit code 3"}, 200,
     '{"ok": true}', False),
    ("failed without result", {"failure": "repo unavailable"}, 200, '{"ok": true}', False),
]


@pytest.mark.parametrize("case", SHIP_CASES, ids=[c[0] for c in SHIP_CASES])
def test_ship_result_back(tmp_path, case):
    name, job, code, answer, kept = case
    worker = Worker(tmp_path / "w")
    submitter = Recorder(answering(code, answer))
    try:
        p = worker.ship(dict(job, job_id="job-7", submitter=SUBMITTER, known_peers=known(submitter.url)))
        assert len(submitter.requests) == 1, p.stdout + p.stderr
        m = check_message(worker, submitter.requests[0])
    finally:
        submitter.close()
    if "result" in job:
        check_result_fields(m, job["result"])
    else:
        assert m["exit_code"] == -1 and m["result_id"] == "" and m["stderr_tail"] == job["failure"]
        assert m["stdout_hash"] == m["stderr_hash"] == m["stdout_tail"] == m["summary_md"] == ""
        assert m["artifact_hashes"] == [] and m["artifact_blobs"] == [] and m["outputs"] == {}
        assert m["execution_time_ms"] == 0 and m["peak_cpu_percent"] == 0 and m["result_signature"] == []
    assert last_line(p) == ("recorded" if kept else "dropped")
    assert worker.checkout.exists() == kept


def test_ship_nothing_sent_without_token_or_address(tmp_path):
    submitter = Recorder(answering(200, '{"ok": true}'))
    try:
        no_token = Worker(tmp_path / "a", token=None)
        p = no_token.ship({"job_id": "job-7", "submitter": SUBMITTER, "known_peers": known(submitter.url),
                           "result": RESULT})
        assert "cannot ship job job-7: no cluster token" in p.stdout
        assert last_line(p) == "recorded" and no_token.checkout.exists()

        unknown = Worker(tmp_path / "b")
        p = unknown.ship({"job_id": "job-7", "submitter": SUBMITTER, "known_peers": [], "result": RESULT})
        assert "cannot ship job job-7: submitter unreachable" in p.stdout
        assert last_line(p) == "recorded" and unknown.checkout.exists()

        # A job that neither ran nor failed has nothing to ship.
        idle = Worker(tmp_path / "c")
        p = idle.ship({"job_id": "job-7", "submitter": SUBMITTER, "known_peers": known(submitter.url)})
        assert last_line(p) == "recorded" and idle.checkout.exists()
        assert submitter.requests == []
    finally:
        submitter.close()

    gone = Worker(tmp_path / "d")
    port = closed_port()
    p = gone.ship({"job_id": "job-7", "submitter": SUBMITTER, "known_peers": known(f"http://127.0.0.1:{port}"),
                   "result": RESULT})
    assert f"ship job job-7 to http://127.0.0.1:{port} failed: Connection refused" in p.stdout
    assert last_line(p) == "recorded" and gone.checkout.exists()



CI = """name: foreign
docker_image: alpine:3
timeout_secs: 60
steps:
  - name: show
    run: |
      cat README
      echo "api=$MF_API_URL"
"""


def test_worker_pass_runs_a_fetched_job_and_ships_its_result(tmp_path, hosting):
    """The whole path of a foreign job: its checkout fetched from daemon A, one pass of the worker
    loop running it on this machine against the submitter's API, and the signed result shipped to
    the submitter, whose acknowledgement drops the checkout."""
    a, first, _ = hosting
    worker = Worker(tmp_path / "w", compute=LOCAL_WORKER)
    checkout = worker.checkout
    p = run_probe(probe_env(worker.node, tmp_path), "fetch", a.url, a.peer_id, "site", first, checkout)
    assert last_line(p) == f"ok {checkout}", p.stderr
    submitter = Recorder(answering(200, '{"ok": true}'))
    try:
        p = worker.probe("tick", {"job_id": "job-7", "submitter": SUBMITTER, "known_peers": known(submitter.url),
                                  "checkout": str(checkout), "commit": first, "job_token": "mfj.test", "ci_yaml": CI})
        assert len(submitter.requests) == 1, p.stdout + p.stderr
        m = check_message(worker, submitter.requests[0])
    finally:
        submitter.close()
    assert m["exit_code"] == 0 and m["result_id"] != ""
    assert m["stdout_tail"].endswith(f"\none\napi={submitter.url}\n")
    assert m["stdout_hash"] == hashlib.sha256(m["stdout_tail"].encode()).hexdigest()
    assert last_line(p) == "completed dropped"
    assert not checkout.exists()
