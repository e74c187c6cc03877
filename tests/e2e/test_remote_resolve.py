"""A node that forwards remote refs to the owner picks the owner's API address by score among the
known-peer entries that name it, and logs the address it chose."""
import json
import re

from cli_util import http_get
from conftest import Node
from node_util import NodeDaemon
from repo_util import git, make_repo


def test_remote_refs_go_to_the_best_scored_entry(tmp_path):
    work = make_repo(tmp_path / "work")
    bare = tmp_path / "proj.git"
    git("clone", "-q", "--bare", str(work), str(bare))
    head = git("rev-parse", "HEAD", cwd=work).strip()
    daemons = []
    try:
        owner = NodeDaemon(Node(tmp_path / "owner"), repos=[("proj", bare, True)])
        daemons.append(owner)
        oid = re.search(r"[0-9a-f]{64}", owner.node.run("id", check=True).stdout).group(0)
        # Both reach the owner's API (it listens on every address). 127.0.0.1 is a loopback name
        # and scores below 127.0.0.2, which counts as a host of its own; the first listed one loses.
        entries = [f"/ip4/{host}/tcp/{owner.p2p_port}/mf/{oid}/api/{owner.api_port}"
                   for host in ("127.0.0.1", "127.0.0.2")]
        fwd = NodeDaemon(Node(tmp_path / "fwd"), bootstrap=entries)
        daemons.append(fwd)
        # Entries are seeded in list order; the first may already be known from the DHT, and is
        # then only completed, without a log line of its own.
        fwd.wait_log(f"Seeded bootstrap peer {entries[1]}")
        status, body = http_get(f"http://127.0.0.1:{fwd.api_port}/api/remote/{oid}/proj/refs", timeout=30)
        assert status == 200, body
        assert [head, "refs/heads/main"] in json.loads(body)
        fwd.wait_log(f"Resolved {oid} API to http://127.0.0.2:{owner.api_port}")
    finally:
        for d in daemons:
            d.stop()
