"""Two whole nodes of ours that meet only through a JavaScript Kademlia node (on loopback): a
repository announced by one is found, verified, by the other's lookup as a node event, and
records under repository keys whose signature does not hold are never reported.

The JavaScript node refuses to store our keys (they have no "/namespace/" prefix); what it does
here is route: its answers name the node that holds the record. Keys, identities and signatures
are computed here with hashlib and the cryptography package, not by our code."""
import hashlib
import json
import os
import secrets
import time

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import kadnet

BIN = os.environ.get("MW_BUILD_BIN", os.path.join(kadnet.HERE, "..", "..", "..", "build", "debug", "bin"))


class Ident:
    def __init__(self):
        self.seed = secrets.token_bytes(32)
        self.key = Ed25519PrivateKey.from_private_bytes(self.seed)
        self.public = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def repo_key(owner, name):
    return hashlib.sha256(b"marrowfen:repo:" + owner + b":" + name.encode()).digest()


def signed_bytes(ann):
    return bytes.fromhex(ann["owner"]) + "".join(ann[f] for f in ("name", "description", "default_branch", "head")).encode()


def announcement(owner, name, head, signer):
    ann = {"owner": owner.hex(), "name": name, "description": f"{name} by its owner", "default_branch": "main",
           "head": head}
    ann["signature"] = list(signer.sign(signed_bytes(ann)))
    return ann


def verifies(ann):
    owner = Ed25519PublicKey.from_public_bytes(bytes.fromhex(ann["owner"]))
    try:
        owner.verify(bytes(ann["signature"]), signed_bytes(ann))
        return True
    except InvalidSignature:
        return False


def wait_until(check, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        if check():
            return
        time.sleep(0.2)
    raise TimeoutError(what)


def find_repo(peer, key, timeout=30):
    """Looks the repository up (again after each not-found) until a verified announcement
    under that key arrives; gives its JSON."""
    end = time.time() + timeout
    while time.time() < end:
        peer.send(f"lookup {key.hex()}")
        while time.time() < end:
            line = peer.expect("repo-", timeout=max(0.1, end - time.time()))
            if line.startswith("repo-found "):
                ann = json.loads(bytes.fromhex(line.split()[1]))
                if repo_key(bytes.fromhex(ann["owner"]), ann["name"]) == key:
                    return ann
            elif line == f"repo-notfound {key.hex()}":
                time.sleep(0.5)
                break
    raise TimeoutError(f"no announcement under {key.hex()}")


def find_record(peer, key, value, timeout=30):
    """Looks the raw record up (again every two seconds) until that value arrives."""
    end = time.time() + timeout
    while time.time() < end:
        peer.send(f"lookup-raw {key.hex()}")
        try:
            peer.expect(f"record {value.hex()}", timeout=2)
            return True
        except TimeoutError:
            pass
    return False


class Net:
    """One JavaScript node; each of ours joins by dialing it, and only it."""

    def __init__(self):
        self.js = kadnet.theirs()
        self.ours = []

    def join(self):
        ident = Ident()
        peer = kadnet.ours_node(BIN, ident.seed)
        self.ours.append(peer)
        peer.send(f"dial {self.js.addr()}")
        peer.expect(f"peer {self.js.peer_id}")
        # Joined once the JavaScript node routes to it.
        def known():
            self.js.send("table")
            return int(self.js.expect("table").split()[1]) >= len(self.ours)
        wait_until(known, 20, "the JavaScript node's routing table")
        return peer, ident

    def close(self):
        for p in self.ours + [self.js]:
            p.close()


@pytest.fixture
def net():
    n = Net()
    yield n
    n.close()


def test_announcement_found_through_the_javascript_node(net):
    a, ida = net.join()
    head = hashlib.sha1(b"the head commit").hexdigest()
    # Announced while A's only peer is the JavaScript node, which refuses to store it: A alone
    # holds the record, and B, joining later, must be led to A.
    a.send(f"announce proj {head} hosted-by-a")
    b, idb = net.join()
    got = find_repo(b, repo_key(ida.public, "proj"))
    assert got == {"owner": ida.public.hex(), "name": "proj", "description": "hosted-by-a", "default_branch": "main",
                   "head": head, "signature": got["signature"]}
    assert verifies(got)
    # Only the JavaScript node's answers could bring them together: B has dialed A and read its
    # identity, which names A's key.
    assert f"peer {a.peer_id} - -" in b.history
    wait_until(lambda: f"peer {a.peer_id} {ida.public.hex()} 7878" in b.history, 10, "B meeting A")
    # And the other way round.
    b.send(f"announce other {head} hosted-by-b")
    back = find_repo(a, repo_key(idb.public, "other"))
    assert (back["owner"], back["description"]) == (idb.public.hex(), "hosted-by-b") and verifies(back)


def test_records_whose_signature_or_key_fails_are_not_reported(net):
    (a, ida), (b, _) = net.join(), net.join()
    head = hashlib.sha1(b"another commit").hexdigest()
    genuine = announcement(ida.public, "genuine", head, ida.key)
    altered = announcement(ida.public, "altered", head, ida.key)
    altered["head"] = hashlib.sha1(b"a commit never signed").hexdigest()
    stranger = announcement(ida.public, "stranger", head, Ed25519PrivateKey.generate())
    # Signed by its owner, but stored under another repository's key.
    misfiled = announcement(ida.public, "elsewhere", head, ida.key)
    cases = [("genuine", genuine), ("altered", altered), ("stranger", stranger), ("misfiled", misfiled)]
    assert [verifies(c) for _, c in cases] == [True, False, False, True]

    for under, ann in cases:
        value = json.dumps(ann, separators=(",", ":")).encode()
        a.send(f"put-raw {repo_key(ida.public, under).hex()} {value.hex()}")
        # Every one of them reaches B by the same route.
        assert find_record(b, repo_key(ida.public, under), value), under

    for under in ("altered", "stranger", "misfiled"):
        b.send(f"lookup {repo_key(ida.public, under).hex()}")
    # The genuine one, asked last, is reported; the others never are.
    assert find_repo(b, repo_key(ida.public, "genuine")) == genuine
    time.sleep(2)
    found = [json.loads(bytes.fromhex(line.split()[1]))["name"] for line in b.history if line.startswith("repo-found ")]
    assert set(found) == {"genuine"}
