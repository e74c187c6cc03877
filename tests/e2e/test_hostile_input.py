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
