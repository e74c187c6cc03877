"""The local node and peer commands with a temporary HOME: identity, name, repos, status, peers."""
import hashlib
import json
import re
import subprocess

import pytest

from cli_util import Daemon, free_port, free_port_pair, wait_for_api, write_config


def peer_id_of(node):
    r = node.run("init")
    m = re.search(r"^Your peer ID: ([0-9a-f]{64})$", r.stdout, re.M)
    assert m, r.stdout
    return m.group(1)


def git_repo(path):
    path.mkdir(parents=True)
    subprocess.run(["git", "init", "-q", str(path)], check=True)
    return path


def pow_bits(peer_hex, nonce):
    digest = hashlib.sha256(b"marrowfen:pow:" + bytes.fromhex(peer_hex) + nonce.to_bytes(8, "little")).digest()
    n = int.from_bytes(digest, "big")
    return 256 - n.bit_length()


def test_init_mines_and_caches_proof_of_work(node):
    pid = peer_id_of(node)
    cache = node.config_dir / "identity.pow"
    doc = json.loads(cache.read_text())
    assert doc["peer_id"] == pid and doc["bits"] == 16
    assert pow_bits(pid, doc["nonce"]) >= 16
    # The smallest such nonce: none below it reaches 16 bits.
    assert all(pow_bits(pid, n) < 16 for n in range(doc["nonce"]))
    # A second init keeps the key and writes no new cache.
    cache.unlink()
    r = node.run("init")
    assert "Identity already exists at" in r.stdout and not cache.exists()


def test_init_ignores_identity_option_and_caches_beside_env_key(node, tmp_path):
    key = tmp_path / "keys" / "node.key"
    r = node.run("--identity", str(tmp_path / "ignored.key"), "init", env={"MARROWFEN_IDENTITY": str(key)})
    assert r.returncode == 0, r.stderr
    assert key.stat().st_size == 32 and (tmp_path / "keys" / "node.pow").exists()
    assert not (tmp_path / "ignored.key").exists()


def test_name_set_and_show(node):
    r = node.run("name", "show")
    assert r.returncode == 1
    assert r.stderr == f"No identity found at {node.config_dir / 'identity.key'}. Run `marrowfen init` first.\n"
    pid = peer_id_of(node)
    r = node.run("name", "show")
    assert r.stdout == f"No display name set. Use `marrowfen name set <name>` to set one.\nPeer ID: {pid}\n"
    r = node.run("name", "set", "laptop")
    assert r.stdout == f"Display name set. Your peer name: laptop#{pid[:4]}\n"
    assert node.run("name", "show").stdout == f"laptop#{pid[:4]} ({pid})\n"
    assert node.run("id").stdout == f"laptop#{pid[:4]} ({pid})\n"
    # --identity is honoured by name: a missing key there is refused.
    r = node.run("--identity", "/nonexistent/k.key", "name", "show")
    assert r.returncode == 1 and "No identity found at /nonexistent/k.key." in r.stderr


def test_add_list_remove_status(node, tmp_path):
    pid = peer_id_of(node)
    write_config(node, api_port=7878, p2p_port=9418)
    r = node.run("list")
    assert r.stdout == "No repos configured. Use `marrowfen add <path>` to add one.\n"

    site = git_repo(tmp_path / "site.git")
    r = node.run("add", str(site))
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"Added repo 'site' to the network\nClone URL: marrowfen://{pid}/site\n"

    work = git_repo(tmp_path / "work")
    (work / "sub").mkdir()
    node.run("name", "set", "desk")
    long_name = "a-really-long-repository-name"
    r = node.run("add", str(work / "sub"), "-n", long_name, "-d", "docs")
    assert r.returncode == 0, r.stderr
    assert f"Clone URL: marrowfen://{pid}/{long_name}" in r.stdout

    plain = tmp_path / "plain"
    plain.mkdir()
    r = node.run("add", str(plain))
    assert r.returncode == 1 and r.stderr == f"Not a git repository: {plain}\n"
    r = node.run("add", str(tmp_path / "missing"))
    assert r.returncode == 1 and r.stderr.startswith(f"Error: cannot add {tmp_path / 'missing'}: No such file or directory")

    r = node.run("list")
    assert r.stdout.splitlines() == [
        f"{'NAME':<20} {'SEEDING':<8} PATH",
        f"{'site':<20} {'yes':<8} {site}",
        f"{long_name} {'yes':<8} {work / 'sub'}",
    ]
    cfg = (node.config_dir / "config.toml").read_text()
    assert 'description = "docs"' in cfg and f'owner = "{pid}"' in cfg

    node.run("add", str(site))  # a second entry of the same name
    r = node.run("status")
    assert r.stdout == (f"Peer name: desk#{pid[:4]}\nPeer ID: {pid}\nRepos: 3\nSeeding: 3\n"
                        "P2P port: 9418\nAPI port: 7878\n")
    r = node.run("remove", "site")
    assert r.stdout == "Removed 'site' from the network\n"
    assert site.exists()
    r = node.run("remove", "site")
    assert r.returncode == 1 and r.stderr == "No repo named 'site' found\n"
    assert node.run("status").stdout.count("Repos: 1\n") == 1


def test_status_with_compute_section(node):
    pid = peer_id_of(node)
    compute = ("[compute]\nworker_enabled = {}\nmax_cpu_cores = 4\nmax_ram_mb = 8192\nmax_disk_mb = 1000\n"
               'docker_socket = "/var/run/docker.sock"\nhourly_rate_sats = 500\naccepted_chains = ["lightning", "base"]\n'
               "max_concurrent_jobs = 1\nallowed_images = []\n\n[compute.wallets]\n")
    write_config(node, api_port=7001, p2p_port=9001, extra=compute.format("true"))
    r = node.run("status")
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("Compute worker: enabled\n  CPU: 4 cores, RAM: 8192 MB\n  Rate: 500 sats/hr\n"
                             "  Chains: lightning, base\n")
    assert f"Peer ID: {pid}\n" in r.stdout
    write_config(node, api_port=7001, p2p_port=9001, extra=compute.format("false"))
    assert node.run("status").stdout.endswith("API port: 7001\nCompute worker: disabled\n")


def test_config_errors(node, tmp_path):
    peer_id_of(node)
    r = node.run("list", env={"MARROWFEN_CONFIG": str(tmp_path / "none.toml")})
    assert r.returncode == 1 and r.stderr.startswith("Error: io error: ")
    assert not (tmp_path / "none.toml").exists()
    bad = tmp_path / "bad.toml"
    bad.write_text("p2p_port = [\n")
    r = node.run("--config", str(bad), "status")
    assert r.returncode == 1 and r.stderr.startswith("Error: parse error: ") and r.stdout == ""


def test_config_names_every_missing_key_and_warns_of_unknown_ones(node, tmp_path):
    peer_id_of(node)
    api_port = free_port()
    p2p_port = free_port_pair()
    while api_port in (p2p_port, p2p_port + 1):
        api_port = free_port()
    path = write_config(node, api_port=api_port, p2p_port=p2p_port, extra="enable_mnds = false\n")
    line = path.read_text().splitlines().index("enable_mnds = false") + 1
    r = node.run("status")
    assert r.returncode == 0, r.stderr
    assert r.stderr == f"Warning: unknown key `enable_mnds` at line {line} in {path} is ignored\n"
    assert "enable_mnds" not in r.stdout
    # The daemon says it in its log, at load.
    d = Daemon(node)
    try:
        wait_for_api(api_port, d.proc)
        assert f"Unknown key `enable_mnds` at line {line} in {path} is ignored" in d.output()
    finally:
        d.proc.terminate()
        d.wait(30)

    bad = tmp_path / "bad.toml"
    bad.write_text('data_dir = "/d"\np2p_port = 9418\napi_port = 7878\nenable_mdns = false\n')
    r = node.run("--config", str(bad), "status")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == "Error: parse error: missing fields `auto_seed`, `max_upload_rate`, `max_download_rate`\n"


def test_edits_save_to_the_file_they_were_read_from(node, tmp_path):
    """With MARROWFEN_CONFIG (and no --config), edits go back to that file, not the default one."""
    peer_id_of(node)
    env_cfg = write_config(node, api_port=7002, path=tmp_path / "env.toml")
    r = node.run("peer", "add", "/ip4/127.0.0.1/tcp/9999", env={"MARROWFEN_CONFIG": str(env_cfg)})
    assert r.returncode == 0, r.stderr
    assert "/ip4/127.0.0.1/tcp/9999" in env_cfg.read_text()
    assert not (node.config_dir / "config.toml").exists()
    explicit = write_config(node, api_port=7003, path=tmp_path / "explicit.toml")
    repo = git_repo(tmp_path / "r")
    r = node.run("add", str(repo), "--config", str(explicit), env={"MARROWFEN_CONFIG": str(env_cfg)})
    assert r.returncode == 0, r.stderr
    assert "name = \"r\"" in explicit.read_text() and "name = \"r\"" not in env_cfg.read_text()


def test_peer_commands(node):
    pid = peer_id_of(node)
    # A fresh configuration lists the built-in loopback rows.
    r = node.run("peer", "list")
    assert r.stdout.startswith("Bootstrap peers:\n  /ip4/127.0.0.")
    write_config(node, api_port=7878, p2p_port=9500)
    r = node.run("peer", "list")
    assert r.stdout == ("No bootstrap peers configured.\nOn the same LAN, peers are discovered automatically via mDNS.\n"
                        "For other nodes, paste the `marrowfen peer add` line that `marrowfen peer info` prints there.\n")
    addr = "/ip4/127.0.0.1/tcp/9418"
    assert node.run("peer", "add", addr).stdout == f"Added bootstrap peer: {addr}\nRestart the daemon to connect.\n"
    before = (node.config_dir / "config.toml").read_text()
    r = node.run("peer", "add", addr)
    assert r.returncode == 0 and r.stdout == f"Peer already configured: {addr}\n"
    assert (node.config_dir / "config.toml").read_text() == before
    node.run("peer", "add", addr + "/")
    assert node.run("peer", "list").stdout == f"Bootstrap peers:\n  {addr}\n  {addr}/\n"
    assert node.run("peer", "remove", addr).stdout == f"Removed bootstrap peer: {addr}\n"
    r = node.run("peer", "remove", addr)
    assert r.returncode == 0 and r.stdout == f"Peer not found: {addr}\n"

    r = node.run("peer", "info")
    assert r.stdout == (f"=== Share this with other machines ===\n\nPeer ID: {pid}\nP2P port: 9500\nAPI port: 7878\n\n"
                        f"On other nodes, run:\n  marrowfen peer add /ip4/127.0.0.1/tcp/9500/mf/{pid}/api/7878\n\n"
                        "127.0.0.1 reaches this node from this machine only; from other machines put this machine's\n"
                        "address in its place (or set advertise_addr in the configuration).\n\n"
                        "Then restart the daemon on both machines.\n\n"
                        "For internet access, forward ports 9500 and 7878 and use your public IP.\n")


@pytest.mark.parametrize("tag,peer,status,stderr", [
    ("desktop", "a1b2" + "0" * 60, 1, "Tag must be in name#disc format (e.g., desktop#a1b2)\n"),
    ("desktop#a1b2", "a1b2" + "0" * 59 + "g", 1, "Peer ID must be a 64-character hex string\n"),
    ("desktop#a1b2", "a1b2", 1, "Peer ID must be a 64-character hex string\n"),
    ("desktop#a1b2", "A1B2" + "0" * 60, 0, "Warning: discriminator 'a1b2' does not match peer ID prefix 'A1B2'\n"),
    ("desktop#a1b2", "a1b2" + "f" * 60, 0, ""),
    ("any#", "c" * 64, 0, ""),
])
def test_peer_alias(node, tag, peer, status, stderr):
    before = write_config(node, api_port=7878).read_text()
    r = node.run("peer", "alias", tag, peer)
    assert (r.returncode, r.stderr) == (status, stderr)
    cfg = (node.config_dir / "config.toml").read_text()
    if status == 0:
        assert r.stdout == f"Alias saved: {tag} -> {peer}\n"
        assert f'"{tag}" = "{peer}"' in cfg
    else:
        assert cfg == before
