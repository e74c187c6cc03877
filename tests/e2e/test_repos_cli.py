"""`marrowfen add`, `list` and `remove` against the same node files the hosting routes keep."""
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import marrowfen_bin
from repo_util import RepoNode, git, make_repo


def has_repo_commands():
    r = subprocess.run([marrowfen_bin(), "--help"], capture_output=True, text=True, timeout=30)
    return "Add a local git repo to the network" in r.stdout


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
        listed = n.get("/api/repos", token=True).json()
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


def test_writers_of_the_configuration_keep_each_others_entries(tmp_path):
    # The command line and the running daemon both write config.toml: entries that one adds
    # survive the other's saves, also when both write at the same moment.
    n = RepoNode(tmp_path / "n1")
    n.write_config()
    repos = [make_repo(tmp_path / f"r{i}") for i in range(12)]
    by_cli, by_api = repos[:6], repos[6:]
    try:
        n.start()
        assert n.node.run("add", str(by_cli[0])).returncode == 0
        assert n.post("/api/repos", {"path": str(by_api[0])}).status_code == 200
        with ThreadPoolExecutor(8) as pool:
            cli = [pool.submit(n.node.run, "add", str(p)) for p in by_cli[1:]]
            api = [pool.submit(n.post, "/api/repos", {"path": str(p)}) for p in by_api[1:]]
            assert all(f.result().returncode == 0 for f in cli)
            assert all(f.result().status_code == 200 for f in api)
        n.post("/api/repos/r6/acl", {"action": "grant", "peer_id": "ab" * 32})
        listed = n.node.run("list", check=True).stdout
        for p in repos:
            assert f" {p}\n" in listed or listed.endswith(f" {p}"), (p.name, listed)
        # A name the command line took is taken for the daemon too.
        r = n.post("/api/repos", {"path": str(by_api[0]), "name": "r0"})
        assert r.status_code == 409, r.text
        # Removing through the daemon leaves the command line's entries.
        assert n.delete("/api/repos/r7").status_code == 200
        listed = n.node.run("list", check=True).stdout
        assert "r7 " not in listed and "r0 " in listed and "r5 " in listed
        n.stop()
        n.start()
        names = sorted(x["name"] for x in n.get("/api/repos").json())
        assert names == sorted(f"r{i}" for i in range(12) if i != 7)
    finally:
        n.stop()
