"""Helpers for the peer-gossip tests: short upkeep timings, stand-in peers that answer over HTTP,
signed pushes, and an independent check of signed cache adverts."""
import base64
import hashlib
import json
import os
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import requests
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

# The 30 s pause becomes 1 s, the 1800 s stale period a few seconds.
STALE_SECS = 5


def fast_gossip_env(stale=STALE_SECS):
    return {"MARROWFEN_TEST_GOSSIP_PAUSE_SECS": "1", "MARROWFEN_TEST_PEER_STALE_SECS": str(stale)}


def wait_until(pred, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def known_peers(api_port):
    r = requests.get(f"http://127.0.0.1:{api_port}/api/peers", timeout=10)
    assert r.status_code == 200, r.text
    return r.json()["discovered_peers"]


def naming(entries, peer_id):
    return [e for e in entries if f"/mf/{peer_id}" in e]


class StandInPeer:
    """A daemon's HTTP face on loopback: fixed JSON answers by path; records every request."""

    def __init__(self, answers):
        self.answers = dict(answers)  # path -> JSON value
        self.requests = []  # (method, path, headers)
        peer = self

        class Handler(BaseHTTPRequestHandler):
            def _answer(self):
                length = int(self.headers.get("content-length") or 0)
                if length:
                    self.rfile.read(length)
                peer.requests.append((self.command, self.path, {k.lower(): v for k, v in self.headers.items()}))
                if self.path not in peer.answers:
                    self.send_response(404)
                    self.send_header("content-length", "0")
                    self.end_headers()
                    return
                body = json.dumps(peer.answers[self.path]).encode()
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = _answer
            do_POST = _answer

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def paths(self):
        return [p for _, p, _ in self.requests]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def new_key():
    seed = os.urandom(32)
    key = Ed25519PrivateKey.from_private_bytes(seed)
    return key, key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()


def signed_push(api_port, token, target, repo, updates, bundle, key):
    """A push request as the remote helper sends it, signed by `key` (the pusher of `updates`)."""
    refs = base64.b64encode(json.dumps(updates, separators=(",", ":")).encode()).decode()
    digest = hashlib.sha256(b"marrowfen:push:" + repo.encode() + b"\0" + refs.encode() + b"\0" +
                            hashlib.sha256(bundle).digest()).digest()
    sig = base64.b64encode(key.sign(digest)).decode()
    h = {"X-marrowfen-Push-Refs": refs, "X-marrowfen-Push-Sig": sig, "Content-Type": "application/x-git-bundle",
         "Authorization": f"Bearer {token}"}
    return requests.post(f"http://127.0.0.1:{api_port}/api/remote/{target}/{repo}/push", data=bundle, headers=h,
                         timeout=60)


def cache_advert_verifies(a):
    """Checks a cache advert's signature over its own layout: tag, owner, key and a zero byte, blob
    id, size (u64 LE), updated_at (i64 LE), hashed with SHA-256."""
    msg = (b"marrowfen:cache-announce:" + bytes.fromhex(a["owner"]) + a["key"].encode() + b"\0" +
           bytes.fromhex(a["blob_id"]) + struct.pack("<Q", a["size"]) + struct.pack("<q", a["updated_at"]))
    try:
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(a["owner"])).verify(bytes(a["signature"]),
                                                                              hashlib.sha256(msg).digest())
        return True
    except Exception:
        return False
