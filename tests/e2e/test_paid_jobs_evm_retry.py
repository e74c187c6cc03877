"""Earned pay is never lost: submitter A's release of worker B's pay fails because A's account on
the development chain (anvil) is empty; once the account is funded again the release is retried
and B's wallet receives the price, also when A restarted in between. The chain is read directly
over its JSON-RPC."""
import json

import pytest

from evm_util import CHAIN_IDS, ETHER, Anvil
from market_util import wait_until
from test_paid_jobs_evm import PRICE, QUICK, PaidPair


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


def drain(chain, address):
    chain.call("anvil_setBalance", address, "0x0")
    assert chain.balance(address) == 0


def completed_unpaid(pair):
    """A's account emptied, a paid job run by B to completion: its release fails."""
    a, chain = pair.a, pair.chain
    drain(chain, pair.payer)
    job_id = pair.submit(QUICK)
    view = a.wait_status(job_id, ("completed", "failed", "disputed"))
    assert view["status"] == "completed", view
    a.wait_log(f"settlement for job {job_id} on eth-base failed: ", timeout=60)
    view = a.job(job_id)
    assert (view["payment"]["status"], view["payment"]["released_amount"]) == ("Funded", 0), view
    assert chain.balance(pair.wallet) == 0
    return job_id


def pending(pair):
    p = pair.a.data / "pending_settlements.json"
    return json.loads(p.read_text()) if p.exists() else []


def test_release_failed_for_lack_of_funds_is_retried(pair):
    a, chain = pair.a, pair.chain
    job_id = completed_unpaid(pair)
    [eid] = pair.escrows()
    chain.call("anvil_setBalance", pair.payer, hex(10 * ETHER))
    wait_until(lambda: chain.balance(pair.wallet) == PRICE, "B's wallet paid by the retry", timeout=120)
    assert f"settlement of job {job_id} on eth-base tried again in 30 s" in a.log()
    wait_until(lambda: a.job(job_id)["payment"]["status"] == "Released", "the job's payment released")
    assert a.job(job_id)["payment"]["released_amount"] == PRICE
    assert len(chain.transfers_to(pair.wallet)) == 1
    assert pair.escrows() == {} and pending(pair) == []


def test_release_is_retried_across_a_restart_and_never_refunded(pair):
    # A dies while its release keeps failing, and starts again still without funds: the completed
    # job's escrow is not refunded for its job being gone; once funded, B is paid.
    a, chain = pair.a, pair.chain
    job_id = completed_unpaid(pair)
    [eid] = pair.escrows()
    a.daemon.proc.kill()
    a.daemon.proc.wait()
    a.restart()
    # Tried again at start, still without funds.
    wait_until(lambda: a.log().count(f"settlement for job {job_id} on eth-base failed: ") >= 2,
               "the release tried again after the restart")
    assert "restored 1 pending settlements from disk" in a.log()
    assert list(pair.escrows()) == [eid]
    chain.call("anvil_setBalance", pair.payer, hex(10 * ETHER))
    wait_until(lambda: chain.balance(pair.wallet) == PRICE, "B's wallet paid after the restart", timeout=120)
    a.wait_log(f"escrow {eid} of job {job_id} on eth-base released after a retry")
    assert "from before the restart refunded" not in a.log()
    assert len(chain.transfers_to(pair.wallet)) == 1
    assert pair.escrows() == {} and pending(pair) == []
