"""Hostile request bodies: deep nesting, numbers out of range and huge tokens are refused with
400 before any credential is asked for, and neither crash the daemon nor flood its log."""
import pytest

from api_util import Api

JSON = {"content-type": "application/json"}
DEEP_ARRAYS = b"[" * 90000 + b"]" * 90000
DEEP_OBJECTS = b'{"a":' * 60000 + b"1" + b"}" * 60000
LIMIT = 2 * 1024 * 1024


@pytest.fixture
def api(tmp_path):
    a = Api(tmp_path / "a").start()
    yield a
    a.stop()


@pytest.mark.parametrize("path", ["/api/repos", "/api/repos/clone", "/api/repos/x/acl", "/api/profile"])
def test_deep_nesting_is_refused_without_credentials(api, path):
    for body in (DEEP_ARRAYS, DEEP_OBJECTS):
        r = api.request("POST", path, body=body, headers=JSON)
        assert r.status == 400, r
        assert r.body == b"Failed to parse the request body as JSON: recursion limit exceeded"
    assert api.request("GET", "/api/id").status == 200
    # Nesting within the bound still reaches the handler's own checks.
    r = api.request("POST", path, body=b"[" * 100 + b"]" * 100, headers=JSON)
    assert r.status == 422, r


@pytest.mark.parametrize("body", [b"[1e999999]", b'{"display_name": 1e999999}', b"9" * LIMIT, b'"' + b"x" * (LIMIT - 4) + b'\\q"'],
                         ids=["exponent", "member", "digits", "bad-escape"])
def test_numbers_out_of_range_and_huge_tokens_answer_400_briefly(api, body):
    before = len(api.logs())
    r = api.request("POST", "/api/profile", body=body, headers=JSON)
    assert r.status == 400, r
    assert r.body.startswith(b"Failed to parse the request body as JSON: ")
    # The parser quotes the token it stopped at; neither the answer nor the log carry it whole.
    assert len(r.body) < 400
    assert len(api.logs()) - before < 4096
    assert api.request("GET", "/api/id").status == 200


def peak_memory_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


def test_identity_paths_that_cannot_be_used_answer_422(api, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    key = tmp_path / "other.key"
    key.write_bytes(bytes(range(32)))
    sparse = tmp_path / "huge.key"
    with open(sparse, "wb") as f:
        f.truncate(3 << 30)
    cases = [
        # route, path, status
        ("/api/identity/export", str(out / ("k" * 300)), 422),
        ("/api/identity/export", str(out / "key") + "\0.txt", 422),
        ("/api/identity/import", str(key) + "\0junk", 422),
        ("/api/identity/import", str(sparse), 422),
        ("/api/identity/import", str(key) + "x" * 300, 422),
    ]
    for path, value, status in cases:
        r = api.request("POST", path, headers=api.auth(), json_body={"path": value})
        assert r.status == status, (path, value[-20:], r)
    # Nothing was written where the path was cut at its NUL, and the key file is unchanged.
    assert list(out.iterdir()) == []
    assert (api.root / "identity.key").read_bytes() == api.seed
    # The huge file was refused by its size, not read.
    assert peak_memory_kib(api.proc.pid) < 1024 * 1024
    assert api.request("GET", "/api/id").json()["peer_id"] == api.peer_id
