"""GET_VALUE latency across a mesh of six nodes in network namespaces, ours against the
JavaScript implementation in the same run; then the resident memory of one of our nodes before
and after other peers fill its record store."""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "js", "kad"))
import kadnet  # noqa: E402

BIN = os.environ["MW_BUILD_BIN"]
ROUNDS = int(os.environ.get("KAD_BENCH_ROUNDS", "20"))


def mesh(kind, ns):
    peers = []
    for i in range(len(ns.names)):
        listen = f"/ip4/{ns.ip(i)}/tcp/4001"
        p = kadnet.ours(BIN, listen, netns=ns.names[i]) if kind == "ours" else kadnet.theirs(listen, netns=ns.names[i])
        peers.append(p)
        if i > 0:
            p.send(f"dial /ip4/{ns.ip(i - 1)}/tcp/4001/p2p/{peers[i - 1].peer_id}")
            p.expect("dialed")
    time.sleep(3)
    return peers


def get_latency(peers):
    first, last = peers[0], peers[-1]
    times = []
    for r in range(ROUNDS):
        key = f"/mw/bench-{r}".encode().hex()
        first.send(f"put {key} {('v' * 512).encode().hex()}")
        first.expect("put-done", timeout=60)
        start = time.perf_counter()
        last.send(f"get {key}")
        # Time to the first record from the network (a local hit would not measure anything).
        first_hit = None
        while True:
            line = last.expect("", timeout=60)
            if line.startswith("found ") and line.split()[1] != "local" and first_hit is None:
                first_hit = (time.perf_counter() - start) * 1000
                times.append(first_hit)
            if line.startswith("get-done"):
                break
    return times


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def child_pid(peer):
    # The peer runs under "ip netns exec" or directly; find the program's own process.
    pid = peer.proc.pid
    try:
        kids = open(f"/proc/{pid}/task/{pid}/children").read().split()
        return int(kids[0]) if kids else pid
    except OSError:
        return pid


def main():
    if not kadnet.can_make_namespaces():
        print("kad bench: needs root and ip netns; skipped")
        return
    for kind in ("ours", "theirs"):
        ns = kadnet.Namespaces(6, "b")
        peers = []
        try:
            peers = mesh(kind, ns)
            t = get_latency(peers)
            if t:
                print(f"GET_VALUE over 6 namespaced nodes, {kind:6}: median {statistics.median(t):7.2f} ms, "
                      f"p90 {sorted(t)[int(len(t) * 0.9) - 1]:7.2f} ms ({len(t)} gets)")
            else:
                print(f"GET_VALUE {kind}: no record came back from the network")
        finally:
            for p in peers:
                p.close()
            ns.close()

    ours = kadnet.ours(BIN, extra=["--allow-loopback"])
    theirs = kadnet.theirs()
    try:
        ours.send(f"dial {theirs.addr()}")
        ours.expect("dialed")
        time.sleep(1)
        before = rss_kib(child_pid(ours))
        theirs.send(f"flood {ours.peer_id} 1100 15000")
        theirs.expect("flood-done", timeout=300)
        ours.send("store")
        held = int(ours.expect("store").split()[1])
        after = rss_kib(child_pid(ours))
        print(f"memory of a full store: {held} records of 15000 bytes, RSS {before} KiB -> {after} KiB "
              f"(+{after - before} KiB; values alone {held * 15000 // 1024} KiB)")
    finally:
        ours.close()
        theirs.close()


if __name__ == "__main__":
    main()
