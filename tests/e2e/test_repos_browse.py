"""History, CI configuration, tree and file views of hosted repositories over real HTTP."""
import pytest
import requests

from api_util import session_value
from repo_util import RepoNode, git, make_repo


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """One node hosting a seeded work tree, an unseeded bare copy and an empty repository."""
    root = tmp_path_factory.mktemp("browse")
    work = make_repo(root / "tools", {"README": "hello\n", "src/main.c": "int main;\n", "src/lib/x.c": "x\n",
                                      "Zed.txt": "z\n", "bin.dat": b"\x00\x01\x02", ".marrowfen-ci.yml": "jobs: []\n"})
    (work / "README").write_text("second\n")
    git("commit", "-q", "-am", "fix a|b|c", cwd=work)
    git("tag", "-a", "v1.0", "-m", "release", cwd=work)
    git("branch", "feature/x", cwd=work)
    bare = root / "private.git"
    git("clone", "-q", "--bare", str(work), str(bare))
    empty = root / "empty"
    git("init", "-q", str(empty))
    n = RepoNode(root / "n1")
    n.add_config_repo("tools", work)
    n.add_config_repo("private", bare, seeding=False)
    n.add_config_repo("empty", empty)
    n.write_config()
    n.start()
    n.work, n.bare = work, bare
    n.head = git("rev-parse", "HEAD", cwd=work).strip()
    yield n
    n.stop()


def test_refs_branches_log(served):
    n, head = served, served.head
    refs = n.get("/api/repos/tools/refs").json()
    tag = git("rev-parse", "v1.0", cwd=n.work).strip()
    assert refs == [[head, "HEAD"], [head, "refs/heads/feature/x"], [head, "refs/heads/main"], [tag, "refs/tags/v1.0"]]

    branches = n.get("/api/repos/tools/branches").json()
    short = git("rev-parse", "--short", "HEAD", cwd=n.work).strip()
    assert branches == [{"message": "fix a|b|c", "name": "feature/x", "sha": short},
                        {"message": "fix a|b|c", "name": "main", "sha": short}]

    log = n.get("/api/repos/tools/log").json()
    assert len(log) == 2
    assert list(log[0]) == ["author", "message", "sha", "short_sha", "time"]
    # A "|" in the subject shifts the later fields.
    assert log[0]["sha"] == head and log[0]["short_sha"] == short
    assert log[0]["message"] == "fix a" and log[0]["author"] == "b" and log[0]["time"].startswith("c|Tester|")
    assert log[1]["message"] == "first" and log[1]["author"] == "Tester"

    for view in ("refs", "branches", "log"):
        assert n.get(f"/api/repos/empty/{view}").json() == []
        assert n.get(f"/api/repos/nope/{view}").status_code == 404


def test_ci_config(served, tmp_path):
    n = served
    assert n.get("/api/repos/tools/ci-config").status_code == 401
    assert n.get("/api/repos/nope/ci-config").status_code == 401
    assert n.get("/api/repos/nope/ci-config", token=True).status_code == 404
    assert n.get("/api/repos/tools/ci-config", token=True).json() == {"yaml": "jobs: []\n"}
    # The work tree as it is now, uncommitted changes included; sizes up to the limit.
    ci = n.work / ".marrowfen-ci.yml"
    try:
        ci.write_text("a" * 65536)
        assert len(n.get("/api/repos/tools/ci-config", token=True).json()["yaml"]) == 65536
        ci.write_text("a" * 65537)
        assert n.get("/api/repos/tools/ci-config", token=True).status_code == 413
        ci.write_bytes(b"\xff\xfe")
        assert n.get("/api/repos/tools/ci-config", token=True).status_code == 404
    finally:
        ci.write_text("jobs: []\n")
    assert n.get("/api/repos/empty/ci-config", token=True).status_code == 404


def test_tree_views(served):
    n = served
    r = n.get("/api/repos/tools/tree")
    assert r.status_code == 200
    t = r.json()
    assert list(t) == ["commit", "entries", "parent", "path", "ref", "repo"]
    assert (t["commit"], t["parent"], t["path"], t["ref"], t["repo"]) == (n.head, None, "", "HEAD", "tools")
    assert [e["name"] for e in t["entries"]] == ["src", ".marrowfen-ci.yml", "README", "Zed.txt", "bin.dat"]
    readme = t["entries"][2]
    assert readme == {"mode": "100644", "name": "README", "oid": git("rev-parse", "HEAD:README", cwd=n.work).strip(),
                      "path": "README", "size": 7, "type": "blob"}
    assert t["entries"][0]["size"] == 0 and t["entries"][0]["type"] == "tree"

    sub = n.get("/api/repos/tools/tree", params={"path": "src/lib", "ref": " v1.0 "}).json()
    assert (sub["parent"], sub["ref"]) == ("src", "v1.0")
    assert [e["path"] for e in sub["entries"]] == ["src/lib/x.c"]
    assert n.get("/api/repos/tools/tree", params={"path": "nowhere"}).json()["entries"] == []
    assert n.get("/api/repos/tools/tree", params={"ref": "   "}).json()["ref"] == "HEAD"


def test_file_views(served):
    n = served
    f = n.get("/api/repos/tools/file", params={"path": "README"}).json()
    assert list(f) == ["binary", "commit", "content", "oid", "path", "ref", "repo", "size", "too_large", "truncated"]
    assert (f["content"], f["binary"], f["size"], f["truncated"], f["too_large"]) == ("second\n", False, 7, False, False)
    parent = git("rev-parse", "HEAD~1", cwd=n.work).strip()
    old = n.get("/api/repos/tools/file", params={"path": "README", "ref": parent}).json()
    assert (old["commit"], old["ref"], old["content"]) == (parent, parent, "hello\n")
    b = n.get("/api/repos/tools/file", params={"path": "bin.dat"}).json()
    assert b["binary"] is True and b["content"] == "" and b["size"] == 3


@pytest.mark.parametrize("view,params,status", [
    ("tree", {"path": "../.."}, 400),
    ("tree", {"path": "/etc"}, 400),
    ("tree", {"path": "src/"}, 400),
    ("file", {"path": "src/../README"}, 400),
    ("file", {"path": "..\\README"}, 400),
    ("file", {"path": "/etc/passwd"}, 400),
    ("file", {"path": ""}, 400),
    ("file", {"path": "src"}, 400),
    ("file", {"path": "missing"}, 404),
    ("tree", {"ref": "-h"}, 400),
    ("tree", {"ref": "--output=/tmp/x"}, 400),
    ("tree", {"ref": "HEAD~1"}, 400),
    ("tree", {"ref": "main@{0}"}, 400),
    ("tree", {"ref": "nosuch"}, 404),
    ("file", {"ref": "--all", "path": "README"}, 400),
])
def test_browse_refusals(served, view, params, status):
    r = served.get(f"/api/repos/tools/{view}", params=params)
    assert r.status_code == status
    assert r.content == b""


def test_repeated_query_key_is_refused(served):
    r = requests.get(served.url + "/api/repos/tools/tree?ref=main&ref=HEAD", timeout=10)
    assert r.status_code == 400


def test_unseeded_needs_credentials(served):
    n = served
    for view, params in (("tree", {}), ("file", {"path": "README"})):
        hidden = n.get(f"/api/repos/private/{view}", params=params)
        assert (hidden.status_code, hidden.content) == (404, b"")
        shown = n.get(f"/api/repos/private/{view}", params=params, token=True)
        assert shown.status_code == 200 and shown.json()["repo"] == "private"
        cookie = requests.get(n.url + f"/api/repos/private/{view}", params=params,
                              cookies={"marrowfen_session": session_value(n.token)}, timeout=10)
        assert cookie.status_code == 200
        # A seeded one answers either way.
        assert n.get(f"/api/repos/tools/{view}", params=params).status_code == 200
        assert n.get(f"/api/repos/tools/{view}", params=params, token=True).status_code == 200
    assert n.get("/api/repos/nope/tree").status_code == 404


def agree(first, second):
    """Both answers alike; the log's relative dates ("20 seconds ago") may tick between two calls,
    which a second try within the same second sees through."""
    for _ in range(3):
        a, b = first(), second()
        if a == b:
            return True
    return False


def test_unseeded_history_follows_the_tree_rule(served):
    n = served
    for view in ("refs", "branches", "log"):
        hidden = n.get(f"/api/repos/private/{view}")
        assert (hidden.status_code, hidden.content) == (404, b""), view
        shown = n.get(f"/api/repos/private/{view}", token=True)
        assert shown.status_code == 200 and shown.json(), view

        def by_cookie():
            r = requests.get(n.url + f"/api/repos/private/{view}",
                             cookies={"marrowfen_session": session_value(n.token)}, timeout=10)
            return r.status_code, r.json()

        assert agree(by_cookie, lambda: (200, n.get(f"/api/repos/private/{view}", token=True).json())), view
        assert agree(lambda: n.get(f"/api/repos/tools/{view}").json(),
                     lambda: n.get(f"/api/repos/tools/{view}", token=True).json()), view


def test_host_paths_only_for_the_local_user(served):
    n = served
    anonymous = n.get("/api/repos").json()
    assert [r["name"] for r in anonymous] == ["tools", "private", "empty"]
    assert all(r["path"] is None for r in anonymous)
    assert n.get("/api/repos/tools").json()["path"] is None
    local = n.get("/api/repos", token=True).json()
    assert [r["path"] for r in local] == [str(n.work), str(n.bare), str(n.work.parent / "empty")]
    assert n.get("/api/repos/tools", token=True).json()["path"] == str(n.work)
    # Everything but the folder is the same for both.
    assert [dict(r, path=None) for r in local] == anonymous


def test_repeated_reads_follow_a_push(tmp_path):
    """Answers kept from an earlier read never hide a pushed commit: the log, the trees and a
    file read again after the push are git's own at the new head."""
    work = make_repo(tmp_path / "work", {"src/a.c": "a\n", "README": "one\n"})
    # Dates long past, so that "N years ago" reads the same in the daemon and in git.
    git("commit", "-q", "--amend", "--no-edit", "--date", "2019-05-06T07:08:09+0000", cwd=work)
    bare = tmp_path / "hosted.git"
    git("clone", "-q", "--bare", str(work), str(bare))
    git("remote", "add", "hosted", str(bare), cwd=work)
    n = RepoNode(tmp_path / "n")
    n.add_config_repo("h", bare)
    n.write_config()
    n.start()
    try:
        def expected_log():
            out = git("log", "--oneline", "-20", "--format=%H|%h|%s|%an|%ar", cwd=bare)
            return [dict(zip(["sha", "short_sha", "message", "author", "time"], line.split("|", 4)))
                    for line in out.splitlines()]

        def reads():
            return (n.get("/api/repos/h/log").json(), n.get("/api/repos/h/tree").json(),
                    n.get("/api/repos/h/tree", params={"path": "src"}).json(),
                    n.get("/api/repos/h/file", params={"path": "README"}).json())

        for _ in range(2):  # the second from what the first kept
            log, root, src, readme = reads()
            assert log == expected_log() and len(log) == 1
            assert [e["name"] for e in src["entries"]] == ["a.c"] and readme["content"] == "one\n"
        for i in range(2):
            (work / "README").write_text(f"pushed {i}\n")
            (work / "src" / f"new{i}.c").write_text("n\n")
            git("add", "-A", cwd=work)
            git("commit", "-q", "-m", f"pushed {i}", "--date", f"2020-0{i + 1}-02T03:04:05+0000", cwd=work)
            git("push", "-q", "hosted", "main", cwd=work)
            head = git("rev-parse", "HEAD", cwd=work).strip()
            for _ in range(2):
                log, root, src, readme = reads()
                assert log == expected_log() and log[0]["sha"] == head and len(log) == i + 2
                assert root["commit"] == src["commit"] == readme["commit"] == head
                assert [e["name"] for e in src["entries"]] == ["a.c"] + [f"new{k}.c" for k in range(i + 1)]
                assert readme["content"] == f"pushed {i}\n"
    finally:
        n.stop()
