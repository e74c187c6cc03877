"""CI caches through real daemons: saved from a file, found by key and prefix, listed, deleted, and
restored on a second daemon that learnt of it from the first one's adverts."""
import hashlib
import time

import requests

from collab_util import Pair


def call(n, method, path, body=None, token=True):
    h = n.auth() if token else {}
    return requests.request(method, n.url + path, json=body, headers=h, timeout=60)


def test_caches_saved_found_deleted_and_restored_from_a_peer(tmp_path):
    pair = Pair(tmp_path)
    for n in (pair.a, pair.b):
        n.node.env["MARROWFEN_TEST_GOSSIP_PAUSE_SECS"] = "1"
    pair.start()
    a, b = pair.a, pair.b
    try:
        content = b"cached build output\n" * 1000
        f = tmp_path / "deps.tar"
        f.write_bytes(content)
        want = hashlib.sha256(content).hexdigest()

        r = call(a, "POST", "/api/caches", {"key": "deps-v1", "path": str(f)})
        assert (r.status_code, r.json()) == (200, {"blob_id": want, "key": "deps-v1", "size": len(content),
                                                   "status": "stored"})
        # The first writer of a key wins, whatever later saves name.
        other = tmp_path / "other"
        other.write_bytes(b"other")
        assert call(a, "POST", "/api/caches", {"key": "deps-v1", "path": str(other)}).json()["status"] == "hit"
        assert call(a, "POST", "/api/caches", ["deps-v1"]).json()["blob_id"] == want

        for key, status in [("k" * 128, 200), ("", 400), ("k" * 129, 400), ("a.b", 400), ("a/b", 400),
                            ("a b", 400), ("é", 400)]:
            r = call(a, "POST", "/api/caches", {"key": key, "path": str(other)})
            assert r.status_code == status, key
        assert call(a, "POST", "/api/caches", {"key": "none"}).status_code == 400
        assert call(a, "POST", "/api/caches", {"key": "dir", "path": str(tmp_path)}).status_code == 400
        assert call(a, "POST", "/api/caches", {"key": "bad-id", "blob_id": "zz"}).status_code == 400
        assert call(a, "POST", "/api/caches", {"key": "gone", "blob_id": "0" * 64}).status_code == 400
        # Another key over the same blob.
        r = call(a, "POST", "/api/caches", {"key": "deps-v1-copy", "blob_id": want, "path": "/nonexistent"})
        assert r.json()["status"] == "stored"
        assert call(a, "GET", "/api/caches", token=False).status_code == 401

        view = call(a, "GET", "/api/caches/deps-v1").json()
        assert (view["source"], view["blob_id"], view["size"]) == ("local", want, len(content))
        assert view["created_at"].endswith("+00:00")
        assert call(a, "GET", "/api/caches?prefix=deps-v").json()["key"] in ("deps-v1", "deps-v1-copy")
        assert call(a, "GET", "/api/caches?prefix=").status_code == 400
        assert call(a, "GET", "/api/caches?prefix=zzz").status_code == 404
        listed = call(a, "GET", "/api/caches/list").json()
        assert [row["key"] for row in listed["local"]] == ["deps-v1", "deps-v1-copy", "k" * 128]
        assert all("blob_id" not in row for row in listed["local"])

        # b hears of a's caches through the peer exchange and restores one, checked against the advert.
        deadline = time.time() + 60
        while time.time() < deadline:
            remote = call(b, "GET", "/api/caches/list").json()["remote"]
            if any(row["key"] == "deps-v1" for row in remote):
                break
            time.sleep(0.5)
        else:
            raise AssertionError("b never saw a's advert: " + pair.logs()[-3000:])
        got = call(b, "GET", "/api/caches/deps-v1")
        assert got.status_code == 200, got.text
        got = got.json()
        assert (got["source"], got["peer"], got["blob_id"], got["size"]) == ("peer", a.peer_id, want, len(content))
        body = requests.get(f"{b.url}/api/blobs/{want}/download", headers=b.auth(), timeout=30)
        assert body.status_code == 200 and hashlib.sha256(body.content).hexdigest() == want
        # Now local on b.
        assert call(b, "GET", "/api/caches/deps-v1").json()["source"] == "local"

        # Deleting a key whose blob another key uses keeps the blob.
        assert call(a, "DELETE", "/api/caches/deps-v1").json() == {"bytes_freed": 0, "key": "deps-v1", "removed": True}
        assert requests.get(f"{a.url}/api/blobs/{want}/download", headers=a.auth(), timeout=30).status_code == 200
        assert call(a, "DELETE", "/api/caches/deps-v1").status_code == 404
        assert call(a, "DELETE", "/api/caches/deps-v1-copy").json()["bytes_freed"] == len(content)
    finally:
        pair.stop()
