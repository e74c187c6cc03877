"""A push into the branch that the owner's work tree has checked out is refused, as git refuses
it, so the owner's files and index never fall behind their branch; other branches are taken."""
import requests

from exchange_util import git, hosting_node
from remote_util import commit_file


def test_push_into_the_checked_out_branch_is_refused(tmp_path):
    n = hosting_node(tmp_path)
    try:
        env = n.git_env()
        mine = tmp_path / "mine"
        git("clone", "-q", f"marrowfen://{n.peer_id}/proj", str(mine), env=env)
        new = commit_file(mine, env, "f", "two\n")

        r = git("push", "origin", "main", cwd=mine, env=env, check=False)
        assert r.returncode != 0
        assert "refusing to update checked out branch refs/heads/main of a non-bare repository" in r.stderr, r.stderr
        assert git("rev-parse", "main", cwd=n.hosted, env=env).stdout.strip() == n.head
        assert git("status", "--porcelain", cwd=n.hosted, env=env).stdout == ""
        # Deleting it is the same move.
        r = git("push", "origin", ":main", cwd=mine, env=env, check=False)
        assert r.returncode != 0 and "refusing to update checked out branch" in r.stderr, r.stderr

        # Another branch lands; once the owner checks it out instead, main is free.
        git("push", "-q", "origin", "main:side", cwd=mine, env=env)
        assert git("rev-parse", "side", cwd=n.hosted, env=env).stdout.strip() == new
        git("checkout", "-q", "side", cwd=n.hosted, env=env)
        git("push", "-q", "origin", "main", cwd=mine, env=env)
        assert git("rev-parse", "main", cwd=n.hosted, env=env).stdout.strip() == new
        assert git("status", "--porcelain", cwd=n.hosted, env=env).stdout == ""
        assert requests.get(n.url + "/api/id", timeout=10).status_code == 200
    finally:
        n.stop()


def test_a_linked_work_tree_guards_its_branch_too(tmp_path):
    n = hosting_node(tmp_path)
    try:
        env = n.git_env()
        git("branch", "linked", cwd=n.hosted, env=env)
        git("worktree", "add", "-q", str(tmp_path / "linked-tree"), "linked", cwd=n.hosted, env=env)
        mine = tmp_path / "mine"
        git("clone", "-q", f"marrowfen://{n.peer_id}/proj", str(mine), env=env)
        commit_file(mine, env, "f", "two\n")
        r = git("push", "origin", "HEAD:refs/heads/linked", cwd=mine, env=env, check=False)
        assert r.returncode != 0 and "refusing to update checked out branch refs/heads/linked" in r.stderr, r.stderr
        assert git("rev-parse", "linked", cwd=n.hosted, env=env).stdout.strip() == n.head
    finally:
        n.stop()
