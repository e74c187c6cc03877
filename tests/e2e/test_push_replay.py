"""A signed push is good once, on the node it names, within minutes of its signing: replaying its
headers and body later does not re-create or re-delete a ref."""
import os
import time

import pytest
import requests

from exchange_util import bind_push, git, hosting_node, push_headers, signed_push


@pytest.fixture
def node(tmp_path):
    n = hosting_node(tmp_path)
    yield n
    n.stop()


def post(n, headers, body=b""):
    h = {**headers, "Content-Type": "application/x-git-bundle", **n.auth()}
    return requests.post(f"{n.url}/api/remote/{n.peer_id}/proj/push", data=body, headers=h, timeout=60).json()


def ref(n, name):
    r = git("rev-parse", "--verify", "-q", name, cwd=n.hosted, env=n.git_env(), check=False)
    return r.stdout.strip() or None


def test_a_replayed_push_is_refused(node):
    n = node
    create = bind_push([{"pusher": n.peer_id, "ref_name": "refs/heads/x", "new_sha": n.head, "old_sha": ""}], n.peer_id)
    create_headers = push_headers(n, "proj", create, b"")
    assert post(n, create_headers) == {"ok": True}
    delete = [{"pusher": n.peer_id, "ref_name": "refs/heads/x", "new_sha": "", "old_sha": n.head}]
    assert signed_push(n, n.peer_id, "proj", delete, b"").json() == {"ok": True}
    assert ref(n, "refs/heads/x") is None
    # The ref is back at the value the first push expected, and its headers come again.
    assert post(n, create_headers) == {"error": "push already received: a signed push is applied once", "ok": False}
    assert ref(n, "refs/heads/x") is None


def test_pushes_not_bound_to_this_node_and_now_are_refused(node):
    n = node
    upd = [{"pusher": n.peer_id, "ref_name": "refs/heads/y", "new_sha": n.head, "old_sha": ""}]
    now = int(time.time())
    other = os.urandom(32).hex()
    cases = [
        # updates as signed, the start of the answer's error
        (upd, "push is not bound to a node and a time"),
        (bind_push(upd, other, now), f"push was signed for node {other}, not for this one"),
        (bind_push(upd, n.peer_id, now - 400), "push signed at "),
        (bind_push(upd, n.peer_id, now + 400), "push signed at "),
        (bind_push(upd, n.peer_id, -2 ** 63), "push signed at "),
    ]
    for updates, error in cases:
        answer = post(n, push_headers(n, "proj", updates, b""))
        assert answer["ok"] is False and answer["error"].startswith(error), (updates[0], answer)
    # The old form is told what it lacks and what to do about it.
    assert post(n, push_headers(n, "proj", upd, b"")) == {"ok": False, "error": (
        'push is not bound to a node and a time: every ref update in X-marrowfen-Push-Refs needs "target" (the peer '
        'id of the node the push is for) and "timestamp" (Unix seconds when it was signed); a git-remote-marrowfen '
        "older than this node sends neither: update it")}
    # One of the two is not enough.
    half = [dict(upd[0], target=n.peer_id)]
    assert post(n, push_headers(n, "proj", half, b""))["error"].startswith("push is not bound to a node and a time")
    assert ref(n, "refs/heads/y") is None
    # The peer id in either case, and a time inside the window, are fresh.
    answer = post(n, push_headers(n, "proj", bind_push(upd, n.peer_id.upper(), now - 200), b""))
    assert answer == {"ok": True}
    assert ref(n, "refs/heads/y") == n.head
    # Updates of one push that disagree on node or time are malformed.
    mixed = bind_push(upd, n.peer_id, now) + bind_push([dict(upd[0], ref_name="refs/heads/z")], n.peer_id, now + 1)
    h = {**push_headers(n, "proj", mixed, b""), "Content-Type": "application/x-git-bundle", **n.auth()}
    assert requests.post(f"{n.url}/api/remote/{n.peer_id}/proj/push", headers=h, timeout=60).status_code == 400
