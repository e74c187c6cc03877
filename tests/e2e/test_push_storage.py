"""A push that the disk cannot hold (file-size limit) fails as the server's fault, leaves no
partial files, and the daemon goes on serving."""
import os
import resource
import subprocess
import time

import requests

from exchange_util import ExchangeNode, bind_push, git, signed_push

LIMIT = 1024 * 1024


def commit(repo, env, name, data: bytes, message):
    (repo / name).write_bytes(data)
    git("add", name, cwd=repo, env=env)
    git("commit", "-qm", message, cwd=repo, env=env)
    return git("rev-parse", "HEAD", cwd=repo, env=env).stdout.strip()


def thin_bundle(repo, env, new, old, ref):
    """What the remote helper sends: a thin pack of `new` minus `old`, behind a bundle head."""
    pack = subprocess.run(["git", "pack-objects", "--stdout", "--thin", "--revs", "-q"], cwd=repo, env=env,
                          input=f"{new}\n^{old}\n".encode(), capture_output=True, check=True).stdout
    return f"# v2 git bundle\n-{old} base\n{new} {ref}\n\n".encode() + pack


def leftovers(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def test_file_size_limit_fails_the_push_not_the_daemon(tmp_path):
    n = ExchangeNode(tmp_path, "a")
    env = n.git_env()
    hosted = tmp_path / "hosted"
    hosted.mkdir()
    git("init", "-q", "-b", "main", cwd=hosted, env=env)
    big = os.urandom(3 * LIMIT // 2)
    base = commit(hosted, env, "big.bin", big, "base")
    git("gc", "-q", cwd=hosted, env=env)
    work = tmp_path / "work"
    git("clone", "-q", str(hosted), str(work), env=env)
    # The pushes move main, which a work tree must not have checked out.
    git("checkout", "-q", "--detach", cwd=hosted, env=env)
    n.host_repo("proj", hosted)
    n.write_config([], "cluster")
    n.start()
    try:
        _, hard = resource.prlimit(n.daemon.proc.pid, resource.RLIMIT_FSIZE)
        resource.prlimit(n.daemon.proc.pid, resource.RLIMIT_FSIZE, (LIMIT, hard))
        pack_dir = hosted / ".git" / "objects" / "pack"
        packs_before = leftovers(pack_dir)
        upd = {"pusher": n.peer_id, "ref_name": "refs/heads/main", "old_sha": base}

        # A body larger than the limit: the write of the bundle fails, not the daemon.
        added = commit(work, env, "more.bin", os.urandom(LIMIT + LIMIT // 4), "more")
        body = thin_bundle(work, env, added, base, "refs/heads/main")
        r = signed_push(n, n.peer_id, "proj", [dict(upd, new_sha=added)], body)
        assert r.status_code == 507, (r.status_code, r.text[:300])
        assert r.text.startswith("Failed to store the request body: ")
        assert n.daemon.proc.poll() is None
        assert [f for f in leftovers(n.tmp) if "bundle" in f] == []

        # A small thin bundle whose completed pack crosses the limit: git is stopped midway, its
        # partial pack files are removed and no ref moves.
        git("reset", "-q", "--hard", base, cwd=work, env=env)
        changed = bytearray(big)
        changed[:16] = b"0123456789abcdef"
        edited = commit(work, env, "big.bin", bytes(changed), "edit")
        body = thin_bundle(work, env, edited, base, "refs/heads/main")
        assert len(body) < LIMIT // 4
        r = signed_push(n, n.peer_id, "proj", [dict(upd, new_sha=edited)], body)
        assert r.status_code == 507, (r.status_code, r.text[:300])
        assert r.json()["ok"] is False and r.json()["error"].startswith("bundle unbundle failed: ")
        assert leftovers(pack_dir) == packs_before
        assert git("rev-parse", "main", cwd=hosted, env=env).stdout.strip() == base
        assert [f for f in leftovers(n.tmp) if "bundle" in f] == []
        assert requests.get(n.url + "/api/id", timeout=10).status_code == 200

        # With room again the same push, signed anew, goes through.
        resource.prlimit(n.daemon.proc.pid, resource.RLIMIT_FSIZE, (hard, hard))
        again = bind_push([dict(upd, new_sha=edited)], n.peer_id, int(time.time()) + 1)
        r = signed_push(n, n.peer_id, "proj", again, body, bind=False)
        assert r.json() == {"ok": True}, r.text
        assert git("rev-parse", "main", cwd=hosted, env=env).stdout.strip() == edited
    finally:
        n.stop()
