"""A fetch through the remote helper moves only what the fetching side lacks.

Node a owns "proj", a history of a few hundred commits with some MB of incompressible blobs; a user
of node b clones it through b, then fetches after the owner added one commit, and after the owner
rewrote its branch. The bytes are counted by a relay between the helper and node b: what b passes
on is what a answered. A request without haves, as a node that knows none sends, still gets the
whole repository, and the helper still takes such a whole bundle on a fetch."""
import os
import subprocess
from http.server import BaseHTTPRequestHandler
from pathlib import Path

import pytest
import requests

from exchange_util import Cluster, git
from http_stub import LoopbackServer
from relay_util import CountingRelay

COMMITS = 300
BLOBS = 4
BLOB_BYTES = 1024 * 1024
SMALL = 64 * 1024


def make_history(path: Path, env):
    """COMMITS commits on main, each changing a text file, the first BLOBS of them adding a random
    blob, written with git fast-import."""
    git("init", "-q", "-b", "main", str(path), env=env)
    stream = bytearray()
    for i in range(COMMITS):
        msg = f"commit {i}\n".encode()
        stream += b"commit refs/heads/main\n"
        stream += f"committer Owner <o@x.invalid> {1700000000 + i} +0000\n".encode()
        stream += b"data %d\n%s" % (len(msg), msg)
        text = f"line {i}\n".encode() * 20
        stream += b"M 100644 inline notes/%d.txt\ndata %d\n%s\n" % (i % 50, len(text), text)
        if i < BLOBS:
            blob = os.urandom(BLOB_BYTES)
            stream += b"M 100644 inline big/%d.bin\ndata %d\n%s\n" % (i, len(blob), blob)
    subprocess.run(["git", "fast-import", "--quiet"], cwd=path, env=env, input=bytes(stream), check=True)
    git("reset", "-q", "--hard", "main", cwd=path, env=env)


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    root = tmp_path_factory.mktemp("fetchnew")
    env = dict(os.environ, GIT_AUTHOR_NAME="Owner", GIT_COMMITTER_NAME="Owner", GIT_AUTHOR_EMAIL="o@x.invalid",
               GIT_COMMITTER_EMAIL="o@x.invalid", GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null")
    owned = root / "owned"
    make_history(owned, env)
    # The repository's size as git itself packs it, from a bundle made here.
    whole = root / "whole.bundle"
    git("bundle", "create", "-q", str(whole), "--all", cwd=owned, env=env)
    cluster = Cluster(root / "nodes", repos=[("proj", owned, True)])
    cluster.start()
    relay = CountingRelay(cluster.b.api_port)
    user = dict(cluster.b.git_env(), MARROWFEN_DAEMON_URL=relay.url)
    clone = root / "clone"
    r = git("clone", f"marrowfen://{cluster.a.peer_id}/proj", str(clone), env=user, check=False)
    assert r.returncode == 0, r.stderr + cluster.logs()[-4000:]
    cloned = relay.take()
    # The relay sees the whole answer: a clone carries at least what git packs.
    assert whole.stat().st_size > BLOBS * BLOB_BYTES
    assert cloned >= whole.stat().st_size * 0.9, (cloned, whole.stat().st_size)
    assert head_of(clone, "origin/main") == head_of(owned)
    yield {"cluster": cluster, "relay": relay, "user": user, "owner_env": env, "owned": owned, "clone": clone,
           "whole": whole.stat().st_size, "cloned": cloned, "root": root}
    relay.close()
    cluster.stop()


def head_of(path, ref="HEAD", env=None):
    return git("rev-parse", ref, cwd=path, env=env).stdout.strip()


def owner_commit(w, name):
    owned, env = w["owned"], w["owner_env"]
    (owned / f"{name}.txt").write_text(f"{name}\n")
    git("add", "-A", cwd=owned, env=env)
    git("commit", "-qm", name, cwd=owned, env=env)
    return head_of(owned, env=env)


def fetch(w):
    r = git("fetch", "origin", cwd=w["clone"], env=w["user"], check=False)
    assert r.returncode == 0, r.stderr + w["cluster"].logs()[-4000:]
    return w["relay"].take()


@pytest.mark.parametrize("kind", ["one new commit", "after a force-push"])
def test_a_fetch_moves_only_what_the_clone_lacks(world, kind):
    owned, env = world["owned"], world["owner_env"]
    if kind == "after a force-push":
        # The clone's tip is no longer an ancestor of the owner's.
        git("reset", "-q", "--hard", "HEAD~3", cwd=owned, env=env)
        owner_commit(world, "rewritten")
    want = owner_commit(world, kind.replace(" ", "-"))
    moved = fetch(world)
    assert head_of(world["clone"], "origin/main") == want
    assert moved <= SMALL and moved * 50 < world["whole"], (moved, world["whole"])
    git("fsck", "--no-dangling", "--connectivity-only", cwd=world["clone"])


def bundle_clone(w, content: bytes, name):
    path = w["root"] / f"{name}.bundle"
    path.write_bytes(content)
    out = w["root"] / name
    git("clone", "-q", str(path), str(out))
    return out


def test_a_request_without_haves_or_with_unknown_ones_gets_the_whole_repository(world):
    cl, owned = world["cluster"], world["owned"]
    url = f"{cl.a.url}/api/remote/{cl.a.peer_id}/proj/fetch"
    plain = requests.post(url, timeout=120)
    unknown = requests.post(url, json={"haves": ["ab" * 20, "not an id"]}, timeout=120)
    for name, answer in (("plain", plain), ("unknown", unknown)):
        assert answer.status_code == 200 and answer.headers["content-type"] == "application/x-git-bundle"
        assert len(answer.content) >= world["whole"] * 0.9
        header = answer.content[:answer.content.index(b"\n\n")]
        assert b"\n-" not in header, "a whole bundle names no prerequisites"
        assert head_of(bundle_clone(world, answer.content, name), "origin/main") == head_of(owned)
    bad = requests.post(url, data=b"[1]", headers={"content-type": "application/json"}, timeout=30)
    assert bad.status_code == 400 and "JSON object" in bad.json()["error"]


def test_haves_given_to_the_forwarding_node_reach_the_owner(world):
    # b passes the haves on: a's answer to b is the thin bundle, whose prerequisite is the have.
    cl, owned, env = world["cluster"], world["owned"], world["owner_env"]
    have = head_of(owned, env=env)
    want = owner_commit(world, "through-b")
    answer = requests.post(f"{cl.b.url}/api/remote/{cl.a.peer_id}/proj/fetch", json={"haves": [have]}, timeout=120)
    assert answer.status_code == 200
    assert len(answer.content) <= SMALL
    header = answer.content[:answer.content.index(b"\n\n")].decode()
    assert f"\n-{have} " in header and f"{want} refs/heads/main" in header
    # The thin bundle completes a repository that holds the have.
    path = world["root"] / "thin.bundle"
    path.write_bytes(answer.content)
    git("bundle", "verify", str(path), cwd=owned, env=env)


def test_the_helper_takes_a_whole_bundle_from_a_node_that_ignores_haves(world):
    # A stand-in for a node that knows no haves: it answers every fetch with the whole bundle.
    cl, owned = world["cluster"], world["owned"]
    want = owner_commit(world, "old-peer")
    whole = requests.post(f"{cl.a.url}/api/remote/{cl.a.peer_id}/proj/fetch", timeout=120).content
    refs = requests.get(f"{cl.a.url}/api/remote/{cl.a.peer_id}/proj/refs", timeout=30).content
    seen = []

    class OldNode(BaseHTTPRequestHandler):
        def do_GET(self):
            self.answer(refs, "application/json")

        def do_POST(self):
            n = int(self.headers.get("content-length") or 0)
            seen.append(self.rfile.read(n))
            self.answer(whole, "application/x-git-bundle")

        def answer(self, body, kind):
            self.send_response(200)
            self.send_header("content-type", kind)
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    old = LoopbackServer(OldNode)
    try:
        env = dict(world["user"], MARROWFEN_DAEMON_URL=old.url)
        r = git("fetch", "origin", cwd=world["clone"], env=env, check=False)
        assert r.returncode == 0, r.stderr
    finally:
        old.close()
    assert seen and b'"haves"' in seen[0], "the helper sent its haves"
    assert head_of(world["clone"], "origin/main") == want
    git("fsck", "--no-dangling", "--connectivity-only", cwd=world["clone"])
