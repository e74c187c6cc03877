"""Merge requests and push access across two real daemons, as their users drive them with git and
`marrowfen`: node a owns the repository tools, node b's user forks it through marrowfen://."""
import json

import pytest

from collab_util import (Pair, api, assert_listed_and_shown, cli, commit, created_id, heads, merge_requests,
                         open_secrets_file, rev)
from exchange_util import git

PASSPHRASE = "owner's pass phrase"


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    root = tmp_path_factory.mktemp("fork")
    p = Pair(root)
    owner_env = p.a.git_env()
    tools = root / "tools"
    git("init", "-q", "-b", "main", str(tools), env=owner_env)
    commit(tools, owner_env, "README", "hello\n", "first")
    p.a.host_repo("tools", tools)
    p.a.node.env["MF_SECRETS_PASSPHRASE"] = PASSPHRASE
    # The owner's node makes the merge commits.
    (p.a.node.home / ".gitconfig").write_text("[user]\n\tname = Owner\n\temail = owner@example.invalid\n")
    p.start()
    yield {"pair": p, "root": root, "tools": tools, "owner_env": owner_env}
    p.stop()


def fork(world, name, branch, file, text):
    """b's user clones a's repository through b's daemon and commits `file` on a new branch:
    the fork's folder, b's git environment and the new commit."""
    p = world["pair"]
    path, env = world["root"] / name, p.b.git_env()
    git("clone", "-q", f"marrowfen://{p.a.peer_id}/tools", str(path), env=env)
    git("checkout", "-q", "-b", branch, cwd=path, env=env)
    return path, env, commit(path, env, file, text, f"fork {file}")


def test_merge_request_from_a_fork_on_another_node(world):
    p, tools, owner_env = world["pair"], world["tools"], world["owner_env"]
    a, b = p.a, p.b
    work, env, feature = fork(world, "b-fork", "feature", "NEW", "new\n")

    # Without a grant the contributor's push is refused with the way to propose it instead.
    before = heads(tools)
    r = git("push", "origin", "feature", cwd=work, env=env, check=False)
    assert r.returncode != 0
    assert (f"not authorized to push to refs/heads/feature. The repo owner must grant you access via: "
            f'marrowfen acl grant tools <your_peer_id> "refs/heads/*" Or propose changes as a merge request instead.'
            ) in r.stderr, r.stderr
    assert heads(tools) == before

    # b hosts its fork.
    r = api(b, "POST", "/api/repos", {"path": str(work), "name": "fork"})
    assert r.status_code == 200, r.text

    # The owner's node takes the fork in with its clone route (git through a's daemon to b).
    dest = world["root"] / "a-forks"
    dest.mkdir()
    r = api(a, "POST", "/api/repos/clone", {"url": f"marrowfen://{b.peer_id}/fork", "dest": str(dest)})
    assert r.status_code == 200, (r.text, p.logs())
    assert r.json() == {"name": "fork", "path": str(dest / "fork"), "url": f"marrowfen://{b.peer_id}/fork"}
    assert heads(dest / "fork") == {"refs/heads/feature": feature}

    # The owner proposes the fork's branch with the command line and finds it listed and shown.
    # The submission reads the target's secrets for its workflows: an unsealed file is sealed
    # under the daemon's passphrase on the way.
    secrets_file = a.node.root / "data" / "secrets" / "tools.json"
    secrets_file.parent.mkdir(parents=True)
    secrets_file.write_text(json.dumps({"DEPLOY_KEY": "k1"}))
    r = cli(a, "mr", "create", "tools", "--target-peer", a.peer_id, "--source-repo", "fork", "--source-branch",
            "feature", "--title", "Add NEW", "--description", "from b")
    mr_id = created_id(r)
    sealed = json.loads(secrets_file.read_text())
    assert list(sealed) == ["v", "alg", "kdf", "salt", "nonce", "ciphertext"] and sealed["v"] == 2
    assert secrets_file.stat().st_mode & 0o777 == 0o600
    assert open_secrets_file(secrets_file, "tools", PASSPHRASE) == {"DEPLOY_KEY": "k1"}
    assert_listed_and_shown(lambda *args: cli(a, *args), "tools", mr_id, a.peer_id, "Add NEW", "from b",
                            "fork:feature")

    # main moves on meanwhile; accepting makes a merge commit of main and the fork's branch.
    main_before = commit(tools, owner_env, "OWNER", "owner\n", "owner work")
    r = api(a, "POST", f"/api/repos/tools/merge-requests/{mr_id}/accept")
    assert r.status_code == 200 and r.json() == {"id": mr_id, "status": "merged"}, (r.text, p.logs())
    head = rev(tools, "main")
    assert git("rev-list", "--parents", "-n", "1", "main", cwd=tools).stdout.split() == [head, main_before, feature]
    assert git("log", "-1", "--format=%s%n%an", "main", cwd=tools).stdout.splitlines() == [
        f"Merge {mr_id}: Add NEW", "Owner"]
    assert (tools / "NEW").read_text() == "new\n" and (tools / "OWNER").read_text() == "owner\n"
    assert git("status", "--porcelain", cwd=tools).stdout == ""
    assert [m["status"] for m in merge_requests(a, "tools")] == ["merged"]

    # b's user sees the merge through marrowfen:// too.
    git("fetch", "-q", "origin", cwd=work, env=env)
    assert rev(work, "refs/remotes/origin/main", env) == head


def test_push_access_granted_and_revoked_and_a_conflicting_merge_request(world):
    p, tools, owner_env = world["pair"], world["tools"], world["owner_env"]
    a, b = p.a, p.b
    work, env, clash = fork(world, "b-clash", "clash", "README", "fork side\n")

    def push(refspec):
        return git("push", "origin", refspec, cwd=work, env=env, check=False)

    r = push("clash:refs/heads/b/clash")
    assert r.returncode != 0 and "not authorized to push to refs/heads/b/clash" in r.stderr, r.stderr
    assert "refs/heads/b/clash" not in heads(tools)

    r = cli(a, "acl", "grant", "tools", b.peer_id, "refs/heads/b/*")
    assert r.returncode == 0 and r.stdout == f"Granted push access to {b.peer_id} on tools (refs/heads/b/*)\n", r
    r = cli(a, "acl", "show", "tools")
    assert r.returncode == 0 and r.stdout.splitlines()[3:] == ["  Grants:", f"    {b.peer_id} -> refs/heads/b/*"]

    # Inside the granted pattern the push lands on a; outside it nothing moves.
    r = push("clash:refs/heads/b/clash")
    assert r.returncode == 0, (r.stderr, p.logs())
    assert heads(tools)["refs/heads/b/clash"] == clash
    main = rev(tools, "main")
    r = push("clash:refs/heads/main")
    assert r.returncode != 0 and "not authorized to push to refs/heads/main" in r.stderr, r.stderr
    assert rev(tools, "main") == main

    # The owner changes the same line on main: the proposal conflicts and is aborted cleanly.
    main = commit(tools, owner_env, "README", "main side\n", "owner README")
    mr_id = created_id(cli(a, "mr", "create", "tools", "--target-peer", a.peer_id, "--source-repo", "tools",
                           "--source-branch", "b/clash", "--title", "Clash"))
    r = api(a, "POST", f"/api/repos/tools/merge-requests/{mr_id}/accept")
    assert r.status_code == 409 and r.json() == {"error": "merge has conflicts; resolve them in the source branch"}
    assert rev(tools, "main") == main and rev(tools, "HEAD") == main
    assert git("status", "--porcelain", cwd=tools).stdout == ""
    assert not (tools / ".git" / "MERGE_HEAD").exists()
    assert (tools / "README").read_text() == "main side\n"
    assert {m["id"]: m["status"] for m in merge_requests(a, "tools")}[mr_id] == "open"

    # After the revoke the same contributor is refused again.
    r = cli(a, "acl", "revoke", "tools", b.peer_id)
    assert r.returncode == 0 and r.stdout == f"Revoked push access from {b.peer_id} on tools\n"
    assert cli(a, "acl", "show", "tools").stdout.splitlines()[3:] == ["  Grants: (none)"]
    newer = commit(work, env, "MORE", "more\n")
    r = push("clash:refs/heads/b/clash")
    assert r.returncode != 0 and "not authorized to push to refs/heads/b/clash" in r.stderr, r.stderr
    assert heads(tools)["refs/heads/b/clash"] == clash != newer
