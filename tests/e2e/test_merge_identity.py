"""Merge-request acceptance on a node whose user gave git no identity: the merge commit is the
node's, and a merge that git refuses for another reason than a conflict says git's reason."""
import requests

from exchange_util import git, hosting_node


def call(n, method, path, body=None):
    return requests.request(method, n.url + path, json=body, headers=n.auth(), timeout=120)


def propose(n, branch, title):
    r = call(n, "POST", "/api/repos/proj/merge-requests", {"source_repo": "fork", "source_branch": branch,
                                                          "target_branch": "main", "title": title, "description": ""})
    assert r.status_code == 200, r.text
    return r.json()["id"]


def test_the_node_commits_and_gits_own_refusal_is_reported(tmp_path):
    n = hosting_node(tmp_path)
    try:
        env = n.git_env()
        fork = tmp_path / "fork"
        git("clone", "-q", str(n.hosted), str(fork), env=env)
        for branch, name in (("feature", "new.txt"), ("frozen", "cold.txt")):
            git("checkout", "-q", "-b", branch, "origin/main", cwd=fork, env=env)
            (fork / name).write_text(f"{name}\n")
            git("add", name, cwd=fork, env=env)
            git("commit", "-qm", f"add {name}", cwd=fork, env=env)
        git("checkout", "-q", "--detach", cwd=fork, env=env)
        assert call(n, "POST", "/api/repos", {"path": str(fork), "name": "fork"}).status_code == 200
        assert call(n, "POST", "/api/profile", {"display_name": "builder"}).status_code == 200
        assert not (n.node.home / ".gitconfig").exists()

        mr = propose(n, "feature", "Add new")
        r = call(n, "POST", f"/api/repos/proj/merge-requests/{mr}/accept")
        assert (r.status_code, r.json()) == (200, {"id": mr, "status": "merged"}), r.text
        shown = git("log", "-1", "--format=%s%n%an%n%ae%n%cn%n%ce%n%P", "main", cwd=n.hosted, env=env).stdout.splitlines()
        email = f"{n.peer_id}@marrowfen.invalid"
        assert shown[:5] == [f"Merge {mr}: Add new", "builder", email, "builder", email]
        assert len(shown[5].split()) == 2
        merged = git("rev-parse", "main", cwd=n.hosted, env=env).stdout.strip()

        # A hook that refuses the merge commit: no conflict, so git's own words come back.
        hook = n.hosted / ".git" / "hooks" / "pre-merge-commit"
        hook.write_text("#!/bin/sh\necho 'merges are frozen until Monday' >&2\nexit 1\n")
        hook.chmod(0o755)
        mr = propose(n, "frozen", "Add cold")
        r = call(n, "POST", f"/api/repos/proj/merge-requests/{mr}/accept")
        assert r.status_code == 502, r.text
        assert r.json()["error"].startswith("merge failed: merges are frozen until Monday\n"), r.text
        assert git("rev-parse", "main", cwd=n.hosted, env=env).stdout.strip() == merged
        assert git("status", "--porcelain", cwd=n.hosted, env=env).stdout == ""
        listed = {m["id"]: m for m in call(n, "GET", "/api/repos/proj/merge-requests").json()}
        assert listed[mr]["status"] == "open"
    finally:
        n.stop()
