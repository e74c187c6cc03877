"""Every hostile request the daemon has been seen to fall over on, fired at one running daemon
while another client keeps asking for /api/id: each is refused with its own answer, and /api/id
keeps answering from start to end."""
import http.client
import os
import resource
import socket
import subprocess
import threading
import time

import requests

from api_util import read_to_end
from exchange_util import bind_push, git, hosting_node, push_headers, signed_push

JSON = {"content-type": "application/json"}
WATCHER = "127.0.0.9"


def call(n, method, path, body=None, headers=None, source="127.0.0.1", timeout=30):
    c = http.client.HTTPConnection("127.0.0.1", n.api_port, timeout=timeout, source_address=(source, 0))
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        c.close()


def raw(port, data: bytes, source):
    s = socket.create_connection(("127.0.0.1", port), timeout=15, source_address=(source, 0))
    if data:
        s.sendall(data)
    return s


class Watcher(threading.Thread):
    """Asks for /api/id from an address of its own, over and over, noting every miss."""

    def __init__(self, n):
        super().__init__(daemon=True)
        self.n, self.stop, self.misses, self.answers, self.longest = n, threading.Event(), [], 0, 0.0

    def run(self):
        while not self.stop.is_set():
            t0 = time.time()
            try:
                status, _, _ = call(self.n, "GET", "/api/id", source=WATCHER, timeout=10)
                if status == 200:
                    self.answers += 1
                else:
                    self.misses.append(status)
            except OSError as e:
                self.misses.append(repr(e))
            self.longest = max(self.longest, time.time() - t0)
            time.sleep(0.2)


def slow_head(port, result):
    # A byte every few seconds never completes a head: answered 408 after the head's time.
    s = raw(port, b"GET /api/id HTTP/1.1\r\n", "127.0.0.5")
    s.settimeout(3)
    t0, answer = time.time(), b""
    while not answer and time.time() - t0 < 80:
        try:
            answer = s.recv(65536)
        except socket.timeout:
            s.sendall(b"X")
    s.close()
    result.append(answer.split(b"\r\n", 1)[0])


def test_every_hostile_request_at_once_leaves_the_daemon_serving(tmp_path):
    n = hosting_node(tmp_path)
    env, hosted, head = n.git_env(), n.hosted, n.head
    watcher = Watcher(n)
    watcher.start()
    slow = []
    trickle = threading.Thread(target=slow_head, args=(n.api_port, slow), daemon=True)
    trickle.start()
    try:
        log_before = len(n.daemon.output())

        # Deep nesting and numbers out of range, without credentials.
        deep = b"[" * 90000 + b"]" * 90000
        for path in ("/api/repos", "/api/repos/clone", "/api/repos/proj/acl"):
            status, _, body = call(n, "POST", path, deep, JSON, source="127.0.0.11")
            assert status == 400 and body.endswith(b"recursion limit exceeded"), (path, status, body[:200])
        for body in (b"[1e999999]", b"9" * (2 * 1024 * 1024)):
            status, _, answer = call(n, "POST", "/api/profile", body, JSON, source="127.0.0.12")
            assert status == 400 and len(answer) < 400, (status, answer[:200])

        # Heads too large, framing the server does not speak.
        s = raw(n.api_port, b"GET /api/id HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n", "127.0.0.13")
        assert read_to_end(s).startswith(b"HTTP/1.1 431 "), "1 MiB head"
        s.close()
        s = raw(n.api_port, b"POST /api/profile HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
                b"GET /api/id HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.13")
        got = read_to_end(s)
        s.close()
        assert got.startswith(b"HTTP/1.1 400 ") and got.count(b"HTTP/1.1 ") == 1, got[:200]

        # One address holding idle connections on both ports takes only its own share.
        held = [raw(n.api_port, b"", "127.0.0.14") for _ in range(64)]
        held += [raw(n.p2p_port + 1, b"", "127.0.0.14") for _ in range(64)]
        try:
            time.sleep(0.5)
            r = subprocess.run(["git", "ls-remote", f"git://127.0.0.1:{n.p2p_port + 1}/proj"], env=env,
                               capture_output=True, text=True, timeout=60)
            assert r.returncode == 0 and head in r.stdout, r.stderr
        finally:
            for s in held:
                s.close()

        # Identity files: one too large to read, names the file system cannot take, a NUL.
        sparse = tmp_path / "huge.key"
        with open(sparse, "wb") as f:
            f.truncate(3 << 30)
        out = tmp_path / "out"
        out.mkdir()
        for path, value in [("/api/identity/import", str(sparse)), ("/api/identity/export", str(out / ("k" * 300))),
                            ("/api/identity/export", str(out / "key") + "\0.txt")]:
            r = requests.post(n.url + path, json={"path": value}, headers=n.auth(), timeout=30)
            assert r.status_code == 422, (path, r.status_code, r.text[:200])

        # A page under a rebound name gets neither the interface nor the token, and a foreign
        # page's request is refused before it changes anything.
        status, headers, _ = call(n, "GET", "/", headers={"Host": f"evil.example:{n.api_port}"}, source="127.0.0.15")
        assert status == 421 and "set-cookie" not in headers
        status, _, _ = call(n, "POST", "/api/repos", b'{"path":"/tmp"}', {**JSON, **n.auth(),
                            "Origin": f"http://evil.example:{n.api_port}"}, source="127.0.0.15")
        assert status == 403

        # A push the disk cannot hold, under a file-size limit.
        _, hard = resource.prlimit(n.daemon.proc.pid, resource.RLIMIT_FSIZE)
        resource.prlimit(n.daemon.proc.pid, resource.RLIMIT_FSIZE, (1 << 20, hard))
        try:
            upd = [{"pusher": n.peer_id, "ref_name": "refs/heads/big", "new_sha": head, "old_sha": ""}]
            r = signed_push(n, n.peer_id, "proj", upd, os.urandom(2 << 20))
            assert r.status_code == 507, (r.status_code, r.text[:200])
        finally:
            resource.prlimit(n.daemon.proc.pid, resource.RLIMIT_FSIZE, (hard, hard))

        # A signed push sent again after its ref was deleted does not bring the ref back.
        create = push_headers(n, "proj", bind_push([dict(upd[0], ref_name="refs/heads/x")], n.peer_id), b"")
        push = {**create, "Content-Type": "application/x-git-bundle", **n.auth()}
        url = f"{n.url}/api/remote/{n.peer_id}/proj/push"
        assert requests.post(url, headers=push, timeout=30).json() == {"ok": True}
        delete = [{"pusher": n.peer_id, "ref_name": "refs/heads/x", "new_sha": "", "old_sha": head}]
        assert signed_push(n, n.peer_id, "proj", delete, b"").json() == {"ok": True}
        assert requests.post(url, headers=push, timeout=30).json()["ok"] is False
        assert git("rev-parse", "--verify", "-q", "refs/heads/x", cwd=hosted, env=env, check=False).stdout == ""

        trickle.join(90)
        assert slow == [b"HTTP/1.1 408 Request Timeout"]
        # The refused bodies did not go into the log whole.
        assert len(n.daemon.output()) - log_before < 64 * 1024
    finally:
        watcher.stop.set()
        watcher.join(15)
        alive = n.daemon.proc.poll() is None
        n.stop()
    assert alive
    assert watcher.misses == [] and watcher.answers > 0, watcher.misses[:5]
    assert watcher.longest < 5, watcher.longest

