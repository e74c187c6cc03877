"""The README's walk-through, run as it stands: its fenced block after the "walk-through" marker,
command by command in one shell (each command echoed, the first failure ends it), with only its
ports moved to free ones."""
import os
import re
import signal
import subprocess

from conftest import BIN_DIR
from readme_util import readme_block, with_free_ports

# The ports the block names: each node's p2p port (its git port is the next one) and API port.
README_PORTS = {"9811": "p2p", "7811": "api", "9821": "p2p", "7821": "api"}


def test_readme_walkthrough_runs_command_by_command(tmp_path):
    block = readme_block("walk-through")
    # Every step the walk-through promises is in it.
    for step in ("git clone", "push -q origin", "mr create", "/accept", "workflow runs", "compute submit"):
        assert step in block, step
    script = tmp_path / "walk.sh"
    script.write_text("set -euxo pipefail\n" + with_free_ports(block, README_PORTS) + "\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MARROWFEN_", "MF_", "XDG_", "GIT_"))}
    env.update({"PATH": f"{BIN_DIR}:{env.get('PATH', '/usr/bin:/bin')}", "GIT_CONFIG_NOSYSTEM": "1",
                "GIT_TERMINAL_PROMPT": "0", "HOME": str(tmp_path), "MARROWFEN_LOG": "info"})
    proc = subprocess.Popen(["bash", str(script)], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=900)
    finally:
        # The daemons it started in the background share its process group.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
    (tmp_path / "walk.out").write_text(out)
    logs = "".join(f"\n--- {p.name}\n{p.read_text()[-4000:]}" for p in (tmp_path / "walk").glob("*.log"))
    assert proc.returncode == 0, logs + "\n--- the walk-through\n" + out[-6000:]
    assert "Bob was here" in (tmp_path / "walk" / "proj" / "README.md").read_text()
    assert re.search(r"Status: completed", out, re.I)
