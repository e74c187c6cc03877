"""The DHT against the JavaScript Kademlia implementation: a loopback pair, bad input, and a mesh
of ours and theirs inside network namespaces made here."""
import os
import time

import pytest

import kadnet

BIN = os.environ.get("MW_BUILD_BIN", os.path.join(kadnet.HERE, "..", "..", "..", "build", "debug", "bin"))
needs_ns = pytest.mark.skipif(not kadnet.can_make_namespaces(), reason="needs root and ip netns")


def hexs(s):
    return s.encode().hex()


@pytest.fixture
def pair():
    ours = kadnet.ours(BIN, extra=["--allow-loopback"])
    theirs = kadnet.theirs()
    yield ours, theirs
    ours.close()
    theirs.close()


def test_records_cross_both_ways(pair):
    ours, theirs = pair
    # Put before any connection: only we hold this one, so their get must ask us.
    ours.send(f"put {hexs('/mw/only-ours')} {hexs('first')}")
    assert ours.expect("put-done").split()[1] == "0"
    ours.send(f"dial {theirs.addr()}")
    assert ours.expect("dialed").split()[1] == theirs.peer_id
    time.sleep(1)

    theirs.send(f"get {hexs('/mw/only-ours')}")
    found, done = theirs.collect_get()
    assert done == "get-done found"
    assert ["found", ours.peer_id, hexs("first")] in found

    ours.send(f"put {hexs('/mw/from-ours')} {hexs('second')}")
    assert int(ours.expect("put-done").split()[1]) >= 1
    theirs.send(f"get {hexs('/mw/from-ours')}")
    found, done = theirs.collect_get()
    assert done == "get-done found" and found[0][2] == hexs("second")

    theirs.send(f"put {hexs('/mw/from-theirs')} {hexs('third')}")
    theirs.expect("put-done")
    ours.send(f"get {hexs('/mw/from-theirs')}")
    found, done = ours.collect_get()
    assert done == "get-done found"
    assert ["found", theirs.peer_id, hexs("third")] in found


def test_bad_messages_close_the_stream_and_the_node_serves_on(pair):
    ours, theirs = pair
    ours.send(f"dial {theirs.addr()}")
    ours.expect("dialed")
    cases = {
        "oversized": "a0a201" + "00" * 64,      # announces 20640 bytes
        "malformed": "05" + "0a09ffffff00",      # a field running past the message
        "unknown type": "02" + "0809",
        "key mismatch": "0d" + "12026b311a070a026b32120176",  # PUT of k1 carrying a record for k2
    }
    for name, raw in cases.items():
        theirs.send(f"raw {ours.peer_id} {raw}")
        got, ms = theirs.expect("raw-done").split()[1:]
        assert got == "0", name
        assert int(ms) < 2500, f"{name}: stream left open"
    # A flood of PUTs: every one is answered or refused, the store stays within its limit.
    theirs.send(f"flood {ours.peer_id} 1500")
    theirs.expect("flood-done", timeout=60)
    ours.send("store")
    assert int(ours.expect("store").split()[1]) <= 1024
    theirs.send(f"put {hexs('/mw/after')} {hexs('still')}")
    theirs.expect("put-done")
    ours.send(f"get {hexs('/mw/after')}")
    found, done = ours.collect_get()
    assert done == "get-done found"


@needs_ns
def test_mesh_of_ours_and_theirs_in_namespaces():
    ns = kadnet.Namespaces(6, "m")
    peers = []
    try:
        # Alternating ours and theirs, each in its own namespace; each dials only its predecessor.
        for i in range(6):
            listen = f"/ip4/{ns.ip(i)}/tcp/4001"
            p = kadnet.ours(BIN, listen, netns=ns.names[i]) if i % 2 == 0 else kadnet.theirs(listen, netns=ns.names[i])
            peers.append(p)
            if i > 0:
                p.send(f"dial /ip4/{ns.ip(i - 1)}/tcp/4001/p2p/{peers[i - 1].peer_id}")
                p.expect("dialed")
        time.sleep(3)
        first, last = peers[0], peers[5]
        first.send(f"put {hexs('/mw/mesh-a')} {hexs('from-first')}")
        assert int(first.expect("put-done", timeout=40).split()[1]) >= 1
        last.send(f"get {hexs('/mw/mesh-a')}")
        found, done = last.collect_get(timeout=40)
        assert done == "get-done found" and found[0][2] == hexs("from-first")

        last.send(f"put {hexs('/mw/mesh-b')} {hexs('from-last')}")
        last.expect("put-done", timeout=40)
        first.send(f"get {hexs('/mw/mesh-b')}")
        found, done = first.collect_get(timeout=40)
        assert done == "get-done found" and found[0][2] == hexs("from-last")

        # FIND_NODE converges: from either end, every other node is found.
        everyone = {p.peer_id for p in peers}
        for p in (first, peers[2], last):
            p.send(f"closest {hexs('/mw/anywhere')}")
            got = set(p.expect("closest", timeout=40).split()[2:])
            assert got == everyone - {p.peer_id}
    finally:
        for p in peers:
            p.close()
        ns.close()


@needs_ns
def test_mdns_discovery_inside_namespaces():
    ns = kadnet.Namespaces(3, "d")
    peers = []
    try:
        a = kadnet.ours(BIN, f"/ip4/{ns.ip(0)}/tcp/4001", netns=ns.names[0], extra=["--mdns"])
        b = kadnet.ours(BIN, f"/ip4/{ns.ip(1)}/tcp/4001", netns=ns.names[1], extra=["--mdns"])
        peers += [a, b]
        # Ours find each other, addresses and ids as announced.
        assert a.expect(f"mdns {b.peer_id}").split()[2] == f"/ip4/{ns.ip(1)}/tcp/4001"
        assert b.expect(f"mdns {a.peer_id}").split()[2] == f"/ip4/{ns.ip(0)}/tcp/4001"
        j = kadnet.theirs(f"/ip4/{ns.ip(2)}/tcp/4001", netns=ns.names[2], extra=["--mdns"])
        peers.append(j)
        # Theirs finds ours and ours finds theirs.
        a.expect(f"mdns {j.peer_id} /ip4/{ns.ip(2)}/tcp/4001", timeout=30)
        j.expect(f"mdns {a.peer_id}", timeout=30)
    finally:
        for p in peers:
            p.close()
        ns.close()
