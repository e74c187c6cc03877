"""The lists that belong to a repository that is not seeded (its access list, patches and merge
requests) answer a stranger as its refs do: as if the repository did not exist. The local user
sees them, and a seeded repository shows them to anyone."""
import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from api_util import Api, peer_call_headers
from repo_util import make_repo

LISTS = ["acl", "patches", "merge-requests"]


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    root = tmp_path_factory.mktemp("lists")
    api = Api(root / "node")
    with open(api.config_path, "a") as f:
        for name, seeding in (("hidden", "false"), ("open", "true")):
            path = make_repo(root / name, {"README": f"{name}\n"})
            f.write(f'\n[[repos]]\nname = "{name}"\npath = "{path}"\nowner = "{api.peer_id}"\nseeding = {seeding}\n')
    api.start()
    try:
        for repo in ("hidden", "open"):
            r = api.request("POST", f"/api/repos/{repo}/patches", headers=api.auth(), json_body={
                "target_branch": "main", "title": f"patch for {repo}", "description": "", "patches": []})
            assert r.status == 200, r
            r = api.request("POST", f"/api/repos/{repo}/merge-requests", headers=api.auth(), json_body={
                "source_repo": "elsewhere", "source_branch": "topic", "target_branch": "main",
                "title": f"request for {repo}", "description": ""})
            assert r.status == 200, r
        yield api
    finally:
        api.stop()


def strangers(path):
    """Callers without the local credentials: nothing, a wrong token, a peer's signed call."""
    key = Ed25519PrivateKey.generate()
    return {
        "no credentials": {},
        "wrong token": {"authorization": "Bearer " + "A" * 32},
        "signed peer call": peer_call_headers(key, "GET", path),
    }


@pytest.mark.parametrize("kind", LISTS)
def test_an_unseeded_repositorys_list_answers_a_stranger_as_its_refs_do(node, kind):
    path = f"/api/repos/hidden/{kind}"
    for n, (who, headers) in enumerate(strangers(path).items()):
        source = f"127.0.9.{n + 1}"
        refs = node.request("GET", "/api/repos/hidden/refs", headers=strangers("/api/repos/hidden/refs")[who],
                            source=source)
        r = node.request("GET", path, headers=headers, source=source)
        assert (who, r.status, r.body) == (who, refs.status, refs.body), r
        assert r.status == 404 and r.body == b""
        head = node.request("HEAD", path, headers=strangers(path)[who], source=source)
        assert (who, head.status) == (who, 404)
    # The local user sees what is there.
    mine = node.request("GET", path, headers=node.auth())
    assert mine.status == 200, mine
    shown = mine.json()
    if kind == "acl":
        assert shown["repo_name"] == "hidden" and shown["owner"] == node.peer_id
    else:
        assert [e["title"] for e in shown] == [f"{'patch' if kind == 'patches' else 'request'} for hidden"]


@pytest.mark.parametrize("kind", LISTS)
def test_a_seeded_repositorys_list_is_open_to_anyone(node, kind):
    path = f"/api/repos/open/{kind}"
    for n, (who, headers) in enumerate(strangers(path).items()):
        r = node.request("GET", path, headers=headers, source=f"127.0.10.{n + 1}")
        assert (who, r.status) == (who, 200), r
        assert r.json() == node.request("GET", path, headers=node.auth()).json()
