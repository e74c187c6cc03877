"""EVM layer-2 payments on a real development chain (anvil): escrows opened, paid and dropped with
the balances read back from the chain, a reverted transfer, a wrong chain, a restart in the middle
of a receipt wait, overlapping releases, and the wallet key store commands."""
import json
import os
import re
import signal
import subprocess
import time

import pytest

from cli_util import Daemon, free_port, free_port_pair, write_config
from evm_util import (CHAIN_IDS, ETHER, Anvil, Probe, RpcRelay, evm_entry, random_address, read_store, secret_file,
                      signer_command, store_file, write_payments_config)

AMOUNT = 123_456_789_000_000


@pytest.fixture(scope="module")
def chains(tmp_path_factory):
    """Base's chain, and a chain that says it is Arbitrum."""
    tmp = tmp_path_factory.mktemp("anvil")
    base = Anvil(tmp, CHAIN_IDS["base"])
    arbitrum = Anvil(tmp, CHAIN_IDS["arbitrum"])
    yield {"base": base, "arbitrum": arbitrum}
    base.close()
    arbitrum.close()


@pytest.fixture
def base(chains):
    chain = chains["base"]
    chain.automine(True)
    yield chain
    chain.automine(True)


def keystore_create(node, path, password_file, key_file=None):
    args = ["compute", "evm-keystore-create", "--path", str(path), "--password-file", str(password_file)]
    args += ["--key-file", str(key_file)] if key_file else ["--generate"]
    return node.run(*args)


def funded_keystore(node, tmp_path, chain, name="wallet"):
    """A key store made by the command, its account funded with 10 ether from a dev account."""
    password = secret_file(tmp_path / f"{name}.pass", "correct horse\n")
    path = tmp_path / f"{name}.json"
    r = keystore_create(node, path, password)
    assert r.returncode == 0, r.stderr
    address = re.search(r"^Address: (0x[0-9a-f]{40})$", r.stdout, re.M).group(1)
    chain.fund(address, 10 * ETHER)
    return path, password, address


def embedded_probe(tmp_path, chain, keystore, password, address, network="base", url=None, **kw):
    """A probe paying from the key store on `chain`, reached at `url` when it is given (a relay)."""
    data = tmp_path / "data"
    cfg = write_payments_config(tmp_path / "config.toml", data,
                                [evm_entry(network, url or chain.url, address, keystore=keystore, password_file=password)])
    return Probe(cfg, **kw), data


def fee_of(chain, tx_hash):
    r = chain.receipt(tx_hash)
    return int(r["gasUsed"], 16) * int(r["effectiveGasPrice"], 16)


def test_escrow_released_and_refunded_against_the_chain(node, tmp_path, base):
    keystore, password, payer = funded_keystore(node, tmp_path, base)
    probe, data = embedded_probe(tmp_path, base, keystore, password, payer)
    payee = random_address()

    opened = probe.ok("create", "eth-base", AMOUNT, payer, payee)
    eid = opened["escrow_id"]
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", eid)
    assert opened["payment_details"] == f"send {AMOUNT} wei to {payee} on base (chain 8453)"
    # Recorded, nothing sent yet.
    raw = store_file(data, "base").read_text()
    assert raw == json.dumps({eid: {"payer": payer, "payee": payee, "amount_wei": AMOUNT, "tx_hash": None}},
                             separators=(",", ":"))
    assert base.balance(payee) == 0
    before = base.balance(payer)
    nonce_before = base.nonce(payer)

    probe.ok("release", "eth-base", eid)
    sent = base.transfers_to(payee)
    assert len(sent) == 1
    tx = base.tx(sent[0])
    assert tx["from"].lower() == payer and int(tx["value"], 16) == AMOUNT and int(tx["gas"], 16) == 21000
    assert int(tx["chainId"], 16) == 8453 and int(tx["nonce"], 16) == nonce_before
    assert base.receipt(sent[0])["status"] == "0x1"
    assert base.balance(payee) == AMOUNT
    assert base.balance(payer) == before - AMOUNT - fee_of(base, sent[0])
    assert read_store(data, "base") == {}

    again, _ = probe.run("release", "eth-base", eid)
    assert again == {"ok": False, "error": f"unknown evm escrow: {eid}"}
    assert len(base.transfers_to(payee)) == 1

    # Refund: dropped without a transfer, the money stays.
    other = random_address()
    eid2 = probe.ok("create", "eth-base", AMOUNT, payer, other)["escrow_id"]
    before = base.balance(payer)
    _, log = probe.run("refund", "eth-base", eid2)
    assert f"EVM escrow {eid2} dropped without broadcast ({AMOUNT} wei never left {payer})" in log
    assert base.balance(payer) == before and base.balance(other) == 0
    assert base.nonce(payer) == nonce_before + 1
    assert read_store(data, "base") == {}
    second, _ = probe.run("refund", "eth-base", eid2)
    assert second == {"ok": False, "error": f"unknown evm escrow: {eid2}"}

    assert probe.ok("balance", "eth-base", payee)["balance"] == AMOUNT


def test_external_signer_command_pays(tmp_path, base):
    # Dev account 2 signs through the test's own script; the key never reaches the daemon.
    key_file = secret_file(tmp_path / "dev2.key", base.keys[2] + "\n")
    calls = tmp_path / "signer.log"
    payer = base.accounts[2]
    data = tmp_path / "data"
    cfg = write_payments_config(tmp_path / "config.toml", data,
                                [evm_entry("base", base.url, payer, command=signer_command(key_file, calls))])
    probe = Probe(cfg)
    payee = random_address()
    before = base.balance(payer)
    nonce = base.nonce(payer)
    eid = probe.ok("create", "eth-base", AMOUNT, "someone", payee)["escrow_id"]
    probe.ok("release", "eth-base", eid)
    assert calls.read_text() == f"{nonce} {payee} {AMOUNT}\n"
    [h] = base.transfers_to(payee)
    assert base.balance(payee) == AMOUNT
    assert base.balance(payer) == before - AMOUNT - fee_of(base, h)
    assert read_store(data, "base") == {}


def test_reverted_transfer_is_a_failure_and_keeps_the_escrow(node, tmp_path, base):
    keystore, password, payer = funded_keystore(node, tmp_path, base)
    probe, data = embedded_probe(tmp_path, base, keystore, password, payer)
    contract = base.deploy_reverting()
    eid = probe.ok("create", "eth-base", AMOUNT, payer, contract)["escrow_id"]

    first, _ = probe.run("release", "eth-base", eid)
    assert not first["ok"]
    [h1] = base.transfers_to(contract)
    assert base.receipt(h1)["status"] == "0x0"
    assert first["error"] == f"EVM transfer {h1} mined but failed; escrow kept for a fresh retry"
    assert base.balance(contract) == 0
    # Kept, unsent again.
    assert read_store(data, "base")[eid]["tx_hash"] is None

    # The next release signs a new transfer with a fresh nonce.
    second, _ = probe.run("release", "eth-base", eid)
    hashes = base.transfers_to(contract)
    assert len(hashes) == 2 and not second["ok"]
    assert int(base.tx(hashes[1])["nonce"], 16) == int(base.tx(h1)["nonce"], 16) + 1
    assert second["error"] == f"EVM transfer {hashes[1]} mined but failed; escrow kept for a fresh retry"

    # An unsent escrow can be dropped.
    probe.ok("refund", "eth-base", eid)
    assert read_store(data, "base") == {}


def test_wrong_chain_refused_before_anything_is_signed(tmp_path, chains, base):
    arbitrum = chains["arbitrum"]
    key_file = secret_file(tmp_path / "dev3.key", base.keys[3])
    calls = tmp_path / "signer.log"
    payer = base.accounts[3]
    data = tmp_path / "data"
    cmd = signer_command(key_file, calls)

    # An endpoint that serves Arbitrum behind a Base entry: no escrow is made.
    wrong = Probe(write_payments_config(tmp_path / "wrong.toml", data, [evm_entry("base", arbitrum.url, payer, command=cmd)]))
    a, _ = wrong.run("create", "eth-base", AMOUNT, payer, random_address())
    assert a == {"ok": False, "error": "wrong chain: rpc reports 42161, expected 8453"}
    assert not store_file(data, "base").exists()

    # An escrow made on the right chain, whose endpoint then changes to the wrong one: the release
    # refuses before the signer runs, and nothing is sent on either chain.
    right = Probe(write_payments_config(tmp_path / "right.toml", data, [evm_entry("base", base.url, payer, command=cmd)]))
    payee = random_address()
    eid = right.ok("create", "eth-base", AMOUNT, payer, payee)["escrow_id"]
    nonces = (base.nonce(payer, "pending"), arbitrum.nonce(payer, "pending"))
    a, _ = wrong.run("release", "eth-base", eid)
    assert a == {"ok": False, "error": "wrong chain: rpc reports 42161, expected 8453"}
    assert not calls.exists()
    assert (base.nonce(payer, "pending"), arbitrum.nonce(payer, "pending")) == nonces
    assert read_store(data, "base")[eid]["tx_hash"] is None
    right.ok("release", "eth-base", eid)
    assert base.balance(payee) == AMOUNT


def wait_for(predicate, timeout=30, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = predicate()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def broadcast_hash(data, eid):
    s = read_store(data, "base")
    return s and s.get(eid, {}).get("tx_hash")


def start_daemon(node, tmp_path, entries):
    api = free_port()
    p2p = free_port_pair()
    write_config(node, api, p2p, extra="\n" + "".join(entries))
    d = Daemon(node)
    return d


def test_restart_in_the_middle_of_a_receipt_wait_settles(node, tmp_path, base):
    node.run("init", check=True)
    keystore, password, payer = funded_keystore(node, tmp_path, base)
    data = node.root / "data"
    entry = evm_entry("base", base.url, payer, keystore=keystore, password_file=password)
    probe = Probe(write_payments_config(tmp_path / "probe.toml", data, [entry]), poll_ms=100, attempts=100000)
    payee = random_address()
    eid = probe.ok("create", "eth-base", AMOUNT, payer, payee)["escrow_id"]

    # The transfer goes out but is not mined; the releasing process dies while it waits.
    base.automine(False)
    release = probe.start("release", "eth-base", eid, log=tmp_path / "release.log")
    try:
        h = wait_for(lambda: broadcast_hash(data, eid), what="the broadcast")
        assert base.tx(h)["blockNumber"] is None
    finally:
        release.send_signal(signal.SIGKILL)
        release.wait()

    # A daemon that starts now keeps the broadcast escrow: its transfer is still pending. Entries
    # it cannot build are skipped, the others go on.
    skipped = [evm_entry("solana", base.url, payer, command="true"), evm_entry("polygon", base.url, payer)]
    d = start_daemon(node, tmp_path, skipped + [entry])
    try:
        wait_for(lambda: "EVM (base) payment backend enabled" in d.output(), what="the backend")
        log = d.output()
        assert "restored 1 EVM escrows from disk" in log
        assert "Skipping EVM backend: unknown network 'solana'" in log
        assert "Skipping EVM backend: no signer configured: set keystore_path or signer_command" in log
        assert "EVM (polygon) payment backend enabled" not in log
    finally:
        d.kill()
    assert read_store(data, "base")[eid]["tx_hash"] == h

    # Mined while no daemon runs: the next start settles it from its receipt.
    base.mine()
    assert base.receipt(h)["status"] == "0x1"
    d = start_daemon(node, tmp_path, [entry])
    try:
        wait_for(lambda: "reconciled 1 mined and 0 failed EVM escrows off disk" in d.output(), what="the reconcile")
    finally:
        d.kill()
    assert read_store(data, "base") == {}
    assert base.balance(payee) == AMOUNT
    assert base.transfers_to(payee) == [h]


def test_release_after_a_restart_waits_for_the_same_transfer(node, tmp_path, base):
    keystore, password, payer = funded_keystore(node, tmp_path, base)
    probe, data = embedded_probe(tmp_path, base, keystore, password, payer, poll_ms=100, attempts=100000)
    payee = random_address()
    eid = probe.ok("create", "eth-base", AMOUNT, payer, payee)["escrow_id"]
    base.automine(False)
    first = probe.start("release", "eth-base", eid, log=tmp_path / "r1.log")
    try:
        h = wait_for(lambda: broadcast_hash(data, eid), what="the broadcast")
    finally:
        first.send_signal(signal.SIGKILL)
        first.wait()
    # A new process releases again: it sends nothing new and settles once the block comes.
    second = probe.start("release", "eth-base", eid, log=tmp_path / "r2.log")
    try:
        wait_for(lambda: "restored 1 EVM escrows from disk" in (tmp_path / "r2.log").read_text(), what="the restore")
        time.sleep(0.5)
        assert base.nonce(payer, "pending") == base.nonce(payer) + 1
        base.mine()
        assert second.wait(timeout=30) == 0
    finally:
        if second.poll() is None:
            second.kill()
            second.wait()
    answer = json.loads((tmp_path / "r2.log.err").read_text().strip().splitlines()[-1])
    assert answer == {"ok": True}
    assert base.transfers_to(payee) == [h]
    assert base.balance(payee) == AMOUNT
    assert read_store(data, "base") == {}


def test_overlapping_releases_take_distinct_nonces(node, tmp_path, base):
    keystore, password, payer = funded_keystore(node, tmp_path, base)
    probe, data = embedded_probe(tmp_path, base, keystore, password, payer, poll_ms=100, attempts=100000)
    payees = [random_address() for _ in range(3)]
    eids = [probe.ok("create", "eth-base", AMOUNT + i, payer, p)["escrow_id"] for i, p in enumerate(payees)]
    base.automine(False)
    # One process, three releases at once; none is mined until all were sent.
    proc = probe.start("release-all", "eth-base", *eids, log=tmp_path / "all.log")
    try:
        hashes = wait_for(lambda: all(broadcast_hash(data, e) for e in eids) and [broadcast_hash(data, e) for e in eids],
                          what="three broadcasts")
        nonces = sorted(int(base.tx(h)["nonce"], 16) for h in hashes)
        first = base.nonce(payer)
        assert nonces == [first, first + 1, first + 2]
        base.mine()
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    answer = json.loads((tmp_path / "all.log.err").read_text().strip().splitlines()[-1])
    assert answer == {"ok": True, "results": [{"ok": True}] * 3}
    for i, p in enumerate(payees):
        assert base.balance(p) == AMOUNT + i
    assert read_store(data, "base") == {}


def test_refund_while_a_release_is_under_way_keeps_the_record(tmp_path, base):
    # A slow signer: the refund comes while the release is still signing, before anything is sent.
    key_file = secret_file(tmp_path / "dev2.key", base.keys[2])
    payer = base.accounts[2]
    data = tmp_path / "data"
    cmd = "sleep 2 && " + signer_command(key_file)
    probe = Probe(write_payments_config(tmp_path / "config.toml", data, [evm_entry("base", base.url, payer, command=cmd)]))
    payee = random_address()
    eid = probe.ok("create", "eth-base", AMOUNT, payer, payee)["escrow_id"]
    r = subprocess.run(probe.argv("release-refund", "eth-base", eid, 500), env=probe.env, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    lines = [json.loads(line) for line in r.stderr.strip().splitlines()[-2:]]
    assert lines[0] == {"ok": False, "error": f"EVM escrow {eid} is being released; cannot refund it now"}
    assert lines[1] == {"ok": True}
    assert base.balance(payee) == AMOUNT
    assert read_store(data, "base") == {}
    # Once paid, a refund finds nothing.
    again, _ = probe.run("refund", "eth-base", eid)
    assert again == {"ok": False, "error": f"unknown evm escrow: {eid}"}


def test_keystore_commands_create_unlock_and_rotate(node, tmp_path, base):
    password = secret_file(tmp_path / "old.pass", "old password\r\n")
    new_password = secret_file(tmp_path / "new.pass", "new password\n")
    key_file = secret_file(tmp_path / "dev1.key", base.keys[1] + "\n")
    path = tmp_path / "keys" / "wallet.json"

    # From a key file: the address is the dev account's, as the chain knows it.
    r = keystore_create(node, path, password, key_file)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"Keystore written to {path}\nAddress: {base.accounts[1]}\n"
    assert path.stat().st_mode & 0o777 == 0o600
    stored = json.loads(path.read_text())
    assert stored["address"] == base.accounts[1]
    assert list(stored["crypto"]) == ["cipher", "kdf", "iterations", "salt", "nonce", "ciphertext"]

    # Refusals.
    r = keystore_create(node, path, password, key_file)
    assert (r.returncode, r.stderr) == (1, f"Refusing to overwrite existing {path}\n")
    r = node.run("compute", "evm-keystore-create", "--path", str(tmp_path / "k2.json"), "--password-file", str(password))
    assert (r.returncode, r.stderr) == (1, "Pass --key-file or --generate\n")
    short = secret_file(tmp_path / "short.key", "0x" + "ab" * 31)
    r = keystore_create(node, tmp_path / "k3.json", password, short)
    assert (r.returncode, r.stderr) == (1, "Key file must hold 32 bytes of hex\n")
    empty = secret_file(tmp_path / "empty.pass", "\r\n\n")
    r = keystore_create(node, tmp_path / "k4.json", empty, key_file)
    assert (r.returncode, r.stderr) == (1, "Password file is empty\n")
    open_pass = tmp_path / "open.pass"
    open_pass.write_text("pw")
    open_pass.chmod(0o644)
    r = keystore_create(node, tmp_path / "k5.json", open_pass, key_file)
    assert r.returncode == 1
    assert f"{open_pass} is mode 644; secrets must not be group/world-accessible (chmod 600)" in r.stderr
    assert not any((tmp_path / f"k{i}.json").exists() for i in range(2, 6))

    # Unlocked by the backend with the password less its line end, and it pays from that account.
    def backends(keystore, pw, address):
        cfg = write_payments_config(tmp_path / "c.toml", tmp_path / "data",
                                    [evm_entry("base", base.url, address, keystore=keystore, password_file=pw)])
        return Probe(cfg).run("backends")

    assert backends(path, password, base.accounts[1].upper().replace("0X", "0x"))[0]["chains"] == ["eth-base"]
    # Or with the password in the environment, taken as it is.
    env_cfg = write_payments_config(tmp_path / "env.toml", tmp_path / "data",
                                    [evm_entry("base", base.url, base.accounts[1], keystore=path)])
    assert Probe(env_cfg, env={"MARROWFEN_EVM_KEY_PASSWORD": "old password"}).run("backends")[0]["chains"] == ["eth-base"]
    answer, log = Probe(env_cfg, env={"MARROWFEN_EVM_KEY_PASSWORD": "old password\n"}).run("backends")
    assert answer["chains"] == [] and "Skipping EVM backend: bad password or corrupt keystore" in log
    answer, log = Probe(env_cfg).run("backends")
    assert answer["chains"] == []
    assert "Skipping EVM backend: keystore needs key_password_file or MARROWFEN_EVM_KEY_PASSWORD" in log

    # Rotation: a new account under the new password; the old file is left as it was.
    old_text = path.read_text()
    new_path = tmp_path / "keys" / "wallet2.json"
    r = node.run("compute", "evm-keystore-rotate", "--from", str(path), "--path", str(new_path),
                 "--password-file", str(password), "--new-password-file", str(new_password))
    assert r.returncode == 0, r.stderr
    new_address = json.loads(new_path.read_text())["address"]
    assert re.fullmatch(r"0x[0-9a-f]{40}", new_address) and new_address != base.accounts[1]
    assert r.stdout == (
        f"Rotated {path} -> {new_path}\nOld address: {base.accounts[1]}\nNew address: {new_address}\nNext steps:\n"
        f"  1. Fund {new_address} for gas + escrow.\n"
        f"  2. Point the backend at {new_path} and from_address {new_address}.\n"
        "  3. Restart the daemon and confirm release works on a test job.\n"
        f"  4. Drain {base.accounts[1]}, then delete {path}.\n")
    assert path.read_text() == old_text
    assert new_path.stat().st_mode & 0o777 == 0o600

    # The old password no longer opens the new key store; the new one does.
    answer, log = backends(new_path, password, new_address)
    assert answer["chains"] == []
    assert "Skipping EVM backend: bad password or corrupt keystore" in log
    assert backends(new_path, new_password, new_address)[0]["chains"] == ["eth-base"]
    # A key store whose account is not the configured one is refused.
    answer, log = backends(new_path, new_password, base.accounts[1])
    assert answer["chains"] == []
    assert f"Skipping EVM backend: keystore address {new_address} does not match from_address {base.accounts[1]}" in log

    # Rotating onto an existing file, and a wrong old password.
    r = node.run("compute", "evm-keystore-rotate", "--from", str(path), "--path", str(new_path),
                 "--password-file", str(new_password))
    assert (r.returncode, r.stderr.strip()) == (1, f"Error: refusing to overwrite {new_path}")
    r = node.run("compute", "evm-keystore-rotate", "--from", str(path), "--path", str(tmp_path / "w3.json"),
                 "--password-file", str(new_password))
    assert (r.returncode, r.stderr.strip()) == (1, "Error: bad password or corrupt keystore")
    assert not (tmp_path / "w3.json").exists()

    # The rotated account pays once funded.
    base.fund(new_address, ETHER)
    probe, data = embedded_probe(tmp_path / "pay", base, new_path, new_password, new_address)
    payee = random_address()
    eid = probe.ok("create", "eth-base", AMOUNT, new_address, payee)["escrow_id"]
    probe.ok("release", "eth-base", eid)
    assert base.balance(payee) == AMOUNT
    assert base.tx(base.transfers_to(payee)[0])["from"].lower() == new_address


def test_payment_manager_pays_a_job_as_the_market_will(node, tmp_path, base):
    keystore, password, payer = funded_keystore(node, tmp_path, base)
    probe, data = embedded_probe(tmp_path, base, keystore, password, payer)

    # The job succeeded: the escrow is released to the worker's wallet.
    worker = random_address()
    before = base.balance(payer)
    a = probe.ok("market", "eth-base", AMOUNT, worker, "success")
    assert (a["status"], a["released_amount"], a["chains"]) == ("Released", AMOUNT, ["eth-base"])
    [h] = base.transfers_to(worker)
    assert base.balance(worker) == AMOUNT
    assert base.balance(payer) == before - AMOUNT - fee_of(base, h)

    # The job failed: refunded, nothing leaves the account.
    other = random_address()
    before = base.balance(payer)
    a = probe.ok("market", "eth-base", AMOUNT, other, "failure")
    assert (a["status"], a["released_amount"]) == ("Refunded", 0)
    assert base.balance(other) == 0 and base.balance(payer) == before
    assert read_store(data, "base") == {}


def test_damaged_escrow_store_is_kept_aside(tmp_path, base):
    data = tmp_path / "data"
    data.mkdir()
    damaged = '{"9c858901-8a57-4791-81fe-4c455b099bc9":{"payer":"me","payee":"0xcc","amount_wei":5,"tx_hash":"0xab'
    store_file(data, "base").write_text(damaged)
    key_file = secret_file(tmp_path / "dev2.key", base.keys[2])
    cfg = write_payments_config(tmp_path / "config.toml", data,
                                [evm_entry("base", base.url, base.accounts[2], command=signer_command(key_file))])
    probe = Probe(cfg)
    a, log = probe.run("create", "eth-base", AMOUNT, "me", random_address())
    assert a["ok"]
    assert "ignoring unreadable EVM escrow store" in log
    [aside] = [p for p in data.iterdir() if p.name.startswith("evm_escrows_base.json.damaged-")]
    assert aside.read_text() == damaged
    assert list(read_store(data, "base")) == [a["escrow_id"]]


def test_unconfirmed_release_keeps_its_transfer_and_cannot_be_refunded(node, tmp_path, base):
    keystore, password, payer = funded_keystore(node, tmp_path, base)
    probe, data = embedded_probe(tmp_path, base, keystore, password, payer, poll_ms=50, attempts=3)
    payee = random_address()
    eid = probe.ok("create", "eth-base", AMOUNT, payer, payee)["escrow_id"]
    base.automine(False)
    a, _ = probe.run("release", "eth-base", eid)
    h = read_store(data, "base")[eid]["tx_hash"]
    assert a == {"ok": False, "error": f"EVM transfer {h} unconfirmed after 3 attempts; escrow kept"}
    a, _ = probe.run("refund", "eth-base", eid)
    assert a == {"ok": False,
                 "error": f"EVM escrow {eid} already broadcast {h}; cannot refund on-chain, needs manual recovery"}
    # Another try waits for the same transfer, and sends nothing new.
    a, _ = probe.run("release", "eth-base", eid)
    assert not a["ok"] and h in a["error"]
    assert base.nonce(payer, "pending") == base.nonce(payer) + 1
    # Mined: the next start of the backend settles it from the receipt alone.
    base.mine()
    a, log = probe.run("release", "eth-base", eid)
    assert "reconciled 1 mined and 0 failed EVM escrows off disk" in log
    assert a == {"ok": False, "error": f"unknown evm escrow: {eid}"}
    assert base.transfers_to(payee) == [h]
    assert base.balance(payee) == AMOUNT
    assert read_store(data, "base") == {}


def test_refused_broadcast_leaves_the_escrow_unsent(tmp_path, base):
    # An account without funds: the node refuses the transfer.
    key = "0x" + os.urandom(32).hex()
    key_file = secret_file(tmp_path / "poor.key", key)
    data = tmp_path / "data"
    payer = random_address()  # the command signer's configured address is only used for the nonce
    cfg = write_payments_config(tmp_path / "config.toml", data,
                                [evm_entry("base", base.url, payer, command=signer_command(key_file))])
    probe = Probe(cfg)
    payee = random_address()
    eid = probe.ok("create", "eth-base", AMOUNT, payer, payee)["escrow_id"]
    a, _ = probe.run("release", "eth-base", eid)
    assert not a["ok"] and a["error"].startswith("evm rpc eth_sendRawTransaction failed: {")
    assert read_store(data, "base")[eid]["tx_hash"] is None
    assert base.balance(payee) == 0
    probe.ok("refund", "eth-base", eid)


def test_unreadable_broadcast_answer_keeps_the_transfer_to_look_up(node, tmp_path, base):
    # The node took the transfer, but its answer does not parse: the transfer may be on its way,
    # so it stays saved, and the next start settles on it instead of paying again.
    keystore, password, payer = funded_keystore(node, tmp_path, base)

    def after(method, params, answer):
        return b"<html>bad gateway</html>" if method == "eth_sendRawTransaction" else None

    relay = RpcRelay(base.url, after=after)
    try:
        probe, data = embedded_probe(tmp_path, base, keystore, password, payer, url=relay.url)
        payee = random_address()
        eid = probe.ok("create", "eth-base", AMOUNT, payer, payee)["escrow_id"]
        a, _ = probe.run("release", "eth-base", eid)
        assert not a["ok"] and a["error"].startswith("error decoding response body: "), a
        kept = read_store(data, "base")[eid]
        assert kept["tx_hash"] is None and kept["sending"]["nonce"] == base.nonce(payer) - 1
        assert base.transfers_to(payee) == [kept["sending"]["tx_hash"]]
        relay.after = None
        a, _ = probe.run("release", "eth-base", eid)
        assert a == {"ok": False, "error": f"unknown evm escrow: {eid}"}  # settled at start
        assert len(base.transfers_to(payee)) == 1
        assert base.balance(payee) == AMOUNT
        assert read_store(data, "base") == {}
    finally:
        relay.close()


def test_endpoint_down_at_start_keeps_the_restored_escrows(tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    stored = {"1b4e28ba-2fa1-4d2f-883f-0016d3cca427": {"payer": "me", "payee": "0x" + "11" * 20, "amount_wei": 7,
                                                       "tx_hash": "0x" + "ab" * 32},
              "9c858901-8a57-4791-81fe-4c455b099bc9": {"payer": "me", "payee": "0x" + "22" * 20, "amount_wei": 8,
                                                       "tx_hash": None}}
    text = json.dumps(stored, separators=(",", ":"))
    store_file(data, "base").write_text(text)
    closed = f"http://127.0.0.1:{free_port()}"
    cfg = write_payments_config(tmp_path / "config.toml", data, [evm_entry("base", closed, "0x" + "33" * 20, command="true")])
    a, log = Probe(cfg).run("backends")
    assert a["chains"] == ["eth-base"]
    assert "restored 2 EVM escrows from disk" in log
    assert "EVM node unreachable during escrow reconcile (" in log and "); keeping 2 restored escrows" in log
    assert store_file(data, "base").read_text() == text


@pytest.mark.parametrize("moment", ["after the node took it", "before the node got it", "nonce spent meanwhile"])
def test_release_killed_around_the_broadcast_never_pays_twice(node, tmp_path, base, moment):
    # The releasing process dies while its transfer is being broadcast, before it could save the
    # hash. Whatever the node got, a later release (or the start of one) pays the payee once; a
    # transfer whose nonce another transaction took meanwhile is replaced by a fresh one.
    keystore, password, payer = funded_keystore(node, tmp_path, base)
    running = {}

    def before(method, params):
        if method == "eth_sendRawTransaction" and moment != "after the node took it" and "proc" in running:
            running.pop("proc").send_signal(signal.SIGKILL)
            return {"jsonrpc": "2.0", "id": 1, "error": {"code": -32000, "message": "gone"}}
        return None

    def after(method, params, answer):
        if method == "eth_sendRawTransaction" and moment == "after the node took it" and "proc" in running:
            running.pop("proc").send_signal(signal.SIGKILL)

    relay = RpcRelay(base.url, before=before, after=after)
    try:
        probe, data = embedded_probe(tmp_path, base, keystore, password, payer, url=relay.url)
        payee = random_address()
        eid = probe.ok("create", "eth-base", AMOUNT, payer, payee)["escrow_id"]
        first = probe.start("release", "eth-base", eid, log=tmp_path / "r1.log")
        running["proc"] = first
        first.wait(timeout=60)
        assert first.returncode == -signal.SIGKILL
        assert base.balance(payee) == (AMOUNT if moment == "after the node took it" else 0)
        if moment != "after the node took it":
            # The transfer was saved before it went out: the account's next nonce, nothing sent yet.
            sending = read_store(data, "base")[eid]["sending"]
            assert read_store(data, "base")[eid]["tx_hash"] is None
            assert sending["nonce"] == base.nonce(payer, "pending")
            assert re.fullmatch(r"0x[0-9a-f]{64}", sending["tx_hash"]) and sending["raw"].startswith("0x")
        if moment == "nonce spent meanwhile":
            base.call("anvil_impersonateAccount", payer)
            base.send(payer, random_address(), 1)
            base.call("anvil_stopImpersonatingAccount", payer)
        # The next release settles on the transfer the killed one made, or sends that same one.
        a, _ = probe.run("release", "eth-base", eid)
        if moment == "after the node took it":
            assert a == {"ok": False, "error": f"unknown evm escrow: {eid}"}  # settled at start
        else:
            assert a == {"ok": True}
        assert len(base.transfers_to(payee)) == 1
        assert base.balance(payee) == AMOUNT
        assert read_store(data, "base") == {}
    finally:
        relay.close()
