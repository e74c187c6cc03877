"""Deadlines that fit the work: a request body that keeps arriving is never cut by the request's
60 s, one that stops is cut once nothing came for 60 s, and a clone has its own 600 s."""
import hashlib
import os
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from api_util import Api
from test_api_guards import read_reply

MIB = 1024 * 1024


def upload_head(api, length):
    return (f"POST /api/blobs/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {api.token}\r\n"
            f"Content-Type: application/octet-stream\r\nContent-Length: {length}\r\n\r\n").encode()


def test_a_trickled_upload_lands_and_a_stalled_one_is_cut(tmp_path):
    api = Api(tmp_path / "a").start()
    try:
        # The stalled one: a first piece, then nothing more.
        stalled = socket.create_connection(("127.0.0.1", api.api_port), timeout=120)
        stalled.sendall(upload_head(api, 8 * MIB) + b"\0" * MIB)
        stalled_at = time.monotonic()
        cut = {}

        def watch_stalled():
            cut["reply"] = read_reply(stalled)
            cut["after"] = time.monotonic() - stalled_at

        watcher = threading.Thread(target=watch_stalled, daemon=True)
        watcher.start()

        # 256 MiB, the route's largest, at 1 MiB/s: more than four minutes of a body still moving.
        size = 256 * MIB
        piece = os.urandom(MIB)
        digest = hashlib.sha256()
        s = socket.create_connection(("127.0.0.1", api.api_port), timeout=120)
        s.sendall(upload_head(api, size))
        started = time.monotonic()
        for i in range(size // MIB):
            chunk = piece[i % 7:] + piece[:i % 7]  # no two neighbouring pieces alike
            s.sendall(chunk)
            digest.update(chunk)
            pause = started + (i + 1) - time.monotonic()
            if pause > 0:
                time.sleep(pause)  # the pace of the trickle, not a wait for a state
        status, body = read_reply(s)
        assert status == b"HTTP/1.1 200 OK", (status, body[:300])
        assert digest.hexdigest().encode() in body
        assert time.monotonic() - started > 250

        watcher.join(timeout=30)
        status, body = cut["reply"]
        assert (status, body) == (b"HTTP/1.1 408 Request Timeout", b"request timed out")
        assert 59 <= cut["after"] < 80, cut["after"]
        assert api.request("GET", "/api/id").status == 200
    finally:
        api.stop()


class SlowGit:
    """An HTTP git remote that answers its first request only after `hold` seconds, with 404."""

    def __init__(self, hold):
        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                time.sleep(hold)
                self.send_response(404)
                self.send_header("content-length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_a_clone_is_not_cut_by_the_request_time_out(tmp_path):
    api = Api(tmp_path / "a").start()
    remote = SlowGit(75)
    try:
        dest = tmp_path / "copies"
        dest.mkdir()
        started = time.monotonic()
        c = api.conn(timeout=200)
        body = f'{{"url": "http://127.0.0.1:{remote.port}/x.git", "dest": "{dest}"}}'
        c.request("POST", "/api/repos/clone", body=body,
                  headers={**api.auth(), "content-type": "application/json"})
        r = c.getresponse()
        answer = r.read()
        # git itself gave up on the remote's answer: the clone failed, the request was not cut.
        assert r.status == 502, (r.status, answer)
        assert b"git clone failed" in answer
        assert time.monotonic() - started >= 74
    finally:
        remote.close()
        api.stop()
