"""The API's identity, status, analytics, peer and shutdown routes against a running server."""
import json
import os
import stat
import time

import pytest

from api_util import Api, Reply, peer_id_of, session_value
from repo_util import make_repo

CLUSTER = "cluster-secret-for-tests"
# Shaped like a job token; this node minted no job tokens, so no route may accept it.
JOB_TOKEN = "mfj.eyJ2IjoxfQ.c2lnbmF0dXJl"


@pytest.fixture
def api(tmp_path):
    a = Api(tmp_path / "a", cluster_token=CLUSTER).start()
    yield a
    a.stop()


def credentials(api):
    return {
        "none": {},
        "api token": api.auth(),
        "cookie": {"cookie": f"theme=dark; marrowfen_session={session_value(api.token)}"},
        "cluster token": {"authorization": f"Bearer {CLUSTER}"},
        "job token": {"authorization": f"Bearer {JOB_TOKEN}"},
        "stale token": {"authorization": "Bearer " + "A" * 32},
    }


def test_each_route_with_each_credential(api, tmp_path):
    local_ok = {"api token", "cookie"}
    counter = iter(range(1000))

    def export_body():
        return {"path": str(tmp_path / f"export-{next(counter)}.key")}

    source_key = tmp_path / "import.key"
    source_key.write_bytes(os.urandom(32))
    routes = [
        ("GET", "/api/id", None, None),
        ("GET", "/api/profile", None, None),
        ("POST", "/api/profile", lambda: {"display_name": "alice"}, local_ok),
        ("POST", "/api/identity/export", export_body, local_ok),
        ("POST", "/api/identity/import", lambda: {"path": str(source_key)}, local_ok),
        ("GET", "/api/status", None, None),
        ("GET", "/api/analytics/summary", None, None),
        ("GET", "/api/analytics/history", None, None),
        ("GET", "/api/peers", None, None),
        ("GET", "/api/peers/exchange", None, None),
        ("GET", f"/api/resolve/{api.peer_id.upper()}", None, None),
    ]
    creds = credentials(api)
    for method, path, body, accepted in routes:
        for name, headers in creds.items():
            r = api.request(method, path, headers=headers, json_body=body() if body else None)
            want = 200 if accepted is None or name in accepted else 401
            assert r.status == want, (method, path, name, r)
            if want == 401:
                assert r.body == b""
    # The shutdown route refuses every credential but the local ones (the cluster token included).
    for name in ("none", "cluster token", "job token", "stale token"):
        r = api.request("POST", "/api/daemon/shutdown", headers=creds[name])
        assert (r.status, r.body) == (401, b""), name
    assert api.proc.poll() is None


def test_identity_and_profile_answers(api, tmp_path):
    r = api.request("GET", "/api/id")
    assert r.headers["content-type"] == "application/json"
    assert r.body == json.dumps({"peer_id": api.peer_id, "peer_name": None}, separators=(",", ":")).encode()
    assert api.request("GET", "/api/profile").json() == {"display_name": None, "peer_id": api.peer_id, "peer_name": None}

    r = api.request("POST", "/api/profile", headers=api.auth(), json_body={"display_name": "  alice \t"})
    tag = "alice#" + api.peer_id[:4]
    assert list(r.json().items()) == [("display_name", "alice"), ("peer_id", api.peer_id), ("peer_name", tag)]
    assert (api.node.config_dir / "display_name").read_text() == "alice"
    assert api.request("GET", "/api/id").json()["peer_name"] == tag
    # The array form of the record is accepted too.
    assert api.request("POST", "/api/profile", headers=api.auth(), json_body=["bob"]).json()["display_name"] == "bob"

    for bad in ["", "   ", "x" * 33, "\u20ac" * 11, "a\tb", "a\u0085b", None]:
        body = {} if bad is None else {"display_name": bad}
        r = api.request("POST", "/api/profile", headers=api.auth(), json_body=body)
        assert (r.status, r.body) == (422, b""), bad
    assert api.request("POST", "/api/profile", headers=api.auth(), json_body={"display_name": "y" * 32}).status == 200


def test_body_refusals_come_before_the_credential_check(api):
    cases = [
        ({"content-type": "text/plain"}, b'{"display_name":"a"}', 415, b"Expected request with `Content-Type: application/json`"),
        ({}, b'{"display_name":"a"}', 415, None),
        ({"content-type": "application/json"}, b"{nope", 400, b"Failed to parse the request body as JSON: "),
        ({"content-type": "application/vnd.x+json"}, b'{"display_name":1}', 422,
         b"Failed to deserialize the JSON body into the target type: "),
        ({"content-type": "application/json"}, b'{"display_name":"a","display_name":"b"}', 422, None),
    ]
    for headers, body, status, prefix in cases:
        r = api.request("POST", "/api/profile", body=body, headers=headers)
        assert r.status == status, (headers, body, r)
        assert r.headers["content-type"] == "text/plain; charset=utf-8"
        if prefix:
            assert r.body.startswith(prefix)
    big = b'{"display_name":"' + b"a" * (2 * 1024 * 1024) + b'"}'
    r = api.request("POST", "/api/profile", body=big, headers={"content-type": "application/json"})
    assert (r.status, r.body) == (413, b"Failed to buffer the request body: length limit exceeded")


# Every route that reads a JSON body, and the routes whose query is refused first.
BODY_ROUTES = [
    "/api/profile", "/api/identity/export", "/api/identity/import", "/api/repos", "/api/repos/clone",
    "/api/repos/alpha/acl", "/api/repos/alpha/patches", "/api/repos/alpha/merge-requests",
    "/api/repos/alpha/secrets", "/api/repos/alpha/workflows/dispatch", "/api/caches", "/api/blobs",
    "/api/compute/jobs", "/api/compute/remote/submit", "/api/compute/remote/result",
    "/api/compute/remote/cancel", "/api/compute/remote/confirm", "/api/compute/worker/start",
    "/api/collections", "/api/models/publish", "/api/models/some-model/acl",
]
QUERY_ROUTES = ["/api/workflows/runs?repo=a&repo=b", "/api/caches?prefix=a&prefix=b"]


def test_every_route_refuses_its_body_or_query_before_the_credentials(api):
    sources = (f"127.0.{i // 250}.{1 + i % 250}" for i in range(10000))
    for name, headers in credentials(api).items():
        if name in ("api token", "cookie"):
            continue
        for path in BODY_ROUTES:
            cases = [
                ({"content-type": "application/json"}, b"{nope", 400, b"Failed to parse the request body as JSON: "),
                ({"content-type": "text/plain"}, b"{}", 415, b"Expected request with `Content-Type: application/json`"),
            ]
            for extra, body, status, prefix in cases:
                r = api.request("POST", path, body=body, headers={**headers, **extra}, source=next(sources))
                assert r.status == status and r.body.startswith(prefix), (name, path, extra, r)
        for path in QUERY_ROUTES:
            r = api.request("GET", path, headers=headers, source=next(sources))
            assert r.status == 400 and r.body.startswith(b"Failed to deserialize query string: "), (name, path, r)


def test_method_and_path_handling(api):
    r = api.request("DELETE", "/api/profile")
    assert (r.status, r.headers["allow"], r.body) == (405, "GET,HEAD,POST", b"")
    assert api.request("GET", "/api/daemon/shutdown").headers["allow"] == "POST"
    get = api.request("GET", "/api/status")
    head = api.request("HEAD", "/api/status")
    assert head.status == 200 and head.body == b""
    assert head.headers["content-length"] == get.headers["content-length"]
    # Unmatched GET paths reach the browser interface; other methods there answer 405.
    for path in ("/api/nothing", "/api/profile/"):
        r = api.request("GET", path)
        assert r.status == 200 and r.headers["content-type"].startswith("text/html"), path
    assert api.request("POST", "/api/nothing").status == 405
    assert api.request("GET", "/api/resolve/%FF").status == 400


def test_identity_export_and_import(api, tmp_path):
    target = tmp_path / "backup.key"
    r = api.request("POST", "/api/identity/export", headers=api.auth(), json_body={"path": f" {target} "})
    assert r.status == 200 and r.json() == {"path": str(target), "peer_id": api.peer_id}
    assert target.read_bytes() == api.seed
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    # Never overwrites: a file, or a dangling link, already there answers 409.
    target.write_bytes(b"keep")
    dangling = tmp_path / "dangling.key"
    dangling.symlink_to(tmp_path / "missing-target")
    for p in (target, dangling):
        assert api.request("POST", "/api/identity/export", headers=api.auth(), json_body={"path": str(p)}).status == 409
    assert target.read_bytes() == b"keep" and not (tmp_path / "missing-target").exists()
    for p in ("", "/", str(tmp_path / "no-such-dir" / "k.key")):
        assert api.request("POST", "/api/identity/export", headers=api.auth(), json_body={"path": p}).status == 422
    # A bare file name lands in the server's working folder.
    assert api.request("POST", "/api/identity/export", headers=api.auth(), json_body={"path": "bare.key"}).status == 200
    assert (api.root / "bare.key").read_bytes() == api.seed

    bad31 = tmp_path / "k31"
    bad31.write_bytes(os.urandom(31))
    for p in (str(tmp_path), str(tmp_path / "missing"), str(bad31)):
        r = api.request("POST", "/api/identity/import", headers=api.auth(), json_body={"path": p})
        assert (r.status, r.body) == (422, b""), p
    assert api.key_path.read_bytes() == api.seed

    new_seed = os.urandom(32)
    src = tmp_path / "new.key"
    src.write_bytes(new_seed)
    before = set(api.root.iterdir())
    for _ in range(2):  # two imports within one second keep both backups
        r = api.request("POST", "/api/identity/import", headers=api.auth(), json_body={"path": str(src)})
        assert r.status == 200
        assert list(r.json().items()) == [("peer_id", peer_id_of(new_seed)), ("previous_peer_id", api.peer_id),
                                          ("restart_required", True)]
    backups = sorted(p for p in set(api.root.iterdir()) - before if ".key.bak-" in p.name)
    assert len(backups) == 2
    assert backups[0].read_bytes() == api.seed and backups[1].read_bytes() == new_seed
    assert api.key_path.read_bytes() == new_seed
    assert stat.S_IMODE(api.key_path.stat().st_mode) == 0o600
    # The running node keeps its identity until it restarts.
    assert api.request("GET", "/api/id").json()["peer_id"] == api.peer_id


def test_status_summary_and_history(api):
    s = api.request("GET", "/api/status").json()
    assert list(s) == sorted(s)
    assert s["api_port"] == api.api_port and s["p2p_port"] == api.p2p_port
    assert s["peer_id"] == api.peer_id and s["pid"] == api.proc.pid and s["version"] == "0.1.11"
    # The real daemon runs the peer-to-peer node; the API-only server has none.
    assert s["dht_alive"] is (not api.api_only) and s["repos_hosted"] == 0 and s["repos_seeding"] == 0
    assert s["peer_served"] == {"by_model": {}, "elapsed_ms": 0, "requests": 0, "stream_requests": 0}
    summary = api.request("GET", "/api/analytics/summary").json()
    assert summary["peers_now"] == 0 and summary["repos_hosted"] == 0

    # The sampler's first pass runs at start.
    hist = api.request("GET", "/api/analytics/history").json()
    assert len(hist) == 1 and list(hist[0]) == ["t", "peers"] and hist[0]["peers"] == 0
    assert abs(hist[0]["t"] - time.time() * 1000) < 60_000
    for w in ("1h", "%2030d%20", "%2B5h"):
        assert api.request("GET", f"/api/analytics/history?window={w}").json() == hist, w
    for w in ("0h", "31h", "h", "", "5H", "+", "-5h"):
        r = api.request("GET", "/api/analytics/history?window=" + w.replace("+", "%2B"))
        assert (r.status, r.json()) == (422, {"error": "window must look like 1h, 24h, or 7d"}), w
    r = api.request("GET", "/api/analytics/history?window=1h&window=2h")
    assert r.status == 400 and r.body.startswith(b"Failed to deserialize query string: ")


def test_summary_counts_blobs_and_jobs(tmp_path):
    repo = tmp_path / "proj"
    make_repo(repo)
    a = Api(tmp_path / "a", extra=f'\n[[repos]]\nname = "proj"\npath = "{repo}"\nowner = "{"0" * 64}"\n'
                                   'seeding = true\n').start()
    try:
        s = a.request("GET", "/api/analytics/summary").json()
        assert list(s) == sorted(s)
        assert {k: s[k] for k in ("blob_bytes", "blob_count", "job_count", "jobs_by_status")} == {
            "blob_bytes": 0, "blob_count": 0, "job_count": 0, "jobs_by_status": {}}
        blobs = [b"first blob", bytes(range(256)) * 3]
        for body in blobs:
            assert a.request("POST", "/api/blobs/upload", body=body, headers=a.auth()).status == 200
        # No worker and no peers: the jobs stay pending until one is cancelled.
        ids = []
        for _ in range(3):
            r = a.request("POST", "/api/compute/jobs", headers=a.auth(), json_body={
                "repo_name": "proj", "commit_sha": "HEAD", "max_payment_sats": 100,
                "job_config_yaml": "name: hi\ndocker_image: alpine:3\ntimeout_secs: 60\nsteps:\n  - name: s\n    run: echo hi\n"})
            assert r.status == 200, r
            ids.append(r.json()["id"])
        assert a.request("POST", f"/api/compute/jobs/{ids[0]}/cancel", headers=a.auth()).status == 200
        s = a.request("GET", "/api/analytics/summary").json()
        assert s["blob_count"] == 2 and s["blob_bytes"] == sum(len(b) for b in blobs)
        assert s["job_count"] == 3 and s["jobs_by_status"] == {"cancelled": 1, "pending": 2}
        assert list(s) == sorted(s)
    finally:
        a.stop()


def test_peers_and_resolve(api):
    p = api.request("GET", "/api/peers").json()
    assert list(p.items()) == [("bootstrap_peers", []), ("connected", 0), ("discovered_peers", []),
                               ("known_addresses", 0), ("peers", [])]
    assert ("DHT command channel dead" in api.logs()) is api.api_only
    ex = api.request("GET", "/api/peers/exchange").json()
    assert list(ex.items()) == [("peer_id", api.peer_id), ("peers", []), ("caches", [])]

    r = api.request("GET", f"/api/resolve/{api.peer_id.upper()}")
    assert list(r.json().items()) == [("peer_id", api.peer_id), ("resolved_from", api.peer_id.upper())]
    r = api.request("GET", "/api/resolve/nobody")
    assert (r.status, r.body) == (404, b"")
    api.request("POST", "/api/profile", headers=api.auth(), json_body={"display_name": "Zed"})
    tag = "Zed%23" + api.peer_id[:4]
    assert api.request("GET", f"/api/resolve/{tag}").json()["peer_id"] == api.peer_id
    assert api.request("GET", f"/api/resolve/zed%23{api.peer_id[:4]}").status == 404


def test_token_files(tmp_path):
    a = Api(tmp_path / "a", cluster_token="")
    a.token_path.parent.mkdir(parents=True)
    a.token_path.write_text("old")
    a.token_path.chmod(0o644)
    a.start()
    try:
        first = a.token
        assert len(first) == 32 and first.isalnum()
        assert stat.S_IMODE(a.token_path.stat().st_mode) == 0o600
        cluster = a.token_path.parent / "cluster.token"
        assert cluster.read_bytes() == b"" and stat.S_IMODE(cluster.stat().st_mode) == 0o600
        # An empty cluster token opens nothing.
        assert a.request("POST", "/api/profile", headers={"authorization": "Bearer "},
                         json_body={"display_name": "x"}).status == 401
        assert a.request("POST", "/api/daemon/shutdown", headers=a.auth()).status == 200
        assert a.proc.wait(10) == 0
        a.start()
        assert a.token != first
        assert a.request("POST", "/api/profile", headers={"authorization": f"Bearer {first}"},
                         json_body={"display_name": "x"}).status == 401
    finally:
        a.stop()


def test_token_file_through_a_link_is_not_followed(tmp_path):
    a = Api(tmp_path / "a")
    victim = tmp_path / "victim"
    victim.write_text("precious")
    a.token_path.parent.mkdir(parents=True)
    a.token_path.symlink_to(victim)
    a.start()
    try:
        assert victim.read_text() == "precious"
        assert not a.token_path.is_symlink() and len(a.token) == 32
    finally:
        a.stop()


def test_start_failures(tmp_path):
    a = Api(tmp_path / "a", p2p_port=65535, api_only=True)
    a.start(wait=False)
    assert a.proc.wait(20) == 1
    assert "p2p_port 65535 has no adjacent git port" in a.logs()
    assert not a.token_path.exists()

    # An unwritable token folder is an error at start, not silence.
    b = Api(tmp_path / "b")
    (b.node.home / ".local").write_text("not a folder")
    b.start(wait=False)
    assert b.proc.wait(20) == 1
    assert "cannot write API token file" in b.logs()

    # The API port taken.
    c = Api(tmp_path / "c").start()
    d = Api(tmp_path / "d")
    d.api_port = c.api_port
    d.config_path.write_text(c.config_path.read_text().replace(str(tmp_path / "c" / "data"), str(tmp_path / "d" / "data")))
    try:
        d.start(wait=False)
        assert d.proc.wait(20) == 1
        assert "Address already in use" in d.logs()
    finally:
        c.stop()
        d.stop()


def test_bootstrap_contact_seeds_known_peers(tmp_path):
    # The peer answers over HTTP only: no peer-to-peer node of its own, so the entries checked
    # here come from the bootstrap contact alone, not from a DHT connection racing it.
    a = Api(tmp_path / "a", api_only=True).start()
    dead = "/ip4/127.0.0.1/tcp/1/api/1"
    entry = f"/ip4/127.0.0.1/tcp/{a.p2p_port}/api/{a.api_port}/"
    b = Api(tmp_path / "b", bootstrap=["not an entry", dead, entry])
    try:
        t0 = time.time()
        b.start()
        # The dead entry costs three attempts with their pauses.
        assert time.time() - t0 >= 1.4
        want = f"/ip4/127.0.0.1/tcp/{a.p2p_port}/mf/{a.peer_id}/api/{a.api_port}"
        peers = b.request("GET", "/api/peers").json()
        assert peers["discovered_peers"] == [want]
        assert peers["peers"] == [{"addr": f"/ip4/127.0.0.1/tcp/{a.p2p_port}", "p2p_id": "", "peer_id": a.peer_id}]
        assert f"Seeded bootstrap peer {entry} as {want}" in b.logs()
        assert f"Could not resolve marrowfen peer ID for bootstrap peer {dead}" in b.logs()
        # A loopback requester is told the entry; the answer names the node.
        assert b.request("GET", "/api/peers/exchange").json()["peers"] == [want]
        assert b.request("GET", "/api/analytics/summary").json()["peers_now"] == 1
    finally:
        a.stop()
        b.stop()


def test_display_name_changes_are_seen_on_every_connection(api):
    # Kept connections land on different threads of the server; each has answered with no name.
    conns = [api.conn() for _ in range(16)]
    try:
        def names():
            out = []
            for c in conns:
                c.request("GET", "/api/id")
                out.append(json.loads(c.getresponse().read())["peer_name"])
            return out

        assert names() == [None] * 16
        # Saved through the daemon: the very next request on each connection has it.
        assert api.request("POST", "/api/profile", headers=api.auth(), json_body={"display_name": "carol"}).status == 200
        assert names() == [f"carol#{api.peer_id[:4]}"] * 16
        # Written beside the daemon (an editor, the command line): seen within a second or so.
        (api.node.config_dir / "display_name").write_text("dave\n")
        deadline = time.monotonic() + 3
        while names() != [f"dave#{api.peer_id[:4]}"] * 16:
            assert time.monotonic() < deadline
            time.sleep(0.1)
        (api.node.config_dir / "display_name").unlink()
        deadline = time.monotonic() + 3
        while names() != [None] * 16:
            assert time.monotonic() < deadline
            time.sleep(0.1)
    finally:
        for c in conns:
            c.close()


def test_requests_sent_ahead_are_answered_in_order(api):
    # Forty requests in one write, a 404 and a HEAD among them, the last one closing: each gets
    # its own answer, in order, with the bytes a request on a connection of its own gets.
    import socket

    paths = [("GET", "/api/id"), ("GET", "/api/status"), ("HEAD", "/api/id"), ("GET", "/api/nothing-here")]
    sent = [paths[i % len(paths)] for i in range(40)]
    host, close = f"Host: 127.0.0.1:{api.api_port}\r\n", "Connection: close\r\n"
    wire = b"".join(f"{m} {p} HTTP/1.1\r\n{host}{close if i == 39 else ''}\r\n".encode()
                    for i, (m, p) in enumerate(sent))
    s = socket.create_connection(("127.0.0.1", api.api_port), timeout=10)
    s.sendall(wire)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    answers = []
    rest = data
    for m, p in sent:
        head, _, rest = rest.partition(b"\r\n\r\n")
        fields = dict(line.split(b": ", 1) for line in head.split(b"\r\n")[1:])
        n = 0 if m == "HEAD" else int(fields.get(b"Content-Length", b"0"))
        answers.append((head.split(b"\r\n")[0], rest[:n]))
        rest = rest[n:]
    assert rest == b""
    for (m, p), (status_line, body) in zip(sent, answers):
        alone = api.request(m, p)
        assert status_line.split(b" ")[1] == str(alone.status).encode(), (m, p)
        if p != "/api/status":  # its counters move between the two reads
            assert body == alone.body, (m, p)
