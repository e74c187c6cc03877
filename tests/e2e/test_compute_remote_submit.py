"""The remote submission route of a real worker daemon, fed job submissions signed here with keys
of our own and of real submitting daemons: every refusal with its status and text, an accepted job
fetched from its submitter at the signed commit, duplicates, the per-submitter quota. The worker
reaches each submitting daemon through a stand-in that answers its question about the match as
that submitter (these tests write the submitter's messages themselves)."""
import hashlib
import json
import os
import struct
import subprocess
import threading
import time

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from market_util import MarketNode, make_repo, wait_until
from repo_util import git
from test_compute_remote_result import Relay

CONFIG_JSON = json.dumps({"name": "t", "steps": [{"name": "s", "run": "true"}], "docker_image": "alpine:3",
                          "timeout_secs": 60}, separators=(",", ":"))

# Takes jobs and keeps them: it runs none (no job may run at once).
HOLDING_WORKER = """
[compute]
worker_enabled = true
max_cpu_cores = 2
max_ram_mb = 2048
max_disk_mb = 1024
docker_socket = "/nonexistent/docker.sock"
hourly_rate_sats = 1000
accepted_chains = ["lightning"]
wallets = { lightning = "lnbc-wallet-of-b" }
max_concurrent_jobs = 0
allowed_images = []
gpu_auto_detect = false
execution_mode = "local"
"""


class Signer:
    def __init__(self, seed=None):
        self.key = Ed25519PrivateKey.from_private_bytes(seed or os.urandom(32))
        self.peer_id = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()

    def submission(self, job_id, commit, repo="site", config=CONFIG_JSON, chain="credit", cpu=1, owner=None, disk=100):
        m = {"job_id": job_id, "submitter": self.peer_id, "repo_owner": owner or self.peer_id, "repo_name": repo,
             "commit_sha": commit, "job_config_json": config, "min_cpu_cores": cpu, "min_ram_mb": 512,
             "min_disk_mb": disk, "gpu_required": False, "network_access": False, "max_payment_sats": 100,
             "preferred_chain": chain}
        m["signature"] = list(self.key.sign(digest(m)))
        return m


    def confirmation(self, query, wanted=True, reason="", facts=None, after=None, **fields):
        """The submitter's signed answer to a worker's query; `fields` (job_id, worker, nonce)
        answer another question, `after` changes fields once signed (a forged answer)."""
        c = {"job_id": query["job_id"], "submitter": self.peer_id, "worker": query["worker"],
             "nonce": query["nonce"], "wanted": wanted, "reason": reason, "facts": facts or {}, **fields}
        c["signature"] = list(self.key.sign(confirmation_digest(c)))
        c.update(after or {})
        return c


def confirmation_digest(c):
    b = b"marrowfen:match-confirm:" + c["job_id"].encode() + b"\0" + bytes.fromhex(c["submitter"])
    b += bytes.fromhex(c["worker"]) + c["nonce"].encode() + b"\0" + bytes([c["wanted"]]) + c["reason"].encode() + b"\0"
    b += struct.pack("<I", len(c["facts"]))
    for name in sorted(c["facts"]):
        b += name.encode() + b"\0" + c["facts"][name].encode() + b"\0"
    return hashlib.sha256(b).digest()


def digest(m):
    le = lambda f, v: struct.pack("<" + f, v)
    h = hashlib.sha256(b"marrowfen:job-submission:")
    h.update(m["job_id"].encode() + bytes.fromhex(m["submitter"]) + bytes.fromhex(m["repo_owner"]))
    h.update(m["repo_name"].encode() + m["commit_sha"].encode() + m["job_config_json"].encode())
    h.update(le("I", m["min_cpu_cores"]) + le("Q", m["min_ram_mb"]) + le("Q", m["min_disk_mb"]))
    h.update(bytes([m["gpu_required"], m["network_access"]]) + le("Q", m["max_payment_sats"]))
    h.update(m["preferred_chain"].encode())
    return h.digest()


def node_seed(n):
    return (n.node.config_dir / "identity.key").read_bytes()[:32]


class Confirmer:
    """In front of a submitting daemon's API: passes fetches on and answers a worker's question
    about a match as that submitter, signed with its key. `answer(signer, query)` may give another
    (status, body)."""

    def __init__(self, node):
        self.node = node
        self.signer = Signer(node_seed(node))
        self.answer = None
        self.asked = []
        self.relay = Relay(node.api_port, before=self._before)

    def _before(self, path, body):
        if path != "/api/compute/remote/confirm":
            return None
        query = json.loads(body)
        self.asked.append(query)
        if self.answer:
            return self.answer(self.signer, query)
        return 200, json.dumps(self.signer.confirmation(query)).encode()

    @property
    def entry(self):
        """The bootstrap entry by which a worker reaches the submitter through this stand-in."""
        return f"/ip4/127.0.0.1/tcp/{self.node.p2p_port}/api/{self.relay.port}"

    def close(self):
        self.relay.close()


@pytest.fixture(scope="module")
def nodes(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("remote_submit")
    commit = make_repo(tmp / "site", {"README": "hi\n"})
    a1 = MarketNode(tmp / "a1", repos=[("site", tmp / "site")])
    a2 = MarketNode(tmp / "a2", repos=[("site", tmp / "site")])
    c1, c2 = Confirmer(a1), Confirmer(a2)
    owing = Signer()
    # B ran work for `owing` that it was never paid for, beyond the credit allowance (3600 s).
    b = MarketNode(tmp / "b", extra=HOLDING_WORKER, bootstrap=[c1.entry, c2.entry], start=False)
    b.data.mkdir(parents=True, exist_ok=True)
    (b.data / "mutual_credit.json").write_text(
        json.dumps({"entries": {owing.peer_id: {"given_secs": 3601, "taken_secs": 0}}, "paid": []}))
    b.start()
    for a in (a1, a2):
        wait_until(lambda a=a: any(f"/mf/{a.peer_id}" in e for e in b.get_json("/api/peers")["discovered_peers"]),
                   "the submitters among B's known peers")
    yield {"a1": a1, "a2": a2, "b": b, "commit": commit, "owing": owing, "c1": c1}
    for n in (b, a1, a2):
        n.stop()
    for c in (c1, c2):
        c.close()


def post(b, body, token="cluster", raw=None):
    status, payload = b.call("POST", "/api/compute/remote/submit", body, token=token, raw=raw)
    return status, payload


def test_refusals_and_acceptance(nodes):
    a1, a2, b, commit, owing = nodes["a1"], nodes["a2"], nodes["b"], nodes["commit"], nodes["owing"]
    s1, s2, sb = Signer(node_seed(a1)), Signer(node_seed(a2)), Signer(node_seed(b))
    assert s1.peer_id == a1.peer_id and sb.peer_id == b.peer_id
    stranger, junk = Signer(), Signer()
    ok = s1.submission("job-ok", commit)
    forged = dict(ok, job_id="job-forged")  # signed as "job-ok"

    refusal = lambda reason: {"accepted": False, "reason": reason}
    cases = [
        # (what, body or raw bytes, token, status, answer: JSON object, bytes or None for an empty body)
        ("no credential", ok, None, 401, b""),
        ("another bearer", ok, "not-the-token", 401, b""),
        ("not a submission, no credential", {"job_id": 1}, None, 422, None),
        ("forged signature", forged, "cluster", 400, b""),
        ("job id of 129 bytes", s1.submission("j" * 129, commit), "cluster", 400, b""),
        ("job id with a dot", s1.submission("a.b", commit), "cluster", 400, b""),
        ("job id with a slash", s1.submission("a/b", commit), "cluster", 400, b""),
        ("job id naming the checkouts' folder", s1.submission("repos", commit), "cluster", 400, b""),
        ("repository name with ..", s1.submission("j1", commit, repo="x..y"), "cluster", 400, b""),
        ("repository name with /", s1.submission("j1", commit, repo="a/b"), "cluster", 400, b""),
        ("repository name with a space", s1.submission("j1", commit, repo="a b"), "cluster", 400, b""),
        ("repository name with a tab", s1.submission("j1", commit, repo="a\tb"), "cluster", 400, b""),
        ("commit of 3 hex digits", s1.submission("j1", "abc"), "cluster", 400, b""),
        ("commit with a letter past f", s1.submission("j1", "abcg"), "cluster", 400, b""),
        # 128 bytes of the allowed characters and 4 upper-case hex digits pass the checks, and
        # the stranger's address is not known here.
        ("unknown submitter", stranger.submission("A-_9" * 32, "ABCD"), "cluster", 200,
         refusal("submitter unreachable")),
        ("more cores than offered", s1.submission("j-big", commit, cpu=64), "cluster", 200,
         refusal("requirements exceed worker capacity")),
        ("job configuration that does not parse", junk.submission("j-junk", commit, config='{"name":1}'), "cluster",
         400, b""),
        ("submitter marked as junk", junk.submission("j-junk2", commit), "cluster", 200,
         refusal("submitter validity too low")),
        ("submitter owing more than the allowance", owing.submission("j-owing", commit), "cluster", 200,
         refusal("mutual credit exhausted: run a worker to earn credit")),
        ("the worker itself", sb.submission("j-own", commit), "cluster", 200, refusal("cannot execute own job remotely")),
        ("commit missing from the bundle", s2.submission("j-missing", "ab" * 20), "cluster", 200,
         refusal(f"repo fetch failed: commit {'ab' * 20} not in bundle")),
        # A failed fetch counts against its submitter.
        ("submitter whose fetch failed", s2.submission("j-after", commit), "cluster", 200,
         refusal("submitter validity too low")),
        ("accepted", s1.submission("job-ok", commit, chain="lightning"), "cluster", 200,
         b'{"accepted":true,"job_id":"job-ok","payment_details":null,"worker_wallet":"lnbc-wallet-of-b"}'),
        ("the same id again", s1.submission("job-ok", commit), "cluster", 200,
         b'{"accepted":true,"job_id":"job-ok","note":"duplicate"}'),
        # Before any quota, validity or credit check, whoever sends it.
        ("the same id from another submitter", owing.submission("job-ok", commit), "cluster", 200,
         {"accepted": True, "job_id": "job-ok", "note": "duplicate"}),
        ("the API token", s1.submission("job-api", commit), "api", 200,
         {"accepted": True, "job_id": "job-api", "payment_details": None, "worker_wallet": None}),
    ]
    failures = []
    for what, body, token, status, answer in cases:
        got_status, got = post(b, body, token=token)
        if answer is None:
            good = got_status == status and got.startswith(b"Failed to deserialize the JSON body")
        elif isinstance(answer, bytes):
            good = (got_status, got) == (status, answer)
        else:
            good = got_status == status and json.loads(got) == answer
        if not good:
            failures.append((what, got_status, got))
    assert not failures, failures

    # The accepted job is a pending job here, checked out at the signed commit.
    checkout = b.data / "jobs" / "repos" / "job-ok"
    assert git("rev-parse", "HEAD", cwd=checkout).strip() == commit
    job = b.job("job-ok")
    assert job["status"] == "pending" and job["submitter"] == a1.peer_id
    for what in ("x..y", "abcg", "j-big", "j-junk", "j-own", "j-owing"):
        assert not (b.data / "jobs" / "repos" / what).exists()
    # Saved on the daemon's own saver thread, a moment after the change.
    def rated():
        path = b.data / "submitters.json"
        subs = json.loads(path.read_text())["submitters"] if path.exists() else {}
        return (subs.get(a1.peer_id, {}).get("submitted") == 2 and subs.get(a2.peer_id, {}).get("junk") == 1
                and subs.get(junk.peer_id, {}).get("junk") == 1)
    assert wait_until(rated, "the submitter file to count every submission", 10)


def test_a_submission_its_submitter_does_not_confirm_is_refused(nodes, tmp_path):
    a1, commit, c1 = nodes["a1"], nodes["commit"], nodes["c1"]
    s1, stranger = Signer(node_seed(a1)), Signer()
    # A worker of its own: the shared one's write allowance for this address goes to the quota.
    b = MarketNode(tmp_path / "w", extra=HOLDING_WORKER, bootstrap=[c1.entry])
    try:
        wait_until(lambda: any(f"/mf/{a1.peer_id}" in e for e in b.get_json("/api/peers")["discovered_peers"]),
                   "the submitter among the worker's known peers")
        confirmations_refused(b, a1, s1, stranger, commit, c1)
    finally:
        b.stop()


def confirmations_refused(b, a1, s1, stranger, commit, c1):
    path = b.data / "submitters.json"
    subs = lambda: json.loads(path.read_text())["submitters"].get(a1.peer_id, {}) if path.exists() else {}
    before = subs()
    no = "submitter did not confirm the match: "
    unsigned = no + "answer not signed by the submitter for this request"
    signed = lambda **kw: lambda signer, q: (200, json.dumps(signer.confirmation(q, **kw)).encode())
    cases = [
        # (what, the stand-in's answer, the worker's refusal)
        ("not wanted", signed(wanted=False, reason="job cancelled"), no + "job cancelled"),
        ("not wanted, no reason", signed(wanted=False), no + "not wanted"),
        ("signed by another key", lambda _, q: (200, json.dumps(stranger.confirmation(q)).encode()), unsigned),
        ("for another nonce", signed(nonce="ab" * 32), unsigned),
        ("for another worker", signed(worker=stranger.peer_id), unsigned),
        ("for another job", signed(job_id="other"), unsigned),
        ("wanted flipped after signing", signed(wanted=False, reason="x", after={"wanted": True}), unsigned),
        ("a submitter without the route", lambda _, q: (404, b""), no + "answered 404 Not Found"),
        ("not a record", lambda _, q: (200, b'{"wanted":true}'), unsigned),
    ]
    failures = []
    try:
        for i, (what, answer, reason) in enumerate(cases):
            c1.answer = answer
            job_id = f"unconfirmed-{i}"
            status, got = post(b, s1.submission(job_id, commit))
            if (status, json.loads(got)) != (200, {"accepted": False, "reason": reason}):
                failures.append((what, status, got))
            if (b.data / "jobs" / "repos" / job_id).exists() or b.call("GET", f"/api/compute/jobs/{job_id}")[0] != 404:
                failures.append((what, "fetched or stored"))
    finally:
        c1.answer = None
    assert not failures, failures
    # The worker asked about each job, for itself, with a nonce of its own each time.
    asked = [q for q in c1.asked if q["job_id"].startswith("unconfirmed-")]
    assert [q["job_id"] for q in asked] == [f"unconfirmed-{i}" for i in range(len(cases))]
    assert {q["worker"] for q in asked} == {b.peer_id}
    nonces = [q["nonce"] for q in asked]
    assert len(set(nonces)) == len(nonces) and all(len(n) == 64 and int(n, 16) >= 0 for n in nonces)
    # A copy sent by someone else is no fault of its submitter.
    assert subs() == before
    # A confirmation that also carries facts is taken.
    c1.answer = signed(facts={"escrow": "open"})
    try:
        status, got = post(b, s1.submission("confirmed-with-facts", commit))
    finally:
        c1.answer = None
    assert status == 200 and json.loads(got)["accepted"] is True, got


def test_abbreviated_commit_is_refused_without_marking_the_submitter(nodes):
    a1, b, commit = nodes["a1"], nodes["b"], nodes["commit"]
    s1 = Signer(node_seed(a1))
    junk = lambda: json.loads((b.data / "submitters.json").read_text())["submitters"].get(a1.peer_id, {}).get("junk", 0)
    assert junk() == 0
    status, got = post(b, s1.submission("j-short", commit[:7]))
    assert (status, json.loads(got)) == (200, {"accepted": False, "reason": "repo fetch failed: invalid commit id"})
    # Older submitters sent the id as their user gave it: no fault of what they serve.
    assert junk() == 0
    status, got = post(b, s1.submission("j-short", commit))
    assert status == 200 and json.loads(got)["accepted"] is True, got


def test_quota_of_active_jobs_per_submitter(nodes):
    a1, b, commit = nodes["a1"], nodes["b"], nodes["commit"]
    s1 = Signer(node_seed(a1))
    held = sum(1 for j in b.get_json("/api/compute/jobs") if j["submitter"] == a1.peer_id)
    for i in range(32 - held):
        status, got = post(b, s1.submission(f"quota-{i}", commit))
        assert status == 200 and json.loads(got)["accepted"] is True, got
    status, got = post(b, s1.submission("quota-last", commit))
    assert (status, json.loads(got)) == (200, {"accepted": False, "reason": "submitter job quota exceeded"})

    # A stopped worker takes nothing, not even a job it already holds.
    status, _ = b.call("POST", "/api/compute/worker/stop")
    assert status == 200
    status, got = post(b, s1.submission("job-ok", commit))
    assert (status, json.loads(got)) == (200, {"accepted": False, "reason": "worker not enabled"})


def test_worker_wallet_as_the_wallet_command_stores_it(nodes, tmp_path):
    a1, commit = nodes["a1"], nodes["commit"]
    s1 = Signer(node_seed(a1))
    w = MarketNode(tmp_path / "w", extra=HOLDING_WORKER, bootstrap=[nodes["c1"].entry], start=False)
    try:
        r = w.node.run("compute", "wallet", "base", "0xba5e")
        assert r.returncode == 0 and r.stdout == "Wallet configured: base = 0xba5e\n", r.stderr
        # A file written before the command stored the chain's own name keeps working.
        text = w.config_path.read_text()
        assert "[compute.wallets]\n" in text
        w.config_path.write_text(text.replace("[compute.wallets]\n", '[compute.wallets]\noptimism = "0x0b"\n'))
        w.start()
        wait_until(lambda: any(f"/mf/{a1.peer_id}" in e for e in w.get_json("/api/peers")["discovered_peers"]),
                   "the submitter among the worker's known peers")
        for i, (chain, wallet) in enumerate([("base", "0xba5e"), ("eth-base", "0xba5e"), ("eth-optimism", "0x0b"),
                                             ("optimism", "0x0b"), ("eth-polygon", None), ("lightning", "lnbc-wallet-of-b")]):
            status, got = post(w, s1.submission(f"wallet-{i}", commit, chain=chain))
            assert status == 200, got
            answer = json.loads(got)
            assert answer["accepted"] is True and answer["worker_wallet"] == wallet, (chain, answer)
    finally:
        w.stop()


def cancel_message(signer, job_id, reason="stale match"):
    m = {"job_id": job_id, "submitter": signer.peer_id, "reason": reason}
    h = hashlib.sha256(b"marrowfen:job-cancel:" + job_id.encode() + bytes.fromhex(signer.peer_id) + reason.encode())
    m["signature"] = list(signer.key.sign(h.digest()))
    return m


def test_a_submission_sent_again_after_a_restart_is_refused(tmp_path):
    # Jobs live in memory only: a copy of a signed submission sent after the worker restarted
    # would run, and be booked, a second time.
    commit = make_repo(tmp_path / "site", {"README": "hi\n"})
    a = MarketNode(tmp_path / "a", repos=[("site", tmp_path / "site")])
    confirmer = Confirmer(a)
    b = MarketNode(tmp_path / "b", extra=HOLDING_WORKER, bootstrap=[confirmer.entry])
    try:
        knows_a = lambda: any(f"/mf/{a.peer_id}" in e for e in b.get_json("/api/peers")["discovered_peers"])
        wait_until(knows_a, "A among B's known peers")
        sa, stranger = Signer(node_seed(a)), Signer()
        sent = sa.submission("job-replayed", commit)
        accepted = lambda got: got[0] == 200 and json.loads(got[1])["accepted"] is True
        assert accepted(post(b, sent))

        b.restart()
        wait_until(knows_a, "A among B's known peers after the restart")
        assert b.call("GET", "/api/compute/jobs/job-replayed")[0] == 404
        taken = (200, {"accepted": False, "reason": "job already taken by this worker"})
        assert (lambda s, p: (s, json.loads(p)))(*post(b, sent)) == taken
        assert accepted(post(b, sa.submission("job-fresh", commit)))
        saved = json.loads((b.data / "taken_submissions.json").read_text())
        assert sorted((r["submitter"], r["job_id"]) for r in saved["submissions"]) == [
            (a.peer_id, "job-fresh"), (a.peer_id, "job-replayed")]
        assert (b.data / "taken_submissions.json").stat().st_mode & 0o777 == 0o600

        # The job is gone here: a cancel of it, whoever signed it, is answered 404 and changes
        # nothing (a signed cancel carries no time, so its submitter's may be a copy too).
        cancel = lambda signer: b.call("POST", "/api/compute/remote/cancel", cancel_message(signer, "job-replayed"),
                                       token="cluster")
        for signer in (stranger, sa):
            assert cancel(signer)[0] == 404
            assert (lambda s, p: (s, json.loads(p)))(*post(b, sent)) == taken
        saved = json.loads((b.data / "taken_submissions.json").read_text())
        assert (a.peer_id, "job-replayed") in [(r["submitter"], r["job_id"]) for r in saved["submissions"]]

        # A job it holds, its submitter withdraws: then it may be offered here again.
        assert cancel_of(b, sa, "job-fresh") == (200, {"cancelled": True})
        assert b.call("GET", "/api/compute/jobs/job-fresh")[0] == 404
        assert accepted(post(b, sa.submission("job-fresh", commit)))
        assert b.job("job-fresh")["status"] == "pending"
    finally:
        b.stop()
        a.stop()
        confirmer.close()


def cancel_of(worker, signer, job_id):
    status, payload = worker.call("POST", "/api/compute/remote/cancel", cancel_message(signer, job_id), token="cluster")
    return status, json.loads(payload) if payload else None


MIB = 1024 * 1024

# As HOLDING_WORKER, with a disk quota of 32 MiB for each job.
QUOTA_WORKER = HOLDING_WORKER.replace("max_disk_mb = 1024", "max_disk_mb = 32")


def commit_of_one_blob(repo, size, names):
    """A commit on main naming one blob of `size` zero bytes under each of `names`; the blob is
    written to the object store only, packed small, never as files."""
    blob = subprocess.run(["git", "hash-object", "-w", "--stdin"], cwd=repo, input=b"\0" * size,
                          capture_output=True, check=True).stdout.decode().strip()
    for name in names:
        git("update-index", "--add", "--cacheinfo", f"100644,{blob},{name}", cwd=repo)
    git("commit", "-q", "-m", "zeros", cwd=repo)
    return git("rev-parse", "HEAD", cwd=repo).strip()


def bytes_under(folder):
    total = 0
    for root, _, files in os.walk(folder):
        for f in files:
            try:
                total += os.lstat(os.path.join(root, f)).st_size
            except FileNotFoundError:
                pass
    return total


def test_a_bundle_unpacking_past_the_disk_quota_is_refused_before_it_is_written(tmp_path):
    # A bundle of a few hundred KiB whose commit names 64 MiB of zeros three times: the worker
    # refuses it before the checkout writes a file, and never holds more than the quota.
    first = make_repo(tmp_path / "site", {"README": "hi\n"})
    bomb = commit_of_one_blob(tmp_path / "site", 64 * MIB, ["one", "two", "three"])
    a = MarketNode(tmp_path / "a", repos=[("site", tmp_path / "site")])
    confirmer = Confirmer(a)
    b = MarketNode(tmp_path / "b", extra=QUOTA_WORKER, bootstrap=[confirmer.entry])
    try:
        wait_until(lambda: any(f"/mf/{a.peer_id}" in e for e in b.get_json("/api/peers")["discovered_peers"]),
                   "A among B's known peers")
        sa = Signer(node_seed(a))
        jobs = b.data / "jobs"
        peak, done = [0], threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], bytes_under(jobs))
                time.sleep(0.01)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            status, got = post(b, sa.submission("job-bomb", bomb, disk=16))
        finally:
            done.set()
            watcher.join()
        answer = json.loads(got)
        assert status == 200 and answer["accepted"] is False, answer
        assert answer["reason"].startswith(
            "repo fetch failed: repo exceeds job disk quota: job disk quota exceeded: "), answer
        assert answer["reason"].endswith("MB used, 32MB allowed"), answer
        assert peak[0] <= 32 * MIB and bytes_under(jobs) <= 32 * MIB, peak
        assert not (jobs / "repos" / "job-bomb").exists()
        assert b.call("GET", "/api/compute/jobs/job-bomb")[0] == 404

        # A repository over a worker's quota is no fault of its submitter: its next job is taken.
        status, got = post(b, sa.submission("job-small", first, disk=16))
        assert status == 200 and json.loads(got)["accepted"] is True, got
    finally:
        b.stop()
        a.stop()
        confirmer.close()
