"""A daemon that stops cleanly leaves nothing of its own in the temporary folder, and one that starts
removes the folders of daemons that ended without cleaning up."""
import os
import subprocess

import pytest
import requests

from exchange_util import ExchangeNode, git


def exchange_folders(n):
    return sorted(p.name for p in n.tmp.glob("marrowfen-exchange-*"))


@pytest.mark.parametrize("how", ["signal", "shutdown route"])
def test_a_clean_stop_removes_the_exchange_folder(tmp_path, how):
    # What a daemon that ended without cleaning up left, under a pid that has ended.
    n = ExchangeNode(tmp_path, "a")
    gone = subprocess.Popen(["true"])
    gone.wait()
    orphan = n.tmp / f"marrowfen-exchange-{gone.pid}-left"
    orphan.mkdir()
    (orphan / "mf_bundle_proj_x.bundle").write_bytes(b"old")
    # Workflow snapshots of a killed daemon go too; those of a running process stay.
    snapshots = [n.tmp / f"mf-wf-tree-{gone.pid}-Ab12Cd", n.tmp / f"mf-wf-overlay-{gone.pid}-Ef34Gh"]
    for s in snapshots:
        (s / ".marrowfen/workflows").mkdir(parents=True)
        (s / ".marrowfen/workflows/ci.yml").write_text("on: push\n")
    alive = n.tmp / f"mf-wf-tree-{os.getpid()}-Ij56Kl"
    alive.mkdir()
    env = n.git_env()
    hosted = tmp_path / "hosted"
    git("init", "-q", "-b", "main", str(hosted), env=env)
    (hosted / "f").write_text("one\n")
    git("add", "f", cwd=hosted, env=env)
    git("commit", "-qm", "one", cwd=hosted, env=env)
    n.host_repo("proj", hosted)
    n.write_config([], "cluster")
    n.start()
    try:
        assert not orphan.exists(), "the start did not remove a dead daemon's folder"
        assert [s for s in snapshots if s.exists()] == [], "the start left a dead daemon's workflow snapshots"
        assert alive.is_dir()
        # A push through the remote helper goes through the daemon's private folder.
        work = tmp_path / "work"
        git("clone", "-q", f"marrowfen://{n.peer_id}/proj", str(work), env=env)
        (work / "g").write_text("two\n")
        git("add", "g", cwd=work, env=env)
        git("commit", "-qm", "two", cwd=work, env=env)
        git("push", "-q", "origin", "HEAD:refs/heads/side", cwd=work, env=env)
        assert git("rev-parse", "side", cwd=hosted, env=env).stdout.strip() == \
            git("rev-parse", "HEAD", cwd=work, env=env).stdout.strip()
        (own,) = exchange_folders(n)
        assert own.startswith(f"marrowfen-exchange-{n.daemon.proc.pid}-")

        if how == "signal":
            n.daemon.proc.terminate()
        else:
            r = requests.post(n.url + "/api/daemon/shutdown", headers=n.auth(), timeout=10)
            assert r.status_code == 200, r.text
        assert n.daemon.wait(30) == 0, n.daemon.output()[-3000:]
        assert exchange_folders(n) == [], n.daemon.output()[-3000:]
    finally:
        n.stop()
