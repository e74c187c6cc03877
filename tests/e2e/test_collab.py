"""Patch sets and merge requests: the routes and the `mr` commands against a real daemon."""
import base64
import time

import pytest

from api_util import Api, peer_id_of
from collab_util import assert_listed_and_shown
from repo_util import git, make_repo

OTHER = peer_id_of(b"\x07" * 32)


@pytest.fixture
def host(tmp_path):
    tools = make_repo(tmp_path / "tools")
    fork = tmp_path / "fork"
    git("clone", "-q", str(tools), str(fork))
    git("checkout", "-q", "-b", "feature", cwd=fork)
    (fork / "NEW").write_text("new\n")
    git("add", "NEW", cwd=fork)
    git("-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "add NEW", cwd=fork)
    root = tmp_path / "n1"
    root.mkdir()
    api = Api(root)
    repos = ""
    for name, path, owner in (("tools", tools, api.peer_id), ("fork", fork, api.peer_id),
                              ("mirror", tools, OTHER)):
        repos += f'\n[[repos]]\nname = "{name}"\npath = "{path}"\nowner = "{owner}"\nseeding = true\n'
    api.config_path.write_text(api.config_path.read_text() + repos)
    api.start()
    yield api
    api.stop()


def post(api, path, body, token=True):
    return api.request("POST", path, json_body=body, headers=api.auth() if token else {})


def get_json(api, path):
    r = api.request("GET", path)
    assert r.status == 200 and r.headers["content-type"].startswith("application/json"), r
    return r.json()


def test_patch_sets_are_stored_and_listed(host):
    assert get_json(host, "/api/repos/tools/patches") == []
    assert get_json(host, "/api/repos/nosuch/patches") == []
    body = {"target_branch": "main", "title": "Fix", "description": "d",
            "patches": [base64.b64encode(b"diff --git a b\n").decode(), "%%", "", "YWI", "YWJj"]}
    r = post(host, "/api/repos/tools/patches", body, token=False)
    assert r.status == 401 and r.body == b""
    r = post(host, "/api/repos/nosuch/patches", body)
    assert r.status == 404 and r.body == b""
    r = post(host, "/api/repos/tools/patches", body)
    assert r.status == 200, r
    answer = r.json()
    assert answer["status"] == "submitted" and len(answer["id"]) == 36 and list(answer) == ["id", "status"]
    assert post(host, "/api/repos/tools/patches", dict(body, patches=[], title="Empty")).status == 200
    # "%%" and the unpadded "YWI" are dropped; the empty text is an empty patch.
    listed = get_json(host, "/api/repos/tools/patches")
    assert listed == [
        {"author": host.peer_id, "description": "d", "id": answer["id"], "patch_count": 3, "target_branch": "main",
         "title": "Fix"},
        {"author": host.peer_id, "description": "d", "id": listed[1]["id"], "patch_count": 0, "target_branch": "main",
         "title": "Empty"},
    ]
    assert list(listed[0]) == ["author", "description", "id", "patch_count", "target_branch", "title"]
    assert get_json(host, "/api/repos/fork/patches") == []
    # Bad bodies are refused before anything is stored.
    for bad in ({k: v for k, v in body.items() if k != "title"}, dict(body, patches="YWJj"), dict(body, title=3)):
        assert post(host, "/api/repos/tools/patches", bad).status == 422
    assert len(get_json(host, "/api/repos/tools/patches")) == 2


MR = {"source_repo": "fork", "source_branch": "feature", "target_branch": "main", "title": "Add NEW",
      "description": "one file"}


def test_merge_requests_submit_list_reject(host):
    assert get_json(host, "/api/repos/tools/merge-requests") == []
    r = post(host, "/api/repos/tools/merge-requests", MR, token=False)
    assert r.status == 401 and r.body == b""
    assert post(host, "/api/repos/nosuch/merge-requests", MR).status == 404
    assert get_json(host, "/api/repos/tools/merge-requests") == []

    r = post(host, "/api/repos/tools/merge-requests", MR)
    assert r.status == 200, r
    mr_id = r.json()["id"]
    assert r.json() == {"id": mr_id, "status": "submitted"}
    # A source that is not hosted here is still stored.
    r = post(host, "/api/repos/tools/merge-requests", dict(MR, source_repo="elsewhere", title="Other"))
    assert r.status == 200
    other_id = r.json()["id"]
    listed = get_json(host, "/api/repos/tools/merge-requests")
    assert listed[0] == {"author": host.peer_id, "description": "one file", "id": mr_id, "source_branch": "feature",
                         "source_repo": "fork", "status": "open", "target_branch": "main", "title": "Add NEW"}
    assert [m["id"] for m in listed] == [mr_id, other_id]
    assert list(listed[0]) == sorted(listed[0])
    # Listed by target only: the source repository shows none.
    assert get_json(host, "/api/repos/fork/merge-requests") == []

    # Branch names that git would read as options are refused.
    for field in ("source_branch", "target_branch"):
        r = post(host, "/api/repos/tools/merge-requests", dict(MR, **{field: "--upload-pack=touch x"}))
        assert r.status == 400, r
    assert len(get_json(host, "/api/repos/tools/merge-requests")) == 2

    assert post(host, f"/api/repos/tools/merge-requests/{mr_id}/reject", {}, token=False).status == 401
    assert post(host, f"/api/repos/fork/merge-requests/{mr_id}/reject", {}).status == 404
    assert post(host, "/api/repos/tools/merge-requests/nosuch/reject", {}).status == 404
    assert post(host, "/api/repos/nosuch/merge-requests/x/reject", {}).status == 404
    # Hosted but owned by another node: refused before the id is looked at.
    assert post(host, "/api/repos/mirror/merge-requests/nosuch/reject", {}).status == 403
    for _ in range(2):
        r = post(host, f"/api/repos/tools/merge-requests/{mr_id}/reject", {})
        assert r.status == 200 and r.json() == {"id": mr_id, "status": "closed"}
    statuses = [(m["id"], m["status"]) for m in get_json(host, "/api/repos/tools/merge-requests")]
    assert statuses == [(mr_id, "closed"), (other_id, "open")]


def test_bodies_in_the_array_form_read_like_the_object(host):
    """A body may give a record's fields as an array, in their declared order."""
    r = post(host, "/api/repos/tools/patches", ["main", "Fix", "d", [base64.b64encode(b"p").decode(), "%%"]])
    assert r.status == 200, r
    assert get_json(host, "/api/repos/tools/patches") == [{
        "author": host.peer_id, "description": "d", "id": r.json()["id"], "patch_count": 1, "target_branch": "main",
        "title": "Fix"}]
    r = post(host, "/api/repos/tools/merge-requests", ["fork", "feature", "main", "T", "D"])
    assert r.status == 200, r
    assert get_json(host, "/api/repos/tools/merge-requests") == [{
        "author": host.peer_id, "description": "D", "id": r.json()["id"], "source_branch": "feature",
        "source_repo": "fork", "status": "open", "target_branch": "main", "title": "T"}]
    refused = [
        ("/api/repos/tools/merge-requests", ["fork", "feature", "main", "T"],
         "invalid length 4, expected struct SubmitMergeRequest with 5 elements"),
        ("/api/repos/tools/merge-requests", ["fork", "feature", "main", "T", 5], "invalid type: integer `5`, expected a string"),
        ("/api/repos/tools/patches", ["main", "Fix", "d", [], "x"],
         "invalid length 5, expected struct SubmitPatchRequest with 4 elements"),
    ]
    for path, body, why in refused:
        r = post(host, path, body)
        assert (r.status, r.body.decode()) == (422, "Failed to deserialize the JSON body into the target type: " + why)
    assert len(get_json(host, "/api/repos/tools/merge-requests")) == 1


def cli(api, *args):
    return api.node.run("--config", str(api.config_path), "--identity", str(api.key_path), *args)


def test_mr_commands(host):
    r = cli(host, "mr", "list", "tools")
    assert r.returncode == 0 and r.stdout == "No merge requests for tools\n", r
    r = cli(host, "mr", "create", "tools", "--target-peer", host.peer_id, "--source-repo", "fork",
            "--source-branch", "feature", "--title", "Add NEW", "-d", "one file")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "Merge request created:" and lines[2] == "  Status: submitted"
    assert lines[3:] == ["", "The repo owner will review your proposal."]
    mr_id = lines[1].removeprefix("  ID:     ")
    [stored] = get_json(host, "/api/repos/tools/merge-requests")
    assert stored["id"] == mr_id and stored["target_branch"] == "main" and stored["description"] == "one file"

    assert_listed_and_shown(lambda *a: cli(host, *a), "tools", mr_id, host.peer_id, "Add NEW", "one file",
                            "fork:feature")
    r = cli(host, "mr", "info", "tools", mr_id.upper())
    assert r.returncode == 1 and r.stderr == f"Merge request {mr_id.upper()} not found in tools\n"

    # Another node with no bootstrap entry: refused before any request.
    r = cli(host, "mr", "create", "tools", "--target-peer", OTHER, "--source-repo", "fork", "--source-branch",
            "feature", "--title", "x")
    assert r.returncode == 1
    assert r.stderr == ("Cannot reach target peer. Add them as a bootstrap peer first:\n"
                        "  marrowfen peer add /ip4/<IP>/tcp/9418/api/7878\n")
    assert len(get_json(host, "/api/repos/tools/merge-requests")) == 1


def submit(api, **fields):
    r = post(api, "/api/repos/tools/merge-requests", dict(MR, **fields))
    assert r.status == 200, r
    return r.json()["id"]


def accept(api, mr_id, repo="tools", token=True):
    return api.request("POST", f"/api/repos/{repo}/merge-requests/{mr_id}/accept",
                       headers=api.auth() if token else {})


def test_accept_merges_the_fork_branch_and_aborts_a_conflict(host, tmp_path):
    tools, fork = tmp_path / "tools", tmp_path / "fork"
    (host.node.home / ".gitconfig").write_text("[user]\n\tname = Owner\n\temail = owner@example.invalid\n")
    # A second branch in the fork that makes the merge conflict with a later change on main.
    git("checkout", "-q", "-b", "clash", "main", cwd=fork)
    (fork / "README").write_text("fork side\n")
    git("-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-am", "fork", cwd=fork)
    (tools / "README").write_text("main side\n")
    git("-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-am", "main", cwd=tools)
    main_before = git("rev-parse", "main", cwd=tools).strip()
    feature = git("rev-parse", "feature", cwd=fork).strip()

    good = submit(host, title="Add NEW")
    r = accept(host, good, token=False)
    assert r.status == 401 and r.json() == {"error": "unauthorized"}
    assert accept(host, good, repo="fork").json() == {"error": "unknown merge request"}
    assert accept(host, good, repo="mirror").json() == {"error": "only the repo owner can accept"}
    assert accept(host, good, repo="nosuch").json() == {"error": "unknown repo"}

    r = accept(host, good)
    assert r.status == 200 and r.json() == {"id": good, "status": "merged"}, (r, host.logs())
    head = git("rev-parse", "main", cwd=tools).strip()
    assert git("rev-list", "--parents", "-n", "1", "main", cwd=tools).split() == [head, main_before, feature]
    assert git("log", "-1", "--format=%s", "main", cwd=tools).strip() == f"Merge {good}: Add NEW"
    assert (tools / "NEW").read_text() == "new\n"
    # Accepting again runs no git and answers the same.
    assert accept(host, good).json() == {"id": good, "status": "merged"}
    assert git("rev-parse", "main", cwd=tools).strip() == head

    clash = submit(host, source_branch="clash", title="Clash")
    r = accept(host, clash)
    assert r.status == 409 and r.json() == {"error": "merge has conflicts; resolve them in the source branch"}
    assert git("rev-parse", "main", cwd=tools).strip() == head
    assert git("status", "--porcelain", cwd=tools) == ""
    assert not (tools / ".git" / "MERGE_HEAD").exists()

    missing = submit(host, source_branch="nosuch", title="Missing")
    r = accept(host, missing)
    assert r.status == 502 and r.json()["error"].startswith("fetch failed: ")
    assert post(host, f"/api/repos/tools/merge-requests/{missing}/reject", {}).status == 200
    assert accept(host, missing).json() == {"error": "merge request is closed"}
    statuses = {m["id"]: m["status"] for m in get_json(host, "/api/repos/tools/merge-requests")}
    assert statuses == {good: "merged", clash: "open", missing: "closed"}


def test_acl_commands_grant_and_revoke(host):
    r = cli(host, "acl", "grant", "tools", OTHER)
    assert r.returncode == 0 and r.stdout == f"Granted push access to {OTHER} on tools (refs/heads/*)\n", r
    r = cli(host, "acl", "show", "tools")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[:2] == ["ACL for tools:", f"  Owner: {host.peer_id}"]
    assert lines[3:] == ["  Grants:", f"    {OTHER} -> refs/heads/*"]
    r = cli(host, "acl", "revoke", "tools", OTHER)
    assert r.returncode == 0 and r.stdout == f"Revoked push access from {OTHER} on tools\n"
    assert cli(host, "acl", "show", "tools").stdout.splitlines()[3:] == ["  Grants: (none)"]


def test_mr_create_on_another_node_checks_the_branches_first(host, tmp_path):
    # A second node that names the owner in a bootstrap entry and hosts the fork itself: a branch
    # missing on either side ends the command before anything is proposed.
    root = tmp_path / "n2"
    root.mkdir()
    entry = f"/ip4/127.0.0.1/tcp/{host.p2p_port}/mf/{host.peer_id}/api/{host.api_port}"
    other = hosting_fork(Api(root, bootstrap=[entry]), tmp_path / "fork").start()
    try:
        cases = [("nosuch", "main", "Source branch nosuch does not exist in fork\n"),
                 ("feature", "nosuch", "Target branch nosuch does not exist in tools\n")]
        for source, target, stderr in cases:
            r = cli(other, "mr", "create", "tools", "--target-peer", host.peer_id, "--source-repo", "fork",
                    "--source-branch", source, "--target-branch", target, "--title", "x")
            assert (r.returncode, r.stderr) == (1, stderr), r
        assert get_json(host, "/api/repos/tools/merge-requests") == []
    finally:
        other.stop()


def hosting_fork(api, fork):
    """`api`'s node with `fork` among its repositories, owned by it."""
    api.config_path.write_text(api.config_path.read_text() +
                               f'\n[[repos]]\nname = "fork"\npath = "{fork}"\nowner = "{api.peer_id}"\nseeding = true\n')
    return api


def test_mr_create_goes_only_to_an_address_that_names_the_target(host, tmp_path):
    """An entry that does not name the target is no way to it: nothing is sent to its host."""
    root = tmp_path / "n3"
    root.mkdir()
    stray = f"/ip4/127.0.0.1/tcp/{host.p2p_port}/api/{host.api_port}"  # a reachable node, not OTHER
    other = Api(root, bootstrap=[stray])
    r = cli(other, "mr", "create", "tools", "--target-peer", OTHER, "--source-repo", "fork",
            "--source-branch", "feature", "--title", "x")
    assert r.returncode == 1
    assert r.stderr == ("Cannot reach target peer. Add them as a bootstrap peer first:\n"
                        "  marrowfen peer add /ip4/<IP>/tcp/9418/api/7878\n")
    assert get_json(host, "/api/repos/tools/merge-requests") == []


def test_mr_create_finds_the_target_among_the_daemons_known_peers(host, tmp_path):
    """A bootstrap entry without the node id: the running daemon learns the id when it contacts
    the peer, and `mr create` finds the target's API among the daemon's known peers."""
    root = tmp_path / "n4"
    root.mkdir()
    other = hosting_fork(Api(root, bootstrap=[f"/ip4/127.0.0.1/tcp/{host.p2p_port}/api/{host.api_port}"]),
                         tmp_path / "fork").start()
    try:
        deadline = time.monotonic() + 20
        while host.peer_id not in other.request("GET", "/api/peers").body.decode():
            assert time.monotonic() < deadline, other.logs()
            time.sleep(0.1)
        r = other.node.run("--config", str(other.config_path), "--identity", str(other.key_path), "mr", "create",
                           "tools", "--target-peer", host.peer_id, "--source-repo", "fork", "--source-branch",
                           "feature", "--title", "x")
        # Signed by the second node, the request is taken with that node as its author.
        assert r.returncode == 0, r
        assert f"Resolved {host.peer_id} API to http://127.0.0.1:{host.api_port}" in r.stdout
        [stored] = get_json(host, "/api/repos/tools/merge-requests")
        assert (stored["author"], stored["status"], stored["source_repo"]) == (other.peer_id, "open", "fork")
    finally:
        other.stop()
