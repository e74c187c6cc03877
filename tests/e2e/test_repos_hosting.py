"""Hosting and clone routes against a real API server and real git repositories."""
import json
import os
import stat
from pathlib import Path

import pytest
import requests

from repo_util import RepoNode, copy_server, git, make_repo


@pytest.fixture
def repo_node(tmp_path):
    n = RepoNode(tmp_path / "n1")
    yield n
    n.stop()


def test_add_list_get_remove(repo_node, tmp_path):
    n = repo_node.start()
    assert n.get("/api/repos").json() == []

    work = make_repo(tmp_path / "src" / "tools")
    r = n.post("/api/repos", {"path": str(work), "description": "the tools"})
    assert r.status_code == 200, r.text
    assert r.headers["content-type"].startswith("application/json")
    assert list(r.json()) == ["clone_url", "description", "name", "owner", "path", "seeding"]
    assert r.json() == {"clone_url": f"marrowfen://{n.peer_id}/tools", "description": "the tools", "name": "tools",
                        "owner": n.peer_id, "path": str(work), "seeding": True}

    # A bare repository by its HEAD file, named without ".git"; a subfolder through git's own test.
    bare = tmp_path / "srv" / "proj.git.git"
    git("clone", "-q", "--bare", str(work), str(bare))
    r = n.post("/api/repos", {"path": str(bare)})
    assert r.status_code == 200 and r.json()["name"] == "proj" and r.json()["description"] is None
    (work / "sub").mkdir()
    r = n.post("/api/repos", {"path": str(work / "sub")})
    assert r.status_code == 200 and r.json()["name"] == "sub"

    listed = n.get("/api/repos").json()
    assert [x["name"] for x in listed] == ["tools", "proj", "sub"]
    assert n.get("/api/repos/tools").json() == listed[0]
    assert n.get("/api/repos/nope").status_code == 404
    stored = n.config_path.read_text()
    assert 'name = "proj"' in stored and str(bare) in stored

    assert n.delete("/api/repos/proj").status_code == 200
    assert n.get("/api/repos/proj").status_code == 404
    assert bare.is_dir()  # files stay
    assert 'name = "proj"' not in n.config_path.read_text()
    assert n.delete("/api/repos/proj").status_code == 404
    # Removed folders can be hosted again.
    assert n.post("/api/repos", {"path": str(bare)}).status_code == 200


def test_names_that_are_not_one_safe_segment_are_refused(repo_node, tmp_path):
    n = repo_node.start()
    work = make_repo(tmp_path / "tools")
    dot_git = tmp_path / "only" / ".git"
    git("clone", "-q", "--bare", str(work), str(dot_git))
    cases = [
        ({"path": str(work), "name": "a/b"}, "repository name must be one path segment, without \"/\" or \"\\\""),
        ({"path": str(work), "name": "a\\b"}, "repository name must be one path segment, without \"/\" or \"\\\""),
        ({"path": str(work), "name": ".."}, 'repository name must not be ".."'),
        ({"path": str(work), "name": "."}, 'repository name must not be "."'),
        ({"path": str(work), "name": ""}, "repository name must not be empty"),
        ({"path": str(work), "name": "x\ny"}, "repository name must not hold control characters"),
        ({"path": str(work), "name": "x\u0085y"}, "repository name must not hold control characters"),
        ({"path": str(work), "name": "n" * 256}, "repository name must be at most 255 bytes"),
        ({"path": str(dot_git)}, "repository name must not be empty"),  # ".git" alone leaves nothing
    ]
    for body, error in cases:
        r = n.post("/api/repos", body)
        assert (r.status_code, r.json()) == (422, {"error": error}), body
    assert n.get("/api/repos").json() == []
    assert "[[repos]]" not in n.config_path.read_text()
    # Dots, dashes and other letters inside one segment are fine.
    for name in ("v1.2-rc", "caf\u00e9", "n" * 255):
        assert n.post("/api/repos", {"path": str(work), "name": name}).status_code == 200, name


def test_stored_names_are_still_read_and_removed_by_the_command_line(tmp_path):
    n = RepoNode(tmp_path / "n1")
    work = make_repo(tmp_path / "tools")
    n.repos_toml = (f'\n[[repos]]\nname = ""\npath = "{work}"\nowner = "{"0" * 64}"\nseeding = true\n'
                    f'\n[[repos]]\nname = "a/b"\npath = "{work}"\nowner = "{"0" * 64}"\nseeding = true\n')
    n.start()
    try:
        assert [r["name"] for r in n.get("/api/repos").json()] == ["", "a/b"]
    finally:
        n.stop()
    for name in ("", "a/b"):
        r = n.node.run("--config", str(n.config_path), "remove", name)
        assert r.returncode == 0, (name, r.stderr)
    assert "[[repos]]" not in n.config_path.read_text()


def test_add_refusals(repo_node, tmp_path):
    n = repo_node.start()
    work = make_repo(tmp_path / "tools")
    plain = tmp_path / "plain"
    plain.mkdir()
    cases = [
        ({"path": str(tmp_path / "missing")}, True, 400),
        ({"path": str(plain)}, True, 400),
        ({"path": str(work)}, False, 401),
        ({"name": "x"}, True, 422),
        ({"path": 5}, True, 422),
    ]
    for body, token, status in cases:
        r = n.post("/api/repos", body, token=token)
        assert r.status_code == status, (body, r.text)
    # Without a JSON content type the body is refused before authentication.
    r = requests.post(n.url + "/api/repos", data=json.dumps({"path": str(work)}), timeout=10)
    assert r.status_code == 415
    r = requests.post(n.url + "/api/repos", data='{"path": "a", "path": "b"}',
                      headers={"content-type": "application/json", **n.auth()}, timeout=10)
    assert r.status_code == 422
    assert n.delete("/api/repos/tools", token=False).status_code == 401
    # The array form is read like the object.
    r = n.post("/api/repos", [str(work), "named"])
    assert r.status_code == 200 and r.json()["name"] == "named"
    assert n.get("/api/repos").json()[0]["name"] == "named"


def test_same_name_is_refused(repo_node, tmp_path):
    n = repo_node.start()
    a = make_repo(tmp_path / "a" / "tools")
    b = make_repo(tmp_path / "b" / "tools")
    assert n.post("/api/repos", {"path": str(a)}).status_code == 200
    r = n.post("/api/repos", {"path": str(b)})
    assert r.status_code == 409
    assert r.json() == {"error": "a repository named tools is already hosted"}
    assert [x["path"] for x in n.get("/api/repos", token=True).json()] == [str(a)]


def test_clone_url_carries_the_full_id_with_a_display_name_set(repo_node, tmp_path):
    # Another node follows the tag "build#..." only once it has pinned it; the full id works everywhere.
    n = repo_node
    (n.node.config_dir / "display_name").write_text("build\n")
    n.start()
    r = n.post("/api/repos", {"path": str(make_repo(tmp_path / "tools"))})
    assert r.json()["clone_url"] == f"marrowfen://{n.peer_id}/tools"
    assert [x["clone_url"] for x in n.get("/api/repos").json()] == [f"marrowfen://{n.peer_id}/tools"]


def test_clone_registers_the_copy(repo_node, tmp_path):
    n = repo_node.start()
    src = make_repo(tmp_path / "srv" / "tools.git")
    dest = tmp_path / "dest"
    dest.mkdir()
    url = f"  file://{src}/  "
    r = n.post("/api/repos/clone", {"url": url, "dest": str(dest), "description": "copy"})
    assert r.status_code == 200, r.text
    assert list(r.json()) == ["name", "path", "url"]
    assert r.json() == {"name": "tools", "path": str(dest / "tools"), "url": url.strip()}
    assert (dest / "tools" / "README").read_text() == "hello\n"
    listed = n.get("/api/repos/tools", token=True).json()
    assert listed["path"] == str(dest / "tools") and listed["description"] == "copy" and listed["seeding"]

    # The folder exists now: refused before git runs.
    r = n.post("/api/repos/clone", {"url": f"file://{src}", "dest": str(dest)})
    assert r.status_code == 409 and r.json() == {"error": f"{dest / 'tools'} already exists"}
    # Another destination, same name: refused without cloning.
    other = tmp_path / "other"
    other.mkdir()
    r = n.post("/api/repos/clone", {"url": f"file://{src}", "dest": str(other)})
    assert r.status_code == 409 and r.json() == {"error": "a repository named tools is already hosted"}
    assert not (other / "tools").exists()
    assert len(n.get("/api/repos").json()) == 1


def test_clone_refusals(repo_node, tmp_path):
    n = repo_node.start()
    dest = tmp_path / "dest"
    dest.mkdir()
    scheme = "url must use http, https, marrowfen, or file scheme"
    no_name = "could not derive a repo name from url"
    no_dest = "dest must be an existing directory"
    cases = [
        ({}, 422, scheme),
        ({"url": "FILE:///srv/x"}, 422, scheme),
        ({"url": "ssh://host/x"}, 422, scheme),
        ({"url": "https://example.invalid", "dest": str(dest)}, 422, no_name),
        ({"url": "https://host/a/../b", "dest": str(dest)}, 422, no_name),
        ({"url": "https://host/x/.git", "dest": str(dest)}, 422, no_name),
        ({"url": "https://host/x.git"}, 422, no_dest),
        ({"url": "https://host/x.git", "dest": str(tmp_path / "gone")}, 422, no_dest),
    ]
    for body, status, error in cases:
        r = n.post("/api/repos/clone", body)
        assert (r.status_code, r.json()) == (status, {"error": error}), body
    r = n.post("/api/repos/clone", {"url": "https://host/x.git", "dest": str(dest)}, token=False)
    assert (r.status_code, r.json()) == (401, {"error": "unauthorized"})
    r = requests.post(n.url + "/api/repos/clone", data="{", headers={"content-type": "application/json"}, timeout=10)
    assert r.status_code == 400


def test_failed_clone_leaves_nothing_behind(repo_node, tmp_path):
    n = repo_node.start()
    dest = tmp_path / "dest"
    dest.mkdir()
    src = tmp_path / "srv" / "late"
    r = n.post("/api/repos/clone", {"url": f"file://{src}", "dest": str(dest)})
    assert r.status_code == 502
    assert r.json()["error"].startswith("git clone failed: ")
    assert "does not exist" in r.json()["error"] or "not appear to be a git repository" in r.json()["error"]
    assert not (dest / "late").exists()
    assert n.get("/api/repos").json() == []
    make_repo(src)
    r = n.post("/api/repos/clone", {"url": f"file://{src}", "dest": str(dest)})
    assert r.status_code == 200, r.text


def test_clone_git_finds_the_helper_and_this_daemon(tmp_path):
    # The server runs from a folder of its own, beside a stand-in remote helper that records what
    # git handed it.
    bindir = copy_server(tmp_path / "bin")
    record = tmp_path / "helper.env"
    helper = bindir / "git-remote-marrowfen"
    helper.write_text(f"#!/bin/sh\necho \"$MARROWFEN_DAEMON_URL\" > {record}\necho \"$PATH\" >> {record}\n"
                      "echo 'helper says no' >&2\nexit 1\n")
    helper.chmod(helper.stat().st_mode | stat.S_IXUSR)
    n = RepoNode(tmp_path / "n1", server_dir=bindir)
    try:
        n.start()
        dest = tmp_path / "dest"
        dest.mkdir()
        r = n.post("/api/repos/clone", {"url": f"marrowfen://{n.peer_id}/tools", "dest": str(dest)})
        assert r.status_code == 502
        assert "helper says no" in r.json()["error"]
        url, path = record.read_text().splitlines()[:2]
        assert url == f"http://127.0.0.1:{n.api_port}"
        # git puts its own exec folder in front; ours comes next, before the inherited PATH.
        parts = path.split(":")
        assert str(bindir) in parts and parts.index(str(bindir)) < parts.index("/usr/bin")
        assert not (dest / "tools").exists()
    finally:
        n.stop()


def test_grants_survive_a_restart(repo_node, tmp_path):
    work = make_repo(tmp_path / "tools")
    n = repo_node
    n.add_config_repo("tools", work)
    n.write_config()
    with open(n.config_path, "a") as f:
        f.write(f'\n[acl_grants]\ntools = [{{ peer_id = "{"ab" * 32}", ref_pattern = "refs/heads/*" }}]\n')
    n.start()
    assert n.get("/api/repos/tools").status_code == 200
    # A second add of the name is refused, so the stored grants are kept as they were.
    assert n.post("/api/repos", {"path": str(work)}).status_code == 409
    assert "ref_pattern" in n.config_path.read_text()
