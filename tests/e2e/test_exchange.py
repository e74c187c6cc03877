"""Git exchange between three real daemons: clone, fetch, pull and pushes through nodes that do
not own the repository, checked against the owner's refs and objects."""
import base64
import json
import os
import subprocess

import pytest
import requests

from exchange_util import Cluster, git, public_key_hex, signed_push

ZERO = "0" * 40


def owner_refs(repo):
    out = git("for-each-ref", "--format=%(objectname) %(refname)", cwd=repo).stdout
    return {name: sha for sha, name in (l.split(" ", 1) for l in out.splitlines())}


def rev(repo, what, env=None):
    return git("rev-parse", what, cwd=repo, env=env).stdout.strip()


def objects_of(repo, ref, env=None):
    return set(git("rev-list", "--objects", ref, cwd=repo, env=env).stdout.split())


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    root = tmp_path_factory.mktemp("exchange")
    seed_env = dict(os.environ, GIT_AUTHOR_NAME="Owner", GIT_COMMITTER_NAME="Owner", GIT_AUTHOR_EMAIL="o@x.invalid",
                    GIT_COMMITTER_EMAIL="o@x.invalid", GIT_CONFIG_NOSYSTEM="1")
    work = root / "seed"
    git("init", "-q", "-b", "main", str(work), env=seed_env)
    (work / "README").write_text("hello\n")
    git("add", "-A", cwd=work, env=seed_env)
    git("commit", "-q", "-m", "first", cwd=work, env=seed_env)
    git("branch", "side", cwd=work, env=seed_env)
    bare = root / "proj.git"
    git("clone", "-q", "--bare", str(work), str(bare), env=seed_env)
    private = root / "private.git"
    git("clone", "-q", "--bare", str(work), str(private), env=seed_env)
    cluster = Cluster(root, repos=[("proj", bare, True), ("private", private, False)])
    # What a daemon that ended without cleaning up left behind, under a pid that has ended.
    gone = subprocess.Popen(["true"])
    gone.wait()
    orphan = cluster.a.tmp / f"marrowfen-exchange-{gone.pid}-left"
    orphan.mkdir()
    (orphan / "mf_bundle_proj_x.bundle").write_bytes(b"old")
    cluster.start()
    yield {"cluster": cluster, "bare": bare, "work": work, "seed_env": seed_env, "root": root, "orphan": orphan}
    cluster.stop()


def owner_commit(world, branch, name, text):
    """The owner moves `branch` of the hosted repository directly."""
    work, env = world["work"], world["seed_env"]
    git("checkout", "-q", branch, cwd=work, env=env)
    (work / name).write_text(text)
    git("add", "-A", cwd=work, env=env)
    git("commit", "-q", "-m", f"owner {name}", cwd=work, env=env)
    git("push", "-q", str(world["bare"]), branch, cwd=work, env=env)
    return rev(work, "HEAD")


def remote_url(cluster, repo="proj"):
    return f"marrowfen://{cluster.a.peer_id}/{repo}"


def test_clone_fetch_pull_and_ls_remote_through_a_node_that_does_not_own(world):
    cl, bare = world["cluster"], world["bare"]
    env = cl.b.git_env()
    clone = world["root"] / "b-clone"
    r = git("clone", remote_url(cl), str(clone), env=env)
    assert rev(clone, "HEAD", env) == rev(bare, "refs/heads/main")
    assert rev(clone, "refs/remotes/origin/side", env) == rev(bare, "refs/heads/side")
    assert "proxying" in cl.b.daemon.output().lower()
    assert not world["orphan"].exists()
    # The bundles in flight stay in a folder only the daemon's user may enter.
    (own,) = [d for d in cl.a.tmp.glob("marrowfen-exchange-*")]
    assert own.stat().st_mode & 0o777 == 0o700

    ls = git("ls-remote", remote_url(cl), env=env, cwd=clone).stdout
    listed = {name: sha for sha, name in (l.split("\t") for l in ls.splitlines())}
    assert {k: v for k, v in listed.items() if k != "HEAD"} == owner_refs(bare)
    assert listed["HEAD"] == rev(bare, "HEAD")

    # Only a side branch moves: the fetch must still bring it.
    git("checkout", "-q", "-b", "side", "--track", "origin/side", cwd=clone, env=env)
    new_side = owner_commit(world, "side", "side.txt", "side work\n")
    git("fetch", "origin", cwd=clone, env=env)
    assert rev(clone, "refs/remotes/origin/side", env) == new_side

    # A pull on the side branch takes the side branch, not the default one (which moves too).
    owner_commit(world, "main", "main.txt", "main work\n")
    newer = owner_commit(world, "side", "side2.txt", "more\n")
    git("pull", "-q", "--no-rebase", cwd=clone, env=env)
    assert rev(clone, "HEAD", env) == newer
    assert not (clone / "main.txt").exists()
    assert objects_of(clone, "HEAD", env) == objects_of(bare, "refs/heads/side")


def test_unseeded_repository_is_not_served_without_credentials(world):
    cl = world["cluster"]
    a = cl.a
    assert requests.get(f"{a.url}/api/remote/{a.peer_id}/private/refs", timeout=10).status_code == 404
    assert requests.post(f"{a.url}/api/remote/{a.peer_id}/private/fetch", timeout=10).status_code == 404
    # Through another node (whose forwarded request carries no credentials) it stays hidden: the
    # owner's answer, passed on, is the one for a repository it does not have.
    for name in ("private", "nosuch"):
        r = requests.get(f"{cl.b.url}/api/remote/{a.peer_id}/{name}/refs", timeout=10)
        assert (r.status_code, r.json()) == (404, {"error": f"repo '{name}' not found"})
    # The owner's own user still reaches it.
    r = requests.get(f"{a.url}/api/remote/{a.peer_id}/private/refs", headers=a.auth(), timeout=10)
    assert r.status_code == 200 and any(name == "refs/heads/main" for _, name in r.json())


def grant(cl, peer, pattern=None):
    body = {"action": "grant", "peer_id": peer}
    if pattern is not None:
        body["ref_pattern"] = pattern
    r = requests.post(f"{cl.a.url}/api/repos/proj/acl", json=body, headers=cl.a.auth(), timeout=10)
    assert r.status_code == 200, r.text
    return r.json()


def test_access_list_routes(world):
    cl = world["cluster"]
    url = f"{cl.a.url}/api/repos/proj/acl"
    before = requests.get(url, timeout=10).json()
    assert before["owner"] == cl.a.peer_id and before["repo_name"] == "proj"
    assert list(before) == ["grants", "owner", "repo_name", "version"]
    assert requests.post(url, json={"action": "grant", "peer_id": cl.b.peer_id}, timeout=10).status_code == 401
    bad = [({"action": "Grant", "peer_id": cl.b.peer_id}, 400), ({"action": "grant", "peer_id": "abc"}, 400)]
    for body, status in bad:
        assert requests.post(url, json=body, headers=cl.a.auth(), timeout=10).status_code == status
    assert requests.post(f"{cl.a.url}/api/repos/nope/acl", json={"action": "grant", "peer_id": cl.b.peer_id},
                         headers=cl.a.auth(), timeout=10).status_code == 404
    r = requests.post(url, data="{", headers={"Content-Type": "application/json"}, timeout=10)
    assert r.status_code == 400
    # A repository of another node has no list here.
    assert requests.get(f"{cl.b.url}/api/repos/proj/acl", timeout=10).status_code == 404

    assert grant(cl, cl.b.peer_id, "refs/tags/x")["version"] == before["version"] + 1
    out = grant(cl, cl.b.peer_id)
    assert out == {"status": "updated", "version": before["version"] + 2}
    shown = requests.get(url, timeout=10).json()
    assert shown["grants"][-1] == {"peer_id": cl.b.peer_id, "ref_pattern": "refs/heads/*"}
    r = requests.post(url, json={"action": "revoke", "peer_id": cl.b.peer_id}, headers=cl.a.auth(), timeout=10)
    assert r.json()["version"] == before["version"] + 3
    assert cl.b.peer_id not in json.dumps(requests.get(url, timeout=10).json()["grants"])
    config = (cl.a.node.config_dir / "config.toml").read_text()
    assert "[acl_grants]" in config or "acl_grants" in config


def test_pushes_through_a_forwarding_node(world):
    cl, bare = world["cluster"], world["bare"]
    grant(cl, cl.c.peer_id, "refs/heads/*")
    env = cl.c.git_env()
    clone = world["root"] / "c-clone"
    git("clone", "-q", remote_url(cl), str(clone), env=env)

    def commit(name, text):
        (clone / name).write_text(text)
        git("add", "-A", cwd=clone, env=env)
        git("commit", "-q", "-m", name, cwd=clone, env=env)
        return rev(clone, "HEAD", env)

    # A new branch.
    git("checkout", "-q", "-b", "feature", cwd=clone, env=env)
    first = commit("f1", "one\n")
    git("push", "origin", "feature", cwd=clone, env=env)
    assert owner_refs(bare)["refs/heads/feature"] == first
    assert "Proxying push" in cl.c.daemon.output()

    # An update.
    second = commit("f2", "two\n")
    git("push", "origin", "feature", cwd=clone, env=env)
    assert owner_refs(bare)["refs/heads/feature"] == second
    assert objects_of(bare, "refs/heads/feature") == objects_of(clone, "feature", env)

    # A force push that rewrites history.
    git("reset", "-q", "--hard", first, cwd=clone, env=env)
    rewritten = commit("f3", "three\n")
    r = git("push", "origin", "feature", cwd=clone, env=env, check=False)
    assert r.returncode != 0
    assert owner_refs(bare)["refs/heads/feature"] == second
    git("push", "--force", "origin", "feature", cwd=clone, env=env)
    assert owner_refs(bare)["refs/heads/feature"] == rewritten

    # An object id as the source.
    git("push", "origin", f"{first}:refs/heads/by-id", cwd=clone, env=env)
    assert owner_refs(bare)["refs/heads/by-id"] == first

    # Deletions.
    git("push", "origin", "--delete", "feature", "by-id", cwd=clone, env=env)
    refs = owner_refs(bare)
    assert "refs/heads/feature" not in refs and "refs/heads/by-id" not in refs

    # More than 10 MiB of history.
    git("checkout", "-q", "-b", "big", cwd=clone, env=env)
    (clone / "blob.bin").write_bytes(os.urandom(11 * 1024 * 1024))
    git("add", "blob.bin", cwd=clone, env=env)
    git("commit", "-q", "-m", "big", cwd=clone, env=env)
    git("push", "origin", "big", cwd=clone, env=env)
    assert owner_refs(bare)["refs/heads/big"] == rev(clone, "HEAD", env)
    assert objects_of(bare, "refs/heads/big") == objects_of(clone, "big", env)
    git("fsck", "--no-dangling", cwd=bare)


def test_push_refused_by_the_access_list(world):
    cl, bare = world["cluster"], world["bare"]
    env = cl.b.git_env()
    clone = world["root"] / "b-refused"
    git("clone", "-q", remote_url(cl), str(clone), env=env)
    (clone / "x").write_text("x\n")
    git("add", "x", cwd=clone, env=env)
    git("commit", "-q", "-m", "x", cwd=clone, env=env)
    before = owner_refs(bare)
    r = git("push", "origin", "HEAD:refs/heads/not-mine", cwd=clone, env=env, check=False)
    assert r.returncode != 0
    assert "not authorized to push to refs/heads/not-mine" in r.stderr
    assert "merge request" in r.stderr
    assert owner_refs(bare) == before


def test_signature_and_header_checks(world):
    cl, bare = world["cluster"], world["bare"]
    a = cl.a
    main = rev(bare, "refs/heads/main")
    upd = [{"pusher": a.peer_id, "ref_name": "refs/heads/sig", "new_sha": main, "old_sha": ""}]
    other_seed = bytes(range(32))
    # Signed by another key than the named pusher, over another repository, or garbled.
    assert signed_push(a, a.peer_id, "proj", upd, b"", seed=other_seed).status_code == 401
    assert signed_push(a, a.peer_id, "proj", upd, b"", sign_repo="other").status_code == 401
    assert signed_push(a, a.peer_id, "proj", upd, b"", headers={"X-marrowfen-Push-Sig": "!!"}).status_code == 401
    # Through a forwarding node too.
    assert signed_push(cl.b, a.peer_id, "proj", [dict(upd[0], pusher=cl.b.peer_id)], b"",
                       seed=other_seed).status_code == 401
    mixed = upd + [dict(upd[0], pusher=public_key_hex(other_seed))]
    assert signed_push(a, a.peer_id, "proj", mixed, b"").status_code == 400
    assert signed_push(a, a.peer_id, "proj", [], b"").json() == {"error": "no ref updates provided", "ok": False}
    assert "refs/heads/sig" not in owner_refs(bare)

    # The owner's own signed push (no bundle: the object is there already) moves the ref.
    assert signed_push(a, a.peer_id, "proj", upd, b"").json() == {"ok": True}
    assert owner_refs(bare)["refs/heads/sig"] == main
    # An old value that does not match is refused and moves nothing.
    stale = signed_push(a, a.peer_id, "proj", [dict(upd[0], new_sha="", old_sha=ZERO)], b"").json()
    assert stale["ok"] is False and stale["error"].startswith("stale refs")
    assert f"refs/heads/sig: expected {ZERO} but found {main}" in stale["error"]
    # A failed ref update is an error, not success: an object the repository lacks.
    missing = "1" * 40
    r = signed_push(a, a.peer_id, "proj", [dict(upd[0], ref_name="refs/heads/nothing", new_sha=missing)], b"").json()
    assert r["ok"] is False and r["error"].startswith("ref update failed")
    assert "refs/heads/nothing" not in owner_refs(bare)
    # A ref name git must not be handed.
    r = signed_push(a, a.peer_id, "proj", [dict(upd[0], ref_name="--upload-pack=x")], b"").json()
    assert r["ok"] is False and "invalid ref name" in r["error"]


def test_push_body_over_the_configured_limit_is_refused(world):
    cl, bare = world["cluster"], world["bare"]
    upd = [{"pusher": cl.b.peer_id, "ref_name": "refs/heads/huge", "new_sha": "", "old_sha": ""}]
    r = signed_push(cl.b, cl.a.peer_id, "proj", upd, os.urandom(cl.B_PUSH_LIMIT + 1))
    assert r.status_code == 413
    # Just under the limit the body is taken (and refused later for the access list, not its size).
    r = signed_push(cl.b, cl.a.peer_id, "proj", upd, os.urandom(cl.B_PUSH_LIMIT))
    assert r.status_code == 200 and r.json()["unauthorized_refs"] == ["refs/heads/huge"]
    assert "refs/heads/huge" not in owner_refs(bare)
    for n in cl.nodes:
        assert not list(n.tmp.glob("marrowfen-exchange-*/mf_recv_push_*"))


def test_unreachable_daemon_fails_the_clone(world, tmp_path):
    cl = world["cluster"]
    env = dict(cl.b.git_env(), MARROWFEN_DAEMON_URL="http://127.0.0.1:9")
    r = git("clone", remote_url(cl), str(tmp_path / "none"), env=env, check=False)
    assert r.returncode != 0
