"""`cache restore` against a real daemon, with archives built here by Python's tarfile: hostile
members are refused before anything is written, and a good archive comes back byte for byte."""
import hashlib
import io
import os
import stat
import tarfile
from pathlib import Path

import pytest
import requests

from exchange_util import ExchangeNode


@pytest.fixture(scope="module")
def daemon(tmp_path_factory):
    n = ExchangeNode(tmp_path_factory.mktemp("cache-restore"), "a")
    n.write_config([], "cluster")
    n.start()
    yield n
    n.stop()


def member(name, kind=tarfile.REGTYPE, data=b"", link="", mode=0o644):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.linkname = link
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    if kind == tarfile.CHRTYPE:
        info.devmajor, info.devminor = 1, 3
    return info, (io.BytesIO(data) if kind == tarfile.REGTYPE else None)


def tgz(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.GNU_FORMAT) as t:
        for info, data in members:
            t.addfile(info, data)
    return buf.getvalue()


def save(daemon, key, archive):
    up = requests.post(daemon.url + "/api/blobs/upload", data=archive, headers=daemon.auth(), timeout=30)
    assert up.status_code == 200, up.text
    assert up.json()["blob_id"] == hashlib.sha256(archive).hexdigest()
    r = requests.post(daemon.url + "/api/caches", json={"key": key, "blob_id": up.json()["blob_id"]},
                      headers=daemon.auth(), timeout=30)
    assert r.status_code == 200 and r.json()["status"] == "stored", r.text


def restore(daemon, key, path, cwd):
    return daemon.node.run("cache", "restore", "--key", key, "--path", path, cwd=cwd)


def tree(root):
    """Every name under root (links not followed), with file bytes or link targets."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isfile(p):
                out[rel] = ("file", open(p, "rb").read())
            else:
                out[rel] = ("dir", None)
    return out


def hostile_cases(outside):
    victim = outside / "victim.txt"
    return {
        "absolute": [member(str(outside / "abs.txt"), data=b"x")],
        "dotdot at the start": [member("../escape.txt", data=b"x")],
        "dotdot inside": [member("deps/../../escape.txt", data=b"x")],
        "symlink out then a file through it": [
            member("deps/link", tarfile.SYMTYPE, link=str(outside)), member("deps/link/pwned.txt", data=b"x")],
        "absolute symlink alone": [member("deps/link", tarfile.SYMTYPE, link="/etc")],
        "relative symlink climbing out": [member("deps/link", tarfile.SYMTYPE, link="../../outside")],
        # Each link alone stays inside, but d/m resolves through d/e/l to the parent of the target.
        "chained symlinks": [
            member("deps/e/l", tarfile.SYMTYPE, link="../.."), member("deps/m", tarfile.SYMTYPE, link="e/l/..")],
        "hard link to an absolute file": [
            member("deps/hl", tarfile.LNKTYPE, link=str(victim)), member("deps/hl", data=b"overwritten")],
        "hard link climbing out": [member("deps/hl", tarfile.LNKTYPE, link="../../outside/victim.txt")],
        "hard link to a name not in the archive": [member("deps/hl", tarfile.LNKTYPE, link="deps/other")],
        # The file is replaced by a link that stays inside from its own folder; a hard link to the
        # name would copy that link to the top, where "../../x" leads out.
        "hard link to a file turned into a symbolic link": [
            member("deps/a/f", data=b"x"), member("deps/a/f", tarfile.SYMTYPE, link="../../x"),
            member("hl", tarfile.LNKTYPE, link="deps/a/f")],
        "character device": [member("deps/null", tarfile.CHRTYPE)],
        "fifo": [member("deps/pipe", tarfile.FIFOTYPE)],
    }


@pytest.mark.parametrize("case", list(hostile_cases(Path("/unused"))))
def test_hostile_archive_is_refused_and_nothing_is_written(tmp_path, daemon, case):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim.txt").write_bytes(b"victim\n")
    ws = tmp_path / "ws"
    ws.mkdir()
    # A good member first: a refusal must come before any write, not half-way through.
    members = [member("deps/", tarfile.DIRTYPE, mode=0o755), member("deps/ok.txt", data=b"fine\n")]
    members += hostile_cases(outside)[case]
    key = "hostile-" + hashlib.sha256(case.encode()).hexdigest()[:16]
    save(daemon, key, tgz(members))

    r = restore(daemon, key, "deps", ws)
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert r.stdout == ""
    lines = r.stderr.splitlines()
    assert lines[-2].startswith("Cache archive refused: "), r.stderr
    assert lines[-1] == "tar failed to extract into deps"
    assert tree(ws) == {}
    assert tree(outside) == {"victim.txt": ("file", b"victim\n")}
    assert tree(tmp_path) == {"outside": ("dir", None), "outside/victim.txt": ("file", b"victim\n"),
                              "ws": ("dir", None)}


def test_existing_link_in_the_target_does_not_carry_files_out(tmp_path, daemon):
    outside = tmp_path / "outside"
    outside.mkdir()
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "deps").symlink_to(outside)
    save(daemon, "through-existing-link", tgz([member("deps/x.txt", data=b"x")]))
    r = restore(daemon, "through-existing-link", "deps", ws)
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert r.stderr.splitlines()[-1] == "tar failed to extract into deps"
    assert tree(outside) == {}


def test_good_archive_is_restored_byte_for_byte(tmp_path, daemon):
    blob = os.urandom(70000) + bytes(range(256))
    members = [
        member("./", tarfile.DIRTYPE, mode=0o755),
        member("./deps/", tarfile.DIRTYPE, mode=0o755),
        member("./deps/lib/", tarfile.DIRTYPE, mode=0o755),
        member("./deps/lib/blob.bin", data=blob),
        member("./deps/run.sh", data=b"#!/bin/sh\necho hi\n", mode=0o4755),
        member("./deps/lib/same.bin", tarfile.LNKTYPE, link="./deps/lib/blob.bin"),
        member("./deps/current", tarfile.SYMTYPE, link="lib/blob.bin"),
        member("./deps/lib/up", tarfile.SYMTYPE, link="../run.sh"),
        member("./deps/b.txt", data=b"b\n"),
    ]
    save(daemon, "good", tgz(members))
    ws = tmp_path / "ws"
    (ws / "deps").mkdir(parents=True)
    (ws / "deps" / "b.txt").write_bytes(b"old contents to be replaced")
    r = restore(daemon, "good", "deps", ws)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "cache-hit=true\nrestored-from-peer=false\n"
    assert r.stderr.splitlines()[-1] == "Restored good at deps"
    assert tree(ws) == {
        "deps": ("dir", None), "deps/lib": ("dir", None),
        "deps/lib/blob.bin": ("file", blob), "deps/lib/same.bin": ("file", blob),
        "deps/run.sh": ("file", b"#!/bin/sh\necho hi\n"), "deps/b.txt": ("file", b"b\n"),
        "deps/current": ("link", "lib/blob.bin"), "deps/lib/up": ("link", "../run.sh"),
    }
    assert os.stat(ws / "deps/lib/blob.bin").st_ino == os.stat(ws / "deps/lib/same.bin").st_ino
    mode = os.stat(ws / "deps/run.sh").st_mode
    # Executable, but never set-user-id from an archive.
    assert mode & stat.S_IXUSR and not mode & stat.S_ISUID

    # The command's own save and restore round trip, through the same extraction.
    src = tmp_path / "src"
    (src / "out").mkdir(parents=True)
    (src / "out" / "x.bin").write_bytes(blob)
    r = daemon.node.run("cache", "save", "--key", "roundtrip", "--path", "out", cwd=src)
    assert r.returncode == 0, r.stderr
    back = tmp_path / "back"
    back.mkdir()
    r = restore(daemon, "roundtrip", "out", back)
    assert r.returncode == 0, r.stderr
    assert tree(back) == {"out": ("dir", None), "out/x.bin": ("file", blob)}


def test_corrupt_archive_fails_cleanly(tmp_path, daemon):
    save(daemon, "corrupt", b"\x1f\x8b not really gzip")
    ws = tmp_path / "ws"
    ws.mkdir()
    r = restore(daemon, "corrupt", "deps", ws)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-2].startswith("Cache archive not unpacked: ")
    assert r.stderr.splitlines()[-1] == "tar failed to extract into deps"
    assert tree(ws) == {}


class Zeros(io.RawIOBase):
    """`size` zero bytes, read in pieces, so an archive of gigabytes is built without holding them."""

    def __init__(self, size):
        self.left = size

    def readable(self):
        return True

    def readinto(self, b):
        n = min(len(b), self.left)
        b[:n] = bytes(n)
        self.left -= n
        return n


def zero_member(name, size):
    info = tarfile.TarInfo(name)
    info.size = size
    return info, Zeros(size)


def bounded_cases():
    # Two members of 600 MiB: each alone would fit, together they pass 1 GiB (1073741824 bytes).
    big = [zero_member("deps/a.bin", 600 << 20), zero_member("deps/b.bin", 600 << 20)]
    many = [member(f"deps/{i}", data=b"") for i in range(200_001)]
    return {"unpacked size": (big, "the archive unpacks to more than 1073741824 bytes"),
            "member count": (many, "the archive has more than 200000 members")}


@pytest.mark.parametrize("case", ["unpacked size", "member count"])
def test_archive_past_the_bounds_is_refused_before_any_write(tmp_path, daemon, case):
    members, reason = bounded_cases()[case]
    archive = tgz([member("deps/", tarfile.DIRTYPE, mode=0o755), member("deps/ok.txt", data=b"fine\n")] + members)
    # Small on the wire, large unpacked.
    assert len(archive) < 4 << 20
    key = "bounded-" + case.replace(" ", "-")
    save(daemon, key, archive)
    ws = tmp_path / "ws"
    ws.mkdir()
    r = restore(daemon, key, "deps", ws)
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert r.stdout == ""
    assert r.stderr.splitlines()[-2:] == [f"Cache archive refused: {reason}", "tar failed to extract into deps"]
    assert tree(ws) == {}
    assert requests.get(daemon.url + "/api/id", timeout=1).status_code == 200


def test_archive_at_the_member_bound_is_restored(tmp_path, daemon):
    members = [member("deps/", tarfile.DIRTYPE, mode=0o755)] + [member(f"deps/{i}", data=b"") for i in range(199_999)]
    save(daemon, "bounded-exactly", tgz(members))
    ws = tmp_path / "ws"
    ws.mkdir()
    r = restore(daemon, "bounded-exactly", "deps", ws)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert len(os.listdir(ws / "deps")) == 199_999
