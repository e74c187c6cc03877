"""A bundle streamed through the forwarding node while the owner's git still writes it: an owner
that packs for longer than a peer's time-out still serves the clone, and an owner whose git fails
part-way fails the clone instead of handing over a short bundle.

The owner runs a stand-in `git` first on its PATH: it passes every command to the real git, except
what writes the bundle's bytes (`bundle create`, or `pack-objects` when the owner writes the header
itself) in the repositories "slow.git" (the bytes dribble out in four pieces nine seconds apart,
36 s in all), "cut.git" (half of them, then exit status 1) and "busy.git" (all of them after a
pause, each run's start and end written to a log)."""
import os
import shutil
import stat
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
import requests

from exchange_util import Cluster, git

PAUSE = 9
PIECES = 4
BUSY_HOLD = 3

STAND_IN = r'''#!/usr/bin/python3
import os, subprocess, sys, time
REAL = {real!r}
args = sys.argv[1:]
repo = os.path.basename(os.getcwd())
words = [a for a in args if not a.startswith("-") and "=" not in a]
bundle = args[:2] == ["bundle", "create"]
if not (bundle or words[:1] == ["pack-objects"]) or repo not in ("slow.git", "cut.git", "busy.git"):
    os.execv(REAL, [REAL, *args])
made = subprocess.run([REAL, *args], stdout=subprocess.PIPE)
data, out = made.stdout, sys.stdout.buffer
if repo == "busy.git":
    with open({busy_log!r}, "a") as log:
        log.write(f"start {{time.monotonic()}}\n")
    time.sleep({hold})
    out.write(data)
    out.flush()
    with open({busy_log!r}, "a") as log:
        log.write(f"end {{time.monotonic()}}\n")
    sys.exit(made.returncode)
if repo == "cut.git":
    out.write(data[:len(data) // 2])
    out.flush()
    sys.exit(1)
# A bundle's header at once; a pack (the owner has sent the header) from its first piece on.
head = data.index(b"\n\n") + 2 if bundle else 0
out.write(data[:head])
out.flush()
rest = data[head:]
for i in range({pieces}):
    time.sleep({pause})
    out.write(rest[i * len(rest) // {pieces}:(i + 1) * len(rest) // {pieces}])
    out.flush()
sys.exit(made.returncode)
'''


def make_bare(root: Path, name: str, env) -> Path:
    work = root / f"{name}-work"
    git("init", "-q", "-b", "main", str(work), env=env)
    (work / "data.bin").write_bytes(os.urandom(2 * 1024 * 1024))
    git("add", "-A", cwd=work, env=env)
    git("commit", "-q", "-m", name, cwd=work, env=env)
    bare = root / f"{name}.git"
    git("clone", "-q", "--bare", str(work), str(bare), env=env)
    return bare


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    root = tmp_path_factory.mktemp("stream")
    env = dict(os.environ, GIT_AUTHOR_NAME="Owner", GIT_COMMITTER_NAME="Owner", GIT_AUTHOR_EMAIL="o@x.invalid",
               GIT_COMMITTER_EMAIL="o@x.invalid", GIT_CONFIG_NOSYSTEM="1")
    slow, cut, busy = make_bare(root, "slow", env), make_bare(root, "cut", env), make_bare(root, "busy", env)
    cluster = Cluster(root / "nodes", repos=[("slow", slow, True), ("cut", cut, True), ("busy", busy, True)])
    bin_dir = root / "owner-bin"
    bin_dir.mkdir()
    wrapper = bin_dir / "git"
    busy_log = root / "busy.log"
    wrapper.write_text(STAND_IN.format(real=shutil.which("git"), pause=PAUSE, pieces=PIECES,
                                       busy_log=str(busy_log), hold=BUSY_HOLD))
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
    a_env = cluster.a.node.env
    a_env["PATH"] = f"{bin_dir}:{a_env.get('PATH', os.environ.get('PATH', '/usr/bin:/bin'))}"
    cluster.start()
    yield {"cluster": cluster, "slow": slow, "cut": cut, "busy_log": busy_log}
    cluster.stop()


def url(cl, repo):
    return f"marrowfen://{cl.a.peer_id}/{repo}"


def test_an_owner_packing_longer_than_the_peer_time_out_still_serves_the_clone(world, tmp_path):
    cl = world["cluster"]
    clone = tmp_path / "slow"
    r = git("clone", url(cl, "slow"), str(clone), env=cl.b.git_env(), check=False)
    assert r.returncode == 0, r.stderr + cl.logs()[-4000:]
    want = git("rev-parse", "refs/heads/main", cwd=world["slow"]).stdout
    assert git("rev-parse", "HEAD", cwd=clone).stdout == want
    assert (clone / "data.bin").stat().st_size == 2 * 1024 * 1024
    git("fsck", "--no-dangling", cwd=clone)


def test_a_git_failure_mid_stream_fails_the_clone(world, tmp_path):
    cl = world["cluster"]
    clone = tmp_path / "cut"
    r = git("clone", url(cl, "cut"), str(clone), env=cl.b.git_env(), check=False)
    assert r.returncode != 0
    assert not clone.exists(), "a failed clone leaves nothing behind"
    # The helper says the transfer was cut; it never goes on to store what it got as a bundle.
    assert "Error: " in r.stderr and "partial file" in r.stderr, r.stderr
    assert "fetch complete" not in r.stderr
    a_log, b_log = cl.a.daemon.output(), cl.b.daemon.output()
    assert "Failed to create bundle: git bundle create failed with status exit status: 1" in a_log
    assert "Peer fetch failed:" in b_log
    # Read directly from either node, the answer ends without its last chunk: no client can take
    # it for a whole bundle.
    for node in (cl.a, cl.b):
        with pytest.raises(requests.exceptions.ChunkedEncodingError):
            requests.post(f"{node.url}/api/remote/{cl.a.peer_id}/cut/fetch", timeout=60).content


def test_bundles_made_at_once_are_held_to_the_transfer_pool(world):
    # As many bundles at once as the transfer pool has threads (one a CPU, 4 to 32); the rest wait
    # for a slot and are still served whole.
    cl = world["cluster"]
    cap = max(4, min(32, os.cpu_count() or 1))
    fetch = f"{cl.a.url}/api/remote/{cl.a.peer_id}/busy/fetch"
    with ThreadPoolExecutor(cap + 2) as pool:
        answers = list(pool.map(lambda _: requests.post(fetch, timeout=120), range(cap + 2)))
    assert [a.status_code for a in answers] == [200] * (cap + 2)
    assert len({a.content for a in answers}) == 1 and answers[0].content.startswith(b"# v2 git bundle")
    events = sorted((float(t), kind) for kind, t in
                    (line.split() for line in world["busy_log"].read_text().splitlines()))
    running = most = 0
    for _, kind in events:
        running += 1 if kind == "start" else -1
        most = max(most, running)
    assert most <= cap, events
    first_end = min(t for t, kind in events if kind == "end")
    assert any(t >= first_end for t, kind in events if kind == "start"), "no fetch waited for a slot"
