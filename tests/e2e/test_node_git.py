"""The git protocol server of a running daemon: clones of seeded work-tree and bare repositories
over git://, pushes refused, unseeded repositories not served."""
import subprocess

import pytest

from node_util import NodeDaemon
from repo_util import git, make_repo


def refs_of(repo):
    out = git("for-each-ref", "--format=%(objectname) %(refname)", cwd=repo)
    return sorted(line.split() for line in out.splitlines())


def remote_refs(url):
    out = git("ls-remote", url)
    return sorted(line.split() for line in out.splitlines() if not line.endswith("\tHEAD"))


@pytest.fixture
def served(node, tmp_path):
    work = make_repo(tmp_path / "src" / "proj", {"README": "hello\n", "src/a.txt": "a\n"})
    git("checkout", "-q", "-b", "feature", cwd=work)
    (work / "b.txt").write_text("b\n")
    git("add", "-A", cwd=work)
    git("commit", "-q", "-m", "second", cwd=work)
    git("tag", "v1", cwd=work)
    git("checkout", "-q", "main", cwd=work)
    bare = tmp_path / "src" / "bare.git"
    git("clone", "-q", "--bare", str(work), str(bare))
    hidden = make_repo(tmp_path / "src" / "hidden")
    d = NodeDaemon(node, repos=[("hidden", hidden, False), ("proj", work, True), ("bare", bare, True),
                                ("hidden", hidden, False)])
    yield d, work, bare, tmp_path
    d.stop()


def test_clone_work_tree_and_bare_give_the_source_refs(served):
    d, work, bare, tmp = served
    d.wait_log(f"Git protocol server listening on port {d.git_port}")
    for name, source in (("proj", work), ("bare", bare)):
        url = f"git://127.0.0.1:{d.git_port}/{name}"
        assert remote_refs(url) == refs_of(source)
        dest = tmp / f"clone-{name}"
        git("clone", "-q", url, str(dest))
        assert git("rev-parse", "HEAD", cwd=dest) == git("rev-parse", "HEAD", cwd=source)
        assert git("rev-parse", "origin/feature", cwd=dest) == git("rev-parse", "feature", cwd=source)
    # The path forms that select the same entry.
    assert remote_refs(f"git://127.0.0.1:{d.git_port}//proj.git.git") == refs_of(work)
    assert "Git request: git-upload-pack for repo 'proj'" in d.log()


def test_push_refused_and_unseeded_not_served(served):
    d, work, bare, tmp = served
    d.wait_log(f"Git protocol server listening on port {d.git_port}")
    dest = tmp / "pusher"
    git("clone", "-q", f"git://127.0.0.1:{d.git_port}/proj", str(dest))
    (dest / "new.txt").write_text("n\n")
    git("add", "-A", cwd=dest)
    git("commit", "-q", "-m", "push attempt", cwd=dest)
    before = refs_of(work)
    push = subprocess.run(["git", "push", "origin", "HEAD:refs/heads/pushed"], cwd=dest, capture_output=True, text=True)
    assert push.returncode != 0
    d.wait_log("direct git push over TCP is disabled. Use the marrowfen remote helper")
    assert refs_of(work) == before

    clone = subprocess.run(["git", "clone", "-q", f"git://127.0.0.1:{d.git_port}/hidden", str(tmp / "h")],
                           capture_output=True, text=True)
    assert clone.returncode != 0
    d.wait_log("repo 'hidden' not found")
    assert not (tmp / "h" / "README").exists()
