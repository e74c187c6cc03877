"""Hosting routes that must neither stall other requests nor hide a broken repository."""
import os
import shutil
import stat
import subprocess
import threading
import time

import pytest

from conftest import BIN_DIR
from repo_util import RepoNode, make_repo

SLOW_GIT = """#!/bin/sh
# git, three seconds late in any folder whose path holds "slow-", leaving a mark as it starts
case "$PWD" in *slow-*) : > "$(dirname "$0")/slow-started"; sleep 3 ;; esac
exec /usr/bin/git "$@"
"""


@pytest.fixture
def repo_node(tmp_path):
    n = RepoNode(tmp_path / "n1")
    yield n
    n.stop()


def test_adding_a_repository_does_not_hold_up_other_requests(repo_node, tmp_path):
    fake = tmp_path / "fakebin"
    fake.mkdir()
    (fake / "git").write_text(SLOW_GIT)
    (fake / "git").chmod(0o755)
    repo_node.node.env["PATH"] = f"{fake}:{repo_node.node.env.get('PATH', '/usr/bin:/bin')}"
    n = repo_node.start()
    work = make_repo(tmp_path / "work")
    # A subfolder has neither HEAD nor .git: the route asks git whether it lies in a repository.
    slow = work / "slow-sub"
    slow.mkdir()
    quick = make_repo(tmp_path / "quick")

    answers = {}

    def add_slow():
        answers["slow"] = n.post("/api/repos", {"path": str(slow)})

    t = threading.Thread(target=add_slow)
    t.start()
    deadline = time.monotonic() + 30
    while not (fake / "slow-started").exists():
        assert time.monotonic() < deadline, "the first add never ran git"
        time.sleep(0.02)
    started = time.monotonic()
    # A reader and another writer are both served while git runs for the first add.
    r = n.get("/api/repos")
    assert r.status_code == 200
    r = n.post("/api/repos", {"path": str(quick)})
    assert r.status_code == 200, r.text
    assert time.monotonic() - started < 2.5
    t.join(30)
    assert answers["slow"].status_code == 200, answers["slow"].text
    assert time.monotonic() - started >= 2.9
    assert sorted(x["name"] for x in n.get("/api/repos").json()) == ["quick", "slow-sub"]


def test_a_repository_git_cannot_read_is_an_error_and_a_clone_fails(repo_node, tmp_path):
    work = make_repo(tmp_path / "tools")
    repo_node.add_config_repo("tools", work)
    n = repo_node.start()
    assert n.get("/api/repos/tools/refs").status_code == 200
    shutil.rmtree(work)

    r = n.get("/api/repos/tools/refs")
    assert r.status_code == 500 and r.json() == {"error": "cannot list refs"}
    r = n.get(f"/api/remote/{n.peer_id}/tools/refs")
    assert r.status_code == 500 and r.json() == {"error": "cannot list refs"}

    env = dict(n.node.env)
    env["PATH"] = f"{BIN_DIR}:{env.get('PATH', '/usr/bin:/bin')}"
    env["MARROWFEN_DAEMON_URL"] = n.url
    env["GIT_TERMINAL_PROMPT"] = "0"
    dest = tmp_path / "copy"
    out = subprocess.run(["git", "clone", f"marrowfen://{n.peer_id}/tools", str(dest)], env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode != 0, out.stdout + out.stderr
    assert "cannot list refs of" in out.stderr
    assert not (dest / ".git").exists()
