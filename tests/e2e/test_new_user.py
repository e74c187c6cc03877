"""What a new user meets on the way from the README to a network of nodes on one machine: errors
that name their cause, peer lines that can be pasted, pushes through another node, the hints a
refused push gives, and read-only commands that write nothing."""
import json
import re
import shlex
import socket
import subprocess
import time
from pathlib import Path

import pytest
import requests

from cli_util import Daemon, http_get
from conftest import Node, marrowfen_bin
from exchange_util import ExchangeNode, git

# Every node's peer-to-peer listener on loopback only: one on all interfaces tells its peers its
# other addresses, and they would then call those.
LOOPBACK = 'p2p_listen = "127.0.0.1"\n'


def node_at(root, name, extra=""):
    n = ExchangeNode(root, name)
    n.extra_toml = LOOPBACK + extra
    return n


ROOT = Path(__file__).resolve().parents[2]


def start_pair(tmp_path, token_a="net", token_b="net"):
    """Node a hosting "proj" (one commit) and node b that has a as its bootstrap peer."""
    a = node_at(tmp_path, "a")
    env = a.git_env()
    a.hosted = tmp_path / "hosted"
    a.hosted.mkdir()
    git("init", "-q", "-b", "main", cwd=a.hosted, env=env)
    (a.hosted / "f").write_text("one\n")
    git("add", "f", cwd=a.hosted, env=env)
    git("commit", "-qm", "one", cwd=a.hosted, env=env)
    a.host_repo("proj", a.hosted)
    a.write_config([], token_a)
    a.start()
    b = node_at(tmp_path, "b")
    b.write_config([f"/ip4/127.0.0.1/tcp/{a.p2p_port}/mf/{a.peer_id}/api/{a.api_port}"], token_b)
    b.start()
    return a, b


@pytest.fixture
def pair(tmp_path):
    made = []

    def make(**kw):
        nodes = start_pair(tmp_path, **kw)
        made.extend(nodes)
        return nodes

    yield make
    for n in made:
        n.stop()


def cli(n, *args, env=None):
    return n.node.run(*args, env=env)


# ---- errors name their cause ----------------------------------------------------------------


def test_cli_errors_carry_the_daemons_reason_and_name_what_is_missing(pair, tmp_path):
    a, _ = pair()
    blob = tmp_path / "weights.bin"
    blob.write_bytes(b"w" * 100)
    blob_id = re.search(r"[0-9a-f]{64}", cli(a, "blob", "add", str(blob)).stdout).group(0)
    r = cli(a, "collection", "create", "--name", "m", "--files", f"{blob_id}:weights.bin:100",
            "--metadata", "architecture=llama")
    assert r.returncode == 0, r.stderr
    collection = re.search(r"ID: +(\S+)", r.stdout).group(1)
    cases = [
        # command, what standard error must say
        (["model", "publish", collection], "Failed: HTTP 400 Bad Request: collection has no parameter_count\n"),
        (["workflow", "list", "nosuch"], "Failed: HTTP 404 Not Found: no repository 'nosuch' on this node\n"),
        (["workflow", "show", "run-404"], "Failed: HTTP 404 Not Found: no workflow run 'run-404'\n"),
        (["compute", "status", "job-404"], "Failed: HTTP 404 Not Found: no job 'job-404'\n"),
        (["model", "info", "f" * 64], f"Failed: HTTP 404 Not Found: no model '{'f' * 64}'\n"),
    ]
    for args, said in cases:
        r = cli(a, *args)
        assert (args, r.returncode, r.stderr) == (args, 1, said)

    r = cli(a, "add", str(tmp_path / "nonexistent"))
    assert r.returncode == 1 and str(tmp_path / "nonexistent") in r.stderr, r.stderr


def test_the_reason_printed_is_the_daemons_own_and_one_line(node):
    from cli_util import free_port, write_config
    from test_cli_client import Stub
    node.run("init", check=True)
    write_config(node, api_port=free_port())
    path = "/api/workflows/runs/r1"
    cases = [
        # the daemon's answer, what the command prints after "Failed: HTTP 409 Conflict"
        ((409, {"error": "run is busy"}), ": run is busy"),
        ((409, {"error": "two\nlines\x1b[31m"}), ": two lines [31m"),
        ((409, {"error": "x" * 1000}), ": " + "x" * 400 + "..."),
        ((409, b"plain reason\n"), ": plain reason"),
        ((409, b"<html><body>a page</body></html>"), ""),
        ((409, {"other": 1}), ""),
    ]
    for answer, said in cases:
        stub = Stub({("GET", path): answer})
        try:
            r = node.run("workflow", "show", "r1", env={"MF_API_URL": stub.url, "MF_JOB_TOKEN": "tok"})
        finally:
            stub.close()
        assert (answer, r.returncode, r.stderr) == (answer, 1, f"Failed: HTTP 409 Conflict{said}\n")


def test_helper_says_the_daemon_answered(pair, tmp_path):
    a, _ = pair()
    r = git("ls-remote", f"marrowfen://{a.peer_id}/nosuch", env=a.git_env(), cwd=tmp_path, check=False)
    assert r.returncode != 0
    assert "daemon not reachable" not in r.stderr, r.stderr
    assert "the daemon refused: HTTP 404 Not Found" in r.stderr, r.stderr


def test_a_taken_port_is_named(tmp_path):
    n = node_at(tmp_path, "a")
    n.write_config([], "net")
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", n.api_port))
        s.listen()
        d = Daemon(n.node)
        try:
            assert d.wait(60) == 1
        finally:
            d.kill()
    out = d.output()
    assert f"API port {n.api_port}: " in out and "in use" in out, out


# ---- a push through another node ----------------------------------------------------------


def test_push_through_a_node_of_another_cluster_token_says_so(pair, tmp_path):
    a, b = pair(token_a="one", token_b="two")
    env = b.git_env()
    work = tmp_path / "work"
    git("clone", "-q", f"marrowfen://{a.peer_id}/proj", str(work), env=env)
    (work / "g").write_text("two\n")
    git("add", "g", cwd=work, env=env)
    git("commit", "-qm", "two", cwd=work, env=env)
    r = git("push", "origin", "main", cwd=work, env=env, check=False)
    assert r.returncode != 0
    assert "cluster_token" in r.stderr and f"127.0.0.1:{a.api_port}" in r.stderr, r.stderr
    assert "Peer push returned 401" in b.daemon.output()


def test_refused_push_points_at_this_nodes_interface(pair, tmp_path):
    a, b = pair()
    env = b.git_env()
    work = tmp_path / "work"
    git("clone", "-q", f"marrowfen://{a.peer_id}/proj", str(work), env=env)
    (work / "g").write_text("two\n")
    git("add", "g", cwd=work, env=env)
    git("commit", "-qm", "two", cwd=work, env=env)
    r = git("push", "origin", "main", cwd=work, env=env, check=False)
    assert r.returncode != 0
    assert f"{b.url}/#proposals" in r.stderr, r.stderr
    assert "7878" not in r.stderr and "coming soon" not in r.stderr
    assert f"marrowfen mr create proj --target-peer {a.peer_id} --source-repo <fork>" in r.stderr
    # The page under any deep path loads its script from the root, where it is a script.
    status, page = http_get(f"{b.url}/repos/proj/merge-requests")
    assert status == 200 and b'src="/app.js"' in page and b'href="/app.css"' in page
    r = requests.get(f"{b.url}/app.js", timeout=10)
    assert r.headers["content-type"] == "text/javascript"


# ---- the clone URL the owner prints works from another node ----------------------------------


def test_the_printed_clone_url_works_through_another_node(pair, tmp_path):
    a, b = pair()
    assert cli(a, "name", "set", "nodeA").returncode == 0
    repos = requests.get(f"{a.url}/api/repos", timeout=10).json()
    url = next(r["clone_url"] for r in repos if r["name"] == "proj")
    assert url == f"marrowfen://{a.peer_id}/proj"
    r = git("clone", "-q", url, str(tmp_path / "via-b"), env=b.git_env(), check=False)
    assert r.returncode == 0, r.stderr
    assert "resolve" not in r.stderr
    assert (tmp_path / "via-b" / "f").read_text() == "one\n"
    # A's tag, which b has not pinned, is not followed: it fails and names A by its full id.
    tag = f"nodeA#{a.peer_id[:4]}"
    # A's new name reaches b a moment after it is set: until then b lists A as a node that gave no
    # name, and refuses the tag just the same.
    deadline = time.monotonic() + 60
    while True:
        r = git("ls-remote", f"marrowfen://{tag}/proj", env=b.git_env(), cwd=tmp_path, check=False)
        assert r.returncode != 0 and f"could not resolve '{tag}'" in r.stderr, r.stderr
        if f"{a.peer_id}  calls itself {tag}" in r.stderr or time.monotonic() > deadline:
            break
        time.sleep(1)
    assert f"{a.peer_id}  calls itself {tag}" in r.stderr and f"marrowfen peer alias {tag} <peer_id>" in r.stderr
    # A tag nobody carries still fails, and says it was not resolved.
    r = git("ls-remote", f"marrowfen://nobody#{a.peer_id[:4]}/proj", env=b.git_env(), cwd=tmp_path, check=False)
    assert r.returncode != 0 and "could not resolve 'nobody#" in r.stderr


# ---- peer lines that can be pasted --------------------------------------------------------


def test_peer_add_refuses_what_cannot_work_and_warns_about_half(tmp_path):
    n = node_at(tmp_path, "a")
    n.write_config([], "net")
    cfg = n.node.config_dir / "config.toml"
    before = cfg.read_text()
    for bad in ["garbage", "/ip4/300.1.1.1/tcp/9418", "/ip4/127.0.0.1/tcp/x", "/ip4/127.0.0.1/udp/9418",
                "/ip4/127.0.0.1/tcp/9418/foo/bar", "/ip4/127.0.0.1/tcp/9418/mf/abc", "/ip4/127.0.0.1/tcp/9418/api/0",
                f"/ip4/127.0.0.1/tcp/{n.p2p_port}/api/{n.api_port}", "/ip4/0.0.0.0/tcp/9418"]:
        r = cli(n, "peer", "add", bad)
        assert (bad, r.returncode) == (bad, 1), r.stdout
        assert r.stderr.startswith(f"Not a usable peer address: {bad}: "), r.stderr
        assert "marrowfen peer info" in r.stderr
    assert cfg.read_text() == before

    r = cli(n, "peer", "add", "/ip4/127.0.0.1/tcp/51418")
    assert r.returncode == 0 and "Added bootstrap peer: /ip4/127.0.0.1/tcp/51418\n" in r.stdout
    assert "Warning: no /api/<port> part" in r.stderr and "7878" in r.stderr
    good = "/ip4/127.0.0.1/tcp/51420/mf/" + "ab" * 32 + "/api/51422"
    r = cli(n, "peer", "add", good)
    assert (r.returncode, r.stderr) == (0, "")


def test_peer_info_prints_a_line_another_node_can_paste(tmp_path):
    a = node_at(tmp_path, "a")
    a.write_config([], "net")
    a.start()
    b = node_at(tmp_path, "b")
    b.write_config([], "net")
    try:
        info = cli(a, "peer", "info").stdout
        line = next(l.strip() for l in info.splitlines() if l.strip().startswith("marrowfen peer add "))
        assert line == f"marrowfen peer add /ip4/127.0.0.1/tcp/{a.p2p_port}/mf/{a.peer_id}/api/{a.api_port}"
        r = cli(b, *shlex.split(line)[1:])
        assert (r.returncode, r.stderr) == (0, ""), r.stderr
        b.start()
        deadline = time.monotonic() + 20
        while a.peer_id not in requests.get(b.url + "/api/peers", timeout=5).text:
            assert time.monotonic() < deadline, b.daemon.output()
            time.sleep(0.2)
        assert "Could not resolve marrowfen peer ID" not in b.daemon.output()
    finally:
        a.stop()
        b.stop()


# ---- read-only commands write nothing ------------------------------------------------------


def test_status_writes_no_configuration(tmp_path):
    n = Node(tmp_path / "n")
    n.run("init", check=True)
    cfg = n.config_dir / "config.toml"
    assert not cfg.exists()
    r = n.run("status")
    assert r.returncode == 0 and "Peer ID: " in r.stdout and "API port: 7878" in r.stdout, r.stderr
    assert not cfg.exists()
    # The first command that keeps a configuration writes one with mDNS on, as the README says.
    n.run("list", check=True)
    assert "enable_mdns = true" in cfg.read_text()
    readme = (ROOT / "README.md").read_text()
    assert "`enable_mdns = true`" in readme and "`marrowfen init`" in readme


# ---- workflow files that do not work say why -------------------------------------------------

BROKEN = "on: push\njobs: [\n"
TYPO = """name: Typo
on:
  push:
    branches: [main]
jobs:
  build:
    timeout-minutse: 5
    cpu: 1
    ram-mb: 256
    disk-mb: 64
    steps:
      - run: echo fine
        shel: bash
      - run: echo ${a b}
"""


def wait_for(what, probe, timeout=90):
    deadline = time.monotonic() + timeout
    while True:
        got = probe()
        if got:
            return got
        assert time.monotonic() < deadline, f"never: {what}"
        time.sleep(0.2)


def test_broken_and_mistyped_workflow_files_say_where(tmp_path):
    from node_util import LOCAL_WORKER
    n = node_at(tmp_path, "a")
    env = n.git_env()
    seed = tmp_path / "seed"
    git("init", "-q", "-b", "main", str(seed), env=env)
    (seed / "README").write_text("x\n")
    git("add", "-A", cwd=seed, env=env)
    git("commit", "-qm", "first", cwd=seed, env=env)
    bare = tmp_path / "site.git"
    git("clone", "-q", "--bare", str(seed), str(bare), env=env)
    n.host_repo("site", bare)
    n.extra_toml += LOCAL_WORKER
    n.node.env["MARROWFEN_LOG"] = "info,marrowfen::dispatch=debug"
    n.write_config([], "net")
    n.start()
    try:
        work = tmp_path / "work"
        git("clone", "-q", f"marrowfen://{n.peer_id}/site", str(work), env=env)
        for name, text in {".marrowfen/workflows/broken.yml": BROKEN, ".marrowfen/workflows/typo.yml": TYPO}.items():
            (work / name).parent.mkdir(parents=True, exist_ok=True)
            (work / name).write_text(text)
        git("add", "-A", cwd=work, env=env)
        git("commit", "-qm", "workflows", cwd=work, env=env)
        git("push", "-q", "origin", "main", cwd=work, env=env)

        # The push: the broken file is a failed run with its error; the other one runs.
        runs = wait_for("two runs", lambda: (lambda rs: rs if len(rs) == 2 else None)(
            requests.get(f"{n.url}/api/workflows/runs?repo=site", headers=n.auth(), timeout=10).json()))
        broken = next(r for r in runs if r["workflow"] == "broken.yml")
        assert broken["error"] and broken["summary"]["total"] == 0
        listed = cli(n, "workflow", "runs")
        assert f"{broken['id']}" in listed.stdout and "error: " in listed.stdout, listed.stdout

        # Unknown keys are named with their file and line.
        r = cli(n, "workflow", "list", "site")
        assert r.returncode == 0
        assert 'warning in .marrowfen/workflows/typo.yml: line 7: unknown key "timeout-minutse" in job build, ignored' in r.stderr, r.stderr
        assert 'warning in .marrowfen/workflows/typo.yml: line 13: unknown key "shel" in step 1 of job build, ignored' in r.stderr
        assert "error in broken.yml: " in r.stdout

        # A dispatch of the broken file says what is wrong with it.
        r = cli(n, "workflow", "dispatch", "site", "--workflow", "broken.yml")
        assert r.returncode == 1 and "No workflows matched" not in r.stdout
        assert f"error in broken.yml: {broken['error']}" in r.stderr, r.stderr

        # The failing step names the file, the job and itself; an unnamed step is named by its command.
        typo = next(r for r in runs if r["workflow"] == "Typo")
        job_id = typo["job_ids"][0]

        def finished():
            j = requests.get(f"{n.url}/api/compute/jobs/{job_id}", headers=n.auth(), timeout=10).json()
            return j if j["status"] in ("completed", "failed", "cancelled") else None
        job = wait_for("the job's end", finished)
        assert job["status"] == "failed", job
        out, err = job["result"]["stdout_tail"], job["result"]["stderr_tail"]
        assert "=== Run echo fine ===" in out and "===  ===" not in out, out
        assert ("[marrowfen] step 'Run echo ${a b}' of job 'Typo / build' failed with exit code 2 "
                "(workflow file .marrowfen/workflows/typo.yml); its commands are lines ") in err, err
    finally:
        n.stop()


# ---- the browser, a blob nobody has ---------------------------------------------------------

CI_RUN = """name: CI
on:
  workflow_dispatch: {}
jobs:
  build:
    cpu: 1
    ram-mb: 256
    disk-mb: 64
    steps:
      - run: echo hello-from-the-run
"""
LATER_JOB = """name: later-job
docker_image: alpine:3
timeout_secs: 60
steps:
  - name: say
    run: echo later
"""


def test_blob_without_a_source_and_the_browser_views(tmp_path):
    from node_util import LOCAL_WORKER
    from api_util import session_value
    from web_util import JS_DIR
    n = node_at(tmp_path, "a")
    env = n.git_env()
    site = tmp_path / "site"
    git("init", "-q", "-b", "main", str(site), env=env)
    (site / ".marrowfen" / "workflows").mkdir(parents=True)
    (site / ".marrowfen" / "workflows" / "ci.yml").write_text(CI_RUN)
    (site / ".marrowfen-ci.yml").write_text(LATER_JOB)
    git("add", "-A", cwd=site, env=env)
    git("commit", "-qm", "first", cwd=site, env=env)
    n.host_repo("site", site)
    n.extra_toml += LOCAL_WORKER
    n.write_config([], "net")
    n.start()
    try:
        # A blob that no node announced: the fetch is queued, and says that no source is known.
        blob_id = "ab" * 32
        r = requests.post(f"{n.url}/api/blobs/{blob_id}/fetch", headers=n.auth(), timeout=10)
        assert r.status_code == 200 and r.json()["sources"] == 0 and "no source known" in r.json()["note"], r.text
        rows = requests.get(f"{n.url}/api/transfers", timeout=10).json()
        row = next(t for t in rows if t["blob_id"] == blob_id)
        assert row["state"] == "Waiting" and "no source known" in row["reason"], row
        one = requests.get(f"{n.url}/api/transfers/{blob_id}", timeout=10).json()
        assert one["state"] == "Waiting"

        r = cli(n, "workflow", "dispatch", "site")
        assert r.returncode == 0, r.stderr
        job_id = re.search(r"job (\S+)", r.stdout).group(1)
        wait_for("the run's job", lambda: requests.get(f"{n.url}/api/compute/jobs/{job_id}", headers=n.auth(),
                                                       timeout=10).json()["status"] == "completed")
        time.sleep(1.1)  # the next job's creation time must differ by a whole second in the list
        r = cli(n, "compute", "submit", "site")
        assert r.returncode == 0, r.stderr

        expect = {"base": n.url, "session_value": session_value(n.token), "blob_id": blob_id,
                  "job_names": ["later-job", "CI / build"], "run_output": "hello-from-the-run"}
        exp = tmp_path / "expect.json"
        exp.write_text(json.dumps(expect))
        artifacts = ROOT / "build" / "artifacts" / "web"
        r = subprocess.run(["node", "--test", "--test-concurrency=1", "new_user.test.mjs"], cwd=JS_DIR,
                           env={**__import__("os").environ, "MW_WEB_EXPECT": str(exp), "MW_WEB_ARTIFACTS": str(artifacts)},
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stdout[-6000:] + r.stderr[-3000:]
    finally:
        n.stop()


# ---- commands that change a running node go through its daemon ------------------------------


def test_add_and_remove_reach_the_running_daemon(pair, tmp_path):
    a, _ = pair()
    extra = tmp_path / "extra"
    git("init", "-q", "-b", "main", str(extra), env=a.git_env())
    (extra / "x").write_text("x\n")
    git("add", "x", cwd=extra, env=a.git_env())
    git("commit", "-qm", "x", cwd=extra, env=a.git_env())
    r = cli(a, "add", str(extra))
    assert r.returncode == 0, r.stderr
    assert "the running daemon hosts it now" in r.stdout and f"Clone URL: marrowfen://{a.peer_id}/extra" in r.stdout
    names = lambda: [x["name"] for x in requests.get(f"{a.url}/api/repos", timeout=10).json()]
    assert "extra" in names()
    git("clone", "-q", f"marrowfen://{a.peer_id}/extra", str(tmp_path / "copy"), env=a.git_env())
    # The file holds it too, once: the daemon wrote it.
    assert (a.node.config_dir / "config.toml").read_text().count('name = "extra"') == 1
    # The daemon's own refusal comes back as it gave it.
    r = cli(a, "add", str(extra))
    assert r.returncode == 1 and r.stderr == "Failed: HTTP 409 Conflict: a repository named extra is already hosted\n"
    r = cli(a, "remove", "extra")
    assert r.returncode == 0 and "no longer hosts it" in r.stdout, r.stderr
    assert "extra" not in names() and 'name = "extra"' not in (a.node.config_dir / "config.toml").read_text()
