"""`marrowfen add`, `list` and `remove` against the same node files the hosting routes keep."""
import subprocess

import pytest

from conftest import marrowfen_bin
from repo_util import RepoNode, git, make_repo


def has_repo_commands():
    r = subprocess.run([marrowfen_bin(), "add", "--help"], capture_output=True, text=True, timeout=30)
    return r.returncode == 0


pytestmark = pytest.mark.skipif(not has_repo_commands(), reason="this build's command line has no `add` command")


def test_cli_and_routes_share_the_repository_list(tmp_path):
    work = make_repo(tmp_path / "tools")
    bare = tmp_path / "proj.git"
    git("clone", "-q", "--bare", str(work), str(bare))
    n = RepoNode(tmp_path / "n1")
    n.write_config()
    try:
        r = n.node.run("add", str(work), "-d", "from the command line")
        assert r.returncode == 0, r.stderr
        assert "Added repo 'tools'" in r.stdout
        n.start()
        listed = n.get("/api/repos").json()
        assert [(x["name"], x["path"], x["description"]) for x in listed] == \
            [("tools", str(work.resolve()), "from the command line")]

        assert n.post("/api/repos", {"path": str(bare)}).status_code == 200
        out = n.node.run("list", check=True).stdout
        assert "tools" in out and "proj" in out and str(bare) in out

        assert n.delete("/api/repos/proj").status_code == 200
        assert "proj" not in n.node.run("list", check=True).stdout

        r = n.node.run("remove", "tools")
        assert r.returncode == 0 and "Removed 'tools'" in r.stdout
        n.stop()
        n.start()
        assert n.get("/api/repos").json() == []
        assert n.node.run("remove", "tools").returncode != 0
    finally:
        n.stop()
