"""The network repository view and browsing over real daemons on loopback: what the bootstrap peers
host, merged by history, and their repositories read through their own routes or a mirror made
from their bundle."""
import hashlib
import re
import time

import pytest
import requests

from cli_util import free_port
from netview_util import StandInPeer, ViewerNode, cache_key, entry, history_id
from repo_util import RepoNode, git, make_repo


@pytest.fixture(scope="module")
def net(tmp_path_factory):
    """Two peers hosting one history of "tools" (the second a bare clone of the first), the first
    also "other"; a stand-in peer with "mirror" and "huge"; and viewers asking them."""
    root = tmp_path_factory.mktemp("netview")
    tools = make_repo(root / "tools", {"README": "hello\n", "src/a.c": "int a;\n"})
    clone = root / "tools-copy.git"
    git("clone", "-q", "--bare", str(tools), str(clone))
    other = make_repo(root / "other", {"o.txt": "o\n"}, message="other")
    mirror = make_repo(root / "mirror", {"README": "mirrored\n", "docs/guide.md": "# guide\n"})
    huge = make_repo(root / "huge", {"x": "x\n"})

    started = []
    try:
        p1 = RepoNode(root / "p1")
        p1.add_config_repo("tools", tools, description="the tools")
        p1.add_config_repo("other", other)
        p2 = RepoNode(root / "p2")
        p2.add_config_repo("tools", clone)
        # Listed before they start: one whose start fails is stopped all the same.
        for p in (p1, p2):
            started.append(p)
            p.start()
        stand_id = hashlib.sha256(b"stand-in").hexdigest()
        stand = StandInPeer(stand_id, {"mirror": mirror, "huge": huge}, oversized={"huge"})
        started.append(stand)
        dead = free_port()
        view = ViewerNode(root / "v", [entry("127.0.0.1", p1.api_port), entry("127.0.0.1", p2.api_port),
                                       entry("127.0.0.1", dead), "/tcp/1/api/2"])
        started.append(view)
        view.start()
        browse = ViewerNode(root / "b", [entry("127.0.0.1", p1.api_port), entry("127.0.0.1", stand.port)])
        started.append(browse)
        browse.start()
        heads = {"tools": git("rev-parse", "HEAD", cwd=tools).strip(),
                 "other": git("rev-parse", "HEAD", cwd=other).strip(),
                 "mirror": git("rev-parse", "HEAD", cwd=mirror).strip()}
        yield dict(p1=p1, p2=p2, stand=stand, view=view, browse=browse, heads=heads, mirror=mirror, dead=dead)
    finally:
        # Every daemon lived through all of it.
        crashed = [s.node.root.name for s in started
                   if isinstance(s, RepoNode) and s.proc is not None and s.proc.poll() is not None]
        for s in reversed(started):
            s.stop()
        assert not crashed, crashed


def test_view_merges_rows_of_the_bootstrap_peers(net):
    p1, p2, heads = net["p1"], net["p2"], net["heads"]
    r = net["view"].get("/api/network/repos")
    assert r.status_code == 200
    got = r.json()
    assert list(got) == ["bootstraps", "repos", "updated"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", got["updated"])

    listed = {p: {x["name"]: x for x in p.get("/api/repos").json()} for p in (p1, p2)}
    src1, src2 = f"127.0.0.1:{p1.api_port}", f"127.0.0.1:{p2.api_port}"
    tools_copies = sorted([(p1.peer_id, listed[p1]["tools"]["clone_url"]),
                           (p2.peer_id, listed[p2]["tools"]["clone_url"])])
    assert got["repos"] == [
        {"clone_url": tools_copies[0][1], "clone_urls": sorted(u for _, u in tools_copies), "copies": 2,
         "description": "the tools", "head_sha": heads["tools"], "history_id": history_id(heads["tools"]),
         "name": "tools", "owner": tools_copies[0][0], "owners": sorted([p1.peer_id, p2.peer_id]), "ref_count": 1,
         "seeders": 2, "seen_on": sorted([src1, src2])},
        {"clone_url": listed[p1]["other"]["clone_url"], "clone_urls": [listed[p1]["other"]["clone_url"]], "copies": 1,
         "description": "", "head_sha": heads["other"], "history_id": history_id(heads["other"]), "name": "other",
         "owner": p1.peer_id, "owners": [p1.peer_id], "ref_count": 1, "seeders": 1, "seen_on": [src1]},
    ]

    rows = got["bootstraps"]
    assert [x["ip"] for x in rows] == ["", "127.0.0.1", "127.0.0.1", "127.0.0.1"]
    assert rows[0] == {"error": "unparseable multiaddr", "ip": "", "latency_ms": rows[0]["latency_ms"], "ok": False,
                       "repos": 0}
    up = sorted((x["repos"], x["ok"]) for x in rows[1:] if x["ok"])
    assert up == [(1, True), (2, True)]
    down = [x for x in rows[1:] if not x["ok"]]
    assert len(down) == 1 and down[0]["repos"] == 0 and down[0]["error"]
    assert all(set(x) == {"ip", "ok", "latency_ms", "repos"} for x in rows[1:] if x["ok"])
    log = (net["view"].node.root / "server.log").read_text()
    assert "network repos: bootstrap failed" in log


def test_browse_answered_by_the_peers_own_route(net):
    p1, p2, heads, b = net["p1"], net["p2"], net["heads"], net["browse"]
    own = p1.get("/api/repos/tools/tree").json()
    r = b.get("/api/network/repos/tools/tree")
    assert r.status_code == 200
    assert r.json() == dict(own, source_endpoint=f"127.0.0.1:{p1.api_port}", source_owner=p1.peer_id,
                            source_head_sha=heads["tools"], source_mode="api")
    f = b.get("/api/network/repos/tools/file", params={"path": "src/a.c", "ref": " main "}).json()
    assert (f["content"], f["ref"], f["source_mode"]) == ("int a;\n", "main", "api")
    # The other viewer lists both copies; an owner filter picks the second peer's.
    v = net["view"]
    second = v.get("/api/network/repos/tools/tree", params={"owner": p2.peer_id}).json()
    assert (second["source_endpoint"], second["source_owner"]) == (f"127.0.0.1:{p2.api_port}", p2.peer_id)
    assert second["entries"] == own["entries"]
    for params in ({"owner": "f" * 64}, {"head_sha": heads["tools"].upper()}, {"head_sha": "1" * 40}):
        assert (v.get("/api/network/repos/tools/tree", params=params).status_code, params) == (404, params)
    assert v.get("/api/network/repos/tools/tree", params={"head_sha": heads["tools"]}).status_code == 200


@pytest.mark.parametrize("params", [{"ref": "a..b"}, {"ref": "-x"}, {"ref": "main.lock"}, {"path": "../x"},
                                    {"path": "/etc"}])
def test_browse_refuses_bad_refs_and_paths(net, params):
    before = list(net["stand"].fetches)
    r = net["browse"].get("/api/network/repos/mirror/tree", params=params)
    assert (r.status_code, r.content) == (400, b"")
    assert net["stand"].fetches == before


def test_browse_through_the_mirror_cache(net):
    b, stand, head = net["browse"], net["stand"], net["heads"]["mirror"]
    fetches = len(stand.fetches)
    r = b.get("/api/network/repos/mirror/tree", params={"owner": stand.peer_id})
    assert r.status_code == 200, r.content
    t = r.json()
    assert (t["repo"], t["source_mode"], t["source_owner"], t["source_head_sha"], t["source_endpoint"], t["commit"]) == \
        ("mirror", "bundle-cache", stand.peer_id, head, f"127.0.0.1:{stand.port}", head)
    oid = git("rev-parse", "HEAD:README", cwd=net["mirror"]).strip()
    assert [(e["name"], e["type"]) for e in t["entries"]] == [("docs", "tree"), ("README", "blob")]
    assert t["entries"][1]["oid"] == oid
    assert stand.views, "the stand-in's own tree route was asked first"

    entry_dir = b.cache / cache_key(stand.peer_id, "mirror", head, "HEAD")
    assert (entry_dir / "HEAD").is_file()
    (entry_dir / "marker").write_text("")
    # Again: the bundle is downloaded, the mirror reused; no transient files stay.
    f = b.get("/api/network/repos/mirror/file", params={"path": "docs/guide.md", "head_sha": head}).json()
    assert (f["content"], f["source_mode"], f["repo"]) == ("# guide\n", "bundle-cache", "mirror")
    assert (entry_dir / "marker").exists()
    assert len(stand.fetches) == fetches + 2
    assert sorted(p.name for p in b.cache.iterdir()) == [entry_dir.name]

    # Filters that no peer meets answer 404 before any download.
    for params in ({"owner": "0" * 64}, {"head_sha": head.upper()}):
        assert b.get("/api/network/repos/mirror/tree", params=params).status_code == 404
    assert len(stand.fetches) == fetches + 2
    # A ref the mirror lacks is its own answer.
    assert b.get("/api/network/repos/mirror/tree", params={"ref": "nosuch"}).status_code == 404


def test_mirror_that_lost_the_ref_is_made_again(net):
    b, stand, head = net["browse"], net["stand"], net["heads"]["mirror"]
    entry_dir = b.cache / cache_key(stand.peer_id, "mirror", head, "dev")
    # The bundle lacks "dev": the fresh mirror cannot show it, and that is the answer.
    assert b.get("/api/network/repos/mirror/tree", params={"ref": "dev"}).status_code == 404
    assert (entry_dir / "HEAD").is_file()
    (entry_dir / "marker").write_text("")
    # The peer gains the branch at the same head: same key, so the old mirror is replaced.
    git("branch", "dev", cwd=net["mirror"])
    try:
        stand.rebundle("mirror")
        t = b.get("/api/network/repos/mirror/tree", params={"ref": "dev"}).json()
        assert (t["ref"], t["commit"], t["source_mode"]) == ("dev", head, "bundle-cache")
        assert (entry_dir / "HEAD").is_file() and not (entry_dir / "marker").exists()
    finally:
        git("branch", "-D", "dev", cwd=net["mirror"])
        stand.rebundle("mirror")


def test_peer_without_identity_gives_no_download(net):
    b, stand = net["browse"], net["stand"]
    fetches = len(stand.fetches)
    stand.hide_id = True
    try:
        assert b.get("/api/network/repos/mirror/tree").status_code == 404
    finally:
        stand.hide_id = False
    assert len(stand.fetches) == fetches
    assert stand.views, "it was still asked for the view itself"


def test_oversized_bundle_is_refused(net):
    b, stand = net["browse"], net["stand"]
    t0 = time.monotonic()
    r = b.get("/api/network/repos/huge/tree")
    assert (r.status_code, r.content) == (404, b"")
    assert time.monotonic() - t0 < 20
    assert "huge" in stand.fetches
    assert not [p for p in b.cache.iterdir() if p.name.startswith((".bundle-", ".clone-"))]
    assert b.get("/api/network/repos/nowhere/tree").status_code == 404


def test_without_bootstrap_peers(tmp_path):
    n = RepoNode(tmp_path / "alone")
    n.start()
    try:
        got = n.get("/api/network/repos").json()
        assert (got["bootstraps"], got["repos"]) == ([], [])
        assert n.get("/api/network/repos/x/tree").status_code == 404
        assert n.get("/api/network/repos/x/file", params={"path": "a"}).status_code == 404
    finally:
        n.stop()
