"""Commands that change a node while its daemon runs: those with a route of the daemon for the
same change go through it and take effect at once; the others edit the file and say plainly that
the change waits for the daemon's next start. With no daemon they edit the files as before, and a
refusing daemon's answer is shown rather than the file edited behind its back."""
import hashlib
import os
import subprocess
import time
import tomllib

import pytest
import requests

from conftest import marrowfen_bin
from exchange_util import ExchangeNode

LOOPBACK = 'p2p_listen = "127.0.0.1"\n'
WAITS = ("The running daemon takes this change at its next start; until then it {}.\n"
         "A restart drops what it keeps in memory only: merge requests, workflow runs, compute jobs, "
         "collections, published models and blob downloads under way.\n")


def node_at(root, name, bootstrap=(), api_port=None):
    n = ExchangeNode(root, name)
    n.extra_toml = LOOPBACK
    if api_port:
        n.api_port = api_port
    n.write_config(list(bootstrap), "net")
    return n


@pytest.fixture
def nodes(tmp_path):
    made = []

    def make(name, start=True, **kw):
        n = node_at(tmp_path, name, **kw)
        made.append(n)
        if start:
            n.start()
        return n

    yield make
    for n in made:
        n.stop()


def cli(n, *args):
    return n.node.run(*args)


def config_of(n):
    return tomllib.loads((n.node.config_dir / "config.toml").read_text())


def token_file(n):
    return n.node.home / ".local/share/marrowfen/api.token"


def worker_view(n):
    return requests.get(f"{n.url}/api/compute/worker", timeout=10).json()


def enabled_lines(cpu, ram, rate, mode):
    return f"Compute worker enabled:\n  CPU: {cpu} cores\n  RAM: {ram} MB\n  Rate: {rate} sats/hr\n  Mode: {mode}\n\n"


def wait_until(check, what, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.25)
    raise AssertionError(f"{what} never happened")


# ---- the worker goes through the start and stop routes ------------------------------------------


def test_worker_start_and_stop_reach_the_running_daemon(nodes):
    a = nodes("a")
    assert worker_view(a)["worker_enabled"] is False
    r = cli(a, "compute", "worker-start", "--cpu", "3", "--ram", "1024", "--rate", "7")
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert r.stdout == enabled_lines(3, 1024, 7, "docker") + "The running daemon offers compute now.\n"
    assert worker_view(a) == {"cpu_cores": 3, "has_gpu": False, "hourly_rate_sats": 7, "ram_mb": 1024,
                              "worker_enabled": True}
    c = config_of(a)["compute"]
    assert (c["worker_enabled"], c["max_cpu_cores"], c["max_ram_mb"], c["hourly_rate_sats"]) == (True, 3, 1024, 7)

    r = cli(a, "compute", "worker-stop")
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert r.stdout == ("Compute worker disabled. The running daemon has withdrawn its offer; jobs it runs already "
                        "go on to their end.\n")
    assert worker_view(a)["worker_enabled"] is False
    assert config_of(a)["compute"]["worker_enabled"] is False


def test_a_change_of_execution_mode_waits_for_the_next_start(nodes):
    # The start route cannot change the mode: the daemon's worker is left as it is, and the file
    # holds the mode and the numbers for the next start.
    a = nodes("a")
    r = cli(a, "compute", "worker-start", "--local", "--cpu", "1", "--ram", "512")
    assert r.returncode == 0, r.stderr
    assert r.stdout == enabled_lines(1, 512, 1000, "local") + (
        "The running daemon cannot switch its worker from docker to local mode: restart it to start offering "
        "compute in local mode.\n")
    assert worker_view(a)["worker_enabled"] is False
    c = config_of(a)["compute"]
    assert (c["worker_enabled"], c["execution_mode"], c["max_cpu_cores"]) == (True, "local", 1)
    a.stop()
    a.start()
    assert worker_view(a) == {"cpu_cores": 1, "has_gpu": False, "hourly_rate_sats": 1000, "ram_mb": 512,
                              "worker_enabled": True}
    # The mode is now the daemon's own: the next change goes through the route.
    r = cli(a, "compute", "worker-start", "--local", "--cpu", "2", "--ram", "512")
    assert r.stdout.endswith("The running daemon offers compute now.\n"), r.stdout
    assert worker_view(a)["cpu_cores"] == 2


def test_a_refusing_daemon_is_shown_and_nothing_is_edited_behind_its_back(nodes, tmp_path):
    a = nodes("a")
    assert cli(a, "compute", "worker-start", "--cpu", "3").returncode == 0
    cfg = a.node.config_dir / "config.toml"
    before = cfg.read_text()
    token = token_file(a).read_text()
    blob = tmp_path / "refused.bin"
    blob.write_bytes(b"refused blob\n")
    token_file(a).write_text("not-the-token")
    try:
        for args in (["compute", "worker-start", "--cpu", "5"], ["compute", "worker-stop"]):
            r = cli(a, *args)
            assert (args, r.returncode, r.stderr) == (args, 1, "Failed: HTTP 401 Unauthorized\n")
        r = cli(a, "blob", "add", str(blob))
        assert (r.returncode, r.stderr) == (1, "Failed: HTTP 401 Unauthorized\n")
    finally:
        token_file(a).write_text(token)
    assert cfg.read_text() == before
    assert worker_view(a)["cpu_cores"] == 3 and worker_view(a)["worker_enabled"] is True
    digest = hashlib.sha256(b"refused blob\n").hexdigest()
    assert not (a.node.root / "data" / "blobs" / digest[:2] / digest[2:4] / digest).exists()


def test_worker_commands_without_a_daemon_edit_the_file(nodes):
    # Another node's daemon at the same API port is not this node's: the file is edited.
    other = nodes("other")
    a = nodes("a", start=False, api_port=other.api_port)
    r = cli(a, "compute", "worker-start", "--cpu", "4")
    assert r.stdout == enabled_lines(4, 4096, 1000, "docker") + "Restart the daemon to start offering compute.\n"
    assert config_of(a)["compute"]["worker_enabled"] is True
    assert worker_view(other)["worker_enabled"] is False
    r = cli(a, "compute", "worker-stop")
    assert r.stdout == "Compute worker disabled. Restart the daemon to apply.\n"
    assert config_of(a)["compute"]["worker_enabled"] is False


# ---- blob add goes through the upload route -----------------------------------------------------


def stored_text(path, digest, size, pieces, piece, size_text):
    return (f"Importing {path} ({size_text})...\nBlob stored:\n  ID:     {digest}\n  Size:   {size_text}\n"
            f"  Pieces: {pieces} x {piece}\n\nPointer file content:\n"
            f"version marrowfen-lfs/1\noid sha256:{digest}\nsize {size}\n")


def test_blob_add_is_seeded_and_announced_by_the_running_daemon(nodes, tmp_path):
    a = nodes("a")
    content = os.urandom(300 * 1024 + 5)
    src = tmp_path / "weights.bin"
    src.write_bytes(content)
    digest = hashlib.sha256(content).hexdigest()
    r = cli(a, "blob", "add", str(src))
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert r.stdout == stored_text(src, digest, len(content), 2, "256.0 KB", "300.0 KB")
    # The daemon counts itself a seeder at once, and has told the network: a node started now,
    # knowing only this one, finds it as the blob's source.
    info = requests.get(f"{a.url}/api/blobs/{digest}", timeout=10).json()
    assert (info["seeders"], info["size"], info["piece_count"]) == (1, len(content), 2)
    b = nodes("b", bootstrap=[f"/ip4/127.0.0.1/tcp/{a.p2p_port}/mf/{a.peer_id}/api/{a.api_port}"])
    asked = requests.post(f"{b.url}/api/blobs/{digest}/fetch", headers=b.auth(), timeout=10)
    assert asked.status_code == 200, asked.text
    fetched = b.node.root / "data" / "blobs" / digest[:2] / digest[2:4] / digest
    wait_until(fetched.exists, "the fetch from the blob's only seeder")
    assert hashlib.sha256(fetched.read_bytes()).digest().hex() == digest


def test_blob_add_without_a_daemon_stores_the_file(nodes, tmp_path):
    a = nodes("a", start=False)
    src = tmp_path / "small.txt"
    src.write_bytes(b"hello\n")
    digest = hashlib.sha256(b"hello\n").hexdigest()
    r = cli(a, "blob", "add", str(src))
    assert (r.returncode, r.stdout) == (0, stored_text(src, digest, 6, 1, "256.0 KB", "6 B"))
    stored = a.node.root / "data" / "blobs" / digest[:2] / digest[2:4] / digest
    assert stored.read_bytes() == b"hello\n"


# ---- the commands that only edit the file say that the change waits -----------------------------


PEER = "/ip4/127.0.0.1/tcp/51420/mf/" + "ab" * 32 + "/api/51422"
TAG, TAGGED = "desk#abab", "ab" * 32


def test_file_only_commands_say_the_running_daemon_waits_for_its_next_start(nodes):
    a = nodes("a")
    cases = [
        # command, what it prints before the note, the note's "until then it …"
        (["peer", "add", PEER], f"Added bootstrap peer: {PEER}\n", "does not dial this peer"),
        (["peer", "remove", PEER], f"Removed bootstrap peer: {PEER}\n", "still dials this peer"),
        (["peer", "alias", TAG, TAGGED], f"Alias saved: {TAG} -> {TAGGED}\n", "does not resolve this tag"),
        (["compute", "wallet", "base", "0xabc"], "Wallet configured: base = 0xabc\n",
         "keeps the wallets and chains it started with"),
    ]
    for args, said, waits in cases:
        if args[1] == "remove":
            # The daemon read this entry at its start: the removal is what must wait.
            a.stop()
            assert cli(a, "peer", "add", PEER).returncode == 0
            a.start()
        r = cli(a, *args)
        assert (args, r.returncode, r.stderr, r.stdout) == (args, 0, "", said + WAITS.format(waits))
        # True to its word: the daemon still has the peers it started with.
        in_daemon = requests.get(f"{a.url}/api/peers", timeout=10).json()["bootstrap_peers"]
        in_file = config_of(a)["bootstrap_peers"]
        if args[1] == "add":
            assert PEER in in_file and PEER not in in_daemon
        if args[1] == "remove":
            assert PEER not in in_file and PEER in in_daemon
    assert config_of(a)["peer_names"] == {TAG: TAGGED}
    assert config_of(a)["compute"]["wallets"] == {"eth-base": "0xabc"}


def test_file_only_commands_without_a_daemon_say_what_they_always_said(nodes):
    a = nodes("a", start=False)
    cases = [
        (["peer", "add", PEER], f"Added bootstrap peer: {PEER}\nRestart the daemon to connect.\n"),
        (["peer", "remove", PEER], f"Removed bootstrap peer: {PEER}\n"),
        (["peer", "alias", TAG, TAGGED], f"Alias saved: {TAG} -> {TAGGED}\n"),
        (["compute", "wallet", "base", "0xabc"], "Wallet configured: base = 0xabc\n"),
    ]
    for args, said in cases:
        r = cli(a, *args)
        assert (args, r.returncode, r.stdout) == (args, 0, said)
    c = config_of(a)
    assert PEER not in c["bootstrap_peers"] and c["peer_names"] == {TAG: TAGGED}
    assert c["compute"]["wallets"] == {"eth-base": "0xabc"}


def test_paths_that_are_not_utf8_are_refused_by_name_or_stored_here(nodes, tmp_path):
    # Such a path cannot travel in a route's JSON: `add` refuses it as the file edit does, and
    # `blob add` stores the file itself.
    a = nodes("a")
    repo = os.path.join(bytes(tmp_path), b"r\xff")
    os.mkdir(repo)
    subprocess.run([b"git", b"init", b"-q", repo], check=True)
    r = subprocess.run([marrowfen_bin(), "add", repo], env=a.node.env, capture_output=True, timeout=60)
    assert (r.returncode, r.stderr) == (1, b"Error: serialize error: path contains invalid UTF-8 characters\n")
    assert [x["name"] for x in requests.get(f"{a.url}/api/repos", timeout=10).json()] == []
    blob = os.path.join(bytes(tmp_path), b"b\xff")
    with open(blob, "wb") as f:
        f.write(b"odd name\n")
    r = subprocess.run([marrowfen_bin(), "blob", "add", blob], env=a.node.env, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    digest = hashlib.sha256(b"odd name\n").hexdigest()
    assert (a.node.root / "data" / "blobs" / digest[:2] / digest[2:4] / digest).read_bytes() == b"odd name\n"
