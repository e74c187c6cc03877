"""Lightning payments against a stand-in LND that serves LND's own published service files over
TLS: hold invoices created, accepted, settled and cancelled; payments and their first update; the
payer's cap; the pinned certificate; the macaroon; the escrow store across restarts; and a job paid
as the market pays it."""
import hashlib
import json
import os
import re
import socket
import stat
import subprocess
import threading
import time

import pytest

from api_util import Api
from conftest import BIN_DIR, stop_process
from lnd_util import (MACAROON, Probe, StandIn, make_cert, make_expired_cert, sha256_hex, store_of, write_lnd_config)
from ports import free_port

UUID4 = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
OPEN, SETTLED, CANCELED, ACCEPTED = 0, 1, 2, 3


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    return {"node": make_cert(d, "node"),
            # Same subject and host names as the node's, another key.
            "twin": make_cert(d, "twin"),
            # Made out for a host name only, not for the address the URL names.
            "named": make_cert(d, "named", cn="lnd.example", san="DNS:lnd.example")}


@pytest.fixture(scope="module")
def lnd(certs):
    s = StandIn(*certs["node"])
    yield s
    s.close()


@pytest.fixture
def probe(tmp_path, lnd, certs):
    cfg, data = write_lnd_config(tmp_path / "node", lnd.url, certs["node"][0])
    p = Probe(cfg)
    p.data = data
    return p


def last_call(lnd, method):
    calls = lnd.calls(method)
    assert calls, f"no {method} call reached the node"
    return calls[-1]


def test_hold_invoice_created_accepted_settled_and_cancelled(probe, lnd):
    opened = probe.ok("create", 1500, "alice", "bob")
    eid = opened["escrow_id"]
    assert re.fullmatch(UUID4, eid)

    add = last_call(lnd, "AddHoldInvoice")
    assert add["macaroon"] == MACAROON.hex()
    assert add["metadata"] == ["macaroon"]
    assert add["request"]["memo"] == "marrowfen escrow alice -> bob"
    assert (add["request"]["value"], add["request"]["expiry"], add["request"]["cltv_expiry"]) == ("1500", "86400", "40")

    # The store holds the preimage whose SHA-256 the node was given, compact and private.
    path = probe.data / "lnd_escrows.json"
    entry = store_of(probe.data)[eid]
    assert entry["payment_hash"] == add["request"]["hash"] == sha256_hex(entry["preimage"])
    assert path.read_text() == json.dumps({eid: {"payment_hash": entry["payment_hash"], "preimage": entry["preimage"],
                                                 "amount_sats": 1500}}, separators=(",", ":"))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    invoice = lnd.invoices()[entry["payment_hash"]]
    assert opened["payment_details"] == invoice["payment_request"]

    # Not paid yet: not funded, and the node refuses to settle; the escrow stays for a retry.
    assert probe.ok("funded", eid)["funded"] is False
    error, _ = probe.err("release", eid)
    assert "invoice still open" in error
    assert eid in store_of(probe.data)

    # Paid and held by the node: funded; settling hands the node the preimage.
    lnd.set_state(entry["payment_hash"], ACCEPTED)
    assert probe.ok("state", eid)["state"] == "Accepted"
    assert probe.ok("funded", eid)["funded"] is True
    _, log = probe.run("release", eid)
    assert f"LND escrow {eid} settled (1500 sats)" in log
    assert last_call(lnd, "SettleInvoice")["request"]["preimage"] == entry["preimage"]
    assert lnd.invoices()[entry["payment_hash"]]["state"] == SETTLED
    assert store_of(probe.data) == {}
    error, _ = probe.err("release", eid)
    assert error == f"unknown lnd escrow: {eid}"

    # A second escrow, paid, then cancelled: the held payment goes back.
    other = probe.ok("create", 700, "carol", "dave")["escrow_id"]
    h = store_of(probe.data)[other]["payment_hash"]
    lnd.set_state(h, ACCEPTED)
    _, log = probe.run("refund", other)
    assert f"LND escrow {other} cancelled (700 sats back to payer)" in log
    assert last_call(lnd, "CancelInvoice")["request"]["payment_hash"] == h
    assert lnd.invoices()[h]["state"] == CANCELED
    assert store_of(probe.data) == {}
    assert probe.err("refund", other)[0] == f"unknown lnd escrow: {other}"


def test_invoice_states_and_funding(probe, lnd):
    eid = probe.ok("create", 10, "a", "b")["escrow_id"]
    h = store_of(probe.data)[eid]["payment_hash"]
    # One backend throughout: a restart would drop the escrow once its invoice is finished.
    with probe.session() as s:
        for number, state, funded in [(OPEN, "Open", False), (ACCEPTED, "Accepted", True), (7, "Unknown", None),
                                      (-1, "Unknown", None), (SETTLED, "Settled", True), (CANCELED, "Canceled", False)]:
            lnd.set_state(h, number)
            assert s.ask("state", eid) == {"ok": True, "state": state}, number
            assert s.ask("funded", eid) == {"ok": True, "funded": funded}, number


def test_first_payment_update_decides(probe, lnd):
    # 250 sats asked; the fee limit is a hundredth of the cap, at least 1.
    request = "lnbcrt2500n1pzyfhxuetwd"
    for update, error in [({"status": 1}, None), ({"status": 2}, None), ({"status": 4}, None),
                          ({"status": 3, "failure_reason": 2}, "lightning payment failed: NO_ROUTE"),
                          ({"status": 3, "failure_reason": 5}, "lightning payment failed: INSUFFICIENT_BALANCE"),
                          ({"status": 3, "failure_reason": 6}, "lightning payment failed: UNKNOWN"),
                          ({"status": 0}, "lightning payment in unexpected state 0"),
                          ("close", "lightning payment ended with no update")]:
        lnd.script(payments=[update])
        a, _ = probe.run("pay", request, 250)
        assert a.get("error") == error, update
        sent = last_call(lnd, "SendPaymentV2")["request"]
        assert sent == {"payment_request": request, "timeout_seconds": 86400, "fee_limit_sat": "2"}, update
    # An error status in place of the first update carries the node's text.
    lnd.script(payments=[{"error": "payment is in transition"}])
    error, _ = probe.err("pay", "lnbcrt1500n1pzyfhxuetwd", 150)
    assert "payment is in transition" in error
    assert last_call(lnd, "SendPaymentV2")["request"]["fee_limit_sat"] == "1"


def test_worker_request_is_held_to_the_cap(probe, lnd):
    before = len(lnd.calls("SendPaymentV2"))
    for request, cap, error in [("lnbcrt20001n1pzyfhxuetwd", 2000, "asks 2000100 msat, more than the cap of 2000 sats"),
                                ("lnbc1m1pzyfhxuetwd", 99_999, "asks 100000000 msat, more than the cap of 99999 sats"),
                                ("lnbcrt1pzyfhxuetwd", 2000, "lightning payment request names no amount"),
                                ("not-an-invoice", 2000, "not a lightning payment request")]:
        error_text, _ = probe.err("pay", request, cap)
        assert error in error_text, request
    assert len(lnd.calls("SendPaymentV2")) == before
    # At the cap, in either case and any multiplier, it goes through.
    lnd.script(payments=[{"status": 1}, {"status": 1}])
    probe.ok("pay", "LNBCRT20U1PZYFHXUETWD", 2000)
    probe.ok("pay", "lnbcrt20000000p1pzyfhxuetwd", 2000)
    assert len(lnd.calls("SendPaymentV2")) == before + 2


def test_channel_balance(probe, lnd):
    lnd.script(balance=123456, no_local_balance=False)
    assert probe.ok("balance")["balance"] == 123456
    lnd.script(no_local_balance=True)
    assert probe.ok("balance")["balance"] == 0
    lnd.script(no_local_balance=False)


def test_only_the_pinned_certificate_is_accepted(tmp_path, lnd, certs):
    node_cert, twin_cert, named_cert = certs["node"][0], certs["twin"][0], certs["named"][0]
    before = len(lnd.calls())
    # Pinning the twin (same subject, same host names, another key) while the node shows its own.
    cfg, _ = write_lnd_config(tmp_path / "twin", lnd.url, twin_cert)
    assert Probe(cfg).err("create", 5, "a", "b")[0] == "lnd server certificate does not match pinned tls.cert"
    # Only the first certificate of the file is pinned; a key section before it is skipped.
    both = tmp_path / "twin-first.pem"
    both.write_text(twin_cert.read_text() + node_cert.read_text())
    cfg, _ = write_lnd_config(tmp_path / "both", lnd.url, both)
    assert Probe(cfg).err("create", 5, "a", "b")[0] == "lnd server certificate does not match pinned tls.cert"
    assert len(lnd.calls()) == before, "a refused server was sent a call"
    keyed = tmp_path / "node-first.pem"
    keyed.write_text(certs["twin"][1].read_text() + node_cert.read_text() + twin_cert.read_text())
    cfg, _ = write_lnd_config(tmp_path / "keyed", lnd.url, keyed)
    Probe(cfg).ok("create", 5, "a", "b")

    # A node whose certificate names another host is accepted when it is the pinned one.
    named = StandIn(*certs["named"])
    try:
        cfg, _ = write_lnd_config(tmp_path / "named", named.url, named_cert)
        Probe(cfg).ok("create", 5, "a", "b")
        cfg, _ = write_lnd_config(tmp_path / "named-twin", named.url.replace("127.0.0.1", "localhost"), node_cert)
        assert Probe(cfg).err("create", 5, "a", "b")[0] == "lnd server certificate does not match pinned tls.cert"
    finally:
        named.close()


def test_certificate_that_cannot_be_pinned(tmp_path, lnd, certs):
    for text, reason in [("", "lnd tls certificate is required (pin the node's tls.cert)"),
                         ("not a certificate\n", "lnd tls_cert is not a valid PEM certificate"),
                         (certs["node"][1].read_text(), "lnd tls_cert is not a valid PEM certificate")]:
        pem = tmp_path / "bad.pem"
        pem.write_text(text)
        cfg, _ = write_lnd_config(tmp_path / "bad", lnd.url, pem)
        a, log = Probe(cfg).run("backends")
        assert a["chains"] == [], text
        assert f"Skipping LND backend: {reason}" in log


def test_wrong_macaroon_is_refused_by_the_node(tmp_path, lnd, certs):
    wrong = b"\x02\x01\x03lnd-readonly-macaroon"
    cfg, data = write_lnd_config(tmp_path / "node", lnd.url, certs["node"][0], macaroon=wrong)
    error, _ = Probe(cfg).err("create", 5, "a", "b")
    assert error == "lnd status UNKNOWN (2): verification failed: signature mismatch after caveat verification"
    assert last_call(lnd, "AddHoldInvoice")["macaroon"] == wrong.hex()
    assert store_of(data) is None


def test_unreachable_node(tmp_path, certs):
    cfg, data = write_lnd_config(tmp_path / "node", f"https://127.0.0.1:{free_port()}", certs["node"][0])
    # Built while the node is down; the first call names the failed connect.
    probe = Probe(cfg)
    assert probe.ok("backends")["chains"] == ["lightning"]
    assert "Connection refused" in probe.err("create", 5, "a", "b")[0]
    assert store_of(data) is None


def test_restart_reconciles_escrows(tmp_path, lnd, certs):
    cfg, data = write_lnd_config(tmp_path / "node", lnd.url, certs["node"][0])
    probe = Probe(cfg)
    ids = {name: probe.ok("create", 100 + i, "a", "b")["escrow_id"]
           for i, name in enumerate(["accepted", "settled", "cancelled", "stale", "open"])}
    hashes = {name: store_of(data)[eid]["payment_hash"] for name, eid in ids.items()}
    lnd.set_state(hashes["accepted"], ACCEPTED)
    lnd.set_state(hashes["settled"], SETTLED)
    lnd.set_state(hashes["cancelled"], CANCELED)
    lnd.script(lookup_errors={hashes["stale"]: "unable to locate invoice"})
    try:
        # The node down at start: everything is kept, the store untouched.
        path = data / "lnd_escrows.json"
        raw = path.read_bytes()
        down_cfg = tmp_path / "down.toml"
        down_cfg.write_text(cfg.read_text().replace(lnd.url, f"https://127.0.0.1:{free_port()}"))
        _, log = Probe(down_cfg).run("backends")
        assert "restored 5 LND escrows from disk" in log
        assert re.search(r"LND unreachable during escrow reconcile \(.*Connection refused.*\); keeping 5 restored escrows",
                         log), log
        assert path.read_bytes() == raw

        # Back up: the finished ones go; the one the node cannot find is named with the node's
        # reason and kept, without holding up the others.
        _, log = probe.run("backends")
        assert "reconciled 2 terminal LND escrows off disk" in log
        assert f"LND escrow {ids['stale']} not reconciled (lnd status UNKNOWN (2): unable to locate invoice)" in log
        assert set(store_of(data)) == {ids["accepted"], ids["stale"], ids["open"]}
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        # The restored escrows still settle with their stored preimages.
        _, log = probe.run("release", ids["accepted"])
        assert lnd.invoices()[hashes["accepted"]]["state"] == SETTLED
    finally:
        lnd.script(lookup_errors={})


def test_unreadable_store_is_replaced(tmp_path, lnd, certs):
    cfg, data = write_lnd_config(tmp_path / "node", lnd.url, certs["node"][0])
    data.mkdir(parents=True)
    (data / "lnd_escrows.json").write_text(json.dumps(
        {"x": {"payment_hash": "ab" * 31, "preimage": "cd" * 32, "amount_sats": 1}}))
    before = len(lnd.calls("LookupInvoiceV2"))
    a, log = Probe(cfg).run("create", 42, "a", "b")
    assert "ignoring unreadable LND escrow store" in log
    assert len(lnd.calls("LookupInvoiceV2")) == before
    assert list(store_of(data)) == [a["escrow_id"]]


@pytest.mark.parametrize("outcome,status,state", [("success", "Released", SETTLED), ("failure", "Refunded", CANCELED)])
def test_job_paid_as_the_market_pays_it(probe, lnd, outcome, status, state):
    a = probe.ok("market", 2500, outcome)
    assert a["status"] == status
    assert a["released_amount"] == (2500 if outcome == "success" else 0)
    # The submitter's payment of the worker's request went through the node and was held.
    pay = last_call(lnd, "SendPaymentV2")["request"]
    assert pay == {"payment_request": a["payment_request"], "timeout_seconds": 86400, "fee_limit_sat": "25"}
    h = hashlib.sha256(bytes.fromhex(last_call(lnd, "SettleInvoice")["request"]["preimage"])).hexdigest() \
        if outcome == "success" else last_call(lnd, "CancelInvoice")["request"]["payment_hash"]
    assert lnd.invoices()[h]["state"] == state
    assert lnd.invoices()[h]["payment_request"] == a["payment_request"]
    assert store_of(probe.data) == {}


def test_calls_at_once_share_the_connection(probe, lnd):
    a = probe.ok("create-many", 12, 321)
    ids = [r["escrow_id"] for r in a["results"] if r.get("ok")]
    assert len(ids) == 12 and len(set(ids)) == 12, a
    stored = store_of(probe.data)
    assert set(stored) == set(ids)
    book = lnd.invoices()
    for eid in ids:
        assert book[stored[eid]["payment_hash"]]["value"] == "321"
        assert stored[eid]["payment_hash"] == sha256_hex(stored[eid]["preimage"])


def test_node_restart_is_survived(tmp_path, certs):
    port = free_port()
    node = StandIn(*certs["node"], port=port)
    cfg, data = write_lnd_config(tmp_path / "node", node.url, certs["node"][0])
    try:
        with Probe(cfg).session() as s:
            first = s.ask("create", 11, "a", "b")
            assert first["ok"], first
            node.close()
            down = s.ask("create", 12, "a", "b")
            assert not down["ok"]
            node = StandIn(*certs["node"], port=port)
            # The node came back with an empty book: the next call connects again and is answered.
            again = s.ask("create", 13, "a", "b")
            assert again["ok"], again
            assert s.ask("state", first["escrow_id"])["error"] == "lnd status UNKNOWN (2): unable to locate invoice"
            assert s.ask("state", again["escrow_id"]) == {"ok": True, "state": "Open"}
            # Dropped while idle: the first call after the node is back is answered.
            node.close()
            node = StandIn(*certs["node"], port=port)
            assert s.ask("create", 14, "a", "b")["ok"]
        assert len(store_of(data)) == 3 and {first["escrow_id"], again["escrow_id"]} <= set(store_of(data))
    finally:
        node.close()


def test_grpc_url_forms(tmp_path, lnd, certs):
    # TLS whatever the scheme says: the connection is made to the same host and port.
    hostport = lnd.url.removeprefix("https://")
    for url, error in [(f"http://{hostport}", None), (f"HTTPS://{hostport}", None),
                       (f"https://localhost:{lnd.port}", None), ("", "bad lnd grpc url: "),
                       (f"https://:{lnd.port}", "lnd grpc url has no host")]:
        cfg, _ = write_lnd_config(tmp_path / "u", url, certs["node"][0])
        a, _ = Probe(cfg).run("balance")
        if error is None:
            assert a["ok"], (url, a)
        else:
            assert not a["ok"] and a["error"].startswith(error), (url, a)


def test_hold_invoice_without_payment_request_is_not_recorded(probe, lnd):
    probe.ok("create", 1, "a", "b")
    before = probe.data.joinpath("lnd_escrows.json").read_bytes()
    lnd.script(empty_payment_request=True)
    try:
        assert probe.err("create", 2, "a", "b")[0] == "lnd hold invoice missing payment_request"
    finally:
        lnd.script(empty_payment_request=False)
    assert probe.data.joinpath("lnd_escrows.json").read_bytes() == before


def test_daemon_registers_the_backend_and_reconciles_at_start(tmp_path, lnd, certs):
    root = tmp_path / "n"
    cfg, data = write_lnd_config(root, lnd.url, certs["node"][0])
    probe = Probe(cfg)
    held, done = (probe.ok("create", n, "a", "b")["escrow_id"] for n in (30, 31))
    store = store_of(data)
    lnd.set_state(store[held]["payment_hash"], ACCEPTED)
    lnd.set_state(store[done]["payment_hash"], CANCELED)

    api = Api(root, extra=f'[payments.lnd]\ngrpc_url = "{lnd.url}"\nmacaroon_path = "{root / "admin.macaroon"}"\n'
                          f'tls_cert_path = "{certs["node"][0]}"\n')
    api.start()
    try:
        logs = api.logs()
        assert "restored 2 LND escrows from disk" in logs
        assert "reconciled 1 terminal LND escrows off disk" in logs
        assert "Lightning (LND) payment backend enabled" in logs
        # The held invoice belonged to a job the restart lost: it is cancelled, not kept for ever.
        deadline = time.time() + 30
        while "from before the restart refunded" not in logs and time.time() < deadline:
            time.sleep(0.1)
            logs = api.logs()
        assert f"escrow {held} on lightning from before the restart refunded" in logs, logs
        assert last_call(lnd, "CancelInvoice")["request"]["payment_hash"] == store[held]["payment_hash"]
        assert set(store_of(data)) == set()
        for entry in store.values():
            assert entry["preimage"] not in logs
    finally:
        api.stop()


def test_client_hello_offers_h2_alone_and_tls_1_3_and_1_2(tmp_path, certs):
    """openssl s_server's trace of the handshake, as the node would see it."""
    cert, key = certs["node"]
    port = free_port()
    trace = tmp_path / "trace.txt"
    with open(trace, "wb") as out:
        # Its standard input stays open: s_server stops at the end of it.
        server = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", str(cert), "-key",
                                   str(key), "-alpn", "h2", "-trace"], stdin=subprocess.PIPE, stdout=out,
                                  stderr=subprocess.STDOUT)
    try:
        deadline = time.time() + 10
        while b"ACCEPT" not in trace.read_bytes() and time.time() < deadline:
            time.sleep(0.05)
        cfg, _ = write_lnd_config(tmp_path / "n", f"https://127.0.0.1:{port}", cert)
        probe = Probe(cfg)
        client = subprocess.Popen([str(BIN_DIR / "lnd_backend_probe"), str(cfg), "balance"], env=probe.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # s_server speaks no HTTP/2: once the hello is traced, the server goes and the call ends.
        while b"ServerHello" not in trace.read_bytes() and time.time() < deadline + 20:
            time.sleep(0.05)
    finally:
        stop_process(server)
        server.stdin.close()
    assert client.wait(60) == 0
    hello = trace.read_bytes().decode("latin-1").split("ClientHello", 1)[1].split("ServerHello", 1)[0]
    assert re.search(r"application_layer_protocol_negotiation\(16\), length=5\n\s+h2\n", hello), hello
    versions = re.search(r"supported_versions\(43\), length=5\n\s+(.*)\n\s+(.*)\n", hello)
    assert versions and versions.groups() == ("TLS 1.3 (772)", "TLS 1.2 (771)"), hello
    # An address is not a server name: no SNI is sent for it.
    assert "server_name" not in hello


def test_server_that_hangs_up_during_the_handshake(tmp_path, certs):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    port = listener.getsockname()[1]

    def hang_up():
        try:
            conn, _ = listener.accept()
            conn.recv(1024)
            conn.close()
        except OSError:
            pass

    t = threading.Thread(target=hang_up)
    t.start()
    try:
        cfg, _ = write_lnd_config(tmp_path / "n", f"https://127.0.0.1:{port}", certs["node"][0])
        assert Probe(cfg).err("balance")[0] == "tls handshake eof"
    finally:
        listener.close()
        t.join(10)


def test_expired_pinned_certificate_is_still_accepted(tmp_path):
    cert, key = make_expired_cert(tmp_path, "old")
    assert b"notAfter=Feb  1 00:00:00 2020 GMT" in subprocess.run(
        ["openssl", "x509", "-in", str(cert), "-noout", "-enddate"], capture_output=True, check=True).stdout
    node = StandIn(cert, key)
    try:
        cfg, _ = write_lnd_config(tmp_path / "n", node.url, cert)
        Probe(cfg).ok("create", 3, "a", "b")
    finally:
        node.close()
