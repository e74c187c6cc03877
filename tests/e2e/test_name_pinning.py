"""A name tag reaches only the node it names: an impostor E that took the display name of C and
ground a key whose id starts with the same four hex digits gets neither clones nor pushes from a
user at D, who is shown both nodes by their full ids until the real one is pinned."""
import os
import urllib.parse

import pytest
import requests
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from exchange_util import ExchangeNode, git
from gossip_util import StandInPeer, fast_gossip_env, known_peers, new_key, wait_until

LOOPBACK = 'p2p_listen = "127.0.0.1"\n'


def public_hex(seed: bytes) -> str:
    key = Ed25519PrivateKey.from_private_bytes(seed).public_key()
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()


def grind_seed(prefix: str) -> tuple[bytes, str]:
    """A random Ed25519 seed whose public key, in hex, starts with `prefix` (16 bits: ~65,536 tries)."""
    for _ in range(4_000_000):
        seed = os.urandom(32)
        pub = public_hex(seed)
        if pub.startswith(prefix):
            return seed, pub
    raise AssertionError(f"no key starting with {prefix} found")


def hosting(root, name, content, seed=None):
    n = ExchangeNode(root, name)
    n.extra_toml = LOOPBACK
    if seed is not None:
        n.key_path.write_bytes(seed)
        os.chmod(n.key_path, 0o600)
        n.peer_id = public_hex(seed)
    assert n.node.run("name", "set", "carol").returncode == 0
    env = n.git_env()
    n.hosted = root / f"{name}-proj"
    n.hosted.mkdir()
    git("init", "-q", "-b", "main", cwd=n.hosted, env=env)
    (n.hosted / "f").write_text(content)
    git("add", "f", cwd=n.hosted, env=env)
    git("commit", "-qm", content.strip(), cwd=n.hosted, env=env)
    n.host_repo("proj", n.hosted)
    n.write_config([], "net")
    n.start()
    return n


def entry(n):
    return f"/ip4/127.0.0.1/tcp/{n.p2p_port}/mf/{n.peer_id}/api/{n.api_port}"


@pytest.fixture
def world(tmp_path):
    made = []
    try:
        c = hosting(tmp_path, "c", "carol's own\n")
        made.append(c)
        seed, pub = grind_seed(c.peer_id[:4])
        assert pub != c.peer_id
        e = hosting(tmp_path, "e", "impostor\n", seed=seed)
        made.append(e)
        d = ExchangeNode(tmp_path, "d")
        d.extra_toml = LOOPBACK
        # The impostor first: a node that followed the first answer would pick it.
        d.write_config([entry(e), entry(c)], "net")
        d.start()
        made.append(d)
        yield c, e, d
    finally:
        for n in made:
            n.stop()


def resolve(d, tag):
    return requests.get(f"{d.url}/api/resolve/{urllib.parse.quote(tag, safe='')}", timeout=30)


def test_an_unpinned_tag_is_shown_never_followed_and_a_pinned_one_is(world, tmp_path):
    c, e, d = world
    tag = f"carol#{c.peer_id[:4]}"
    # Both nodes say they are that tag, with ids that differ after the four digits.
    for n in (c, e):
        me = requests.get(f"{n.url}/api/id", timeout=10).json()
        assert (me["peer_id"], me["peer_name"]) == (n.peer_id, tag)

    r = resolve(d, tag)
    assert r.status_code == 404, r.text
    body = r.json()
    assert sorted((x["peer_id"], x["peer_name"]) for x in body["candidates"]) == sorted(
        [(c.peer_id, tag), (e.peer_id, tag)])
    assert f"marrowfen peer alias {tag} <peer_id>" in body["hint"]

    env = d.git_env()
    r = git("clone", "-q", f"marrowfen://{tag}/proj", str(tmp_path / "by-tag"), env=env, check=False)
    assert r.returncode != 0, r.stderr
    assert not (tmp_path / "by-tag").exists()
    for n in (c, e):
        assert f"{n.peer_id}  calls itself {tag}" in r.stderr, r.stderr
    assert f"marrowfen peer alias {tag} <peer_id>" in r.stderr
    assert f"Error: peer name '{tag}' is not pinned on this node" in r.stderr

    # The full id needs no pin; a push to the tag goes nowhere.
    work = tmp_path / "work"
    git("clone", "-q", f"marrowfen://{c.peer_id}/proj", str(work), env=env)
    assert (work / "f").read_text() == "carol's own\n"
    (work / "g").write_text("two\n")
    git("add", "g", cwd=work, env=env)
    git("commit", "-qm", "two", cwd=work, env=env)
    r = git("push", f"marrowfen://{tag}/proj", "HEAD:refs/heads/from-d", cwd=work, env=env, check=False)
    assert r.returncode != 0 and f"peer name '{tag}' is not pinned" in r.stderr, r.stderr
    for n in (c, e):
        assert git("branch", "--list", "from-d", cwd=n.hosted, env=env).stdout == ""

    # Pinned on D, the tag is the real node's, whatever the impostor says.
    r = d.node.run("peer", "alias", tag, c.peer_id)
    assert r.returncode == 0, r.stderr
    d.stop()
    d.start()
    r = resolve(d, tag)
    assert (r.status_code, r.json()) == (200, {"peer_id": c.peer_id, "resolved_from": tag})
    r = git("clone", "-q", f"marrowfen://{tag}/proj", str(tmp_path / "pinned"), env=env, check=False)
    assert r.returncode == 0, r.stderr
    assert f"marrowfen: resolved {tag} -> {c.peer_id}" in r.stderr
    assert (tmp_path / "pinned" / "f").read_text() == "carol's own\n"


def test_the_resolve_route_answers_pinned_and_own_tags_only(world):
    c, e, d = world
    # E's own tag, from E itself, is its own: a node knows its own key.
    assert resolve(e, f"carol#{e.peer_id[:4]}").json()["peer_id"] == e.peer_id
    r = resolve(c, f"carol#{c.peer_id[:4]}")
    assert r.json()["peer_id"] == c.peer_id
    # A tag whose digits match no known node: a bare 404.
    other = "0000" if not c.peer_id.startswith("0000") else "ffff"
    r = resolve(d, f"carol#{other}")
    assert (r.status_code, r.content) == (404, b"")
    # The name before "#" does not pick a candidate: any name with C's digits lists both.
    r = resolve(d, f"mallory#{c.peer_id[:4]}")
    assert r.status_code == 404
    assert sorted(x["peer_id"] for x in r.json()["candidates"]) == sorted([c.peer_id, e.peer_id])


def test_a_learnt_entry_that_carries_a_tag_as_its_id_gets_no_clone(tmp_path):
    # A peer tells an entry whose node id is the tag itself; no node proved it, nobody pinned it.
    liar = StandInPeer({})
    tag = "carol#acb7"
    told = f"/ip4/127.0.0.1/tcp/9/mf/{tag}/api/{liar.port}"
    _, teller_id = new_key()
    teller = StandInPeer({"/api/id": {"peer_id": teller_id},
                          "/api/peers/exchange": {"peer_id": teller_id, "peers": [told], "caches": []}})
    d = ExchangeNode(tmp_path, "d")
    d.extra_toml = LOOPBACK
    d.node.env.update(fast_gossip_env(600))
    d.write_config([f"/ip4/127.0.0.1/tcp/7/api/{teller.port}"], "net")
    try:
        d.start()
        wait_until(lambda: told in known_peers(d.api_port), what="the told entry")
        env = d.git_env()
        for args in (["ls-remote", f"marrowfen://{tag}/proj"],
                     ["clone", "-q", f"marrowfen://{tag}/proj", str(tmp_path / "got")]):
            r = git(*args, cwd=tmp_path, env=env, check=False)
            assert r.returncode != 0, r.stderr
        r = requests.get(f"{d.url}/api/remote/{urllib.parse.quote(tag, safe='')}/proj/refs", timeout=30)
        assert r.status_code == 404
        assert liar.requests == []
    finally:
        d.stop()
        liar.stop()
        teller.stop()
