"""Floods of model runs against a real daemon with the stand-in runner (llm_runner.sh): 150 streamed
calls signed with keys made up for the purpose get only the few slots other callers share, the rest
429 at once; one caller gets no more than its own few; the local user still runs beside the flood;
/api/id answers within a second throughout and memory comes back afterwards."""
import http.client
import json
import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from api_util import peer_call_headers
from bounds_util import ASAN_SMALL_QUARANTINE, IdProbe, memory_back, settled_rss
from conftest import Node
from node_util import NodeDaemon

RUNNER = str(Path(__file__).resolve().parent / "llm_runner.sh")
# The daemon's bounds: runs at once of all callers but the local user, and of any one of them.
OTHERS = 4
PER_CALLER = 2


class Daemon:
    def __init__(self, tmp_path):
        node = Node(tmp_path / "a")
        node.env["MF_LLM_BACKEND"] = RUNNER
        node.env["ASAN_OPTIONS"] = ASAN_SMALL_QUARANTINE
        self.d = NodeDaemon(node)
        self.port = self.d.api_port
        self.token = (node.home / ".local/share/marrowfen/api.token").read_text()
        self.url = f"http://127.0.0.1:{self.port}"

    def call(self, method, path, body=None, headers=None, timeout=60, source="127.0.0.1"):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout, source_address=(source, 0))
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        out = r.read()
        c.close()
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), out

    def local(self, method, path, doc):
        return self.call(method, path, json.dumps(doc), {"content-type": "application/json",
                                                         "authorization": "Bearer " + self.token})

    def signed(self, key, path, doc, source="127.0.0.1"):
        body = json.dumps(doc).encode()
        h = {"content-type": "application/json", **peer_call_headers(key, "POST", path, body)}
        return self.call("POST", path, body, h, timeout=120, source=source)


def _parent(pid):
    try:
        return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return 0


def runners(daemon_pid):
    """Stand-in runner processes of this daemon alive now (zombies not counted); other tests
    running at the same time use the same stand-in."""
    n = 0
    for p in Path("/proc").iterdir():
        if not p.name.isdigit():
            continue
        try:
            if RUNNER.encode() not in (p / "cmdline").read_bytes() or \
                    (p / "stat").read_text().rsplit(")", 1)[1].split()[0] == "Z":
                continue
        except OSError:
            continue
        pid, hops = int(p.name), 0
        while pid > 1 and pid != daemon_pid and hops < 32:
            pid, hops = _parent(pid), hops + 1
        if pid == daemon_pid:
            n += 1
    return n


def make_model(d, tmp_path):
    f = tmp_path / "m.gguf"
    f.write_bytes(os.urandom(4000))
    status, _, reply = d.local("POST", "/api/blobs", {"path": str(f)})
    assert status == 200, reply
    entry = {"path": "m.gguf", "blob_id": json.loads(reply)["blob_id"], "size": 4000}
    status, _, made = d.local("POST", "/api/collections", {"name": "tiny", "description": "", "files": [entry]})
    assert status == 200, made
    return json.loads(made)["id"]


def test_floods_of_runs_are_bounded_and_the_local_user_keeps_room(tmp_path):
    d = Daemon(tmp_path)
    try:
        mid = make_model(d, tmp_path)
        stream_path = f"/api/models/{mid}/infer/stream"
        whole_path = f"/api/models/{mid}/infer"
        pid = d.d.daemon.proc.pid
        idle = settled_rss(pid)
        most = [0]
        watching = threading.Event()

        def watch():
            while not watching.is_set():
                most[0] = max(most[0], runners(pid))
                time.sleep(0.05)
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()

        with IdProbe(d.url) as probe:
            # 150 streamed calls at once, each under a key of its own and from an address of its
            # own, so the per-address rate limit plays no part.
            start = threading.Barrier(150)

            def flood(i):
                key = Ed25519PrivateKey.generate()
                start.wait()
                return d.signed(key, stream_path, {"prompt": "tick 3 6", "timeout_secs": 60},
                                source=f"127.0.1.{i + 1}")

            with ThreadPoolExecutor(max_workers=150) as pool:
                pending = [pool.submit(flood, i) for i in range(150)]
                # While the flood runs: the local user still gets runs, whole and streamed.
                time.sleep(2)
                status, _, body = d.local("POST", whole_path, {"prompt": "split"})
                assert status == 200, body
                assert json.loads(body)["completion"] == "caf\u00e9!"
                status, _, body = d.local("POST", stream_path, {"prompt": "split"})
                assert status == 200 and b'"chunk":"caf"' in body, body
                answers = [f.result() for f in pending]

            statuses = sorted(s for s, _, _ in answers)
            assert statuses == [200] * OTHERS + [429] * (150 - OTHERS), statuses
            for status, headers, body in answers:
                if status == 429:
                    assert body == b"" and headers["retry-after"] == "5"
                else:
                    assert body.count(b'"chunk":"tick ') == 3 and b'"done"' in body, body

            # One caller gets its own few, however free the slots are.
            key = Ed25519PrivateKey.generate()
            with ThreadPoolExecutor(max_workers=3) as pool:
                got = sorted(s for s, _, _ in pool.map(
                    lambda _: d.signed(key, whole_path, {"prompt": "tick 2 3", "timeout_secs": 60}), range(3)))
            assert got == [200] * PER_CALLER + [429]
            # Slots come back when runs end.
            status, _, body = d.signed(key, whole_path, {"prompt": "split"})
            assert status == 200 and json.loads(body)["completion"] == "caf\u00e9!"
        watching.set()
        watcher.join()
        probe.check()
        # Never more runner processes than the flood's share and the local user's two runs.
        assert 0 < most[0] <= OTHERS + 2, most[0]
        assert d.d.daemon.proc.poll() is None
        assert memory_back(pid, idle) <= idle + 64
        status, _, doc = d.call("GET", "/api/status")
        served = json.loads(doc)["peer_served"]
        assert (served["stream_requests"], served["requests"]) == (OTHERS, PER_CALLER + 1)
    finally:
        d.d.stop()
