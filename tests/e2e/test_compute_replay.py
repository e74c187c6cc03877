"""Messages a real submitter sent to its worker, captured on the loopback and sent again with the
cluster token: to the chosen worker after the submitter cancelled the job, after that worker
restarted with a copied cancel sent first, and to a second worker the submitter never chose.
Each time nothing is taken or run, and the submitter's and the workers' credit views agree."""
import hashlib
import json
import threading

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from market_util import WORKER, MarketNode, make_repo, wait_until
from test_compute_remote_result import Relay

QUICK = """name: quick
docker_image: alpine:3
timeout_secs: 60
steps:
  - name: s
    run: "echo ran"
"""

LONG = """name: long
docker_image: alpine:3
timeout_secs: 900
steps:
  - name: s
    run: "sleep 600"
"""

NOT_CONFIRMED = "submitter did not confirm the match: "


class Capture:
    """Every request the submitter sends the worker through the relay: (path, body, answer)."""

    def __init__(self):
        self.seen = []
        self.lock = threading.Lock()

    def after(self, path, body, payload):
        with self.lock:
            self.seen.append((path, body, payload))

    def body(self, path, job_id):
        with self.lock:
            for p, body, _ in self.seen:
                if p == path and body and json.loads(body).get("job_id") == job_id:
                    return body
        return None

    def wait(self, path, job_id):
        return wait_until(lambda: self.body(path, job_id), f"{path} of {job_id} through the relay", timeout=90)


def credit(node, peer):
    """(given, taken) compute-seconds of `node`'s credit view for `peer`."""
    for p in node.get_json("/api/compute/credit")["peers"]:
        if p["peer_id"] == peer.peer_id:
            return p["given_secs"], p["taken_secs"]
    return 0, 0


def replay(worker, body):
    status, payload = worker.call("POST", "/api/compute/remote/submit", raw=body, token="cluster",
                                  headers={"content-type": "application/json"})
    return status, json.loads(payload) if payload else None


def replay_cancel(worker, body):
    return worker.call("POST", "/api/compute/remote/cancel", raw=body, token="cluster",
                       headers={"content-type": "application/json"})[0]


def holds_nothing_of(worker, job_id):
    assert worker.call("GET", f"/api/compute/jobs/{job_id}")[0] == 404
    assert job_id not in [j["id"] for j in worker.get_json("/api/compute/jobs")]
    assert not (worker.data / "jobs" / "repos" / job_id).exists()


def signed_cancel(seed, submitter, job_id, reason="submitter cancelled"):
    """A cancel the submitter signed, as one copied off the wire would be."""
    h = hashlib.sha256(b"marrowfen:job-cancel:" + job_id.encode() + bytes.fromhex(submitter) + reason.encode())
    sig = Ed25519PrivateKey.from_private_bytes(seed).sign(h.digest())
    return json.dumps({"job_id": job_id, "submitter": submitter, "reason": reason, "signature": list(sig)}).encode()


def test_captured_submissions_and_cancels_replay_nowhere(tmp_path):
    commit = make_repo(tmp_path / "site", {"README": "hi\n"})
    nodes, relays = [], []
    try:
        b = MarketNode(tmp_path / "b", extra=WORKER)
        nodes.append(b)
        b.wait_log("Announcing compute worker")
        capture = Capture()
        relays.append(Relay(b.api_port, after=capture.after))
        # A reaches B's API through the relay, which sees every message A sends B.
        a = MarketNode(tmp_path / "a", bootstrap=[f"/ip4/127.0.0.1/tcp/{b.p2p_port}/api/{relays[0].port}"],
                       repos=[("site", tmp_path / "site")])
        nodes.append(a)
        wait_until(lambda: b.peer_id in a.registry(), "B's offer in A's registry")
        b.add_bootstrap(a.p2p_addr)
        b.restart()
        knows_a = lambda w: any(f"/mf/{a.peer_id}" in e for e in w.get_json("/api/peers")["discovered_peers"])
        wait_until(lambda: knows_a(b), "A among B's known peers")

        # A job that runs to its end on B, booked by both sides.
        quick = a.submit(QUICK, commit)
        a.wait_status(quick, ("completed",), timeout=120)
        quick_sent = capture.wait("/api/compute/remote/submit", quick)
        wait_until(lambda: credit(b, a)[0] > 0 and credit(a, b)[1] == credit(b, a)[0], "both ledgers to book it")

        # After the submitter cancelled it, a copy of its submission runs nothing on B.
        held = a.submit(LONG, commit)
        held_sent = capture.wait("/api/compute/remote/submit", held)
        wait_until(lambda: b.call("GET", f"/api/compute/jobs/{held}")[0] == 200 and b.job(held)["status"] == "running",
                   "B running the job", timeout=90)
        status, answer = a.call("POST", f"/api/compute/jobs/{held}/cancel")
        assert status == 200 and json.loads(answer)["remote_notified"] is True, answer
        held_cancel = capture.wait("/api/compute/remote/cancel", held)
        wait_until(lambda: b.call("GET", f"/api/compute/jobs/{held}")[0] == 404, "B to drop the cancelled job")
        assert replay(b, held_sent) == (200, {"accepted": False, "reason": NOT_CONFIRMED + "job cancelled"})
        holds_nothing_of(b, held)

        # A job B holds when it restarts: after the restart a copied cancel is answered 404 and
        # changes nothing, and neither job's submission is taken again.
        lost = a.submit(LONG, commit)
        lost_sent = capture.wait("/api/compute/remote/submit", lost)
        wait_until(lambda: b.call("GET", f"/api/compute/jobs/{lost}")[0] == 200, "B holding the job")
        b.restart()
        wait_until(lambda: knows_a(b), "A among B's known peers after the restart")
        seed = (a.node.config_dir / "identity.key").read_bytes()[:32]
        for cancel in (held_cancel, signed_cancel(seed, a.peer_id, lost)):
            assert replay_cancel(b, cancel) == 404
        assert replay(b, held_sent) == (200, {"accepted": False, "reason": NOT_CONFIRMED + "job cancelled"})
        # A still waits for B's run of `lost`; B took it once, and the record of that is kept.
        assert a.job(lost)["status"] == "matched"
        assert replay(b, lost_sent) == (200, {"accepted": False, "reason": "job already taken by this worker"})
        for job_id in (held, lost):
            holds_nothing_of(b, job_id)
        saved = json.loads((b.data / "taken_submissions.json").read_text())
        assert [a.peer_id, lost] in [[r["submitter"], r["job_id"]] for r in saved["submissions"]]
        assert (b.data / "taken_submissions.json").stat().st_mode & 0o777 == 0o600

        # A second worker, which A never chose, takes none of the copies.
        c = MarketNode(tmp_path / "c", extra=WORKER, bootstrap=[a.p2p_addr])
        nodes.append(c)
        wait_until(lambda: knows_a(c), "A among C's known peers")
        cases = [(lost_sent, "job not offered to this worker"), (quick_sent, "job completed"),
                 (held_sent, "job cancelled")]
        for body, reason in cases:
            assert replay(c, body) == (200, {"accepted": False, "reason": NOT_CONFIRMED + reason})
        for job_id in (quick, held, lost):
            holds_nothing_of(c, job_id)

        # The ledgers agree: B gave what A took from it, C gave nothing and A took nothing from C.
        assert credit(a, b)[1] == credit(b, a)[0] > 0
        assert credit(c, a) == (0, 0) and credit(a, c) == (0, 0)
        assert credit(b, a)[1] == 0 and credit(a, b)[0] == 0
    finally:
        for n in nodes:
            n.stop()
        for r in relays:
            r.close()
