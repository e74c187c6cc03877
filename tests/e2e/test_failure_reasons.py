"""Failures that reach a user through another daemon or a command carry the reason the answering
daemon knows, after the status text: a mistyped repository behind a forwarding node, a peer
name an access-list grant cannot use, a language-model backend that cannot start, and a peer id
that cannot be one."""
import errno
import json
import os
import time

import requests

from conftest import Node
from exchange_util import git
from node_util import NodeDaemon
from test_inference import make_model
from test_new_user import node_at, pair  # noqa: F401  (pair is a fixture)


def test_a_mistyped_repository_behind_another_node_says_the_owner_has_none(pair, tmp_path):
    a, b = pair()
    said = "repo 'jqq' not found"
    # Straight from the owner, and through b, which passes the owner's 404 and words on.
    for n in (a, b):
        r = requests.get(f"{n.url}/api/remote/{a.peer_id}/jqq/refs", timeout=60)
        assert (n.name, r.status_code, r.json()) == (n.name, 404, {"error": said})
        r = requests.post(f"{n.url}/api/remote/{a.peer_id}/jqq/fetch", timeout=60)
        assert (n.name, r.status_code, r.json()) == (n.name, 404, {"error": said})
    # The helper git runs prints them.
    r = git("clone", f"marrowfen://{a.peer_id}/jqq", str(tmp_path / "c"), env=b.git_env(), cwd=tmp_path, check=False)
    assert r.returncode != 0
    assert f"the daemon refused: HTTP 404 Not Found: {said}" in r.stderr, r.stderr
    assert "502" not in r.stderr
    # The right name still clones through b.
    r = git("clone", "-q", f"marrowfen://{a.peer_id}/proj", str(tmp_path / "ok"), env=b.git_env(), check=False)
    assert r.returncode == 0 and (tmp_path / "ok" / "f").read_text() == "one\n", r.stderr


def test_a_peer_id_that_cannot_be_one_is_refused_at_once_with_why(pair, tmp_path):
    a, b = pair()
    cases = [
        a.peer_id[:-1],           # one digit short
        a.peer_id[:-1] + "g",     # a letter that is no hex digit
    ]
    for peer in cases:
        t0 = time.monotonic()
        r = git("ls-remote", f"marrowfen://{peer}/proj", env=b.git_env(), cwd=tmp_path, check=False)
        took = time.monotonic() - t0
        assert r.returncode != 0
        said = f"HTTP 404 Not Found: '{peer}' is neither a peer id (64 hex digits) nor a name this node knows"
        assert said in r.stderr, r.stderr
        # No walk of the network for it: the owner look-up waits up to 10 s.
        assert took < 9, took
    # A well-formed id nobody knows is still looked for, and says so.
    nobody = "f" * 64
    r = git("ls-remote", f"marrowfen://{nobody}/proj", env=b.git_env(), cwd=tmp_path, check=False)
    assert r.returncode != 0
    assert (f"HTTP 404 Not Found: no API address of peer {nobody} known to this node, nor found on the network"
            in r.stderr), r.stderr


def test_acl_grant_of_a_name_says_how_to_pin_it_and_a_pinned_one_works(tmp_path):
    carol = "c0" * 32
    n = node_at(tmp_path, "a", extra=f'[peer_names]\n"dave#a1b2" = "{carol}"\n')
    hosted = tmp_path / "hosted"
    hosted.mkdir()
    git("init", "-q", "-b", "main", cwd=hosted, env=n.git_env())
    n.host_repo("jq", hosted)
    n.write_config([], "net")
    n.start()
    try:
        r = n.node.run("acl", "grant", "jq", "carol#20a7")
        assert (r.returncode, r.stderr) == (
            1, "Failed: HTTP 400 Bad Request: 'carol#20a7' is not a peer id and no name pinned on this node: give "
               "the peer's id (64 hex digits), or pin the name with `marrowfen peer alias carol#20a7 <peer_id>` and "
               "restart the daemon\n")
        r = n.node.run("acl", "grant", "jq", "carol")
        assert (r.returncode, r.stderr) == (
            1, "Failed: HTTP 400 Bad Request: 'carol' is not a peer id (64 hex digits) nor a name pinned on this node\n")
        # A bad action says what it may be.
        r = requests.post(f"{n.url}/api/repos/jq/acl", json={"action": "Grant", "peer_id": carol},
                          headers=n.auth(), timeout=30)
        assert (r.status_code, r.json()) == (400, {"error": 'action must be "grant" or "revoke"'})
        # A name the user pinned stands for its id.
        r = n.node.run("acl", "grant", "jq", "dave#a1b2")
        assert r.returncode == 0, r.stderr
        grants = requests.get(f"{n.url}/api/repos/jq/acl", timeout=30).json()["grants"]
        assert grants == [{"peer_id": carol, "ref_pattern": "refs/heads/*"}]
    finally:
        n.stop()


def test_llm_run_says_why_the_backend_did_not_run(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    absent = tmp_path / "no-llm-here" / "llama-cli"
    node = Node(tmp_path / "a")
    node.env["MF_LLM_BACKEND"] = str(absent)
    d = NodeDaemon(node)
    try:
        mid = make_model(d, src, {"m.gguf": os.urandom(1000)})
        said = f"Cannot start llm backend {absent}: {os.strerror(errno.ENOENT)} (os error {errno.ENOENT})"
        for extra in ([], ["--stream"]):
            r = node.run("llm", "run", "--model", mid, "--prompt", "hi", *extra)
            assert (extra, r.returncode, r.stderr) == (extra, 1, f"Failed: HTTP 502 Bad Gateway: {said}\n")
        r = requests.post(f"http://127.0.0.1:{d.api_port}/api/models/{mid}/infer", data=json.dumps({"prompt": "hi"}),
                          headers={"content-type": "application/json",
                                   "authorization": "Bearer " + (node.home / ".local/share/marrowfen/api.token")
                                   .read_text().strip()}, timeout=60)
        assert (r.status_code, r.json()) == (502, {"error": said})
    finally:
        d.stop()
