"""Jobs paid over Lightning between two daemons: submitter A hosts a real git repository, worker B
runs jobs as local processes, and each has its own node on the stand-in LND (one stand-in, one
macaroon per node, balances kept per node). B escrows each job as a hold invoice, A pays it, B
runs the job once the payment is held and settles, or cancels when the job is withdrawn or the
payment fails."""
import hashlib
import json

import pytest

from lnd_util import MACAROON, StandIn, make_cert
from market_util import MarketNode, make_repo, wait_until
from node_util import LOCAL_WORKER

PRICE = 250
START_A, START_B = 100000, 50000
OPEN, SETTLED, CANCELED, ACCEPTED = 0, 1, 2, 3

ECHO = """name: echo
docker_image: alpine:3
timeout_secs: 60
steps:
  - name: say
    run: echo "paid run"
"""

LONG = """name: long
docker_image: alpine:3
timeout_secs: 600
steps:
  - name: wait
    run: |
      touch started
      sleep 120
"""


def lnd_section(folder, url, cert, macaroon):
    folder.mkdir(parents=True, exist_ok=True)
    mac = folder / "admin.macaroon"
    mac.write_bytes(macaroon)
    return f'\n[payments.lnd]\ngrpc_url = "{url}"\nmacaroon_path = "{mac}"\ntls_cert_path = "{cert}"\n'


class PaidMarket:
    """A (node 0 on the stand-in) submits, B (node 1) works; B knows A's address and A B's offer."""

    def __init__(self, tmp):
        cert, key = make_cert(tmp / "certs", "node")
        self.macaroons = [MACAROON, MACAROON + b"-worker"]
        self.lnd = StandIn(cert, key, self.macaroons)
        self.nodes = []
        try:
            self.commit = make_repo(tmp / "site", {"README": "paid work\n"})
            self.b = self._add(MarketNode(tmp / "b", extra=LOCAL_WORKER + lnd_section(tmp / "lnd-b", self.lnd.url, cert,
                                                                                      self.macaroons[1])))
            self.b.wait_log("Announcing compute worker")
            self.a = self._add(MarketNode(tmp / "a", extra=lnd_section(tmp / "lnd-a", self.lnd.url, cert, self.macaroons[0]),
                                          bootstrap=[self.b.p2p_addr], repos=[("site", tmp / "site")]))
            wait_until(lambda: self.b.peer_id in self.a.registry(), "B's offer in A's registry")
            self.b.add_bootstrap(self.a.p2p_addr)
            self.b.restart()
            self.b.wait_log("Announcing compute worker")
            wait_until(lambda: any(f"/mf/{self.a.peer_id}" in e for e in self.b.get_json("/api/peers")["discovered_peers"]),
                       "A among B's known peers")
            for n in (self.a, self.b):
                assert "Lightning (LND) payment backend enabled" in n.log()
        except BaseException:
            self.close()
            raise
        self.lnd.script(balances={"0": str(START_A), "1": str(START_B)})

    def _add(self, n):
        self.nodes.append(n)
        return n

    def submit(self, yaml_text):
        return self.a.submit(yaml_text, self.commit, preferred_chain="lightning", max_payment_sats=PRICE)

    def invoice_of(self, job_id):
        """B's hold invoice for the job: the one whose memo names A as payer and B as payee."""
        memo = f"marrowfen escrow {self.a.peer_id} -> {self.b.peer_id}"
        found = [dict(inv, payment_hash=h) for h, inv in self.lnd.invoices().items()
                 if inv["memo"] == memo and inv["node"] == 1]
        assert len(found) == 1, found
        return found[0]

    def wait_invoice_state(self, job_id, state, timeout=60):
        return wait_until(lambda: (lambda inv: inv if inv["state"] == state else None)(self.invoice_of(job_id)),
                          f"the invoice of {job_id} in state {state}", timeout)

    def close(self):
        for n in self.nodes:
            n.stop()
        self.lnd.close()


@pytest.fixture
def market(tmp_path):
    m = PaidMarket(tmp_path)
    try:
        yield m
    finally:
        m.close()


def credit(node):
    c = node.get_json("/api/compute/credit")
    return c["given_secs"], c["taken_secs"]


def test_paid_job_is_held_run_and_settled(market):
    a, b, lnd = market.a, market.b, market.lnd
    job_id = market.submit(ECHO)
    view = a.wait_status(job_id, ("completed", "failed", "disputed", "cancelled"))
    assert view["status"] == "completed", view
    assert view["result"]["worker_id"] == b.peer_id
    assert "paid run" in view["result"]["stdout_tail"]
    assert f"worker running job {job_id} for repo site" in b.log()
    assert f"paid worker invoice for job {job_id}" in a.log()

    # B's invoice asked exactly the price, A paid it (SendPaymentV2 with B's request, under A's
    # macaroon), and B settled it with the preimage whose hash the invoice carries.
    inv = market.wait_invoice_state(job_id, SETTLED)
    assert inv["value"] == str(PRICE) and inv["payer"] == 0
    [pay] = [c for c in lnd.calls("SendPaymentV2") if c["request"]["payment_request"] == inv["payment_request"]]
    assert pay["macaroon"] == market.macaroons[0].hex()
    [settle] = lnd.calls("SettleInvoice")
    assert settle["macaroon"] == market.macaroons[1].hex()
    assert hashlib.sha256(bytes.fromhex(settle["request"]["preimage"])).hexdigest() == inv["payment_hash"]
    assert lnd.balances() == {0: START_A - PRICE, 1: START_B + PRICE}
    # B's escrow store no longer holds it, and nobody booked the paid run as mutual credit.
    wait_until(lambda: json.loads((b.data / "lnd_escrows.json").read_text()) == {}, "B's escrow store to empty")
    assert credit(a) == (0, 0) and credit(b) == (0, 0)


def test_job_cancelled_while_running_is_refunded(market):
    a, b, lnd = market.a, market.b, market.lnd
    job_id = market.submit(LONG)
    wait_until(lambda: (b.data / "jobs" / job_id / "workspace" / "started").exists(), "the job to start on B", timeout=90)
    market.wait_invoice_state(job_id, ACCEPTED)
    assert lnd.balances() == {0: START_A - PRICE, 1: START_B}

    status, payload = a.call("POST", f"/api/compute/jobs/{job_id}/cancel")
    assert status == 200 and json.loads(payload)["cancelled"] is True, payload
    market.wait_invoice_state(job_id, CANCELED)
    b.wait_log(f"cancelled foreign job {job_id} at submitter request")
    wait_until(lambda: not (b.data / "jobs" / job_id).exists(), "B's job folder to go", timeout=30)
    # The held amount went back to A; nothing reached B, and nothing was settled.
    assert lnd.balances() == {0: START_A, 1: START_B}
    assert not lnd.calls("SettleInvoice")
    assert a.job(job_id)["status"] == "cancelled"
    assert b.call("GET", f"/api/compute/jobs/{job_id}")[0] == 404
    # B is still alive and serving after the withdrawn run ended.
    assert b.get_json("/api/compute/credit") is not None


STAMP = """name: stamp
docker_image: alpine:3
timeout_secs: 60
steps:
  - name: when
    run: echo "ran at $(date +%s%3N)"
"""


def test_slow_escrow_never_lets_the_job_run_unpaid(market):
    a, b, lnd = market.a, market.b, market.lnd
    # B's node takes longer to make the hold invoice than a worker pass takes to come round.
    lnd.script(hold_invoice_delay_ms=12000)
    job_id = market.submit(STAMP)
    view = a.wait_status(job_id, ("completed", "failed", "disputed", "cancelled"), timeout=120)
    assert view["status"] == "completed", view
    ran_at = int(view["result"]["stdout_tail"].split("ran at ")[1].split()[0])
    inv = market.invoice_of(job_id)
    pays = [c for c in lnd.calls("SendPaymentV2") if c["request"]["payment_request"] == inv["payment_request"]]
    assert len(pays) == 1, f"B ran the job before A paid: {pays}"
    # The job ran only once A's payment was held, and the run was settled.
    assert ran_at >= pays[0]["at"], (ran_at, pays[0]["at"])
    assert inv["state"] == SETTLED
    assert lnd.balances() == {0: START_A - PRICE, 1: START_B + PRICE}


def test_payment_that_fails_is_a_failure_on_both_sides(market):
    a, b, lnd = market.a, market.b, market.lnd
    # A's node cannot route the payment: its first update says so.
    lnd.script(payments=[{"status": 3, "failure_reason": 2}])
    job_id = market.submit(ECHO)
    view = a.wait_status(job_id, ("completed", "failed", "disputed", "cancelled"))
    assert view["status"] == "failed", view
    a.wait_log(f"could not pay for job {job_id}: lightning payment failed: NO_ROUTE")
    market.wait_invoice_state(job_id, CANCELED)
    b.wait_log(f"cancelled foreign job {job_id} at submitter request")
    assert f"worker running job {job_id}" not in b.log()
    assert lnd.balances() == {0: START_A, 1: START_B}
    assert credit(a) == (0, 0) and credit(b) == (0, 0)


def test_payment_in_flight_that_fails_later_is_a_failure(market):
    a, b, lnd = market.a, market.b, market.lnd
    # The node takes the payment (in flight), but the HTLC never reaches B's invoice...
    lnd.script(payments=[{"status": 1, "accept": False}])
    job_id = market.submit(ECHO)
    a.wait_log(f"paid worker invoice for job {job_id}")
    inv = market.invoice_of(job_id)
    b.wait_log(f"deferring job {job_id}: payment not yet received")
    assert inv["state"] == OPEN and a.job(job_id)["status"] == "matched"
    # ... and the payment fails afterwards.
    lnd.set_payment(inv["payment_hash"], 3, failure_reason=1)
    view = a.wait_status(job_id, ("completed", "failed", "disputed", "cancelled"), timeout=60)
    assert view["status"] == "failed", view
    market.wait_invoice_state(job_id, CANCELED)
    b.wait_log(f"cancelled foreign job {job_id} at submitter request")
    assert f"worker running job {job_id}" not in b.log()
    assert lnd.balances() == {0: START_A, 1: START_B}
    # A paid nothing, so it marks nothing paid.
    assert json.loads((a.data / "mutual_credit.json").read_text())["paid"] == []
