"""Blobs on a real daemon and real files: the blob commands on the store, the blob routes, the
serving routes with each kind of credential, and the transfer routes. Expected digests come from
hashlib, sha256sum and split."""
import base64
import hashlib
import json
import os
import socket
import subprocess
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from api_util import Api, peer_call_headers
from blobs_util import put_blob

MiB = 1024 * 1024


@pytest.fixture
def api(tmp_path):
    a = Api(tmp_path / "n").start()
    yield a
    a.stop()


def cli(api, *args):
    return api.node.run("--config", str(api.config_path), "--identity", str(api.key_path), *args)


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def job_token(api, job, scopes, exp_in=600, seed=None):
    """A job token minted the way the node mints them, signed here with its key."""
    key = Ed25519PrivateKey.from_private_bytes(seed or api.seed)
    iss = raw_public(key).hex()
    payload = json.dumps({"v": 1, "iss": iss, "job": job, "scopes": scopes, "exp": int(time.time()) + exp_in},
                         separators=(",", ":"))
    p = b64url(payload.encode())
    return "mfj." + p + "." + b64url(key.sign(p.encode()))


def signed(seed, method, path, ts=None):
    """The three peer-call headers of a call signed with `seed`."""
    return peer_call_headers(Ed25519PrivateKey.from_private_bytes(seed), method, path, ts=ts)


def split_digests(path, piece, workdir):
    """sha256sum of each piece that `split -b` cuts from the file."""
    workdir.mkdir()
    subprocess.run(["split", "-b", str(piece), "-d", "-a", "5", str(path), str(workdir / "p")], check=True)
    out = subprocess.run("sha256sum p*", shell=True, cwd=workdir, capture_output=True, text=True, check=True).stdout
    digests = [line.split()[0] for line in out.splitlines()]
    for f in workdir.iterdir():
        f.unlink()
    workdir.rmdir()
    return digests


def sha256sum(path):
    return subprocess.run(["sha256sum", str(path)], capture_output=True, text=True, check=True).stdout.split()[0]


def test_blob_commands_on_a_large_file_and_its_pieces_served(api, tmp_path):
    src = tmp_path / "big.bin"
    with open(src, "wb") as f:
        for _ in range(30):
            f.write(os.urandom(10 * MiB))
        f.write(b"tail")  # 300 MiB and 4 bytes: 1 MiB pieces, a short last one
    want = sha256sum(src)
    r = cli(api, "blob", "add", str(src))
    assert r.returncode == 0, r.stderr
    size = 300 * MiB + 4
    assert r.stdout == (f"Importing {src} (300.0 MB)...\nBlob stored:\n  ID:     {want}\n  Size:   300.0 MB\n"
                        f"  Pieces: 301 x 1.0 MB\n\nPointer file content:\n"
                        f"version marrowfen-lfs/1\noid sha256:{want}\nsize {size}\n")
    stored = api.root / "data" / "blobs" / want[:2] / want[2:4] / want
    assert sha256sum(stored) == want

    meta = api.request("GET", f"/api/blobs/{want}/meta")
    assert meta.status == 200 and meta.headers["content-type"] == "application/json"
    m = meta.json()
    assert list(m) == ["blob_id", "total_size", "piece_size", "piece_hashes"]
    pieces = split_digests(src, MiB, tmp_path / "split")
    assert m == {"blob_id": want, "total_size": size, "piece_size": MiB, "piece_hashes": pieces}
    for i in (0, 150, 300):
        p = api.request("GET", f"/api/blobs/{want}/pieces/{i}")
        assert p.status == 200 and p.headers["content-type"] == "application/octet-stream"
        assert hashlib.sha256(p.body).hexdigest() == pieces[i]
    assert len(api.request("GET", f"/api/blobs/{want}/pieces/300").body) == 4
    assert api.request("GET", f"/api/blobs/{want}/pieces/301").status == 500
    assert api.request("GET", f"/api/blobs/{want}/pieces/x").status == 400
    down = api.request("GET", f"/api/blobs/{want}/download")
    assert down.status == 200 and hashlib.sha256(down.body).hexdigest() == want

    listed = cli(api, "blob", "list")
    assert listed.returncode == 0
    assert listed.stdout.splitlines() == [f"{'BLOB ID':<66} {'SIZE':>12} {'PIECES':>8}",
                                          f"{want:<66} {'300.0 MB':>12} {'301':>8}", "",
                                          "Total: 1 blob(s), 300.0 MB"]
    info = cli(api, "blob", "info", want)
    assert info.stdout == (f"Blob ID:    {want}\nSize:       300.0 MB\nPiece size: 1.0 MB\nPieces:     301\n"
                           f"Store path: {stored}\n")
    assert cli(api, "blob", "pointer", want).stdout == f"version marrowfen-lfs/1\noid sha256:{want}\nsize {size}\n"
    removed = cli(api, "blob", "remove", want)
    assert removed.stdout == f"Blob removed: {want}\n"
    assert not stored.exists()
    assert cli(api, "blob", "remove", want).stdout == f"Blob removed: {want}\n"
    gone = cli(api, "blob", "info", want)
    assert gone.returncode == 1 and gone.stderr == f"Blob not found: {want}\n"
    assert cli(api, "blob", "list").stdout == "No blobs stored. Use `marrowfen blob add <path>` to add one.\n"


@pytest.mark.parametrize("size,piece,pieces", [(100 * MiB - 1, 256 * 1024, 400), (100 * MiB, MiB, 100),
                                               (1024 * MiB - 1, MiB, 1024), (1024 * MiB, 4 * MiB, 256)])
def test_piece_size_boundaries_with_sparse_files(api, tmp_path, size, piece, pieces):
    src = tmp_path / "sparse.bin"
    subprocess.run(["truncate", "-s", str(size), str(src)], check=True)
    r = cli(api, "blob", "add", str(src))
    assert r.returncode == 0, r.stderr
    want = sha256sum(src)
    m = api.request("GET", f"/api/blobs/{want}/meta").json()
    assert (m["piece_size"], len(m["piece_hashes"])) == (piece, pieces)
    last = size - (pieces - 1) * piece
    assert m["piece_hashes"][-1] == hashlib.sha256(bytes(last)).hexdigest()
    assert m["piece_hashes"][0] == hashlib.sha256(bytes(piece)).hexdigest()
    src.unlink()
    assert cli(api, "blob", "remove", want).returncode == 0


def test_blob_command_refusals(api):
    r = cli(api, "blob", "info", "ab" * 31)
    assert r.returncode == 1 and "invalid blob ID: expected 32 bytes" in r.stderr
    r = cli(api, "blob", "pointer", "00" * 32)
    assert r.returncode == 1 and r.stderr == f"Blob not found: {'00' * 32}\n"
    data = api.root / "data"
    h = put_blob(data, b"no meta", with_meta=False)
    listed = cli(api, "blob", "list").stdout
    assert f"{h:<66} {'?':>12} {'?':>8}" in listed
    info = cli(api, "blob", "info", h)
    assert info.returncode == 0 and info.stdout == ""
    assert cli(api, "blob", "pointer", h).returncode == 1


def test_blob_routes_upload_list_info_delete(api, tmp_path):
    body = b"hello"
    h = hashlib.sha256(body).hexdigest()
    assert api.request("POST", "/api/blobs/upload", body=body).status == 401
    up = api.request("POST", "/api/blobs/upload", body=body, headers=api.auth())
    assert up.status == 200, up
    assert up.json() == {"blob_id": h, "piece_count": 1, "piece_size": 262144, "size": 5}
    assert api.request("POST", "/api/blobs/upload", body=b"", headers=api.auth()).status == 400

    f = tmp_path / "two.bin"
    content = bytes(range(256)) * 1025  # 262400 bytes: two pieces
    f.write_bytes(content)
    h2 = hashlib.sha256(content).hexdigest()
    r = api.request("POST", "/api/blobs", json_body={"path": str(f)}, headers=api.auth())
    assert r.status == 200 and r.json()["blob_id"] == h2 and r.json()["piece_count"] == 2
    assert api.request("POST", "/api/blobs", json_body={"path": str(tmp_path / "none")}, headers=api.auth()).status == 400
    assert api.request("POST", "/api/blobs", json_body={"path": str(tmp_path)}, headers=api.auth()).status == 500
    assert api.request("POST", "/api/blobs", json_body={}, headers=api.auth()).status == 422

    listed = {b["blob_id"]: b for b in api.request("GET", "/api/blobs").json()}
    assert listed[h] == {"blob_id": h, "leechers": 0, "piece_count": 1, "piece_size": 262144, "seeders": 1, "size": 5}
    info = api.request("GET", f"/api/blobs/{h}")
    assert info.json()["pointer"] == f"version marrowfen-lfs/1\noid sha256:{h}\nsize 5\n"
    assert list(info.json()) == ["blob_id", "leechers", "piece_count", "piece_size", "pointer", "seeders", "size"]
    assert api.request("GET", "/api/blobs/zz").status == 400
    assert api.request("DELETE", f"/api/blobs/{h}").status == 401
    assert api.request("DELETE", f"/api/blobs/{h}", headers=api.auth()).status == 200
    assert api.request("DELETE", f"/api/blobs/{h}", headers=api.auth()).status == 200
    assert api.request("GET", f"/api/blobs/{h}").status == 404
    assert h not in {b["blob_id"] for b in api.request("GET", "/api/blobs").json()}

    # A blob whose metadata file went missing is still listed, with nulls.
    (api.root / "data" / "blobs" / h2[:2] / h2[2:4] / f"{h2}.meta.json").unlink()
    row = {b["blob_id"]: b for b in api.request("GET", "/api/blobs").json()}[h2]
    assert (row["size"], row["piece_count"], row["piece_size"]) == (None, None, None)
    assert api.request("GET", f"/api/blobs/{h2}/meta").status == 404


def test_raw_upload_limit(api):
    limit = 268435456
    ok = api.request("POST", "/api/blobs/upload", body=bytes(limit), headers=api.auth())
    assert ok.status == 200 and ok.json()["size"] == limit
    # One byte more is refused from its declared length, before the body is sent.
    with socket.create_connection(("127.0.0.1", api.api_port), timeout=10) as s:
        s.sendall(f"POST /api/blobs/upload HTTP/1.1\r\nhost: x\r\nauthorization: Bearer {api.token}\r\n"
                  f"content-length: {limit + 1}\r\n\r\n".encode())
        assert s.recv(4096).startswith(b"HTTP/1.1 413 ")


def test_serving_routes_by_credential(api, tmp_path):
    h = put_blob(api.root / "data", b"served bytes")
    stranger = os.urandom(32)
    paths = [f"/api/blobs/{h}/download", f"/api/blobs/{h}/meta", f"/api/blobs/{h}/pieces/0"]
    for path in paths:
        # Without access lists every blob is open: no credential, a signed peer, a stale signature
        # (anonymous, still served), the local token, a job token with contents read.
        cases = [{}, signed(stranger, "GET", path), signed(stranger, "GET", path, int(time.time()) - 301),
                 api.auth(), {"authorization": "Bearer " + job_token(api, "j1", {"contents": "read"})}]
        for headers in cases:
            r = api.request("GET", path, headers=headers)
            assert r.status == 200, (path, headers, r)
        assert api.request("GET", path.replace(h, "x" * 64)).status == 400
    missing = "00" * 32
    assert api.request("GET", f"/api/blobs/{missing}/download").status == 404
    assert api.request("GET", f"/api/blobs/{missing}/meta").status == 404
    assert api.request("GET", f"/api/blobs/{missing}/pieces/0").status == 404


def test_upload_with_job_tokens_stays_inside_the_job_folder(api, tmp_path):
    job = "6f1c2a9e-0000-4000-8000-000000000001"
    folder = api.root / "data" / "jobs" / job / "workspace"
    folder.mkdir(parents=True)
    artifact = folder / "out.bin"
    artifact.write_bytes(b"artifact")
    (folder / "key").symlink_to(api.key_path)
    write = {"authorization": "Bearer " + job_token(api, job, {"contents": "write"})}
    read = {"authorization": "Bearer " + job_token(api, job, {"contents": "read"})}
    other = {"authorization": "Bearer " + job_token(api, "other-job", {"contents": "write"})}
    foreign = {"authorization": "Bearer " + job_token(api, job, {"contents": "write"}, seed=os.urandom(32))}
    expired = {"authorization": "Bearer " + job_token(api, job, {"contents": "write"}, exp_in=-5)}

    ok = api.request("POST", "/api/blobs", json_body={"path": str(artifact)}, headers=write)
    assert ok.status == 200 and ok.json()["blob_id"] == hashlib.sha256(b"artifact").hexdigest()
    for path, headers, status in [
        (api.key_path, write, 403),                       # the node's key: outside the job folder
        (folder / "key", write, 403),                     # a link out of it
        (str(folder) + "/../../../../identity.key", write, 403),
        (api.token_path, write, 403),
        (artifact, other, 403),                           # another job's token
        (artifact, read, 403),                            # no contents write
        (artifact, foreign, 401),                         # minted by another node
        (artifact, expired, 401),
        (artifact, {}, 401),
    ]:
        r = api.request("POST", "/api/blobs", json_body={"path": str(path)}, headers=headers)
        assert r.status == status, (path, headers, r)
    # The local token keeps the full form.
    assert api.request("POST", "/api/blobs", json_body={"path": str(api.key_path)}, headers=api.auth()).status == 200
    # Raw bytes need contents write too.
    assert api.request("POST", "/api/blobs/upload", body=b"x", headers=read).status == 403
    assert api.request("POST", "/api/blobs/upload", body=b"x", headers=write).status == 200


def test_fetch_and_transfer_routes(api):
    have = put_blob(api.root / "data", b"here already")
    assert api.request("POST", f"/api/blobs/{have}/fetch").status == 401
    r = api.request("POST", f"/api/blobs/{have}/fetch", headers=api.auth())
    assert r.json() == {"blob_id": have, "status": "have"}
    want = "ab" * 32
    for _ in range(2):
        r = api.request("POST", f"/api/blobs/{want}/fetch", headers=api.auth())
        assert r.json() == {"blob_id": want, "status": "fetching", "sources": 0,
                            "note": "no source known yet: no node that has this blob has been found; it is "
                                    "looked up in the DHT"}
    assert api.request("POST", "/api/blobs/zz/fetch", headers=api.auth()).status == 400
    # The queued blob shows in the transfer list as waiting, with the reason, until a source comes.
    rows = api.request("GET", "/api/transfers").json()
    assert [(t["blob_id"], t["state"], t["progress"]) for t in rows] == [(want, "Waiting", 0.0)]
    assert rows[0]["reason"].startswith("no source known")
    assert api.request("GET", f"/api/transfers/{want}").json() == rows[0]
    assert api.request("GET", f"/api/transfers/{'cd' * 32}").status == 404
    assert api.request("GET", "/api/transfers/zz").status == 400
