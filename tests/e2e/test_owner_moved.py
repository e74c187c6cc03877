"""A node that forwards clones to an owner that came back at another address finds it there: the
old address answers nobody and is still listed first, so the forwarder goes on to the owner's
other known addresses, then to a walk towards its id."""
import json
import re
import time

from cli_util import http_get
from conftest import Node
from node_util import NodeDaemon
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
        # 127.0.0.2 scores above the loopback name 127.0.0.1 the owner will later be learnt at.
        old = f"/ip4/127.0.0.2/tcp/{owner.p2p_port}/mf/{oid}/api/{owner.api_port}"
        fwd_node = Node(tmp_path / "fwd")
        fwd = NodeDaemon(fwd_node, bootstrap=[old])
        daemons.append(fwd)
        refs_url = f"http://127.0.0.1:{fwd.api_port}/api/remote/{oid}/proj/refs"
        status, body = http_get(refs_url, timeout=30)
        assert status == 200, body

        owner.stop()
        fid = re.search(r"[0-9a-f]{64}", fwd_node.run("id", check=True).stdout).group(0)
        # Back with the same identity on new ports, knowing the forwarder, which so learns the
        # new address from it.
        moved = NodeDaemon(owner_node, repos=[("proj", bare, True)],
                           bootstrap=[f"/ip4/127.0.0.1/tcp/{fwd.p2p_port}/mf/{fid}/api/{fwd.api_port}"])
        daemons.append(moved)
        assert (moved.api_port, moved.p2p_port) != (owner.api_port, owner.p2p_port)
        deadline = time.monotonic() + 60
        while True:
            status, body = http_get(refs_url, timeout=40)
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(1)
        assert status == 200, (body, fwd.log()[-6000:])
        assert [head, "refs/heads/main"] in json.loads(body)
        # The whole clone (refs, then the bundle) goes through the forwarder to the moved owner.
        env = git_env(fwd_node, daemon_url=f"http://127.0.0.1:{fwd.api_port}")
        git_run("clone", "-q", f"marrowfen://{oid}/proj", str(tmp_path / "clone"), env=env)
        assert git("rev-parse", "HEAD", cwd=tmp_path / "clone").strip() == head
    finally:
        for d in daemons:
            d.stop()
