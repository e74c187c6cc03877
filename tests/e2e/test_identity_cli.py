"""init and id against the built binary, with a fresh HOME."""
import re
import stat


def test_init_creates_key_and_prints_peer_id(node):
    r = node.run("init")
    assert r.returncode == 0, r.stderr
    key = node.config_dir / "identity.key"
    assert key.stat().st_size == 32
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    m = re.search(r"^Your peer ID: ([0-9a-f]{64})$", r.stdout, re.M)
    assert m, r.stdout
    assert f"Identity created at {key}" in r.stdout

    r2 = node.run("id")
    assert r2.returncode == 0
    assert r2.stdout.strip() == m.group(1)

    # A second init keeps the key.
    r3 = node.run("init", "--name", "laptop")
    assert r3.returncode == 0
    assert f"Identity already exists at {key}" in r3.stdout
    assert f"Your peer name: laptop#{m.group(1)[:4]}" in r3.stdout
    assert node.run("id").stdout.strip() == f"laptop#{m.group(1)[:4]} ({m.group(1)})"


def test_id_without_identity(node):
    r = node.run("id")
    assert r.returncode == 1
    assert r.stderr == "No identity found. Run `marrowfen init` first.\n"
    assert r.stdout == ""


def test_identity_env_moves_key(node, tmp_path):
    key = tmp_path / "elsewhere" / "k.key"
    r = node.run("init", env={"MARROWFEN_IDENTITY": f"  {key}  "})
    assert r.returncode == 0, r.stderr
    assert key.stat().st_size == 32


def test_program_name(node, tmp_path):
    r = node.run("--version", argv0="/usr/local/bin/mrwn")
    assert r.stdout.startswith("mrwn 0.1.11")
    for name in ("mrwn-dev", "MRWN", "marrowfen"):
        r = node.run("--version", argv0=name)
        assert r.stdout.startswith("marrowfen 0.1.11"), name


def test_no_arguments_prints_help_with_status_2(node):
    r = node.run()
    assert r.returncode == 2
    assert "init" in r.stderr
