"""A hostile peer's exchange answer names the cloud metadata address in the spellings that the
system resolver reads (and a name that resolves to it): the daemon never dials it. All of it runs
in a network namespace of the test's own, where 169.254.169.254 is a listener on its loopback, so
nothing leaves the machine."""
import json
import os
import shutil
import signal
import subprocess
import sys
import types
from concurrent.futures import ThreadPoolExecutor

import pytest

from gossip_util import new_key, wait_until
from test_dial_rules import API_PORT, NsDaemon

needs_root = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("curl"),
                                reason="needs root, ip and curl for a network namespace")

PEER_PORT = 9100  # the hostile peer's API, on the namespace's loopback
NAME = "metadata.mfdial.test"  # the namespace's hosts file points it at the metadata address
SHA = "1" * 40

# The stand-ins, run inside the namespace: the metadata listener on 169.254.169.254:80, which would
# answer a refs request as a peer does and records every request it gets, and the hostile peer.
STUB = r"""
import json, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
hits, answers, ready = sys.argv[1], json.loads(open(sys.argv[2]).read()), sys.argv[3]
class Metadata(BaseHTTPRequestHandler):
    def do_GET(self):
        with open(hits, "a") as f:
            f.write(self.path + "\n")
        body = json.dumps([[sys.argv[4], "refs/heads/leak"]]).encode()
        self.send_response(200)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_POST = do_GET
    def log_message(self, *a):
        pass
class Peer(BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path not in answers:
            self.send_response(404)
            self.send_header("content-length", "0")
            self.end_headers()
            return
        body = json.dumps(answers[self.path]).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
servers = [ThreadingHTTPServer(("169.254.169.254", 80), Metadata), ThreadingHTTPServer(("127.0.0.1", %d), Peer)]
for s in servers:
    threading.Thread(target=s.serve_forever, daemon=True).start()
open(ready, "w").write("ready")
threading.Event().wait()
""" % PEER_PORT


def run(*argv):
    subprocess.run(argv, check=True, capture_output=True)


class MetadataNamespace:
    """One namespace: loopback up with 127.0.0.1 and 169.254.169.254, and a hosts file of its own."""

    def __init__(self):
        self.name = f"mwmeta{os.getpid() % 100000}"
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)
        run("ip", "netns", "add", self.name)
        run("ip", "-n", self.name, "link", "set", "lo", "up")
        run("ip", "-n", self.name, "addr", "add", "169.254.169.254/32", "dev", "lo")
        # `ip netns exec` puts the files of this folder over those of /etc.
        self.made_etc_netns = not os.path.isdir("/etc/netns")
        self.etc = f"/etc/netns/{self.name}"
        os.makedirs(self.etc, exist_ok=True)
        with open(f"{self.etc}/hosts", "w") as f:
            f.write(f"127.0.0.1 localhost\n169.254.169.254 {NAME}\n")
        # What nodes call the other namespaces' ips.
        self.names = [self.name]

    @staticmethod
    def ip(_i):
        return "127.0.0.1"

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)
        shutil.rmtree(self.etc, ignore_errors=True)
        if self.made_etc_netns:
            try:
                os.rmdir("/etc/netns")
            except OSError:
                pass


def refs(ns, target):
    """Status and body of the daemon's remote refs route for `target`, asked inside the namespace."""
    r = subprocess.run(["ip", "netns", "exec", ns, "curl", "-s", "-m", "60", "-w", "\n%{http_code}",
                        f"http://127.0.0.1:{API_PORT}/api/remote/{target}/proj/refs"],
                       capture_output=True, text=True)
    body, _, code = r.stdout.rpartition("\n")
    return int(code or 0), body


@needs_root
def test_an_exchange_answer_never_turns_the_node_against_the_metadata_address(tmp_path):
    ns = MetadataNamespace()
    stub = daemon = None
    try:
        _, liar = new_key()
        ids = {}
        spellings = [
            "/ip4/0251.0376.0251.0376", "/ip4/0xa9.0xfe.0xa9.0xfe", "/ip4/169.254.43518", "/ip4/0xa9fea9fe",
            "/ip4/2852039166", "/ip4/169.254.169.254", "/ip6/::ffff:169.254.169.254", "/ip6/::ffff:a9fe:a9fe",
            f"/dns4/{NAME}", f"/dns/{NAME}",
        ]
        entries = []
        for i, s in enumerate(spellings):
            ids[s] = new_key()[1]
            # A listener of its own each, or two spellings of one name would be one entry.
            entries.append(f"{s}/tcp/{1000 + i}/mf/{ids[s]}/api/80")
        # A real peer behind the same answer: the exchange and the proxy work.
        _, honest = new_key()
        entries.append(f"/ip4/127.0.0.1/tcp/81/mf/{honest}/api/{PEER_PORT}")
        answers = {"/api/id": {"peer_id": liar},
                   "/api/peers/exchange": {"peer_id": liar, "peers": entries, "caches": []},
                   f"/api/remote/{honest}/proj/refs": [[SHA, "refs/heads/main"]]}
        (tmp_path / "answers.json").write_text(json.dumps(answers))
        (tmp_path / "stub.py").write_text(STUB)
        hits, ready = tmp_path / "metadata-hits", tmp_path / "ready"
        hits.write_text("")
        stub = subprocess.Popen(["ip", "netns", "exec", ns.name, sys.executable, str(tmp_path / "stub.py"), str(hits),
                                 str(tmp_path / "answers.json"), str(ready), "2" * 40])
        wait_until(ready.exists, what="the stand-ins")

        net = types.SimpleNamespace(names=ns.names, ip=ns.ip)
        # A bootstrap entry by a name that resolves to the metadata address is never asked either.
        daemon = NsDaemon(tmp_path / "a", net, 0,
                          [f"/ip4/127.0.0.1/tcp/4/api/{PEER_PORT}", f"/dns4/{NAME}/tcp/4/api/80"])
        daemon.start()
        wait_until(lambda: any(f"/mf/{honest}/" in e for e in daemon.peers()), timeout=60,
                   what="the exchange answer merged")

        status, body = refs(ns.name, honest)
        assert (status, json.loads(body)) == (200, [[SHA, "refs/heads/main"]])
        # All at once: a target without an address waits for a DHT walk first.
        with ThreadPoolExecutor(len(spellings)) as pool:
            answers = dict(zip(spellings, pool.map(lambda s: refs(ns.name, ids[s]), spellings)))
        for s, (status, body) in answers.items():
            assert status in (404, 502), (s, status, body)
        # An /ip4/ host that is not a plain dotted quad makes no entry at all.
        odd = [s for s in spellings if s.startswith("/ip4/") and s != "/ip4/169.254.169.254"]
        for e in daemon.peers():
            assert not any(f"/mf/{ids[s]}/" in e for s in odd), e
        # A name is refused once resolved, before any connection.
        assert answers[f"/dns4/{NAME}"][0] == answers[f"/dns/{NAME}"][0] == 502
        assert "refused to dial the cloud metadata address" in daemon.log()
        assert hits.read_text() == ""
    finally:
        if daemon:
            daemon.stop()
        if stub and stub.poll() is None:
            stub.send_signal(signal.SIGKILL)
            stub.wait()
        ns.close()
