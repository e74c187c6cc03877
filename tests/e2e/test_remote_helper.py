"""git-remote-marrowfen against a stand-in daemon that serves one bare repository.

The stand-in speaks the daemon's remote routes (refs, fetch, push) with real git on its side and
checks push signatures with an independent Ed25519 implementation.
"""
import base64
import hashlib
import json
import os
import subprocess
import time
from http.server import BaseHTTPRequestHandler
from pathlib import Path
from urllib.parse import unquote

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

from cli_util import free_port, write_config
from conftest import BIN_DIR
from http_stub import LoopbackServer
from remote_util import commit_file, git, git_env, make_repo, refs_of

OWNER = "ab" * 32


class StandIn:
    def __init__(self, bare: Path):
        self.bare = bare
        self.requests = []
        self.token = None
        self.names = {"alice#3fa9": OWNER}
        stand_in = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def reply(self, status, body=b"", ctype="application/json"):
                self.send_response(status)
                self.send_header("content-type", ctype)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def parts(self):
                raw = self.path.split("?")[0].split("/")
                stand_in.requests.append((self.command, self.path, dict(self.headers)))
                return [unquote(p) for p in raw]

            def do_GET(self):
                p = self.parts()
                if p[1:3] == ["api", "resolve"]:
                    pid = stand_in.names.get(p[3])
                    return self.reply(200, json.dumps({"peer_id": pid}).encode()) if pid else self.reply(404)
                if p[1:3] == ["api", "remote"] and p[5] == "refs" and p[3] == OWNER and p[4] == "site":
                    out = subprocess.run(["git", "for-each-ref", "--format=%(objectname) %(refname)"], cwd=stand_in.bare,
                                         capture_output=True, text=True).stdout
                    pairs = [line.split(" ", 1) for line in out.splitlines()]
                    head = subprocess.run(["git", "rev-parse", "--verify", "-q", "HEAD"], cwd=stand_in.bare,
                                          capture_output=True, text=True).stdout.strip()
                    if head:
                        pairs.insert(0, [head, "HEAD"])
                    return self.reply(200, json.dumps(pairs + stand_in.extra_refs).encode())
                return self.reply(404)

            def do_POST(self):
                p = self.parts()
                n = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(n) if n else b""
                if p[1:3] != ["api", "remote"] or p[3] != OWNER or p[4] != "site":
                    return self.reply(404)
                if p[5] == "fetch" and stand_in.fetch_status is not None:
                    return self.reply(stand_in.fetch_status)
                if p[5] == "fetch" and stand_in.fetch_body is not None:
                    return self.reply(200, stand_in.fetch_body(), "application/x-git-bundle")
                if p[5] == "fetch":
                    b = subprocess.run(["git", "bundle", "create", "-", *stand_in.bundle_args], cwd=stand_in.bare,
                                       capture_output=True).stdout
                    if stand_in.mangle is None:
                        return self.reply(200, b, "application/x-git-bundle")
                    # A broken answer: its declared length is the whole bundle's.
                    sent = stand_in.mangle(b)
                    self.send_response(200)
                    self.send_header("content-type", "application/x-git-bundle")
                    self.send_header("content-length", str(len(b)))
                    self.end_headers()
                    self.wfile.write(sent)
                    self.close_connection = True
                    return
                if p[5] == "push":
                    if self.headers.get("authorization") != f"Bearer {stand_in.token}":
                        return self.reply(401)
                    stand_in.bodies.append(body)
                    refs_header = self.headers["X-marrowfen-Push-Refs"]
                    sig = base64.b64decode(self.headers["X-marrowfen-Push-Sig"], validate=True)
                    updates = json.loads(base64.b64decode(refs_header, validate=True))
                    pusher = updates[0]["pusher"]
                    digest = hashlib.sha256(b"marrowfen:push:" + p[4].encode() + b"\0" + refs_header.encode() + b"\0" +
                                            hashlib.sha256(body).digest()).digest()
                    try:
                        Ed25519PublicKey.from_public_bytes(bytes.fromhex(pusher)).verify(sig, digest)
                    except Exception:
                        return self.reply(401)
                    if stand_in.push_error is not None:
                        stand_in.pushes.append(updates)
                        return self.reply(200, json.dumps({"error": stand_in.push_error, "ok": False}).encode())
                    if body:
                        f = stand_in.bare / "incoming.bundle"
                        f.write_bytes(body)
                        r = subprocess.run(["git", "bundle", "unbundle", str(f)], cwd=stand_in.bare, capture_output=True)
                        f.unlink()
                        if r.returncode != 0:
                            return self.reply(200, json.dumps({"error": "bundle unbundle failed: " + r.stderr.decode(),
                                                               "ok": False}).encode())
                    for u in updates:
                        cur = subprocess.run(["git", "rev-parse", "--verify", "-q", u["ref_name"]], cwd=stand_in.bare,
                                             capture_output=True, text=True).stdout.strip()
                        if cur != u["old_sha"]:
                            return self.reply(200, json.dumps({"error": "stale", "ok": False}).encode())
                    for u in updates:
                        args = ["update-ref", u["ref_name"], u["new_sha"]] if u["new_sha"] else \
                            ["update-ref", "-d", u["ref_name"]]
                        subprocess.run(["git", *args], cwd=stand_in.bare, check=True)
                    stand_in.pushes.append(updates)
                    return self.reply(200, json.dumps({"ok": True}).encode())
                return self.reply(404)

        self.pushes = []
        self.bodies = []  # of every push, as received
        self.bundle_args = ["--all"]  # of the fetch answer's `git bundle create -`
        self.mangle = None      # when set, the fetch answer is this function of the bundle
        self.fetch_body = None  # when set, the fetch answer is what this function gives
        self.fetch_status = None  # when set, the fetch is answered with this status alone
        self.push_error = None  # when set, every push is refused with this text
        self.extra_refs = []    # pairs appended to every refs answer
        self.http = LoopbackServer(Handler)
        self.url = self.http.url

    def close(self):
        self.http.close()


@pytest.fixture
def world(node, tmp_path):
    r = node.run("init")
    assert r.returncode == 0, r.stderr
    token_file = node.home / ".local/share/marrowfen/api.token"
    token_file.parent.mkdir(parents=True)
    token_file.write_text("test-token\n")
    env = git_env(node)
    src = make_repo(tmp_path / "src", env, {"README.md": "hello\n"})
    git("checkout", "-q", "-b", "side", cwd=src, env=env)
    commit_file(src, env, "side.txt", "side 1\n")
    git("checkout", "-q", "main", cwd=src, env=env)
    bare = tmp_path / "site.git"
    git("clone", "-q", "--bare", str(src), str(bare), env=env)
    s = StandIn(bare)
    s.token = "test-token"
    env = git_env(node, s.url)
    yield node, s, env, src, tmp_path
    s.close()


def url():
    return f"marrowfen://{OWNER}/site"


def test_clone_fetch_side_branch_and_pull(world):
    node, s, env, src, tmp = world
    work = tmp / "work"
    git("clone", "-q", url(), str(work), env=env)
    assert (work / "README.md").read_text() == "hello\n"
    assert git("rev-parse", "origin/side", cwd=work, env=env).stdout.strip() == \
        git("rev-parse", "side", cwd=s.bare, env=env).stdout.strip()

    # Only the side branch moves on the remote: fetch must bring it.
    upd = tmp / "upd"
    git("clone", "-q", str(s.bare), str(upd), env=env)
    git("checkout", "-q", "side", cwd=upd, env=env)
    moved = commit_file(upd, env, "side.txt", "side 2\n")
    git("push", "-q", "origin", "side", cwd=upd, env=env)
    git("fetch", "-q", "origin", cwd=work, env=env)
    assert git("rev-parse", "origin/side", cwd=work, env=env).stdout.strip() == moved

    # A pull on the side branch merges the side branch, not the default one.
    git("checkout", "-q", "-b", "side", "origin/side~1", cwd=work, env=env)
    git("branch", "-q", "--set-upstream-to=origin/side", cwd=work, env=env)
    git("pull", "-q", "--ff-only", cwd=work, env=env)
    assert git("rev-parse", "HEAD", cwd=work, env=env).stdout.strip() == moved


def test_push_new_update_force_delete_and_object_id(world):
    node, s, env, src, tmp = world
    work = tmp / "work"
    git("clone", "-q", url(), str(work), env=env)
    # New branch.
    git("checkout", "-q", "-b", "feature", cwd=work, env=env)
    c1 = commit_file(work, env, "f.txt", "one\n")
    git("push", "-q", "origin", "feature", cwd=work, env=env)
    assert refs_of(s.bare, env)["refs/heads/feature"] == c1
    assert s.pushes[-1][0]["old_sha"] == "" and s.pushes[-1][0]["new_sha"] == c1
    # Update.
    c2 = commit_file(work, env, "f.txt", "two\n")
    git("push", "-q", "origin", "feature", cwd=work, env=env)
    assert refs_of(s.bare, env)["refs/heads/feature"] == c2
    assert s.pushes[-1][0]["old_sha"] == c1
    # Force push of rewritten history.
    git("reset", "-q", "--hard", c1, cwd=work, env=env)
    c3 = commit_file(work, env, "f.txt", "three\n")
    r = git("push", "-q", "origin", "feature", cwd=work, env=env, check=False)
    assert r.returncode != 0  # git refuses the non-fast-forward itself
    git("push", "-q", "--force", "origin", "feature", cwd=work, env=env)
    assert refs_of(s.bare, env)["refs/heads/feature"] == c3
    # Pushing an object id to a new ref.
    git("push", "-q", "origin", f"{c2}:refs/heads/by-id", cwd=work, env=env)
    assert refs_of(s.bare, env)["refs/heads/by-id"] == c2
    # Deletion.
    git("push", "-q", "origin", "--delete", "by-id", cwd=work, env=env)
    assert "refs/heads/by-id" not in refs_of(s.bare, env)
    assert s.pushes[-1][0]["new_sha"] == ""
    # ls-remote reads the listing.
    out = git("ls-remote", url(), cwd=work, env=env).stdout
    assert f"{c3}\trefs/heads/feature" in out


def test_push_lists_once_and_leaves_out_what_the_remote_has(world):
    node, s, env, src, tmp = world
    work = tmp / "work"
    git("clone", "-q", url(), str(work), env=env)
    base = refs_of(s.bare, env)["refs/heads/main"]
    tree = git("rev-parse", "main^{tree}", cwd=work, env=env).stdout.strip()
    # The remote also names a commit unknown here and a tree known here: neither is a commit this
    # side has, so neither may become a prerequisite of the bundle.
    s.extra_refs = [["12" * 20, "refs/heads/elsewhere"], [tree, "refs/heads/a-tree"]]
    c = commit_file(work, env, "x.txt", "x\n")
    s.requests.clear()
    git("push", "-q", "origin", "main", cwd=work, env=env)
    assert refs_of(s.bare, env)["refs/heads/main"] == c
    # git's own listing for the push gives the old values: the daemon is asked once.
    listings = [path for method, path, _ in s.requests if method == "GET" and path.endswith("/refs")]
    assert listings == [f"/api/remote/{OWNER}/site/refs"]
    assert s.pushes[-1][0]["old_sha"] == base
    header = s.bodies[-1].split(b"\n\n", 1)[0].decode()
    assert header.splitlines()[0] == "# v2 git bundle"
    prerequisites = {line[1:].split(" ")[0] for line in header.splitlines() if line.startswith("-")}
    assert prerequisites == {base}

    # Asked to push without a listing first, the helper lists for itself; a listed id with a line
    # break in it must not shift the answers of the commit check.
    s.extra_refs = [[c + "\n" + "12" * 20, "refs/heads/bent"]]
    c2 = commit_file(work, env, "x.txt", "y\n")
    s.requests.clear()
    helper = str(BIN_DIR / "git-remote-marrowfen")
    r = subprocess.run([helper, "origin", url()], input="push refs/heads/main:refs/heads/main\n\n",
                       capture_output=True, text=True, env=env, cwd=work, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[0] == "ok refs/heads/main", r.stdout
    assert len([1 for method, path, _ in s.requests if method == "GET" and path.endswith("/refs")]) == 1
    assert refs_of(s.bare, env)["refs/heads/main"] == c2
    header = s.bodies[-1].split(b"\n\n", 1)[0].decode()
    assert {line[1:].split(" ")[0] for line in header.splitlines() if line.startswith("-")} == {c}


def test_display_name_is_resolved_and_encoded(world):
    node, s, env, src, tmp = world
    r = git("ls-remote", "marrowfen://alice#3fa9/site", env=env, cwd=tmp)
    assert "refs/heads/main" in r.stdout
    assert f"marrowfen: resolved alice#3fa9 -> {OWNER}" in r.stderr
    assert any(path == "/api/resolve/alice%233fa9" for _, path, _ in s.requests)


def test_unreachable_daemon_fails_clone(world):
    node, s, env, src, tmp = world
    env = dict(env, MARROWFEN_DAEMON_URL="http://127.0.0.1:9")
    r = git("clone", "-q", url(), str(tmp / "nothing"), env=env, check=False)
    assert r.returncode != 0
    assert "daemon not reachable" in r.stderr
    assert not (tmp / "nothing").exists()


def test_error_answer_fails_clone(world):
    node, s, env, src, tmp = world
    r = git("clone", "-q", f"marrowfen://{OWNER}/missing", str(tmp / "nothing"), env=env, check=False)
    assert r.returncode != 0
    assert "404 Not Found" in r.stderr


def test_push_signature_verifies_independently_and_bad_token_is_reported(world):
    node, s, env, src, tmp = world
    work = tmp / "work"
    git("clone", "-q", url(), str(work), env=env)
    seed = (node.config_dir / "identity.key").read_bytes()
    pub = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()
    commit_file(work, env, "x.txt", "x\n")
    git("push", "-q", "origin", "main", cwd=work, env=env)
    assert s.pushes[-1][0]["pusher"] == pub
    s.token = "other"
    commit_file(work, env, "x.txt", "y\n")
    r = git("push", "origin", "main", cwd=work, env=env, check=False)
    assert r.returncode != 0
    assert "HTTP 401 Unauthorized" in r.stderr


def test_protocol_lines(world):
    node, s, env, src, tmp = world
    helper = str(BIN_DIR / "git-remote-marrowfen")
    script = "capabilities\noption verbosity 1\noption check-connectivity true\noption\n\nbogus\nlist\n"
    r = subprocess.run([helper, "origin", url()], input=script, capture_output=True, text=True, env=env, cwd=tmp,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert lines[:8] == ["fetch", "push", "option", "check-connectivity", "", "unsupported", "ok", lines[7]]
    assert "marrowfen: unknown command: option" in r.stderr
    assert "marrowfen: unknown command: bogus" in r.stderr
    assert any(l.endswith(" refs/heads/main") for l in lines)
    r = subprocess.run([helper, "origin"], capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 1
    assert r.stderr.startswith("Usage: git-remote-marrowfen <remote> <url>\n")
    r = subprocess.run([helper, "origin", "marrowfen://abc"], capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 1
    assert "Error: invalid marrowfen URL" in r.stderr
    assert "URL must be marrowfen://<peer_id>/<repo_name>" in r.stderr


def test_push_is_bound_to_its_node_and_time(world):
    node, s, env, src, tmp = world
    work = tmp / "work"
    git("clone", "-q", url(), str(work), env=env)
    commit_file(work, env, "x.txt", "x\n")
    before = int(time.time())
    git("push", "-q", "origin", "main", cwd=work, env=env)
    # Signed (the stand-in checked the signature over the header as sent): the target node and
    # the signing time travel in every update.
    (update,) = s.pushes[-1]
    assert update["target"] == OWNER
    assert before <= update["timestamp"] <= int(time.time())
    assert list(update) == ["pusher", "ref_name", "new_sha", "old_sha", "target", "timestamp"]


def test_hostile_daemon_text_stays_on_one_protocol_line(world):
    node, s, env, src, tmp = world
    work = tmp / "work"
    git("clone", "-q", url(), str(work), env=env)
    commit_file(work, env, "x.txt", "x\n")
    s.push_error = "denied\nok refs/heads/main\n\x1b[31m"
    s.extra_refs = [["ab" * 20 + "\nok refs/heads/x", "refs/heads/evil"], ["cd" * 20, "refs/heads/a\nb"]]
    helper = str(BIN_DIR / "git-remote-marrowfen")
    r = subprocess.run([helper, "origin", url()], input="list\npush refs/heads/main:refs/heads/main\n\n",
                       capture_output=True, text=True, env=env, cwd=work, timeout=60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    listing, pushed = lines[:lines.index("")], lines[lines.index("") + 1:]
    assert all(len(l.split(" ")) == 2 for l in listing), listing
    assert not any("evil" in l or "refs/heads/a" in l or l.startswith("ok ") for l in listing)
    assert pushed == ["error refs/heads/main denied?ok refs/heads/main??[31m", "", ""], pushed


def cut_in_half(b):
    return b[:len(b) // 2]


def corrupt_pack(b):
    pack = b.index(b"\n\nPACK") + 2
    middle = pack + (len(b) - pack) // 2
    return b[:middle] + bytes(x ^ 0xFF for x in b[middle:middle + 64]) + b[middle + 64:]


def test_fetch_streams_the_pack_and_fails_on_a_broken_bundle(world):
    node, s, env, src, tmp = world
    (src / "big.bin").write_bytes(bytes(range(256)) * 4096 + os.urandom(512 * 1024))
    git("add", "big.bin", cwd=src, env=env)
    git("commit", "-q", "-m", "big", cwd=src, env=env)
    git("push", "-q", str(s.bare), "main", cwd=src, env=env)
    base = git("rev-parse", "main~1", cwd=src, env=env).stdout.strip()
    cases = [
        # (what, bundle arguments, mangle, clone first from a whole bundle, error text or None)
        ("streamed whole", ["--all"], None, False, None),
        ("with a prerequisite the clone has: kept in a file", ["--branches", f"^{base}"], None, True, None),
        ("with a prerequisite the clone lacks", ["--branches", f"^{base}"], None, False,
         "lacks these prerequisite commits"),
        ("cut in half", ["--all"], cut_in_half, False, "partial file"),
        ("pack damaged", ["--all"], corrupt_pack, False, "git fetch from bundle failed"),
    ]
    want = git("rev-parse", "main", cwd=s.bare, env=env).stdout.strip()
    helper_tmp = tmp / "helper-tmp"
    helper_tmp.mkdir()
    env = dict(env, TMPDIR=str(helper_tmp))
    for i, (what, args, mangle, first, error) in enumerate(cases):
        work = tmp / f"case{i}"
        if first:
            git("init", "-q", str(work), env=env)
            git("fetch", "-q", str(src), f"{base}:refs/heads/base", cwd=work, env=env)
            git("remote", "add", "origin", url(), cwd=work, env=env)
        s.bundle_args, s.mangle = args, mangle
        if first:
            r = git("fetch", "origin", cwd=work, env=env, check=False)
        else:
            r = git("clone", url(), str(work), env=env, check=False)
        if error is None:
            assert r.returncode == 0, f"{what}: {r.stderr}"
            assert git("rev-parse", "refs/remotes/origin/main", cwd=work, env=env).stdout.strip() == want, what
            git("fsck", "--no-dangling", cwd=work, env=env)
            continue
        assert r.returncode != 0, what
        assert error in r.stderr, f"{what}: {r.stderr}"
        assert "fetch complete" not in r.stderr, what
        assert not work.exists(), f"{what}: a failed clone leaves nothing behind"
    assert not list(helper_tmp.iterdir()), "the helper leaves no file behind"


def test_a_clone_leaves_the_connectivity_walk_to_the_pack_only_when_the_pack_holds_it(world):
    node, s, env, src, tmp = world
    commit_file(src, env, "more.txt", "more\n")
    git("push", "-q", str(s.bare), "main", cwd=src, env=env)
    git("tag", "old", "main~1", cwd=s.bare, env=env)
    tip = git("rev-parse", "main", cwd=s.bare, env=env).stdout.strip()
    # A bundle without prerequisites whose pack lacks one blob of the history it names.
    objects = [line.split(" ")[0] for line in
               git("rev-list", "--objects", "main", cwd=s.bare, env=env).stdout.splitlines()]
    missing = git("rev-parse", "main:more.txt", cwd=s.bare, env=env).stdout.strip()
    pack = subprocess.run(["git", "pack-objects", "--stdout", "-q"], cwd=s.bare, env=env, capture_output=True, check=True,
                          input="".join(o + "\n" for o in objects if o != missing).encode()).stdout
    holed = f"# v2 git bundle\n{tip} refs/heads/main\n\n".encode() + pack
    cases = [
        # (what, clone folder, bundle arguments, fetch answer, connectivity claimed, error text or None)
        ("whole", "conn", ["--all"], None, True, None),
        ("a blob missing", "conn", ["--all"], lambda: holed, False, "did not receive expected object"),
        ("the listed tip not in the bundle", "conn", ["old"], None, True, "remote did not send all necessary objects"),
        # The kept pack's path cannot go on one protocol line: git walks the history itself.
        ("a line break in the folder's name", "conn\nx", ["--all"], None, False, None),
    ]
    env = dict(env, GIT_TRANSPORT_HELPER_DEBUG="1")
    for i, (what, name, args, body, claimed, error) in enumerate(cases):
        s.bundle_args, s.fetch_body = args, body
        work = tmp / f"{name}{i}"
        r = git("clone", url(), str(work), env=env, check=False)
        assert ("<- connectivity-ok" in r.stderr) == claimed, f"{what}: {r.stderr}"
        if error:
            assert r.returncode != 0, what
            assert error in r.stderr, f"{what}: {r.stderr}"
            assert not work.exists(), what
            continue
        assert r.returncode == 0, f"{what}: {r.stderr}"
        assert git("rev-parse", "refs/remotes/origin/main", cwd=work, env=env).stdout.strip() == tip
        git("fsck", "--no-dangling", cwd=work, env=env)
        # git let go of the pack the helper kept for it.
        assert not list((work / ".git/objects/pack").glob("*.keep")), what


def test_a_refused_fetch_leaves_the_repository_as_it_was(world):
    node, s, env, src, tmp = world
    work = tmp / "work"
    git("clone", "-q", url(), str(work), env=env)
    commit_file(src, env, "later.txt", "later\n")
    git("push", "-q", str(s.bare), "main", cwd=src, env=env)
    packs = sorted(p.name for p in (work / ".git/objects/pack").iterdir())
    s.fetch_status = 500
    r = git("fetch", "origin", cwd=work, env=env, check=False)
    assert r.returncode != 0 and "fetch failed: HTTP 500" in r.stderr, r.stderr
    # Nothing half-written (an index-pack's temporary pack) is left behind.
    assert sorted(p.name for p in (work / ".git/objects/pack").iterdir()) == packs


def test_without_a_daemon_url_the_configured_api_port_is_used(world):
    node, s, env, src, tmp = world
    port = int(s.url.rsplit(":", 1)[1].rstrip("/"))
    env = {k: v for k, v in env.items() if k != "MARROWFEN_DAEMON_URL"}
    write_config(node, api_port=port)
    git("clone", "-q", url(), str(tmp / "by-default-file"), env=env)
    assert (tmp / "by-default-file" / "README.md").read_text() == "hello\n"
    # MARROWFEN_CONFIG names the file, as for the other commands; the default file then does not count.
    other = write_config(node, api_port=port, path=tmp / "other.toml")
    write_config(node, api_port=free_port())
    git("clone", "-q", url(), str(tmp / "by-env-file"), env={**env, "MARROWFEN_CONFIG": str(other)})
    r = git("clone", "-q", url(), str(tmp / "by-stale-file"), env=env, check=False)
    assert r.returncode != 0


def test_a_configuration_that_does_not_read_is_refused_with_its_error(world):
    node, s, env, src, tmp = world
    port = int(s.url.rsplit(":", 1)[1].rstrip("/"))
    env = {k: v for k, v in env.items() if k != "MARROWFEN_DAEMON_URL"}
    bad = tmp / "bad.toml"
    cases = [
        ("a key given twice", f"api_port = {port}\napi_port = {port}\n",
         "parse error: Error while parsing key-value pair: cannot redefine existing integer 'api_port'"),
        ("required keys missing", f"api_port = {port}\n", "parse error: missing field"),
        ("a named file that is not there", None, "io error: "),
    ]
    for what, text, error in cases:
        if text is None:
            bad.unlink()
        else:
            bad.write_text(text)
        s.requests.clear()
        work = tmp / "refused"
        r = git("clone", url(), str(work), env={**env, "MARROWFEN_CONFIG": str(bad)}, check=False)
        assert r.returncode != 0, what
        assert f"Error: cannot read the configuration {bad}: {error}" in r.stderr, f"{what}: {r.stderr}"
        # Nothing was asked of any daemon, neither the configured one nor one on the default port.
        assert s.requests == [], what
        assert "7878" not in r.stderr, f"{what}: {r.stderr}"
        assert not work.exists(), what
