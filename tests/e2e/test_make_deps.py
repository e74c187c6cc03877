"""What the Makefile's targets install: `make programs` (and so `make run`) only what a node needs,
`make deps` (and so `make test`) also Node.js and the test peers' npm packages.

The Makefile and scripts run from a copy of the checkout, with a PATH of their own: the package
tools and cmake are stand-ins that write down how they were called, so nothing is installed or built."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# What the Makefile and the install scripts call besides the stand-ins.
TOOLS = ["bash", "sh", "dirname", "basename", "xargs", "echo", "id", "touch", "nproc", "cat", "mkdir", "cp"]
STUB = """#!/bin/sh
echo "$(basename "$0") $*" >> "{log}"
"""
# npm ci fills node_modules; apt-get install of nodejs and npm brings both programs.
NPM = STUB + "mkdir -p node_modules\n"
APT = STUB + """case " $* " in *" npm "*) cp "{bin}/npm.pkg" "{bin}/npm"; cp "{bin}/npm.pkg" "{bin}/node" ;; esac
"""


def checkout(tmp_path, with_node):
    tree = tmp_path / "checkout"
    tree.mkdir()
    shutil.copy(ROOT / "Makefile", tree / "Makefile")
    shutil.copytree(ROOT / "scripts", tree / "scripts")
    peer = tree / "tests" / "js" / "peer"
    peer.mkdir(parents=True)
    (peer / "package.json").write_text('{"name": "peer", "version": "1.0.0"}\n')
    (peer / "package-lock.json").write_text('{"lockfileVersion": 3}\n')
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "calls.log"
    for tool in TOOLS:
        found = shutil.which(tool)
        assert found, tool
        (bin_dir / tool).symlink_to(found)
    scripts = {"cmake": STUB, "apt-get": APT, "sudo": STUB, "npm.pkg": NPM}
    if with_node:
        scripts.update({"node": STUB, "npm": NPM})
    for name, text in scripts.items():
        (bin_dir / name).write_text(text.format(log=log, bin=bin_dir))
        (bin_dir / name).chmod(0o755)
    # Every package counts as installed.
    (bin_dir / "dpkg-query").write_text("#!/bin/sh\nprintf 'install ok installed'\n")
    (bin_dir / "dpkg-query").chmod(0o755)
    return tree, bin_dir, log


def make(tree, bin_dir, log, target):
    if log.exists():
        log.unlink()
    env = {"PATH": str(bin_dir), "HOME": str(tree)}
    r = subprocess.run([shutil.which("make"), "-C", str(tree), target], env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return log.read_text().splitlines() if log.exists() else []


@pytest.mark.parametrize("with_node", [True, False], ids=["node-present", "node-absent"])
def test_programs_install_no_npm_while_deps_do(tmp_path, with_node):
    tree, bin_dir, log = checkout(tmp_path, with_node)

    calls = make(tree, bin_dir, log, "programs")
    assert not [c for c in calls if c.startswith("npm ")], calls
    assert not [c for c in calls if c.startswith("apt-get ")], calls
    assert [c for c in calls if c.startswith("cmake --build")], calls
    assert not (tree / "tests/js/peer/node_modules").exists()

    calls = make(tree, bin_dir, log, "deps")
    if with_node:
        assert "npm ci --no-audit --no-fund --loglevel=error" in calls, calls
        assert (tree / "tests/js/peer/node_modules/.installed").exists()
    else:
        installs = [c for c in calls if c.startswith("apt-get install")]
        assert installs and "nodejs" in installs[0].split() and "npm" in installs[0].split(), calls
        assert "npm ci --no-audit --no-fund --loglevel=error" in calls, calls
