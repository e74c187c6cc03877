"""Jobs paid over an EVM layer-2 network between two daemons on a real development chain (anvil):
submitter A escrows the job's price from its own account when worker B accepts, B runs the job and
sends its result, A pays B's wallet. Balances are read back from the chain. Also: a job cancelled
while it runs, a payment that cannot be made, and the orders and restarts that used to leave money
standing in an escrow."""
import json
import threading

import pytest

from evm_util import CHAIN_IDS, Anvil, RpcRelay, keystore_for, paid_worker_config, random_address, evm_entry, \
    read_store
from market_util import MarketNode, make_repo, wait_until

PRICE = 2_500_000_000_000_000  # wei

QUICK = """name: quick
docker_image: alpine:3
timeout_secs: 120
steps:
  - name: s
    run: echo paid work
"""

SLOW = """name: slow
docker_image: alpine:3
timeout_secs: 300
steps:
  - name: s
    run: sleep 120
"""


@pytest.fixture
def chain(tmp_path):
    c = Anvil(tmp_path / "anvil", CHAIN_IDS["base"])
    yield c
    c.close()


class PaidPair:
    """Worker B (its own EVM backend, wallet `wallet`) and submitter A hosting "site", paying from
    anvil's account 1 through a key store; A reaches the chain at `a_rpc` (a relay, or the chain)."""

    def __init__(self, tmp, chain, a_rpc=None, b_for_a=None):
        self.chain = chain
        self.nodes = []
        self.commit = make_repo(tmp / "site", {"README": "x\n"})
        self.wallet = random_address()
        self.payer = chain.accounts[1]
        b = MarketNode(tmp / "b", start=False)
        self.nodes.append(b)
        ks, pw = keystore_for(b.node, tmp / "b-wallet.json", chain.keys[2])
        with open(b.config_path, "a") as f:
            f.write(paid_worker_config("base", chain.url, chain.accounts[2], ks, pw, self.wallet))
        b.start()
        b.wait_log("Announcing compute worker")
        # A may reach B's API through a relay made by `b_for_a(b)`.
        self.relay = b_for_a(b) if b_for_a else None
        b_api = self.relay.port if self.relay else b.api_port
        a = MarketNode(tmp / "a", bootstrap=[f"/ip4/127.0.0.1/tcp/{b.p2p_port}/api/{b_api}"],
                       repos=[("site", tmp / "site")], start=False)
        self.nodes.append(a)
        ks, pw = keystore_for(a.node, tmp / "a-wallet.json", chain.keys[1])
        with open(a.config_path, "a") as f:
            f.write("\n" + evm_entry("base", a_rpc or chain.url, self.payer, keystore=ks, password_file=pw))
        a.start()
        a.wait_log("EVM (base) payment backend enabled")
        wait_until(lambda: b.peer_id in a.registry(), "B's offer in A's registry")
        # B needs A's API address to fetch the repository and send the result.
        b.add_bootstrap(a.p2p_addr)
        b.restart()
        wait_until(lambda: any(f"/mf/{a.peer_id}" in e for e in b.get_json("/api/peers")["discovered_peers"]),
                   "A among B's known peers")
        self.a, self.b = a, b

    def submit(self, yaml_text):
        return self.a.submit(yaml_text, self.commit, preferred_chain="eth-base", max_payment_units=PRICE)

    def escrows(self):
        return read_store(self.a.data, "base") or {}

    def channels(self, job_id):
        return [c for c in self.a.get_json("/api/compute/payments") if c["job_id"] == job_id]

    def close(self):
        for n in self.nodes:
            n.stop()
        if self.relay:
            self.relay.close()


@pytest.fixture
def pair(tmp_path, chain):
    p = PaidPair(tmp_path, chain)
    yield p
    p.close()


def fees(chain, address):
    """Gas paid by `address` over the whole chain, in wei."""
    total = 0
    for n in range(int(chain.call("eth_blockNumber"), 16) + 1):
        for t in chain.call("eth_getBlockByNumber", hex(n), True)["transactions"]:
            if t["from"].lower() == address.lower():
                r = chain.receipt(t["hash"])
                total += int(r["gasUsed"], 16) * int(r["effectiveGasPrice"], 16)
    return total


def test_paid_job_is_escrowed_run_and_settled(pair):
    a, b, chain = pair.a, pair.b, pair.chain
    before = chain.balance(pair.payer)
    job_id = pair.submit(QUICK)
    view = a.wait_status(job_id, ("completed", "failed", "disputed"))
    assert view["status"] == "completed", view
    assert view["result"]["worker_id"] == b.peer_id
    assert f"worker running job {job_id} for repo site" in b.log()
    # The escrow was opened for exactly the price, to B's wallet, and paid out once.
    wait_until(lambda: [c["status"] for c in pair.channels(job_id)] == ["Released"], "the channel released")
    [ch] = pair.channels(job_id)
    assert (ch["escrow_amount"], ch["released_amount"], ch["unit"]) == (PRICE, PRICE, "wei")
    assert ch["payment_details"] == f"send {PRICE} wei to {pair.wallet} on base (chain 8453)"
    # The job's own view counts its amounts in the same unit.
    job = a.get_json(f"/api/compute/jobs/{job_id}")
    assert (job["unit"], job["payment"]["unit"], job["payment"]["released_amount"]) == ("wei", "wei", PRICE)
    assert pair.escrows() == {}
    assert len(chain.transfers_to(pair.wallet)) == 1
    assert chain.balance(pair.wallet) == PRICE
    assert before - chain.balance(pair.payer) == PRICE + fees(chain, pair.payer)


def test_job_cancelled_while_running_is_refunded(pair):
    a, b, chain = pair.a, pair.b, pair.chain
    before = chain.balance(pair.payer)
    job_id = pair.submit(SLOW)
    b.wait_log(f"worker running job {job_id}", timeout=90)
    wait_until(lambda: [c["status"] for c in pair.channels(job_id)] == ["Funded"], "the escrow opened")
    status, body = a.call("POST", f"/api/compute/jobs/{job_id}/cancel")
    assert status == 200 and json.loads(body) == {"cancelled": True, "remote_notified": True}
    assert a.job(job_id)["status"] == "cancelled"
    assert [c["status"] for c in pair.channels(job_id)] == ["Refunded"]
    b.wait_log(f"job {job_id} stopped: withdrawn by its submitter", timeout=30)
    assert pair.escrows() == {}
    # Nothing left the payer's account, not even gas: the escrow was never broadcast.
    assert chain.balance(pair.payer) == before
    assert chain.balance(pair.wallet) == 0 and chain.transfers_to(pair.wallet) == []


def test_payment_that_cannot_be_made_withdraws_the_job(tmp_path, chain):
    # A's chain endpoint refuses every call once the daemon runs: the escrow cannot be opened. B
    # must not work unpaid: A fails the job and tells B, which drops it; nothing is escrowed or sent.
    down = {"on": False}

    def refuse(method, params):
        if down["on"]:
            return {"jsonrpc": "2.0", "id": 1, "error": {"code": -32000, "message": "endpoint down"}}
        return None

    relay = RpcRelay(chain.url, before=refuse)
    pair = PaidPair(tmp_path, chain, a_rpc=relay.url)
    try:
        a, b = pair.a, pair.b
        before = chain.balance(pair.payer)
        down["on"] = True
        job_id = pair.submit(SLOW)
        view = a.wait_status(job_id, ("completed", "failed", "cancelled"))
        assert view["status"] == "failed", view
        a.wait_log(f"could not open payment channel for job {job_id}: evm rpc eth_chainId failed")
        a.wait_log(f"job {job_id}: payment to worker failed (")
        # B drops it either way: on A's cancel, or, when the cancel came before B held the job, at its
        # own next question to A before running.
        wait_until(lambda: f"cancelled foreign job {job_id} at submitter request" in b.log()
                   or f"dropping job {job_id}: its submitter no longer wants it" in b.log(), "B to drop the job")
        if f"worker running job {job_id}" in b.log():
            b.wait_log(f"job {job_id} stopped: withdrawn by its submitter")
        wait_until(lambda: not (b.data / "jobs" / "repos" / job_id).exists(), "B's checkout to go")
        assert pair.channels(job_id) == [] and pair.escrows() == {}
        assert chain.balance(pair.payer) == before and chain.balance(pair.wallet) == 0
        assert a.job(job_id)["status"] == "failed"
    finally:
        pair.close()
        relay.close()


def test_slow_escrow_is_waited_for_and_settled(tmp_path, chain):
    # A opens the escrow slowly (the endpoint holds A's first call): B waits for it instead of
    # running the job unpaid, then runs it, and the escrow is paid to B, once.
    done = threading.Event()

    def hold(method, params):
        if method == "eth_chainId" and not done.is_set():
            done.wait(120)
        return None

    relay = RpcRelay(chain.url, before=hold)
    pair = PaidPair(tmp_path, chain, a_rpc=relay.url)
    try:
        a, b = pair.a, pair.b
        job_id = pair.submit(QUICK)
        b.wait_log(f"deferring job {job_id}: escrow not yet confirmed by the submitter: no escrow yet", timeout=60)
        assert f"worker running job {job_id}" not in b.log()
        # B may hold the job before A has read B's acceptance: A's job is matched only once it has.
        wait_until(lambda: a.job(job_id)["status"] == "matched", "A to match the job")
        assert pair.channels(job_id) == []
        done.set()
        view = a.wait_status(job_id, ("completed", "failed"))
        assert view["status"] == "completed", view
        wait_until(lambda: [c["status"] for c in pair.channels(job_id)] == ["Released"], "the late channel released")
        wait_until(lambda: chain.balance(pair.wallet) == PRICE, "B's wallet paid")
        assert len(chain.transfers_to(pair.wallet)) == 1 and pair.escrows() == {}
    finally:
        done.set()
        pair.close()
        relay.close()


def test_cancel_before_the_escrow_is_refunded(tmp_path, chain):
    # The job is cancelled on A while A still opens the escrow: the late escrow is dropped.
    done = threading.Event()

    def hold(method, params):
        if method == "eth_chainId" and not done.is_set():
            done.wait(120)
        return None

    relay = RpcRelay(chain.url, before=hold)
    pair = PaidPair(tmp_path, chain, a_rpc=relay.url)
    try:
        a, b = pair.a, pair.b
        job_id = pair.submit(SLOW)
        # B waits for the escrow rather than run the job unpaid.
        b.wait_log(f"deferring job {job_id}: escrow not yet confirmed by the submitter: no escrow yet", timeout=60)
        status, body = a.call("POST", f"/api/compute/jobs/{job_id}/cancel")
        assert status == 200 and json.loads(body)["cancelled"] is True
        done.set()
        wait_until(lambda: [c["status"] for c in pair.channels(job_id)] == ["Refunded"], "the late channel refunded")
        assert pair.escrows() == {} and chain.balance(pair.wallet) == 0
    finally:
        done.set()
        pair.close()
        relay.close()


def test_escrow_of_a_job_lost_in_a_restart_is_refunded(pair):
    # A dies while B runs its paid job: the job lived in A's memory, the escrow on A's disk. The
    # restarted A refunds the escrow instead of keeping the price locked in it for ever.
    a, b, chain = pair.a, pair.b, pair.chain
    before = chain.balance(pair.payer)
    job_id = pair.submit(SLOW)
    b.wait_log(f"worker running job {job_id}", timeout=90)
    wait_until(lambda: [c["status"] for c in pair.channels(job_id)] == ["Funded"], "the escrow opened")
    [eid] = pair.escrows()
    a.daemon.proc.kill()
    a.daemon.proc.wait()
    assert list(pair.escrows()) == [eid]
    a.restart()
    a.wait_log(f"escrow {eid} on eth-base from before the restart refunded: its job is gone")
    assert pair.escrows() == {}
    assert chain.balance(pair.payer) == before and chain.balance(pair.wallet) == 0


def test_acceptance_read_late_is_waited_for_and_settled(tmp_path, chain):
    # B's answer to the offer reaches A late: B, which cannot start before A's escrow stands,
    # waits; once A reads the answer it opens the escrow, B runs the job and is paid, once.
    from test_compute_remote_result import Relay
    done = threading.Event()

    def hold_answer(path, body, payload):
        if path == "/api/compute/remote/submit" and b'"accepted":true' in payload:
            done.wait(90)

    pair = PaidPair(tmp_path, chain, b_for_a=lambda b: Relay(b.api_port, after=hold_answer))
    try:
        a, b = pair.a, pair.b
        job_id = pair.submit(QUICK)
        b.wait_log(f"deferring job {job_id}: escrow not yet confirmed by the submitter: no escrow yet", timeout=40)
        assert f"worker running job {job_id}" not in b.log()
        assert pair.channels(job_id) == [] and pair.escrows() == {}
        done.set()
        view = a.wait_status(job_id, ("completed", "failed"))
        assert view["status"] == "completed", view
        wait_until(lambda: [c["status"] for c in pair.channels(job_id)] == ["Released"], "the late channel released")
        wait_until(lambda: chain.balance(pair.wallet) == PRICE, "B's wallet paid")
        assert len(chain.transfers_to(pair.wallet)) == 1 and pair.escrows() == {}
    finally:
        done.set()
        pair.close()
