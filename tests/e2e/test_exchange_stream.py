"""A bundle streamed through the forwarding node while the owner's git still writes it: an owner
that packs for longer than a peer's time-out still serves the clone, and an owner whose git fails
part-way fails the clone instead of handing over a short bundle.

The owner runs a stand-in `git` first on its PATH: it passes every command to the real git, except
`bundle create` in the repositories "slow.git" (the bundle dribbles out in four pieces nine seconds
apart, 36 s in all) and "cut.git" (half the bundle, then exit status 1)."""
import os
import shutil
import stat
import subprocess
from pathlib import Path

import pytest
import requests

from exchange_util import Cluster, git

PAUSE = 9
PIECES = 4

STAND_IN = r'''#!/usr/bin/python3
import os, subprocess, sys, time
REAL = {real!r}
args = sys.argv[1:]
repo = os.path.basename(os.getcwd())
if args[:2] != ["bundle", "create"] or repo not in ("slow.git", "cut.git"):
    os.execv(REAL, [REAL, *args])
made = subprocess.run([REAL, *args], stdout=subprocess.PIPE)
data, out = made.stdout, sys.stdout.buffer
if repo == "cut.git":
    out.write(data[:len(data) // 2])
    out.flush()
    sys.exit(1)
head = data.index(b"\n\n") + 2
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
    slow, cut = make_bare(root, "slow", env), make_bare(root, "cut", env)
    cluster = Cluster(root / "nodes", repos=[("slow", slow, True), ("cut", cut, True)])
    bin_dir = root / "owner-bin"
    bin_dir.mkdir()
    wrapper = bin_dir / "git"
    wrapper.write_text(STAND_IN.format(real=shutil.which("git"), pause=PAUSE, pieces=PIECES))
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
    a_env = cluster.a.node.env
    a_env["PATH"] = f"{bin_dir}:{a_env.get('PATH', os.environ.get('PATH', '/usr/bin:/bin'))}"
    cluster.start()
    yield {"cluster": cluster, "slow": slow, "cut": cut}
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
