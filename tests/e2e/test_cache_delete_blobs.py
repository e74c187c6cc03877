"""Deleting a cache removes its blob only when nothing else uses it: a blob that was in the store
before the cache took it, or that a collection lists, stays. The blob a job uploaded for its own
cache goes with the cache's last key."""
import base64
import hashlib
import json
import os
import time

import pytest
import requests
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from exchange_util import ExchangeNode


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def job_token(node, job):
    """A contents-write job token as the node mints them, signed here with the node's key."""
    key = Ed25519PrivateKey.from_private_bytes(node.identity_seed())
    iss = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()
    payload = json.dumps({"v": 1, "iss": iss, "job": job, "scopes": {"contents": "write"},
                          "exp": int(time.time()) + 600}, separators=(",", ":"))
    p = b64url(payload.encode())
    return {"Authorization": "Bearer mfj." + p + "." + b64url(key.sign(p.encode()))}


@pytest.fixture
def node(tmp_path):
    n = ExchangeNode(tmp_path, "a")
    n.write_config([], "cluster")
    n.start()
    yield n
    n.stop()


def upload(n, data, headers):
    r = requests.post(n.url + "/api/blobs/upload", data=data, headers=headers, timeout=30)
    assert r.status_code == 200, r.text
    assert r.json()["blob_id"] == hashlib.sha256(data).hexdigest()
    return r.json()["blob_id"]


def save(n, body, headers):
    r = requests.post(n.url + "/api/caches", json=body, headers=headers, timeout=30)
    assert r.status_code == 200 and r.json()["status"] == "stored", r.text


def delete(n, key):
    r = requests.delete(f"{n.url}/api/caches/{key}", headers=n.auth(), timeout=30)
    assert r.status_code == 200, r.text
    return r.json()["bytes_freed"]


def present(n, blob):
    return requests.get(f"{n.url}/api/blobs/{blob}/download", headers=n.auth(), timeout=30).status_code == 200


def test_cache_delete_keeps_blobs_that_other_uses_hold(node, tmp_path):
    job = job_token(node, "job-1")

    # The operator's own blob, cached by a job: the cache never owned it, even across a restart.
    mine = os.urandom(3000)
    theirs = upload(node, mine, node.auth())
    save(node, {"key": "borrowed", "blob_id": theirs}, job)
    node.stop()
    node.start()
    assert delete(node, "borrowed") == 0
    assert present(node, theirs)

    # What a job's `cache save` does: upload the archive, then name it. The cache owns that blob,
    # and so does a second key over it; the last key takes it along.
    archive = os.urandom(5000)
    own = upload(node, archive, job)
    save(node, {"key": "deps-v1", "blob_id": own}, job)
    save(node, {"key": "deps-v1-again", "blob_id": own}, node.auth())
    assert delete(node, "deps-v1") == 0 and present(node, own)
    assert delete(node, "deps-v1-again") == len(archive)
    assert not present(node, own)

    # Another job cannot claim an upload that was not its own.
    other = upload(node, os.urandom(700), job)
    save(node, {"key": "grabbed", "blob_id": other}, job_token(node, "job-2"))
    assert delete(node, "grabbed") == 0 and present(node, other)

    # A blob stored from a path before any cache named it.
    f = tmp_path / "model.bin"
    f.write_bytes(os.urandom(4000))
    r = requests.post(node.url + "/api/blobs", json={"path": str(f)}, headers=node.auth(), timeout=30)
    assert r.status_code == 200, r.text
    stored = r.json()["blob_id"]
    save(node, {"key": "from-store", "path": str(f)}, node.auth())
    assert delete(node, "from-store") == 0 and present(node, stored)

    # A cache's own blob that a collection lists meanwhile.
    g = tmp_path / "weights.bin"
    g.write_bytes(os.urandom(6000))
    save(node, {"key": "shared-later", "path": str(g)}, node.auth())
    blob = hashlib.sha256(g.read_bytes()).hexdigest()
    r = requests.post(node.url + "/api/collections", headers=node.auth(), timeout=30,
                      json={"name": "w", "description": "", "files": [{"path": "w.bin", "blob_id": blob, "size": 6000}]})
    assert r.status_code == 200, r.text
    assert delete(node, "shared-later") == 0 and present(node, blob)

    # A blob a cache made from a path is the cache's to delete.
    h = tmp_path / "fresh.bin"
    h.write_bytes(os.urandom(2500))
    save(node, {"key": "made-here", "path": str(h)}, node.auth())
    assert delete(node, "made-here") == 2500
    assert not present(node, hashlib.sha256(h.read_bytes()).hexdigest())
