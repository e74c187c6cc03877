"""Mutual credit, payments and trust on real daemons: two nodes whose ledgers mirror one unpaid
job, the credit command and view on both across restarts, the local submit route refusing once
the deficit passes the allowance, the three views' bodies and credentials, and damaged state
files kept aside. Ledgers and registries are written here by Python in the files' own form, as
the worker loop and result route book them; every expected body is Python's json.dumps."""
import base64
import json
import subprocess
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from api_util import Api, session_value
from node_util import LOCAL_WORKER

CLUSTER = "credit-cluster-token"
CI_YAML = "name: unpaid\ndocker_image: alpine:3\ntimeout_secs: 60\nsteps:\n  - name: s\n    run: echo hi\n"


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def answer(value):
    """A view's body: keys in ascending order, no spaces."""
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def ledger(entries, paid=()):
    return compact({"entries": {p: {"given_secs": g, "taken_secs": t} for p, (g, t) in entries.items()},
                    "paid": [list(x) for x in paid]})


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def job_token(api, scopes):
    """A job token minted the way the node mints them, signed with the node's key."""
    key = Ed25519PrivateKey.from_private_bytes(api.seed)
    iss = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()
    payload = b64url(compact({"v": 1, "iss": iss, "job": "j1", "scopes": scopes,
                              "exp": int(time.time()) + 600}).encode())
    return "mfj." + payload + "." + b64url(key.sign(payload.encode()))


def cli(api, *args):
    return api.node.run("--config", str(api.config_path), "--identity", str(api.key_path), *args)


def credit_lines(api):
    r = cli(api, "compute", "credit")
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def git_repo(path):
    env = {"GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@x", "GIT_COMMITTER_NAME": "t",
           "GIT_COMMITTER_EMAIL": "t@x", "PATH": "/usr/bin:/bin"}
    path.mkdir(parents=True)
    subprocess.run(["git", "init", "-q", str(path)], check=True, env=env)
    (path / ".marrowfen-ci.yml").write_text(CI_YAML)
    subprocess.run(["git", "-C", str(path), "add", "-A"], check=True, env=env)
    subprocess.run(["git", "-C", str(path), "commit", "-q", "-m", "c"], check=True, env=env)


def submit_body(chain=None):
    body = {"repo_name": "site", "commit_sha": "abc", "job_config_yaml": CI_YAML, "max_payment_sats": 5}
    if chain is not None:
        body["preferred_chain"] = chain
    return body


@pytest.fixture
def pair(tmp_path):
    """Node A whose job B ran for nothing: A took 130 s from B, B gave A 130 s. A's allowance is 129 s."""
    a = Api(tmp_path / "a", cluster_token=CLUSTER,
            extra=LOCAL_WORKER.replace("worker_enabled = true", "worker_enabled = false") +
                  f'credit_allowance_secs = 129\n\n[[repos]]\nname = "site"\n'
                  f'path = "{tmp_path / "site"}"\nowner = "{"0" * 64}"\nseeding = false\n')
    b = Api(tmp_path / "b", cluster_token=CLUSTER)
    git_repo(tmp_path / "site")
    a_file = ledger({b.peer_id: (0, 130)}, paid=[("paid-job", b.peer_id)])
    b_file = ledger({a.peer_id: (130, 0)})
    for api, text in ((a, a_file), (b, b_file)):
        (api.root / "data").mkdir(parents=True)
        (api.root / "data" / "mutual_credit.json").write_text(text)
    a.start()
    b.start()
    yield a, b, a_file, b_file
    a.stop()
    b.stop()


def test_mirrored_credit_survives_restarts_and_stops_submissions(pair):
    a, b, a_file, b_file = pair
    a_lines = ["Mutual credit (compute-seconds, owed to the network)",
               "  Given: 0s   Taken: 130s   Deficit: 130s / 129s",
               "  Status: exhausted \u2014 run a worker to earn",
               f"  peer {b.peer_id[:12]}\u2026: given 0s taken 130s"]
    b_lines = ["Mutual credit (compute-seconds, owed to the network)",
               "  Given: 130s   Taken: 0s   Deficit: 0s / 3600s",
               "  Status: may submit",
               f"  peer {a.peer_id[:12]}\u2026: given 130s taken 0s"]
    a_view = answer({"allowance_secs": 129, "given_secs": 0, "taken_secs": 130, "own_deficit_secs": 130,
                     "may_spend": False, "peers": [{"peer_id": b.peer_id, "given_secs": 0, "taken_secs": 130}]})
    b_view = answer({"allowance_secs": 3600, "given_secs": 130, "taken_secs": 0, "own_deficit_secs": 0,
                     "may_spend": True, "peers": [{"peer_id": a.peer_id, "given_secs": 130, "taken_secs": 0}]})
    for round_ in ("first start", "after restarts"):
        assert credit_lines(a) == a_lines, round_
        assert credit_lines(b) == b_lines, round_
        ra = a.request("GET", "/api/compute/credit", headers=a.auth())
        assert (ra.status, ra.body) == (200, a_view), round_
        assert ra.headers["content-type"].startswith("application/json")
        assert b.request("GET", "/api/compute/credit", headers=b.auth()).body == b_view, round_

        # A's deficit is past its allowance: every chain without a backend is refused, nothing stored.
        for chain in (None, "lightning", "eth-base", "sol", "no-such-chain"):
            r = a.request("POST", "/api/compute/jobs", headers=a.auth(), json_body=submit_body(chain))
            assert (r.status, r.body) == (402, b""), (round_, chain)
        assert a.request("GET", "/api/compute/jobs").json() == []
        r = cli(a, "compute", "submit", "site")
        assert r.returncode == 1
        assert r.stderr == ("Mutual credit exhausted: run `marrowfen compute worker-start` to earn credit, "
                            "or configure a money backend.\n")
        # B owes nothing and may submit.
        assert b.request("POST", "/api/compute/jobs", headers=b.auth(), json_body=submit_body()).status == 200

        # Neither daemon rewrote or dropped its ledger.
        assert (a.root / "data" / "mutual_credit.json").read_text() == a_file
        assert (b.root / "data" / "mutual_credit.json").read_text() == b_file
        a.stop()
        b.stop()
        a.start()
        b.start()

    # A deficit equal to the allowance may still spend.
    a.stop()
    a.config_path.write_text(a.config_path.read_text().replace("credit_allowance_secs = 129",
                                                               "credit_allowance_secs = 130"))
    a.start()
    r = a.request("POST", "/api/compute/jobs", headers=a.auth(), json_body=submit_body())
    assert r.status == 200, r
    assert r.json()["status"] == "Pending"


def test_views_on_a_fresh_node_and_their_credentials(tmp_path):
    api = Api(tmp_path / "n", cluster_token=CLUSTER).start()
    try:
        fresh = {
            "/api/compute/payments": b"[]",
            "/api/compute/trust": answer({"workers": [], "submitters": []}),
            "/api/compute/credit": answer({"allowance_secs": 3600, "given_secs": 0, "taken_secs": 0,
                                           "own_deficit_secs": 0, "may_spend": True, "peers": []}),
        }
        refused = {
            "none": {},
            "wrong token": {"authorization": "Bearer " + "A" * 32},
            "cluster token": {"authorization": f"Bearer {CLUSTER}"},
            "job token": {"authorization": "Bearer " + job_token(api, {"contents": "write", "workflows": "write"})},
        }
        accepted = {"api token": api.auth(), "cookie": {"cookie": f"theme=dark; marrowfen_session={session_value(api.token)}"}}
        for path, body in fresh.items():
            for name, headers in refused.items():
                r = api.request("GET", path, headers=headers)
                assert (r.status, r.body) == (401, b""), (path, name)
            for name, headers in accepted.items():
                r = api.request("GET", path, headers=headers)
                assert (r.status, r.body) == (200, body), (path, name)
        # The job token is a real one: the job read route takes it.
        token = {"authorization": "Bearer " + job_token(api, {"contents": "read"})}
        assert api.request("GET", "/api/compute/jobs/none", headers=token).status == 404
    finally:
        api.stop()


def test_trust_view_shows_both_registries(tmp_path):
    api = Api(tmp_path / "n")
    worker = "ab" * 32
    submitter = "cd" * 32
    offer = {"worker_id": worker, "cpu_cores": 4, "ram_mb": 8192, "disk_mb": 10240, "has_gpu": False,
             "hourly_rate_sats": 1000, "accepted_chains": ["BitcoinLightning"], "wallet_addresses": {},
             "max_concurrent_jobs": 2, "current_load": 0, "available": True, "completed_jobs": 3,
             "expires_at": "2099-01-01T00:00:00Z", "signature": [1, 2, 3]}
    reputation = {"total_jobs": 5, "successful_jobs": 3, "failed_jobs": 1, "disputed_jobs": 1, "ghosted_jobs": 0,
                  "avg_execution_time_ratio": 1.0, "score": 0.38}
    data = api.root / "data"
    data.mkdir(parents=True)
    (data / "workers.json").write_text(compact({"workers": {worker: {
        "offer": offer, "reputation": reputation, "last_seen": "2026-01-02T03:04:05.120Z", "pow_bits": 18}}}))
    (data / "submitters.json").write_text(compact({"submitters": {submitter: {
        "submitted": 4, "runnable": 3, "junk": 1, "score": 0.6}}}))
    api.start()
    try:
        r = api.request("GET", "/api/compute/trust", headers=api.auth())
        assert r.status == 200
        assert r.body == answer({
            "workers": [{"peer_id": worker, "total_jobs": 5, "successful_jobs": 3, "failed_jobs": 1,
                         "disputed_jobs": 1, "ghosted_jobs": 0, "score": 0.38,
                         "last_seen": "2026-01-02T03:04:05.120+00:00"}],
            "submitters": [{"peer_id": submitter, "submitted": 4, "runnable": 3, "junk": 1, "score": 0.6}]})
    finally:
        api.stop()


def test_damaged_state_files_are_kept_aside(tmp_path):
    api = Api(tmp_path / "n")
    data = api.root / "data"
    data.mkdir(parents=True)
    damaged = {
        "mutual_credit.json": '{"entries":{}}',                           # no "paid"
        "workers.json": '{"workers":{',                                   # cut short
        "submitters.json": '{"submitters":{"zz":{}}}',                    # not a peer id
    }
    for name, text in damaged.items():
        (data / name).write_text(text)
    api.start()
    try:
        r = api.request("GET", "/api/compute/credit", headers=api.auth())
        assert r.json()["peers"] == [] and r.json()["taken_secs"] == 0
        assert api.request("GET", "/api/compute/trust", headers=api.auth()).body == answer(
            {"workers": [], "submitters": []})
        kept = {}
        for p in data.iterdir():
            if ".damaged-" in p.name:
                kept[p.name.split(".damaged-")[0]] = p.read_text()
        assert kept == damaged
        for name in damaged:
            # Nothing of the damaged text is read back: the file is gone, or a later save wrote
            # an empty one in its place (the worker loop saves its registry).
            if (data / name).exists():
                doc = json.loads((data / name).read_text())
                assert all(not v for v in doc.values()), (name, doc)
            assert f"{data / name} cannot be read" in api.logs(), name
        assert api.logs().count("starting empty") == 3
    finally:
        api.stop()
    # The next start finds nothing damaged and keeps what was set aside.
    api.start()
    try:
        assert sum(".damaged-" in p.name for p in data.iterdir()) == 3
        assert "cannot be read" not in api.logs()
    finally:
        api.stop()
