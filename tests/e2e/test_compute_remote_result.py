"""The remote result route of a real submitting daemon: its job is matched to a real worker that
holds it without running it, and results signed here with that worker's key (and others') come
in. Only the matched worker's result counts, only a worker-signed result is taken, and each
outcome is scored, booked and shown."""
import hashlib
import json
import math
import os
import time

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from market_util import Market, wait_until
from result_util import message_digest, result_digest

# A worker in local mode takes a job that needs a container, and never claims it.
JOB = """name: held
docker_image: alpine:3
timeout_secs: 60
container: {image: "alpine:3"}
steps:
  - name: s
    run: "true"
"""


# One that a worker in local mode runs.
RUN = """name: runs
docker_image: alpine:3
timeout_secs: 60
steps:
  - name: s
    run: "echo ran"
"""


class Key:
    def __init__(self, seed):
        self.key = Ed25519PrivateKey.from_private_bytes(seed)
        self.peer_id = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()


def result_message(job_id, worker: Key, exit_code=0, stdout="done\n", ms=4321, result_signer=None, failure=None):
    sha = lambda s: hashlib.sha256(s.encode()).hexdigest()
    m = {"job_id": job_id, "worker_id": worker.peer_id, "result_id": "" if failure else os.urandom(8).hex(),
         "exit_code": -1 if failure else exit_code, "stdout_hash": "" if failure else sha(stdout),
         "stderr_hash": "" if failure else sha(""), "stdout_tail": "" if failure else stdout,
         "stderr_tail": failure or "", "artifact_hashes": [], "artifact_blobs": [],
         "execution_time_ms": 0 if failure else ms, "outputs": {} if failure else {"k": "v"},
         "summary_md": "", "peak_cpu_percent": 0.0, "peak_ram_mb": 0, "disk_used_mb": 0}
    m["result_signature"] = [] if failure else list((result_signer or worker).key.sign(result_digest(m)))
    m["signature"] = list(worker.key.sign(message_digest(m)))
    return m


@pytest.fixture
def market(tmp_path):
    m = Market(tmp_path, {"README": "x\n"})
    try:
        m.c.stop()
        yield m
    finally:
        m.close()


def seed_of(n):
    return (n.node.config_dir / "identity.key").read_bytes()[:32]


def matched_job(m):
    job_id = m.a.submit(JOB, m.commit)
    m.a.wait_status(job_id, ("matched",))
    return job_id


def post(a, body, token="cluster"):
    return a.call("POST", "/api/compute/remote/result", body, token=token)


def test_results_from_the_matched_worker_only(market):
    a, b, c = market.a, market.b, market.c
    wb, wc = Key(seed_of(b)), Key(seed_of(c))
    job_id = matched_job(market)
    # A claimed run time counts only as far as A saw the time pass: B's 4321 ms below need 4.4 s
    # from the offer.
    time.sleep(4.5)
    ok = result_message(job_id, wb, exit_code=2)
    bad_msg = dict(ok, stdout_tail="changed after signing")

    assert post(a, ok, token=None) == (401, b"")
    status, body = post(a, {"job_id": 5}, token=None)
    assert status == 422 and body.startswith(b"Failed to deserialize the JSON body")
    assert post(a, bad_msg) == (400, b"")
    assert post(a, result_message("no-such-job", wb)) == (404, b"")
    assert post(a, result_message(job_id, wc)) == (200, b'{"ok":false,"reason":"job not matched to this worker"}')
    # Signed as a message by B, but the result itself by C: refused, counted as a dispute.
    assert post(a, result_message(job_id, wb, result_signer=wc)) == (
        200, b'{"ok":false,"reason":"result signature invalid"}')
    assert a.job(job_id)["status"] == "matched"

    # B's own result with exit code 2: the job fails with the code, the result is kept, B ran it.
    assert post(a, ok) == (200, b'{"ok":true}')
    view = a.job(job_id)
    assert view["status"] == "failed" and view["result"]["exit_code"] == 2 and view["result"]["worker_id"] == wb.peer_id
    assert post(a, ok) == (200, b'{"ok":false,"reason":"job not matched to this worker"}')
    # 4321 ms unpaid: 5 compute-seconds taken from B.
    wait_until(lambda: a.get_json("/api/compute/credit")["taken_secs"] == 5, "the credit booking")

    # A failure report from the worker of a second job fails it with the worker's text.
    second = matched_job(market)
    assert post(a, result_message(second, wb, failure="could not fetch the repository")) == (200, b'{"ok":true}')
    assert a.job(second)["status"] == "failed" and "result" not in a.job(second)

    rep = a.registry()[wb.peer_id]["reputation"]
    assert (rep["total_jobs"], rep["successful_jobs"], rep["failed_jobs"], rep["disputed_jobs"]) == (3, 1, 1, 1)
    assert rep["score"] == pytest.approx(0.8 / 3 - 0.5 / 3 + 0.2)


def test_a_forged_run_time_books_no_more_than_was_seen(market):
    # B claims 100 hours for a job it held a few seconds: A books what it saw pass since the
    # offer, its deficit stays within the allowance, and it goes on submitting after a restart.
    a, b = market.a, market.b
    wb = Key(seed_of(b))
    begun = time.monotonic()
    job_id = matched_job(market)
    assert post(a, result_message(job_id, wb, ms=360_000_000)) == (200, b'{"ok":true}')
    seen = math.ceil(time.monotonic() - begun)
    assert a.job(job_id)["status"] == "completed"
    credit = wait_until(lambda: (lambda c: c if c["taken_secs"] else None)(a.get_json("/api/compute/credit")),
                        "the credit booking")
    assert 1 <= credit["taken_secs"] <= seen and credit["may_spend"] is True, (credit, seen)
    a.wait_log(f"disputed run time of job {job_id}: worker {b.peer_id} claims 360000000 ms")

    a.restart()
    assert a.get_json("/api/compute/credit")["taken_secs"] == credit["taken_secs"]
    status, payload = a.call("POST", "/api/compute/jobs", {"repo_name": "site", "commit_sha": market.commit,
                                                          "job_config_yaml": JOB, "max_payment_sats": 100,
                                                          "preferred_chain": "credit"})
    assert status == 200, (status, payload)


class Relay:
    """Passes requests on to a daemon's API. `before(path, body)` may answer in its place with
    (status, payload); `after(path, body, payload)` runs before the daemon's answer goes back."""

    def __init__(self, target_port, before=None, after=None):
        import http.client
        import threading
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _relay(self, method):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length) if length else None
                own = before(self.path, body) if before else None
                if own:
                    status, payload, headers = own[0], own[1], []
                else:
                    c = http.client.HTTPConnection("127.0.0.1", target_port, timeout=60)
                    sent = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "content-length")}
                    c.request(method, self.path, body=body, headers=sent)
                    r = c.getresponse()
                    status, payload, headers = r.status, r.read(), r.getheaders()
                    c.close()
                    if after:
                        after(self.path, body, payload)
                self.send_response(status)
                for k, v in headers:
                    if k.lower() not in ("content-length", "connection", "transfer-encoding"):
                        self.send_header(k, v)
                self.send_header("content-length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def do_GET(self):
                self._relay("GET")

            def do_POST(self):
                self._relay("POST")

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def submitter_and_worker(tmp_path, nodes, proxies, a_for_b=None, b_for_a=None):
    """Worker B and submitter A hosting "site", each reaching the other's API through a relay
    made by `a_for_b(a)` / `b_for_a(b)` when given. Gives A, B and the commit."""
    from market_util import WORKER, MarketNode, make_repo

    commit = make_repo(tmp_path / "site", {"README": "x\n"})
    b = MarketNode(tmp_path / "b", extra=WORKER)
    nodes.append(b)
    b.wait_log("Announcing compute worker")
    a = MarketNode(tmp_path / "a", bootstrap=[f"/ip4/127.0.0.1/tcp/{b.p2p_port}/api/{b.api_port}"],
                   repos=[("site", tmp_path / "site")], start=False)
    nodes.append(a)
    if b_for_a:
        proxies.append(b_for_a(b, a))
        a.config_path.write_text(a.config_path.read_text().replace(f"/api/{b.api_port}", f"/api/{proxies[-1].port}"))
    a.start()
    wait_until(lambda: b.peer_id in a.registry(), "B's offer in A's registry")
    # B needs A's API address to take the job (see Market).
    a_port = a.api_port
    if a_for_b:
        proxies.append(a_for_b(a))
        a_port = proxies[-1].port
    b.add_bootstrap(f"/ip4/127.0.0.1/tcp/{a.p2p_port}/api/{a_port}")
    b.restart()
    wait_until(lambda: any(f"/mf/{a.peer_id}" in e for e in b.get_json("/api/peers")["discovered_peers"]),
               "A among B's known peers")
    return a, b, commit


def test_a_result_before_the_acceptance_is_read_counts(tmp_path):
    # B's result reaches A while A still waits for B's answer to the offer: it is the match's
    # result, not "job not matched to this worker".
    early = []

    def answer_late(b, a):
        def after(path, body, payload):
            if path == "/api/compute/remote/submit" and b'"accepted":true' in payload:
                early.append(post(a, result_message(json.loads(body)["job_id"], Key(seed_of(b)))))
        return Relay(b.api_port, after=after)

    nodes, proxies = [], []
    try:
        a, b, commit = submitter_and_worker(tmp_path, nodes, proxies, b_for_a=answer_late)
        job_id = a.submit(JOB, commit)
        wait_until(lambda: early, "B's early result", timeout=90)
        assert early[0] == (200, b'{"ok":true}')
        view = a.wait_status(job_id, ("completed",))
        assert view["result"]["worker_id"] == b.peer_id
    finally:
        for n in nodes:
            n.stop()
        for p in proxies:
            p.close()


def test_a_result_refused_as_too_many_requests_is_sent_again(tmp_path):
    # A job B runs (a local one): A's API first answers its result 429, as the write limit
    # would; B tries again and A completes the job.
    refused = []

    def busy_at_first(a):
        def before(path, body):
            if path == "/api/compute/remote/result" and not refused:
                refused.append(json.loads(body)["job_id"])
                return 429, b"rate limit exceeded"
            return None
        return Relay(a.api_port, before=before)

    nodes, proxies = [], []
    try:
        a, b, commit = submitter_and_worker(tmp_path, nodes, proxies, a_for_b=busy_at_first)
        job_id = a.submit(RUN, commit)
        view = a.wait_status(job_id, ("completed",), timeout=120)
        assert refused == [job_id]
        assert view["result"]["worker_id"] == b.peer_id and view["result"]["exit_code"] == 0
        assert f"ship job {job_id}" in b.log() and "trying again" in b.log()
    finally:
        for n in nodes:
            n.stop()
        for p in proxies:
            p.close()
