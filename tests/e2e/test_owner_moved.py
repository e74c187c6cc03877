"""A node that forwards clones to an owner that came back at another address finds it there: the
old address answers nobody yet is still the best scored, so the forwarder goes on to the owner's
other known addresses (and then to a walk towards its id, which bench/scale.py's churn row shows
between namespaces: identify tells no loopback address)."""
import json
import re
import time

from cli_util import http_get
from conftest import Node
from node_util import NodeDaemon, free_ports
from remote_util import git as git_run, git_env
from repo_util import git, make_repo


def test_refs_and_clone_reach_an_owner_that_moved(tmp_path):
    work = make_repo(tmp_path / "work")
    bare = tmp_path / "proj.git"
    git("clone", "-q", "--bare", str(work), str(bare))
    head = git("rev-parse", "HEAD", cwd=work).strip()
    daemons = []
    try:
        owner_node = Node(tmp_path / "owner")
        owner = NodeDaemon(owner_node, repos=[("proj", bare, True)])
        daemons.append(owner)
        oid = re.search(r"[0-9a-f]{64}", owner_node.run("id", check=True).stdout).group(0)
        new_api, new_p2p = free_ports()
        # 127.0.0.2 scores above the loopback name 127.0.0.1 of the address the owner moves to.
        old = f"/ip4/127.0.0.2/tcp/{owner.p2p_port}/mf/{oid}/api/{owner.api_port}"
        new = f"/ip4/127.0.0.1/tcp/{new_p2p}/mf/{oid}/api/{new_api}"
        fwd_node = Node(tmp_path / "fwd")
        fwd = NodeDaemon(fwd_node, bootstrap=[old, new])
        daemons.append(fwd)
        refs_url = f"http://127.0.0.1:{fwd.api_port}/api/remote/{oid}/proj/refs"
        status, body = http_get(refs_url, timeout=30)
        assert status == 200, body
        fwd.wait_log(f"Resolved {oid} API to http://127.0.0.2:{owner.api_port}")

        owner.stop()
        moved = NodeDaemon(owner_node, repos=[("proj", bare, True)], ports=(new_api, new_p2p))
        daemons.append(moved)
        status, body = http_get(refs_url, timeout=40)
        assert status == 200, body
        assert [head, "refs/heads/main"] in json.loads(body)
        # The whole clone (refs, then the bundle) goes through the forwarder to the moved owner.
        env = git_env(fwd_node, daemon_url=f"http://127.0.0.1:{fwd.api_port}")
        git_run("clone", "-q", f"marrowfen://{oid}/proj", str(tmp_path / "clone"), env=env)
        assert git("rev-parse", "HEAD", cwd=tmp_path / "clone").strip() == head
    finally:
        for d in daemons:
            d.stop()
