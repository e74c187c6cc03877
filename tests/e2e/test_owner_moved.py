"""A node that forwards clones to an owner whose best known address stops answering (the owner
came back elsewhere) goes on to the owner's other known addresses, and then to a walk towards its
id (bench/scale.py's churn row shows that one between namespaces: identify tells no loopback
address, so loopback nodes never learn a new one that way)."""
import json
import re

from cli_util import http_get
from conftest import Node
from node_util import NodeDaemon
from relay_util import CountingRelay
from remote_util import git as git_run, git_env
from repo_util import git, make_repo


def test_refs_and_clone_reach_an_owner_whose_best_address_is_gone(tmp_path):
    work = make_repo(tmp_path / "work")
    bare = tmp_path / "proj.git"
    git("clone", "-q", "--bare", str(work), str(bare))
    head = git("rev-parse", "HEAD", cwd=work).strip()
    daemons = []
    relay = None
    try:
        owner_node = Node(tmp_path / "owner")
        owner = NodeDaemon(owner_node, repos=[("proj", bare, True)])
        daemons.append(owner)
        oid = re.search(r"[0-9a-f]{64}", owner_node.run("id", check=True).stdout).group(0)
        # The owner's API at two addresses: through a relay on 127.0.0.2, which scores above the
        # loopback name 127.0.0.1 of the other, and directly.
        relay = CountingRelay(owner.api_port, host="127.0.0.2")
        gone = f"/ip4/127.0.0.2/tcp/{owner.p2p_port}/mf/{oid}/api/{relay.port}"
        other = f"/ip4/127.0.0.1/tcp/{owner.p2p_port}/mf/{oid}/api/{owner.api_port}"
        fwd_node = Node(tmp_path / "fwd")
        fwd = NodeDaemon(fwd_node, bootstrap=[gone, other])
        daemons.append(fwd)
        for entry in (gone, other):
            fwd.wait_log(f"Seeded bootstrap peer {entry}")
        refs_url = f"http://127.0.0.1:{fwd.api_port}/api/remote/{oid}/proj/refs"
        status, body = http_get(refs_url, timeout=30)
        assert status == 200, body
        fwd.wait_log(f"Resolved {oid} API to http://127.0.0.2:{relay.port}")

        relay.close()  # the best scored address now answers nobody
        status, body = http_get(refs_url, timeout=40)
        assert status == 200, body
        assert [head, "refs/heads/main"] in json.loads(body)
        # The whole clone (refs, then the bundle) goes through the forwarder to the other address.
        env = git_env(fwd_node, daemon_url=f"http://127.0.0.1:{fwd.api_port}")
        git_run("clone", "-q", f"marrowfen://{oid}/proj", str(tmp_path / "clone"), env=env)
        assert git("rev-parse", "HEAD", cwd=tmp_path / "clone").strip() == head
    finally:
        if relay:
            relay.close()
        for d in daemons:
            d.stop()
