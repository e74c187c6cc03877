"""Merge requests sent from another node: node b's user proposes a branch of b's fork to the
repository tools that node a owns, a accepts it. Two real daemons on loopback."""
import json
import uuid

import pytest
import requests
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from api_util import peer_call_headers
from collab_util import Pair, api, assert_listed_and_shown, cli, commit, created_id, merge_requests, rev
from exchange_util import git

PATH = "/api/repos/tools/merge-requests"


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    root = tmp_path_factory.mktemp("cross")
    p = Pair(root)
    owner_env = p.a.git_env()
    tools = root / "tools"
    git("init", "-q", "-b", "main", str(tools), env=owner_env)
    commit(tools, owner_env, "README", "hello\n", "first")
    p.a.host_repo("tools", tools)
    (p.a.node.home / ".gitconfig").write_text("[user]\n\tname = Owner\n\temail = owner@example.invalid\n")
    p.start()
    # b's user forks tools through b's daemon, commits on a branch and hosts the fork on b.
    fork, env = root / "fork", p.b.git_env()
    git("clone", "-q", f"marrowfen://{p.a.peer_id}/tools", str(fork), env=env)
    git("checkout", "-q", "-b", "feature", cwd=fork, env=env)
    feature = commit(fork, env, "NEW", "new\n", "add NEW")
    r = api(p.b, "POST", "/api/repos", {"path": str(fork), "name": "fork"})
    assert r.status_code == 200, r.text
    yield {"pair": p, "tools": tools, "owner_env": owner_env, "feature": feature}
    p.stop()


def without_log(r):
    """The command's answer without the log line that reports where the target's API was found."""
    r.stdout = "".join(l for l in r.stdout.splitlines(True) if " info marrowfen::api: Resolved " not in l)
    return r


def test_a_merge_request_from_another_node_is_listed_and_accepted_there(world):
    p, tools = world["pair"], world["tools"]
    a, b = p.a, p.b
    r = cli(b, "mr", "create", "tools", "--target-peer", a.peer_id, "--source-repo", "fork", "--source-branch",
            "feature", "--title", "Add NEW", "--description", "from b")
    mr_id = created_id(without_log(r))
    assert merge_requests(a, "tools") == [{
        "author": b.peer_id, "description": "from b", "id": mr_id, "source_branch": "feature",
        "source_repo": "fork", "status": "open", "target_branch": "main", "title": "Add NEW"}]
    assert_listed_and_shown(lambda *args: cli(a, *args), "tools", mr_id, b.peer_id, "Add NEW", "from b",
                            "fork:feature")

    # The owner's main moves on; accepting fetches the branch from b, the author's node.
    main_before = commit(tools, world["owner_env"], "OWNER", "owner\n", "owner work")
    r = api(a, "POST", f"{PATH}/{mr_id}/accept")
    assert r.status_code == 200 and r.json() == {"id": mr_id, "status": "merged"}, (r.text, p.logs())
    head = rev(tools, "main")
    assert git("rev-list", "--parents", "-n", "1", "main", cwd=tools).stdout.split() == [
        head, main_before, world["feature"]]
    assert git("log", "-1", "--format=%s", "main", cwd=tools).stdout.strip() == f"Merge {mr_id}: Add NEW"
    assert (tools / "NEW").read_text() == "new\n"
    assert [m["status"] for m in merge_requests(a, "tools")] == ["merged"]


def test_mr_create_checks_both_branches_and_knows_the_nodes_own_tag(world):
    p = world["pair"]
    a, b = p.a, p.b
    before = merge_requests(a, "tools")
    cases = [
        (["--source-branch", "nosuch"], "Source branch nosuch does not exist in fork\n"),
        (["--source-branch", "feature", "--target-branch", "nosuch"], "Target branch nosuch does not exist in tools\n"),
    ]
    for args, stderr in cases:
        r = cli(b, "mr", "create", "tools", "--target-peer", a.peer_id, "--source-repo", "fork", "--title", "x",
                *args)
        assert (r.returncode, r.stderr) == (1, stderr), r
    r = cli(b, "mr", "create", "nosuch", "--target-peer", a.peer_id, "--source-repo", "fork", "--source-branch",
            "feature", "--title", "x")
    assert (r.returncode, r.stderr) == (1, "Failed: HTTP 404 Not Found: no repository 'nosuch' on the target node\n")
    assert merge_requests(a, "tools") == before

    # b's own tag names b: the request goes to b's own daemon.
    r = cli(b, "name", "set", "bob")
    assert r.returncode == 0, r
    tag = f"bob#{b.peer_id[:4]}"
    r = cli(b, "mr", "create", "fork", "--target-peer", tag, "--source-repo", "fork", "--source-branch", "feature",
            "--target-branch", "feature", "--title", "Own")
    mr_id = created_id(r)
    assert [(m["id"], m["author"]) for m in merge_requests(b, "fork")] == [(mr_id, b.peer_id)]


def record_signature(key, mr_id, author, target_owner, fields, target_repo="tools"):
    """The author's signature over the record: id, author key, source repo and branch, target
    owner key, target repo and branch, title and description, concatenated."""
    payload = (mr_id.encode() + bytes.fromhex(author) + fields["source_repo"].encode() +
               fields["source_branch"].encode() + bytes.fromhex(target_owner) + target_repo.encode() +
               fields["target_branch"].encode() + fields["title"].encode() + fields["description"].encode())
    return key.sign(payload).hex()


def test_a_request_not_signed_by_its_author_is_refused(world):
    p = world["pair"]
    a, b = p.a, p.b
    b_key = Ed25519PrivateKey.from_private_bytes(b.identity_seed())
    stranger = Ed25519PrivateKey.generate()
    fields = {"source_repo": "fork", "source_branch": "feature", "target_branch": "main", "title": "Signed",
              "description": ""}

    def send(record_key=b_key, call_key=b_key, target_repo="tools", headers=True, mr_id=None, author=b.peer_id):
        mr_id = mr_id or str(uuid.uuid4())
        body = dict(fields, id=mr_id, author=author,
                    signature=record_signature(record_key, mr_id, author, a.peer_id, fields, target_repo))
        data = json.dumps(body).encode()
        h = {"content-type": "application/json"}
        if headers:
            h.update(peer_call_headers(call_key, "POST", PATH, data))
        return mr_id, h, data, requests.post(a.url + PATH, data=data, headers=h, timeout=30)

    before = merge_requests(a, "tools")
    refused = {
        "unsigned call": send(headers=False),
        "record signed by another key": send(record_key=stranger),
        "call signed by another key": send(call_key=stranger),
        "record for another repository": send(target_repo="other"),
    }
    for case, (_, _, _, r) in refused.items():
        assert (case, r.status_code, r.content) == (case, 401, b""), r.text
    assert merge_requests(a, "tools") == before

    mr_id, h, data, r = send()
    assert r.status_code == 200 and r.json() == {"id": mr_id, "status": "submitted"}, (r.text, p.logs())
    # The same call again within its time window is no second request.
    again = requests.post(a.url + PATH, data=data, headers=h, timeout=30)
    assert again.status_code == 409, again.text
    assert merge_requests(a, "tools")[len(before):] == [{
        "author": b.peer_id, "description": "", "id": mr_id, "source_branch": "feature", "source_repo": "fork",
        "status": "open", "target_branch": "main", "title": "Signed"}]

    # Another node keeps at most 32 requests open here at once.
    def open_from_b():
        return sum(m["author"] == b.peer_id and m["status"] == "open" for m in merge_requests(a, "tools"))
    while open_from_b() < 32:
        assert send()[3].status_code == 200
    over = send()[3]
    assert over.status_code == 429 and "at most 32" in over.text, over.text
    assert open_from_b() == 32
