"""Work paid once and counted once, between real daemons: a worker starts a job paid over an EVM
network (a real anvil chain) only once its submitter vouches that the escrow stands, a job paid
with money is never also booked as mutual credit on either side, the worker's payments view shows
what it was paid, and a job that could not be paid says why in its own view (Lightning on the LND
stand-in)."""
import json

import pytest

from evm_util import CHAIN_IDS, Anvil, RpcRelay, evm_entry, keystore_for, random_address
from lnd_util import MACAROON, StandIn, make_cert
from market_util import MarketNode, make_repo, wait_until
from node_util import LOCAL_WORKER
from ports import free_port
from test_paid_jobs_evm import PRICE, QUICK, SLOW, PaidPair
from test_paid_jobs_lnd import ECHO, PaidMarket, lnd_section

FAILING = """name: failing
docker_image: alpine:3
timeout_secs: 120
steps:
  - name: s
    run: |
      sleep 1
      exit 3
"""

CREDIT_RUN = """name: credit
docker_image: alpine:3
timeout_secs: 120
steps:
  - name: s
    run: sleep 1.2
"""


@pytest.fixture
def chain(tmp_path):
    c = Anvil(tmp_path / "anvil", CHAIN_IDS["base"])
    yield c
    c.close()


@pytest.fixture
def pair(tmp_path, chain):
    p = PaidPair(tmp_path, chain)
    yield p
    p.close()


def credit(node):
    c = node.get_json("/api/compute/credit")
    return {"given": c["given_secs"], "taken": c["taken_secs"],
            "peers": {p["peer_id"]: (p["given_secs"], p["taken_secs"]) for p in c["peers"]}}


def assert_never_started(a, b, job_id):
    """B never ran the job, holds no checkout of it, and neither side booked it as credit."""
    assert f"worker running job {job_id}" not in b.log()
    wait_until(lambda: not (b.data / "jobs" / "repos" / job_id).exists(), "no checkout of the job on B")
    assert credit(a)["given"] == credit(a)["taken"] == 0
    assert credit(b)["given"] == credit(b)["taken"] == 0


def test_worker_without_a_backend_for_the_chain_never_takes_the_job(tmp_path, chain):
    # A pays on Base; B works but has no EVM backend at all: it refuses the offer, before any fetch.
    commit = make_repo(tmp_path / "site", {"README": "x\n"})
    b = MarketNode(tmp_path / "b", extra=LOCAL_WORKER.replace('["lightning"]', '["eth-base"]'))
    a = None
    try:
        b.wait_log("Announcing compute worker")
        a = MarketNode(tmp_path / "a", bootstrap=[b.p2p_addr], repos=[("site", tmp_path / "site")], start=False)
        ks, pw = keystore_for(a.node, tmp_path / "a-wallet.json", chain.keys[1])
        with open(a.config_path, "a") as f:
            f.write("\n" + evm_entry("base", chain.url, chain.accounts[1], keystore=ks, password_file=pw))
        a.start()
        a.wait_log("EVM (base) payment backend enabled")
        wait_until(lambda: b.peer_id in a.registry(), "B's offer in A's registry")
        b.add_bootstrap(a.p2p_addr)
        b.restart()
        wait_until(lambda: any(f"/mf/{a.peer_id}" in e for e in b.get_json("/api/peers")["discovered_peers"]),
                   "A among B's known peers")
        job_id = a.submit(QUICK, commit, preferred_chain="eth-base", max_payment_units=PRICE)
        why = f"worker {b.peer_id[:8]} refused: no eth-base payment backend on this worker"
        wait_until(lambda: a.job(job_id).get("waiting_reason") == why, "the refusal in the job's view", timeout=60)
        assert a.job(job_id)["status"] == "pending"
        assert_never_started(a, b, job_id)
        assert a.get_json("/api/compute/payments") == [] and b.get_json("/api/compute/payments") == []
    finally:
        b.stop()
        if a:
            a.stop()


def test_escrow_that_fails_on_a_wrong_chain_id_never_lets_the_worker_start(tmp_path, chain):
    # A's endpoint starts reporting another chain once A runs: its escrow is never opened. B, which
    # accepted the job, waits for the escrow instead of running it, and drops it when A gives up.
    wrong = {"on": False}

    def other_chain(method, params):
        if wrong["on"] and method == "eth_chainId":
            return {"jsonrpc": "2.0", "id": 1, "result": hex(CHAIN_IDS["optimism"])}
        return None

    relay = RpcRelay(chain.url, before=other_chain)
    pair = PaidPair(tmp_path, chain, a_rpc=relay.url)
    try:
        a, b = pair.a, pair.b
        wrong["on"] = True
        job_id = pair.submit(SLOW)
        view = a.wait_status(job_id, ("completed", "failed", "cancelled"))
        assert view["status"] == "failed", view
        assert view["error"] == (f"could not open payment channel for job {job_id}: "
                                 f"wrong chain: rpc reports {CHAIN_IDS['optimism']}, expected {CHAIN_IDS['base']}")
        # The job list says it too, as the browser's job card shows it.
        row = next(j for j in a.get_json("/api/compute/jobs") if j["id"] == job_id)
        assert row["error"] == view["error"], row
        b.wait_log(f"cancelled foreign job {job_id} at submitter request")
        assert_never_started(a, b, job_id)
        assert pair.channels(job_id) == [] and pair.escrows() == {}
        assert b.get_json("/api/compute/payments") == []
        assert chain.balance(pair.wallet) == 0
    finally:
        pair.close()
        relay.close()


def test_paid_failed_and_cancelled_jobs_are_never_credit_and_the_worker_sees_its_pay(pair):
    a, b, chain = pair.a, pair.b, pair.chain
    paid = pair.submit(QUICK)
    assert a.wait_status(paid, ("completed", "failed", "disputed"))["status"] == "completed"
    failed = pair.submit(FAILING)
    assert a.wait_status(failed, ("completed", "failed", "disputed"))["status"] == "failed"
    assert a.job(failed)["error"] == "exit code 3"
    slow = pair.submit(SLOW)
    b.wait_log(f"worker running job {slow}", timeout=90)
    status, body = a.call("POST", f"/api/compute/jobs/{slow}/cancel")
    assert status == 200 and json.loads(body)["cancelled"] is True
    b.wait_log(f"job {slow} stopped: withdrawn by its submitter", timeout=30)
    # A job on credit between the same two nodes is booked on both sides, alike.
    on_credit = a.submit(CREDIT_RUN, pair.commit)
    view = a.wait_status(on_credit, ("completed", "failed"))
    assert view["status"] == "completed", view
    secs = -(-view["result"]["execution_time_ms"] // 1000)  # whole compute-seconds, rounded up
    assert secs >= 2

    # Each run was booked waiting for it: what A took from B is what B gave A, and no more.
    wait_until(lambda: credit(b)["given"] == secs, "B's credit given for the credit job")
    assert credit(a) == {"given": 0, "taken": secs, "peers": {b.peer_id: (0, secs)}}
    assert credit(b) == {"given": secs, "taken": 0, "peers": {a.peer_id: (secs, 0)}}

    # B's payments view shows what it was paid, in wei, as A's shows what it paid.
    expected = {paid: ("Released", PRICE), failed: ("Released", PRICE), slow: ("Refunded", 0)}

    def rows(node):
        return {c["job_id"]: (c["status"], c["released_amount"]) for c in node.get_json("/api/compute/payments")
                if c["job_id"] in expected}

    wait_until(lambda: rows(a) == expected, "A's channels settled")
    wait_until(lambda: rows(b) == expected, "B's payments view to show what it was paid", timeout=60)
    for c in b.get_json("/api/compute/payments"):
        assert (c["escrow_amount"], c["unit"], c["chain"], c["payer"], c["payee"]) == \
            (PRICE, "wei", "eth-base", a.peer_id, b.peer_id), c
    assert chain.balance(pair.wallet) == 2 * PRICE
    # Still alike after the paid jobs' credit would have been booked.
    assert credit(a)["taken"] == credit(b)["given"] == secs


def test_lightning_job_whose_channel_cannot_open_says_why(tmp_path):
    # B's own LND node cannot be reached: B cannot make the hold invoice, so it refuses the job
    # instead of running it unpaid, and A's job says why.
    cert, key = make_cert(tmp_path / "certs", "node")
    lnd = StandIn(cert, key, [MACAROON])
    commit = make_repo(tmp_path / "site", {"README": "paid work\n"})
    dead = f"https://127.0.0.1:{free_port()}"
    b = MarketNode(tmp_path / "b", extra=LOCAL_WORKER + lnd_section(tmp_path / "lnd-b", dead, cert, MACAROON))
    a = None
    try:
        b.wait_log("Announcing compute worker")
        a = MarketNode(tmp_path / "a", extra=lnd_section(tmp_path / "lnd-a", lnd.url, cert, MACAROON),
                       bootstrap=[b.p2p_addr], repos=[("site", tmp_path / "site")])
        wait_until(lambda: b.peer_id in a.registry(), "B's offer in A's registry")
        b.add_bootstrap(a.p2p_addr)
        b.restart()
        wait_until(lambda: any(f"/mf/{a.peer_id}" in e for e in b.get_json("/api/peers")["discovered_peers"]),
                   "A among B's known peers")
        job_id = a.submit(ECHO, commit, preferred_chain="lightning", max_payment_sats=250)
        prefix = f"worker {b.peer_id[:8]} refused: could not open payment channel for job {job_id}: "
        wait_until(lambda: a.job(job_id).get("waiting_reason", "").startswith(prefix), "the reason in the job's view")
        r = a.node.run("compute", "status", job_id)
        assert r.returncode == 0 and f"  Waiting: {prefix}" in r.stdout, r.stdout
        assert a.job(job_id)["status"] == "pending"
        assert_never_started(a, b, job_id)
    finally:
        b.stop()
        if a:
            a.stop()
        lnd.close()


def test_lightning_payment_that_fails_says_why_in_the_view(tmp_path):
    m = PaidMarket(tmp_path)
    try:
        m.lnd.script(payments=[{"status": 3, "failure_reason": 2}])
        job_id = m.submit(ECHO)
        view = m.a.wait_status(job_id, ("completed", "failed", "disputed", "cancelled"))
        assert view["status"] == "failed", view
        why = f"could not pay for job {job_id}: lightning payment failed: NO_ROUTE"
        assert view["error"] == why
        r = m.a.node.run("compute", "status", job_id)
        assert r.returncode == 0 and f"  Error: {why}\n" in r.stdout, r.stdout
    finally:
        m.close()
