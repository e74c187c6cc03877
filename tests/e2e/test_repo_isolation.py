"""A job of one repository against the routes of another, through a real daemon running workflow
jobs on its local worker: job tokens bound to their repository, dispatch inputs handed to scripts
as data, secrets never in job names, hard links and NUL bytes refused as upload paths, and the
jobs, artifacts and caches of a repository that is not seeded kept to the node's own user."""
import base64
import hashlib
import json
import time

import pytest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from cli_util import Daemon, http_call, wait_for_api
from api_util import peer_call_headers
from conftest import Node
from gossip_util import fast_gossip_env, new_key, wait_until
from node_util import LOCAL_WORKER, NodeDaemon
import repo_util
from test_cache_peer_checks import Seeder, advert

SECRET = "vsecret-Qx81-never-shown"

# Run inside the jobs: each request the job makes with its own token, with the status printed.
PROBE = r'''
import json, os, sys, urllib.request, urllib.error

BASE = os.environ["MF_API_URL"].rstrip("/")
TOKEN = os.environ["MF_JOB_TOKEN"]
JOB_DIR = os.path.dirname(os.environ["MF_OUTPUTS"])

def call(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(BASE + path, data=data, method=method)
    req.add_header("authorization", "Bearer " + TOKEN)
    if body is not None:
        req.add_header("content-type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()

def mine(name, text):
    path = os.path.join(os.getcwd(), name)
    with open(path, "w") as f:
        f.write(text)
    return path

what = sys.argv[1]
if what == "save-cache":
    status, body = call("POST", "/api/caches", {"key": sys.argv[2], "path": os.path.abspath(sys.argv[3])})
    print("PROBE save-cache", status, body.decode())
elif what == "alpha":
    # The test reads the job's token back as an artifact, from outside.
    mine("token.txt", TOKEN)
    fresh = mine("fresh.txt", "a file of the job's own\n")
    linked = mine("linked.txt", "a file with a second name\n")
    os.link(linked, os.path.join(os.getcwd(), "second-name.txt"))
    for route in ("/api/blobs", "/api/caches"):
        extra = {"key": "alpha-" + route.rsplit("/", 1)[1]} if route == "/api/caches" else {}
        print("PROBE", route, "hardlink", call("POST", route, {**extra, "path": linked})[0])
        print("PROBE", route, "nul", call("POST", route, {**extra, "path": fresh + "\u0000.key"})[0])
        print("PROBE", route, "fresh", call("POST", route, {**extra, "path": fresh})[0])
    # A hard link to a file of the node, where the job can make one at all.
    for name in ("identity.key", "api.token"):
        for root in (os.path.dirname(os.path.dirname(JOB_DIR)), os.path.expanduser("~/.local/share/marrowfen")):
            target = os.path.join(root, name)
            try:
                os.link(target, os.path.join(os.getcwd(), "node-" + name))
            except OSError:
                continue
            print("PROBE node-file", name, call("POST", "/api/blobs",
                                              {"path": os.path.join(os.getcwd(), "node-" + name)})[0])
            break
'''

BETA = """name: Beta
on:
  workflow_dispatch:
    inputs:
      who: {default: nobody}
permissions: write-all
jobs:
  greet:
    name: job ${{ secrets.VSECRET }}
    artifacts: [out.txt]
    steps:
      - name: step ${{ secrets.VSECRET }}
        run: |
          echo "hello ${{ inputs.who }}"
          echo beta-artifact > out.txt
          python3 probe.py save-cache beta-key out.txt
"""

ALPHA = """name: Alpha
on: workflow_dispatch
permissions: write-all
jobs:
  probe:
    artifacts: [token.txt]
    steps:
      - run: python3 probe.py alpha
"""


def make_repo(path, workflow):
    return repo_util.make_repo(path, {".marrowfen/workflows/ci.yml": workflow, "probe.py": PROBE})


class Api:
    def __init__(self, port, token):
        self.base = f"http://127.0.0.1:{port}"
        self.token = token

    def call(self, method, path, body=None, token=None, raw=False):
        """`token`: None for the API token, "" for none, else that bearer value."""
        data = None if body is None else json.dumps(body).encode()
        status, payload = http_call(self.base + path, method, data, self.token if token is None else token)
        if raw:
            return status, payload
        return status, (json.loads(payload) if payload else None)

    def dispatch(self, repo, inputs, token=None):
        return self.call("POST", f"/api/repos/{repo}/workflows/dispatch",
                         {"workflow": None, "branch": None, "tag": None, "commit_sha": None, "inputs": inputs},
                         token=token)

    def wait_finished(self, job_id, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status, view = self.call("GET", f"/api/compute/jobs/{job_id}")
            assert status == 200, (status, view)
            if view["status"] in ("completed", "failed", "cancelled"):
                return view
            time.sleep(0.3)
        raise AssertionError(f"job {job_id} never finished")


WORKER = LOCAL_WORKER.replace("max_ram_mb = 2048", "max_ram_mb = 4096").replace("max_disk_mb = 1024",
                                                                               "max_disk_mb = 10240")


@pytest.fixture
def node(tmp_path):
    n = Node(tmp_path / "w")
    alpha = make_repo(tmp_path / "alpha", ALPHA)
    beta = make_repo(tmp_path / "beta", BETA)
    d = NodeDaemon(n, repos=[("alpha", alpha, True), ("beta", beta, False)], extra=WORKER)
    try:
        token = (n.home / ".local/share/marrowfen/api.token").read_text()
        api = Api(d.api_port, token)
        status, _ = api.call("POST", "/api/repos/beta/secrets", {"key": "VSECRET", "value": SECRET})
        assert status == 200
        yield d, api, tmp_path
    finally:
        d.stop()


def test_a_job_token_reaches_nothing_of_another_repository(node):
    d, api, tmp_path = node
    # A value that would run as shell if it were pasted into the script.
    hostile = 'x"; echo INJECTED-$(printf %s "$VSECRET" | base64) "'
    status, body = api.dispatch("beta", {"who": hostile})
    assert status == 200, body
    [beta_run] = body["runs"]
    [beta_job] = beta_run["job_ids"]
    beta_view = api.wait_finished(beta_job)
    assert beta_view["status"] == "completed", beta_view
    out = beta_view["result"]["stdout_tail"]
    # The input arrived as data: printed as it was given, never run.
    assert f"hello {hostile}" in out, out
    assert "INJECTED-" + base64.b64encode(SECRET.encode()).decode() not in out
    assert "PROBE save-cache 200" in out, out
    [artifact] = beta_view["result"]["artifact_blobs"]
    beta_blob = artifact["blob_id"]

    status, body = api.dispatch("alpha", {})
    assert status == 200, body
    [alpha_run] = body["runs"]
    [alpha_job] = alpha_run["job_ids"]
    alpha_view = api.wait_finished(alpha_job)
    assert alpha_view["status"] == "completed", alpha_view
    probes = [line.split()[1:] for line in alpha_view["result"]["stdout_tail"].splitlines()
              if line.startswith("PROBE ")]
    results = {tuple(p[:-1]): p[-1] for p in probes}
    # Hard links and NUL bytes are refused; a file of the job's own is taken.
    for route in ("/api/blobs", "/api/caches"):
        assert results[(route, "hardlink")] == "403", results
        assert results[(route, "nul")] == "400", results
        assert results[(route, "fresh")] == "200", results
    for name in ("identity.key", "api.token"):
        if ("node-file", name) in results:
            assert results[("node-file", name)] == "403", results
    status, token = api.call("GET", f"/api/compute/jobs/{alpha_job}/artifacts/token.txt", raw=True)
    assert status == 200
    token = token.decode()
    assert token.startswith("mfj.")

    # The alpha job's token against beta: dispatch, runs, jobs, artifacts, blobs, caches.
    status, body = api.dispatch("beta", {"who": hostile}, token=token)
    assert status == 403, body
    status, runs = api.call("GET", "/api/workflows/runs", token=token)
    assert status == 200
    assert {r["repo"] for r in runs} == {"alpha"}, runs
    status, runs = api.call("GET", "/api/workflows/runs?repo=beta", token=token)
    assert (status, runs) == (200, [])
    refused = [
        ("GET", f"/api/workflows/runs/{beta_run['id']}", None),
        ("POST", f"/api/workflows/runs/{beta_run['id']}/rerun", None),
        ("GET", f"/api/compute/jobs/{beta_job}", None),
        ("GET", f"/api/compute/jobs/{beta_job}/artifacts/out.txt", None),
        ("GET", f"/api/blobs/{beta_blob}/download", None),
        ("GET", f"/api/blobs/{beta_blob}/meta", None),
        # A cache of its own cannot be made to point at the other repository's artifact.
        ("POST", "/api/caches", {"key": "steal", "blob_id": beta_blob}),
    ]
    for method, path, body in refused:
        status, payload = api.call(method, path, body, token=token, raw=True)
        assert status == 403, (method, path, status)
        assert SECRET.encode() not in payload
    status, caches = api.call("GET", "/api/caches/list", token=token)
    assert status == 200
    assert "beta-key" not in {c["key"] for c in caches["local"]}, caches
    assert api.call("GET", "/api/caches/beta-key", token=token)[0] == 404
    assert api.call("GET", "/api/caches?prefix=beta", token=token)[0] == 404
    assert api.call("DELETE", "/api/caches/beta-key", token=token)[0] == 404
    # Nor is the other repository's cache taken as a hit of the same key.
    assert api.call("POST", "/api/caches", {"key": "beta-key", "blob_id": beta_blob}, token=token)[0] == 409
    # Its own repository still opens to it.
    assert api.call("GET", f"/api/compute/jobs/{alpha_job}", token=token)[0] == 200
    assert api.call("GET", f"/api/workflows/runs/{alpha_run['id']}", token=token)[0] == 200
    assert api.call("GET", "/api/caches/alpha-caches", token=token)[0] == 200

    # The local user sees everything, the secret only as "***".
    status, listed = api.call("GET", "/api/compute/jobs", raw=True)
    assert status == 200 and SECRET.encode() not in listed
    names = {j["id"]: j["name"] for j in json.loads(listed)}
    assert names[beta_job] == "Beta / job ***"
    status, run_view = api.call("GET", f"/api/workflows/runs/{beta_run['id']}", raw=True)
    assert status == 200 and SECRET.encode() not in run_view
    assert json.loads(run_view)["jobs"][0]["name"] == "Beta / job ***"
    assert api.call("GET", "/api/caches/beta-key")[0] == 200
    status, blob = api.call("GET", f"/api/blobs/{beta_blob}/download", raw=True)
    assert (status, blob) == (200, b"beta-artifact\n")

    # Anyone else: the unseeded repository's jobs, artifacts and caches are not there.
    status, public = api.call("GET", "/api/compute/jobs", token="", raw=True)
    assert status == 200 and SECRET.encode() not in public
    public_ids = {j["id"] for j in json.loads(public)}
    assert alpha_job in public_ids and beta_job not in public_ids
    assert api.call("GET", f"/api/blobs/{beta_blob}/download", token="", raw=True)[0] == 403
    status, blobs = api.call("GET", "/api/blobs", token="")
    assert status == 200 and beta_blob not in {b["blob_id"] for b in blobs}
    assert api.call("GET", f"/api/blobs/{beta_blob}", token="")[0] == 404
    for path in ("/api/compute/jobs", "/api/workflows/runs", "/api/caches/list", "/api/blobs"):
        status, payload = api.call("GET", path, raw=True)
        assert SECRET.encode() not in payload, path
    assert SECRET not in d.log()


def peer_headers(seed, method, path, body=b""):
    """Another node's id and the signed peer-call headers of its call."""
    headers = peer_call_headers(Ed25519PrivateKey.from_private_bytes(seed), method, path, body)
    return headers["X-MF-Peer"], headers


def test_an_unseeded_repositorys_jobs_and_artifacts_reach_only_peers_its_access_list_names(node):
    d, api, _ = node
    granted_seed, stranger_seed = bytes(range(32)), bytes(range(1, 33))
    granted, _ = peer_headers(granted_seed, "GET", "/")
    # The node owns beta and grants one peer access: the daemon restarts with that configuration.
    own = d.node.run("id").stdout.strip()
    cfg = d.node.config_dir / "config.toml"
    text = cfg.read_text()
    beta_at = text.index('name = "beta"')
    text = text[:beta_at] + text[beta_at:].replace('owner = "' + "0" * 64 + '"', f'owner = "{own}"', 1)
    cfg.write_text(text + f'\n[acl_grants]\nbeta = [{{ peer_id = "{granted}", ref_pattern = "refs/heads/*" }}]\n')
    d.daemon.kill()
    d.daemon = Daemon(d.node)
    wait_for_api(d.api_port, d.daemon.proc)
    api.token = (d.node.home / ".local/share/marrowfen/api.token").read_text()
    status, _ = api.call("POST", "/api/repos/beta/secrets", {"key": "VSECRET", "value": SECRET})
    assert status == 200

    status, body = api.dispatch("beta", {"who": "peer test"})
    assert status == 200, body
    [beta_job] = body["runs"][0]["job_ids"]
    view = api.wait_finished(beta_job)
    assert view["status"] == "completed", view
    blob = view["result"]["artifact_blobs"][0]["blob_id"]

    def as_peer(seed, path):
        return http_call(api.base + path, headers=peer_headers(seed, "GET", path)[1])

    # The granted peer sees the job and reads its artifact; another peer, or anyone unsigned, does not.
    status, listed = as_peer(granted_seed, "/api/compute/jobs")
    assert status == 200 and beta_job in {j["id"] for j in json.loads(listed)}
    assert SECRET.encode() not in listed
    status, listed = as_peer(stranger_seed, "/api/compute/jobs")
    assert status == 200 and beta_job not in {j["id"] for j in json.loads(listed)}
    assert as_peer(granted_seed, f"/api/blobs/{blob}/download") == (200, b"beta-artifact\n")
    assert as_peer(stranger_seed, f"/api/blobs/{blob}/download")[0] == 403
    assert api.call("GET", f"/api/blobs/{blob}/download", token="", raw=True)[0] == 403
    # A signature made for another path counts for nothing.
    _, headers = peer_headers(granted_seed, "GET", "/api/compute/jobs")
    assert http_call(api.base + f"/api/blobs/{blob}/download", headers=headers)[0] == 403


BETA_CACHE = """name: Beta
on: workflow_dispatch
permissions: write-all
jobs:
  save:
    steps:
      - run: |
          echo beta-artifact > out.txt
          python3 probe.py save-cache beta-key out.txt
"""


def job_token(seed, job, scopes, repo, exp):
    """A job token as the node with this identity seed mints it, made here: Ed25519 over the
    base64url payload text."""
    key = Ed25519PrivateKey.from_private_bytes(seed)
    iss = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()

    def b64(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

    payload = b64(json.dumps({"v": 1, "iss": iss, "job": job, "scopes": scopes, "exp": exp, "repo": repo}).encode())
    return f"mfj.{payload}.{b64(key.sign(payload.encode()))}"


def test_a_peers_advert_of_another_repositorys_cache_key_opens_nothing(tmp_path):
    peer_key, peer_id = new_key()
    seeder = Seeder(peer_key, peer_id)
    theirs = b"a peer's archive under the hidden key\n" * 40
    gap = b"a cache only the peer has\n" * 40
    for name, data in {"beta-key": theirs, "gap-fill": gap}.items():
        seeder.adverts.append(advert(name, peer_key, peer_id, data))
        seeder.bodies[hashlib.sha256(data).hexdigest()] = data
    theirs_id = hashlib.sha256(theirs).hexdigest()
    d = None
    try:
        n = Node(tmp_path / "w")
        n.env.update(fast_gossip_env())
        alpha = make_repo(tmp_path / "alpha", ALPHA)
        beta = make_repo(tmp_path / "beta", BETA_CACHE)
        d = NodeDaemon(n, repos=[("alpha", alpha, True), ("beta", beta, False)],
                       bootstrap=[f"/ip4/127.0.0.1/tcp/4/api/{seeder.port}"], extra=WORKER)
        api = Api(d.api_port, (n.home / ".local/share/marrowfen/api.token").read_text())
        status, body = api.dispatch("beta", {})
        assert status == 200, body
        [beta_job] = body["runs"][0]["job_ids"]
        view = api.wait_finished(beta_job)
        assert view["status"] == "completed", view
        assert "PROBE save-cache 200" in view["result"]["stdout_tail"], view
        own_id = hashlib.sha256(b"beta-artifact\n").hexdigest()

        def remote_keys():
            return sorted(r["key"] for r in api.call("GET", "/api/caches/list")[1]["remote"])

        wait_until(lambda: remote_keys() == ["beta-key", "gap-fill"], timeout=60, what="the peer's adverts")

        seed = (n.config_dir / "identity.key").read_bytes()[:32]
        token = job_token(seed, "alpha-job", {"contents": "write"}, "alpha", int(time.time()) + 600)
        # The key beta holds is no miss for alpha's job: not by prefix, not by key, not fetched.
        for path in ("/api/caches?prefix=beta-key", "/api/caches?prefix=beta", "/api/caches/beta-key"):
            status, payload = api.call("GET", path, token=token, raw=True)
            assert status == 404, (path, status, payload)
            assert own_id.encode() not in payload
        assert theirs_id not in seeder.downloads
        assert api.call("GET", f"/api/blobs/{theirs_id}/meta")[0] == 404
        # A key nobody here holds is still filled from the peer for that job.
        status, got = api.call("GET", "/api/caches?prefix=gap", token=token)
        assert status == 200, got
        assert (got["key"], got["source"], got["peer"]) == ("gap-fill", "peer", peer_id)
        # Beta's own entry is untouched, and the node's user still finds it.
        status, got = api.call("GET", "/api/caches?prefix=beta-key")
        assert status == 200, got
        assert (got["source"], got["blob_id"]) == ("local", own_id)
    finally:
        if d:
            d.stop()
        seeder.stop()
