"""The README's Lightning walk-through, run as it stands against the LND stand-in: its fenced block
after the "lightning walk-through" marker, command by command in one shell, with only its ports
moved to free ones and the two LND nodes' settings given as the README names them."""
import os
import re
import signal
import subprocess

from conftest import BIN_DIR
from lnd_util import MACAROON, StandIn, make_cert
from readme_util import readme_block, with_free_ports

README_PORTS = {"9831": "p2p", "7831": "api", "9841": "p2p", "7841": "api"}
START_A, START_B = 100000, 50000
PRICE = 250  # the block's --max-sats: B's hold invoice asks exactly that
SETTLED = 1


def test_readme_lightning_walkthrough_pays_the_worker(tmp_path):
    text = readme_block("lightning walk-through")
    for step in ("[payments.lnd]", "--chain lightning", "compute submit", "/api/compute/payments"):
        assert step in text, step
    cert, key = make_cert(tmp_path / "certs", "lnd")
    macaroons = [MACAROON, MACAROON + b"-bob"]
    lnd = StandIn(cert, key, macaroons)
    proc = None
    try:
        lnd.script(balances={"0": str(START_A), "1": str(START_B)})
        env = {k: v for k, v in os.environ.items() if not k.startswith(("MARROWFEN_", "MF_", "XDG_", "GIT_", "LND_"))}
        env.update({"PATH": f"{BIN_DIR}:{env.get('PATH', '/usr/bin:/bin')}", "GIT_CONFIG_NOSYSTEM": "1",
                    "GIT_TERMINAL_PROMPT": "0", "HOME": str(tmp_path), "MARROWFEN_LOG": "info"})
        for side, mac in (("A", macaroons[0]), ("B", macaroons[1])):
            path = tmp_path / f"{side.lower()}-admin.macaroon"
            path.write_bytes(mac)
            env.update({f"LND_{side}_URL": lnd.url, f"LND_{side}_MACAROON": str(path), f"LND_{side}_CERT": str(cert)})
        script = tmp_path / "ln.sh"
        script.write_text("set -euxo pipefail\n" + with_free_ports(text, README_PORTS) + "\n")
        proc = subprocess.Popen(["bash", str(script)], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, start_new_session=True)
        out, _ = proc.communicate(timeout=900)
        logs = "".join(f"\n--- {p.name}\n{p.read_text()[-4000:]}" for p in (tmp_path / "ln").glob("*.log"))
        assert proc.returncode == 0, logs + "\n--- the walk-through\n" + out[-6000:]
        assert re.search(r"Status: completed", out, re.I), out[-4000:]
        # The amount moved from A's node to B's through B's hold invoice, settled.
        assert lnd.balances() == {0: START_A - PRICE, 1: START_B + PRICE}, logs
        settled = [inv for inv in lnd.invoices().values()
                   if inv["node"] == 1 and inv["state"] == SETTLED and inv["value"] == str(PRICE)]
        assert len(settled) == 1, lnd.invoices()
    finally:
        if proc is not None:
            # The daemons it started in the background share its process group.
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        lnd.close()
