"""Every route of the API with every kind of credential, against the access class of its row.

ROUTES is written by hand, one row per method and path of the route table; the daemon's unit
test `RouteTable.EndToEndSweepListsEveryRow` reads this file and fails when a row of the C++
table is missing here or carries another class, so a new route cannot slip past the sweep.
The sweep asks only whether a credential was refused (401 or 403; 404 where a private
repository hides itself): a request let through may still fail the handler's own checks."""
import base64
import hashlib
import itertools
import json
import os
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from api_util import Api, peer_call_headers, session_value
from repo_util import make_repo

CLUSTER = "cluster-secret-for-the-sweep"

ROUTES = [
    ("GET", "/api/id", "none"),
    ("GET", "/api/profile", "none"),
    ("POST", "/api/profile", "local"),
    ("POST", "/api/identity/export", "local"),
    ("POST", "/api/identity/import", "local"),
    ("GET", "/api/status", "none"),
    ("GET", "/api/analytics/summary", "none"),
    ("GET", "/api/analytics/history", "none"),
    ("POST", "/api/daemon/shutdown", "local"),
    ("GET", "/api/session", "none"),
    ("POST", "/api/session/login-link", "local"),
    ("GET", "/api/peers", "none"),
    ("GET", "/api/peers/exchange", "none"),
    ("GET", "/api/resolve/{identifier}", "none"),
    ("GET", "/api/repos", "none"),
    ("POST", "/api/repos", "local"),
    ("GET", "/api/repos/{name}", "none"),
    ("DELETE", "/api/repos/{name}", "local"),
    ("POST", "/api/repos/clone", "local"),
    # An unseeded repository's history is as private as its files.
    ("GET", "/api/repos/{name}/refs", "local unless seeded"),
    ("GET", "/api/repos/{name}/branches", "local unless seeded"),
    ("GET", "/api/repos/{name}/log", "local unless seeded"),
    ("GET", "/api/repos/{name}/ci-config", "local"),
    ("GET", "/api/repos/{name}/tree", "local unless seeded"),
    ("GET", "/api/repos/{name}/file", "local unless seeded"),
    ("GET", "/api/remote/{peer_id}/{repo}/refs", "none"),
    ("POST", "/api/remote/{peer_id}/{repo}/fetch", "none"),
    ("POST", "/api/remote/{peer_id}/{repo}/push", "local or cluster"),
    # So are its access list and what is proposed to it.
    ("GET", "/api/repos/{name}/acl", "local unless seeded"),
    ("POST", "/api/repos/{name}/acl", "local"),
    ("GET", "/api/repos/{name}/patches", "local unless seeded"),
    ("POST", "/api/repos/{name}/patches", "local"),
    ("GET", "/api/repos/{name}/merge-requests", "local unless seeded"),
    ("POST", "/api/repos/{name}/merge-requests", "local"),
    ("POST", "/api/repos/{name}/merge-requests/{id}/reject", "local"),
    ("POST", "/api/repos/{name}/merge-requests/{id}/accept", "local"),
    ("GET", "/api/repos/{name}/secrets", "local"),
    ("POST", "/api/repos/{name}/secrets", "local"),
    ("DELETE", "/api/repos/{name}/secrets/{key}", "local"),
    ("GET", "/api/repos/{name}/workflows", "local"),
    ("POST", "/api/repos/{name}/workflows/dispatch", "job: workflows, write"),
    ("GET", "/api/workflows/runs", "job: workflows, read"),
    ("GET", "/api/workflows/runs/{id}", "job: workflows, read"),
    ("POST", "/api/workflows/runs/{id}/rerun", "job: workflows, write"),
    ("POST", "/api/caches", "job: contents, write"),
    ("GET", "/api/caches", "job: contents, read"),
    ("GET", "/api/caches/list", "job: contents, read"),
    ("GET", "/api/caches/{key}", "job: contents, read"),
    ("DELETE", "/api/caches/{key}", "job: contents, write"),
    ("GET", "/api/network/repos", "none"),
    ("GET", "/api/network/repos/{name}/tree", "none"),
    ("GET", "/api/network/repos/{name}/file", "none"),
    ("GET", "/api/blobs", "none"),
    ("POST", "/api/blobs", "job: contents, write"),
    ("POST", "/api/blobs/upload", "job: contents, write"),
    ("GET", "/api/blobs/{id}", "none"),
    ("DELETE", "/api/blobs/{id}", "local"),
    ("GET", "/api/blobs/{id}/download", "model caller or job: contents, read"),
    ("GET", "/api/blobs/{id}/meta", "model caller or job: contents, read"),
    ("GET", "/api/blobs/{id}/pieces/{index}", "model caller or job: contents, read"),
    ("POST", "/api/blobs/{id}/fetch", "local"),
    ("GET", "/api/transfers", "none"),
    ("GET", "/api/transfers/{blob_id}", "none"),
    ("GET", "/api/compute/jobs", "none"),
    ("POST", "/api/compute/jobs", "local"),
    ("GET", "/api/compute/jobs/{id}", "job: contents, read"),
    ("GET", "/api/compute/jobs/{id}/artifacts/{*name}", "job: contents, read"),
    ("POST", "/api/compute/jobs/{id}/cancel", "local"),
    ("POST", "/api/compute/jobs/{id}/approve", "local"),
    ("POST", "/api/compute/jobs/{id}/reject", "local"),
    ("POST", "/api/compute/remote/submit", "local or cluster"),
    ("POST", "/api/compute/remote/result", "local or cluster"),
    ("POST", "/api/compute/remote/cancel", "local or cluster"),
    ("POST", "/api/compute/remote/confirm", "local or cluster"),
    ("GET", "/api/compute/worker", "none"),
    ("POST", "/api/compute/worker/start", "local"),
    ("POST", "/api/compute/worker/stop", "local"),
    ("GET", "/api/compute/offers", "none"),
    # What this node does with money is shown to the local user only.
    ("GET", "/api/compute/payments", "local"),
    ("GET", "/api/compute/trust", "local"),
    ("GET", "/api/compute/credit", "local"),
    ("GET", "/api/collections", "none"),
    ("POST", "/api/collections", "local"),
    ("GET", "/api/collections/{id}", "model caller"),
    ("POST", "/api/collections/{id}/fetch", "local"),
    ("POST", "/api/models/publish", "job: models, write"),
    ("GET", "/api/models/search", "none"),
    ("GET", "/api/models/{id}", "none"),
    ("POST", "/api/models/{id}/pull", "job: models, read"),
    ("GET", "/api/models/{id}/acl", "local"),
    ("POST", "/api/models/{id}/acl", "local"),
    ("POST", "/api/models/{id}/infer", "inference"),
    ("POST", "/api/models/{id}/infer/stream", "inference"),
]

SWEEP_WORKFLOW = """on: workflow_dispatch
jobs:
  idle:
    steps:
      - run: "true"
"""

LOCAL = {"api token", "session cookie"}
JOB_WRITE = {"job token", "job token of another repository"}
JOB_READ = {"read-only job token"}


def passes(cls, repo_bound):
    """The credentials a route of this class lets through; every other one is refused."""
    if cls == "none":
        return None  # all of them
    if cls in ("local", "local unless seeded"):
        return LOCAL
    if cls == "local or cluster":
        return LOCAL | {"cluster token"}
    if cls.startswith("job: "):
        ok = LOCAL | {"job token"} | (JOB_READ if cls.endswith("read") else set())
        if not repo_bound:
            ok |= {"job token of another repository"}
        return ok
    if cls == "model caller":
        return LOCAL | {"signed peer call"}
    if cls == "model caller or job: contents, read":
        return LOCAL | {"signed peer call"} | JOB_WRITE | JOB_READ
    if cls == "inference":
        return LOCAL | {"signed peer call", "cluster token"} | JOB_WRITE
    raise AssertionError(f"unknown access class {cls!r}")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def job_id(repo, level):
    return f"sweep-{repo}-{level}"


def job_token(seed, repo, level):
    """A job token as the node with this identity mints it: Ed25519 over the payload text."""
    key = Ed25519PrivateKey.from_private_bytes(seed)
    iss = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()
    scopes = {"contents": level, "workflows": level, "models": level}
    payload = b64url(json.dumps({"v": 1, "iss": iss, "job": job_id(repo, level), "scopes": scopes,
                                 "exp": int(time.time()) + 3600, "repo": repo}).encode())
    return f"mfj.{payload}.{b64url(key.sign(payload.encode()))}"


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    root = tmp_path_factory.mktemp("sweep")
    alpha = make_repo(root / "alpha", {"README": "alpha\n", ".marrowfen/workflows/sweep.yml": SWEEP_WORKFLOW})
    beta = make_repo(root / "beta", {"README": "beta\n"})  # seeded
    api = Api(root / "node", cluster_token=CLUSTER)
    with open(api.config_path, "a") as f:
        for n, p in (("alpha", alpha), ("beta", beta)):
            f.write(f'\n[[repos]]\nname = "{n}"\npath = "{p}"\nowner = "{api.peer_id}"\n'
                    f'seeding = {"true" if n == "beta" else "false"}\n')
    api.node.env["MF_SECRETS_PASSPHRASE"] = "sweep passphrase"
    api.start()
    try:
        yield api
    finally:
        api.stop()


def restricted_model(api, tmp, peer_id):
    """A blob inside a collection whose access list lets in only `peer_id`."""
    blob = tmp / "weights.bin"
    blob.write_bytes(b"restricted weights\n")
    r = api.request("POST", "/api/blobs", headers=api.auth(), json_body={"path": str(blob)})
    assert r.status == 200, r
    blob_id = r.json()["blob_id"]
    r = api.request("POST", "/api/collections", headers=api.auth(), json_body={
        "name": "sweep-model", "description": "", "files": [{"path": "w.bin", "blob_id": blob_id, "size": 19}]})
    assert r.status == 200, r
    cid = r.json()["id"]
    r = api.request("POST", f"/api/models/{cid}/acl", headers=api.auth(),
                    json_body={"action": "grant", "peer_id": peer_id})
    assert r.status == 200, r
    return blob_id, cid


def test_every_route_with_every_credential(node, tmp_path):
    peer_key = Ed25519PrivateKey.generate()
    peer_id = peer_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()
    blob_id, cid = restricted_model(node, tmp_path, peer_id)
    # A run of alpha and its job, which a job token of another repository may not see.
    r = node.request("POST", "/api/repos/alpha/workflows/dispatch", headers=node.auth(),
                     json_body={"workflow": "sweep.yml"})
    assert r.status == 200, r
    run = r.json()["runs"][0]
    run_id, alpha_job = run["id"], run["job_ids"][0]
    stranger = os.urandom(32).hex()
    params = {"identifier": node.peer_id, "name": "alpha", "peer_id": stranger, "repo": "alpha", "key": "nosuch",
              "index": "0", "blob_id": blob_id, "*name": "out/a.txt"}
    # "{id}" by the segment before it.
    ids = {"blobs": blob_id, "collections": cid, "models": cid, "merge-requests": "1", "jobs": alpha_job,
           "runs": run_id}
    # Rows whose parameters a passing request must not act on.
    paths = {("DELETE", "/api/repos/{name}"): "/api/repos/nosuch",
             ("DELETE", "/api/blobs/{id}"): "/api/blobs/" + "0" * 64}
    # The restricted model would refuse what the inference check admits without naming a caller
    # (job and cluster tokens): inference is asked of a model this node does not know.
    paths.update({("POST", p): p.replace("{id}", "nosuch-model")
                  for p in ("/api/models/{id}/infer", "/api/models/{id}/infer/stream")})
    exports = itertools.count()
    jobs = {"job token": job_id("alpha", "write"), "read-only job token": job_id("alpha", "read"),
            "job token of another repository": job_id("beta", "write")}
    current = {"job": None}

    def job_folder():
        return node.root / "data" / "jobs" / current["job"] if current["job"] else tmp_path

    for folder in [tmp_path, *(node.root / "data" / "jobs" / j for j in jobs.values())]:
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "sweep.txt").write_text("swept\n")
    bodies = {
        ("POST", "/api/profile"): lambda: {"display_name": "sweeper"},
        ("POST", "/api/identity/export"): lambda: {"path": str(tmp_path / f"export-{next(exports)}.key")},
        # Importing the node's own key changes nothing.
        ("POST", "/api/identity/import"): lambda: {"path": str(node.key_path)},
        ("POST", "/api/models/{id}/acl"): lambda: {"action": "grant", "peer_id": peer_id},
        # The rest pass the body checks and, where a request let through would act, name what
        # does not exist.
        ("POST", "/api/repos"): lambda: {"path": str(tmp_path / "nosuch"), "name": "sweep-added"},
        ("POST", "/api/repos/clone"): lambda: {"url": "not a url", "dest": str(tmp_path / "nosuch-clone")},
        ("POST", "/api/repos/{name}/acl"): lambda: {"action": "revoke", "peer_id": stranger},
        ("POST", "/api/repos/{name}/patches"): lambda: {"target_branch": "main", "title": "t", "description": "",
                                                        "patches": []},
        ("POST", "/api/repos/{name}/merge-requests"): lambda: {
            "source_repo": "nosuch", "source_branch": "b", "target_branch": "main", "title": "t", "description": ""},
        ("POST", "/api/repos/{name}/secrets"): lambda: {"key": "SWEEP", "value": "swept"},
        # A job token names files beneath its own job's folder only.
        ("POST", "/api/caches"): lambda: {"key": "sweep", "path": str(job_folder() / "sweep.txt")},
        ("POST", "/api/blobs"): lambda: {"path": str(job_folder() / "sweep.txt")},
        ("POST", "/api/compute/jobs"): lambda: {"repo_name": "nosuch", "commit_sha": "HEAD",
                                                "job_config_yaml": "name: t\n", "max_payment_sats": 0},
        ("POST", "/api/compute/remote/submit"): lambda: {
            "job_id": "sweep", "submitter": stranger, "repo_owner": stranger, "repo_name": "alpha",
            "commit_sha": "ab" * 20, "job_config_json": "{}", "min_cpu_cores": 1, "min_ram_mb": 1, "min_disk_mb": 1,
            "gpu_required": False, "network_access": False, "max_payment_sats": 0, "preferred_chain": "credit",
            "signature": [0] * 64},
        ("POST", "/api/compute/remote/result"): lambda: {
            "job_id": "nosuch", "worker_id": stranger, "result_id": "", "exit_code": -1, "stdout_hash": "",
            "stderr_hash": "", "stdout_tail": "", "stderr_tail": "x", "artifact_hashes": [], "artifact_blobs": [],
            "execution_time_ms": 0, "outputs": {}, "summary_md": "", "peak_cpu_percent": 0.0, "peak_ram_mb": 0,
            "disk_used_mb": 0, "result_signature": [], "signature": [0] * 64},
        ("POST", "/api/compute/remote/cancel"): lambda: {"job_id": "nosuch", "submitter": stranger, "reason": "x",
                                                         "signature": [0] * 64},
        ("POST", "/api/compute/remote/confirm"): lambda: {"job_id": "nosuch", "worker": stranger, "nonce": "ab" * 32},
        ("POST", "/api/collections"): lambda: {"name": "sweep-empty", "description": "", "files": []},
        ("POST", "/api/models/publish"): lambda: {"collection_id": "nosuch"},
        ("POST", "/api/repos/{name}/workflows/dispatch"): lambda: {"workflow": "nosuch.yml"},
    }
    raw = {("POST", "/api/blobs/upload"): b"sweep upload\n", ("POST", "/api/remote/{peer_id}/{repo}/push"): b""}

    creds = {
        "none": {},
        "wrong token": {"authorization": "Bearer " + "A" * 32},
        "api token": node.auth(),
        "session cookie": {"cookie": f"theme=dark; marrowfen_session={session_value(node.token)}"},
        "cluster token": {"authorization": f"Bearer {CLUSTER}"},
        "job token": {"authorization": "Bearer " + job_token(node.seed, "alpha", "write")},
        "read-only job token": {"authorization": "Bearer " + job_token(node.seed, "alpha", "read")},
        "job token of another repository": {"authorization": "Bearer " + job_token(node.seed, "beta", "write")},
        "signed peer call": "signed",
        "peer call with a bad signature": "forged",
    }
    # The rate limiter counts per client address: each request comes from its own.
    sources = (f"127.{1 + i // 62500}.{i // 250 % 250}.{1 + i % 250}" for i in itertools.count())
    # Shutting down ends the sweep, so that row comes last.
    rows = sorted(ROUTES, key=lambda r: r[1] == "/api/daemon/shutdown")
    wrong = []
    for method, pattern, cls in rows:
        path = paths.get((method, pattern))
        if path is None:
            segs = []
            for seg in pattern.split("/"):
                if seg.startswith("{"):
                    name = seg[1:-1]
                    seg = ids[segs[-1]] if name == "id" else params[name]
                segs.append(seg)
            path = "/".join(segs)
        repo_bound = ("{name}" in pattern and pattern.startswith("/api/repos/")) or \
            pattern.startswith(("/api/workflows/runs/{id}", "/api/compute/jobs/{id}"))
        ok = passes(cls, repo_bound)
        names = list(creds)
        if pattern == "/api/daemon/shutdown":
            names = [n for n in names if n not in LOCAL] + ["session cookie"]
        targets = [(path, ok)]
        if cls == "local unless seeded":
            # beta is seeded: its views are open to anyone.
            targets.append((path.replace("/alpha/", "/beta/"), None))
        # HEAD runs the GET handler, credential check included.
        verbs = [method, "HEAD"] if method == "GET" else [method]
        for (path, ok), verb, name in itertools.product(targets, verbs, names):
            headers = creds[name]
            current["job"] = jobs.get(name)
            body = None
            h = {}
            if (method, pattern) in raw:
                body = raw[(method, pattern)]
                h["content-type"] = "application/octet-stream"
            elif method == "POST":
                b = bodies.get((method, pattern))
                body = json.dumps(b() if b else {}).encode()
                h["content-type"] = "application/json"
            if headers in ("signed", "forged"):
                signed = peer_call_headers(peer_key, verb, path, body or b"")
                if headers == "forged":
                    sig = bytearray(bytes.fromhex(signed["X-MF-Signature"]))
                    sig[0] ^= 1
                    signed["X-MF-Signature"] = sig.hex()
                h.update(signed)
            else:
                h.update(headers)
            # Routes that derive a key from the passphrase take seconds on a loaded machine under
            # the sanitizers: the sweep asks only who was let in, not how fast.
            r = node.request(verb, path, body=body, headers=h, source=next(sources), timeout=60)
            assert r.status != 405, (verb, path, r)
            refused = r.status in ((404,) if cls == "local unless seeded" else (401, 403))
            if refused == (ok is None or name in ok):
                wrong.append(f"{verb} {path} [{cls}] with {name}: {r.status} {r.body[:80]!r}")
    assert not wrong, "\n".join(wrong)
    # The last row's session cookie stopped the daemon.
    node.proc.wait(30)
