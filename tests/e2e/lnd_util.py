"""Helpers for the Lightning payment tests: certificates made by openssl, the stand-in LND node
(tests/js/lnd/standin.js, LND's own service files served by grpc-js over TLS) and its control
port, the probe that drives the Lightning backend as the daemon builds it, and its config."""
import hashlib
import json
import os
import subprocess
import urllib.request
from pathlib import Path

from conftest import BIN_DIR, stop_process

JS_DIR = Path(__file__).resolve().parents[1] / "js" / "lnd"
STANDIN = JS_DIR / "standin.js"
MACAROON = bytes.fromhex("0201036c6e640258030a10b0de1ab0f1e2d3c4b5a6978812345678") + b"\x00marrowfen-test"


def make_cert(folder: Path, name: str, cn="localhost", san="DNS:localhost,IP:127.0.0.1", days=30):
    """A self-signed P-256 certificate and its key, as LND makes its tls.cert."""
    folder.mkdir(parents=True, exist_ok=True)
    cert, key = folder / f"{name}.cert", folder / f"{name}.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(key), "-out", str(cert), "-days", str(days), "-subj", f"/CN={cn}",
                    "-addext", f"subjectAltName={san}"], check=True, capture_output=True)
    return cert, key


def make_expired_cert(folder: Path, name: str):
    """A self-signed certificate for localhost whose validity ended in 2020 (openssl ca sets the dates)."""
    work = folder / f"{name}-ca"
    work.mkdir(parents=True, exist_ok=True)
    (work / "index.txt").write_text("")
    (work / "serial").write_text("01\n")
    (work / "ca.cnf").write_text("[ca]\ndefault_ca=CA\n[CA]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\n"
                                 "default_md=sha256\npolicy=pol\ncopy_extensions=copy\n[pol]\ncommonName=supplied\n")
    cert, key = folder / f"{name}.cert", folder / f"{name}.key"
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", str(key), "-out", str(work / "csr"), "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True)
    subprocess.run(["openssl", "ca", "-selfsign", "-keyfile", str(key), "-in", "csr", "-out", str(cert), "-notext",
                    "-startdate", "20200101000000Z", "-enddate", "20200201000000Z", "-batch", "-config", "ca.cnf"],
                   check=True, capture_output=True, cwd=work)
    return cert, key


class StandIn:
    """The stand-in LND on a loopback port, serving `cert`/`key` and expecting `macaroon`; a list
    of macaroons makes one node of each, told apart by the macaroon a call carries."""

    def __init__(self, cert: Path, key: Path, macaroon=MACAROON, port=None):
        macaroons = macaroon if isinstance(macaroon, (list, tuple)) else [macaroon]
        self.proc = subprocess.Popen(["node", str(STANDIN), str(cert), str(key), ",".join(m.hex() for m in macaroons),
                                      *([str(port)] if port else [])],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            err = self.proc.stderr.read()
            stop_process(self.proc)
            raise RuntimeError(f"stand-in LND did not start: {err}")
        ports = json.loads(line)
        self.port, self.control = ports["grpc_port"], ports["control_port"]
        self.url = f"https://127.0.0.1:{self.port}"

    def _post(self, path, body=None):
        req = urllib.request.Request(f"http://127.0.0.1:{self.control}{path}", data=json.dumps(body or {}).encode(),
                                     method="POST", headers={"content-type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def calls(self, method=None):
        c = self._post("/calls")
        return [x for x in c if method is None or x["method"] == method]

    def invoices(self):
        return self._post("/invoices")

    def script(self, **kw):
        return self._post("/script", kw)

    def payments(self):
        """Payments the nodes were asked to make, by payment hash: status, failure_reason, payer."""
        return self._post("/payments")

    def set_payment(self, payment_hash: str, status: int, failure_reason=0):
        return self._post("/payment", {"payment_hash": payment_hash, "status": status,
                                       "failure_reason": failure_reason})

    def balances(self):
        return {int(k): int(v) for k, v in (self.script()["balances"] or {}).items()}

    def set_state(self, payment_hash: str, state: int):
        return self._post("/state", {"payment_hash": payment_hash, "state": state})

    def close(self):
        stop_process(self.proc)
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()


def write_lnd_config(folder: Path, grpc_url: str, cert: Path, macaroon: bytes = MACAROON):
    """config.toml with a [payments.lnd] section; the macaroon file beside it. Gives (config, data)."""
    folder.mkdir(parents=True, exist_ok=True)
    data = folder / "data"
    mac = folder / "admin.macaroon"
    mac.write_bytes(macaroon)
    cfg = folder / "config.toml"
    cfg.write_text(f'data_dir = "{data}"\np2p_port = 1\napi_port = 1\nauto_seed = false\nmax_upload_rate = 0\n'
                   'max_download_rate = 0\nrepos = []\nbootstrap_peers = []\nenable_mdns = false\n\n'
                   f'[payments.lnd]\ngrpc_url = "{grpc_url}"\nmacaroon_path = "{mac}"\ntls_cert_path = "{cert}"\n')
    return cfg, data


def store_of(data: Path):
    p = data / "lnd_escrows.json"
    return json.loads(p.read_text()) if p.exists() else None


def sha256_hex(hex_text: str) -> str:
    return hashlib.sha256(bytes.fromhex(hex_text)).hexdigest()


class Probe:
    """lnd_backend_probe over one config: the Lightning backend exactly as the daemon builds it."""

    def __init__(self, config: Path):
        self.config = config
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("MARROWFEN_", "MF_"))}
        self.env["MARROWFEN_LOG"] = "info"

    def run(self, *args, timeout=120):
        r = subprocess.run([str(BIN_DIR / "lnd_backend_probe"), str(self.config), *map(str, args)], env=self.env,
                           capture_output=True, text=True, timeout=timeout)
        assert r.returncode == 0, f"probe exited with {r.returncode}: {r.stderr}"
        return json.loads(r.stderr.strip().splitlines()[-1]), r.stdout

    def ok(self, *args):
        a, log = self.run(*args)
        assert a["ok"], f"{args}: {a}\n{log}"
        return a

    def err(self, *args):
        a, log = self.run(*args)
        assert not a["ok"], f"{args} should fail: {a}\n{log}"
        return a["error"], log

    def session(self):
        return Session(self)


class Session:
    """One probe process, one backend: commands one a line, one answer a line."""

    def __init__(self, probe: Probe):
        self.proc = subprocess.Popen([str(BIN_DIR / "lnd_backend_probe"), str(probe.config), "session"], env=probe.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True)

    def ask(self, *args):
        self.proc.stdin.write(" ".join(map(str, args)) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stderr.readline()
        assert line, "probe session ended"
        return json.loads(line)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        finally:
            stop_process(self.proc)
            self.proc.stderr.close()
