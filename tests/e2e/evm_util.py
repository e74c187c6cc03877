"""Helpers for the EVM payment tests: a development chain (anvil) on a loopback port, its JSON-RPC,
dev accounts to fund from, a contract that reverts, the external signer script, and the probe that
drives the node's EVM backends as the daemon builds them."""
import json
import os
import subprocess
import time
import urllib.request
from pathlib import Path

from conftest import BIN_DIR, stop_process
from ports import free_port

JS_DIR = Path(__file__).resolve().parents[1] / "js" / "evm"
ANVIL = JS_DIR / "node_modules" / "@foundry-rs" / "anvil-linux-amd64" / "bin" / "anvil"
SIGNER_SCRIPT = JS_DIR / "sign_transfer.mjs"

# The networks' chain ids.
CHAIN_IDS = {"arbitrum": 42161, "optimism": 10, "base": 8453, "polygon": 137}

# Runtime code that reverts whatever it is sent (PUSH1 0, PUSH1 0, REVERT), and the creation code
# that returns it: PUSH5 <runtime>, PUSH1 0, MSTORE, PUSH1 5, PUSH1 27, RETURN.
REVERTING_RUNTIME = "60006000fd"
REVERTING_INIT = "0x64" + REVERTING_RUNTIME + "6000526005601bf3"

ETHER = 10**18


class RpcError(Exception):
    pass


class Anvil:
    """One anvil chain on a free loopback port, ended with close()."""

    def __init__(self, tmp: Path, chain_id: int, extra=()):
        if not ANVIL.exists():
            raise AssertionError(f"{ANVIL} missing: run scripts/install-npm.sh")
        self.chain_id = chain_id
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        tmp.mkdir(parents=True, exist_ok=True)
        cfg = tmp / f"anvil-{chain_id}-{self.port}.json"
        self.log = open(tmp / f"anvil-{chain_id}-{self.port}.log", "w")
        self.proc = subprocess.Popen(
            [str(ANVIL), "--host", "127.0.0.1", "--port", str(self.port), "--chain-id", str(chain_id),
             "--accounts", "4", "--config-out", str(cfg), *extra],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(f"anvil exited with {self.proc.returncode}")
            try:
                # anvil writes its account file in place: it may be there and still empty.
                if int(self.call("eth_chainId"), 16) == chain_id:
                    info = json.loads(cfg.read_text())
                    if "private_keys" in info:
                        break
            except (OSError, RpcError, ValueError):
                pass
            if time.monotonic() > deadline:
                raise AssertionError("anvil did not answer")
            time.sleep(0.1)
        self.accounts = [a.lower() for a in info["available_accounts"]]
        self.keys = info["private_keys"]

    def close(self):
        stop_process(self.proc)
        self.log.close()

    def call(self, method, *params):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)}).encode()
        req = urllib.request.Request(self.url, body, {"content-type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            answer = json.loads(r.read())
        if "error" in answer:
            raise RpcError(f"{method}: {answer['error']}")
        return answer["result"]

    def balance(self, address):
        return int(self.call("eth_getBalance", address, "latest"), 16)

    def nonce(self, address, block="latest"):
        return int(self.call("eth_getTransactionCount", address, block), 16)

    def receipt(self, tx_hash):
        return self.call("eth_getTransactionReceipt", tx_hash)

    def tx(self, tx_hash):
        return self.call("eth_getTransactionByHash", tx_hash)

    def send(self, sender, to, value, data=None):
        """eth_sendTransaction from an unlocked dev account; waits for the receipt."""
        tx = {"from": sender, "value": hex(value)}
        if to is not None:
            tx["to"] = to
        if data is not None:
            tx["data"] = data
        h = self.call("eth_sendTransaction", tx)
        return self.wait_receipt(h)

    def wait_receipt(self, tx_hash, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = self.receipt(tx_hash)
            if r is not None:
                return r
            time.sleep(0.05)
        raise AssertionError(f"no receipt for {tx_hash}")

    def fund(self, address, value):
        r = self.send(self.accounts[0], address, value)
        assert r["status"] == "0x1", r

    def deploy_reverting(self):
        """A contract whose code reverts every call; its address."""
        r = self.send(self.accounts[0], None, 0, REVERTING_INIT)
        assert r["status"] == "0x1", r
        addr = r["contractAddress"]
        assert self.call("eth_getCode", addr, "latest") == "0x" + REVERTING_RUNTIME
        return addr

    def automine(self, on):
        self.call("evm_setAutomine", on)

    def mine(self):
        self.call("evm_mine")

    def transfers_to(self, address):
        """Hashes of the mined transactions to `address`, over the whole chain."""
        out = []
        for n in range(int(self.call("eth_blockNumber"), 16) + 1):
            block = self.call("eth_getBlockByNumber", hex(n), True)
            out += [t["hash"] for t in block["transactions"] if (t.get("to") or "").lower() == address.lower()]
        return out


def random_address():
    return "0x" + os.urandom(20).hex()


def secret_file(path: Path, text: str):
    path.write_text(text)
    path.chmod(0o600)
    return path


def signer_command(key_file: Path, log_file: Path = None):
    """The external signer: the test's own script, with the key it reads from `key_file`."""
    cmd = f"node {SIGNER_SCRIPT} {key_file}"
    return cmd + (f" {log_file}" if log_file else "")


def evm_entry(network, rpc_url, from_address, keystore=None, password_file=None, command=None):
    """One [[payments.evm]] entry of config.toml."""
    lines = ["[[payments.evm]]", f'network = "{network}"', f'rpc_url = "{rpc_url}"', f'from_address = "{from_address}"']
    if command is not None:
        lines.append(f"signer_command = {json.dumps(command)}")
    if keystore is not None:
        lines.append(f'keystore_path = "{keystore}"')
    if password_file is not None:
        lines.append(f'key_password_file = "{password_file}"')
    return "\n".join(lines) + "\n"


def write_payments_config(path: Path, data_dir: Path, entries):
    """A config.toml for the probe: the data folder and the EVM entries (its ports are never used)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'data_dir = "{data_dir}"\np2p_port = 1\napi_port = 1\nauto_seed = false\nmax_upload_rate = 0\n'
                    'max_download_rate = 0\nrepos = []\nbootstrap_peers = []\nenable_mdns = false\np2p_listen = "127.0.0.1"\n\n' + "".join(entries))
    return path


def store_file(data_dir: Path, network):
    return data_dir / f"evm_escrows_{network}.json"


def read_store(data_dir: Path, network):
    p = store_file(data_dir, network)
    return json.loads(p.read_text()) if p.exists() else None


class Probe:
    """evm_backend_probe over one config: the EVM backends exactly as the daemon builds them."""

    def __init__(self, config: Path, env=None, poll_ms=100, attempts=100):
        self.config = config
        # The caller's own key password or log filter must not reach the backends under test.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("MARROWFEN_", "MF_"))}
        self.env["MARROWFEN_LOG"] = "info"
        if env:
            self.env.update(env)
        self.opts = ["--poll-ms", str(poll_ms), "--attempts", str(attempts)]

    def argv(self, *args):
        return [str(BIN_DIR / "evm_backend_probe"), str(self.config), *self.opts, *map(str, args)]

    def run(self, *args, timeout=120):
        r = subprocess.run(self.argv(*args), env=self.env, capture_output=True, text=True, timeout=timeout)
        return self.answer(r.returncode, r.stderr), r.stdout

    def start(self, *args, log: Path):
        """The probe in the background, its log and answer in files."""
        out = open(log, "w")
        err = open(str(log) + ".err", "w")
        proc = subprocess.Popen(self.argv(*args), env=self.env, stdout=out, stderr=err)
        out.close()
        err.close()
        return proc

    @staticmethod
    def answer(code, stderr):
        assert code == 0, f"probe exited with {code}: {stderr}"
        return json.loads(stderr.strip().splitlines()[-1])

    def ok(self, *args):
        a, log = self.run(*args)
        assert a["ok"], f"{args}: {a}\n{log}"
        return a


class RpcRelay:
    """A JSON-RPC endpoint in front of a chain that passes every call on. `before(method, params)`
    runs first and may answer in the chain's place with a JSON-RPC answer object; `after(method,
    params, answer)` runs once the chain answered, before the answer goes back, and may give bytes
    to send back instead."""

    def __init__(self, chain_url, before=None, after=None):
        import threading
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

        relay = self
        self.before, self.after = before, after
        self.methods = []

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("content-length") or 0))
                try:
                    req = json.loads(body)
                    method, params = req.get("method"), req.get("params") or []
                except ValueError:
                    method, params = None, []
                relay.methods.append(method)
                answer = relay.before(method, params) if relay.before else None
                payload = None
                if answer is None:
                    r = urllib.request.Request(chain_url, body, {"content-type": "application/json"})
                    with urllib.request.urlopen(r, timeout=30) as a:
                        answer = json.loads(a.read())
                    if relay.after:
                        payload = relay.after(method, params, answer)
                if payload is None:
                    payload = json.dumps(answer).encode()
                try:
                    self.send_response(200)
                    self.send_header("content-type", "application/json")
                    self.send_header("content-length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                except OSError:
                    pass  # the caller is gone (a test ended it mid-call)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def keystore_for(node, path: Path, key_hex: str):
    """A wallet key store for a given secret key, made by the node's command; (path, password file)."""
    password = secret_file(path.with_suffix(".pass"), "market wallet\n")
    key = secret_file(path.with_suffix(".key"), key_hex)
    r = node.run("compute", "evm-keystore-create", "--path", str(path), "--password-file", str(password),
                 "--key-file", str(key))
    assert r.returncode == 0, r.stderr
    key.unlink()
    return path, password


def paid_worker_config(network, rpc_url, from_address, keystore, password, wallet, max_jobs=2):
    """A worker running jobs as local processes, paid on `network` into `wallet`, with its own EVM
    backend. The wallet is filed under both spellings of the chain's name."""
    return f"""
[compute]
worker_enabled = true
max_cpu_cores = 2
max_ram_mb = 2048
max_disk_mb = 1024
docker_socket = "/nonexistent/docker.sock"
hourly_rate_sats = 1000
accepted_chains = ["eth-{network}"]
wallets = {{ "eth-{network}" = "{wallet}", "{network}" = "{wallet}" }}
max_concurrent_jobs = {max_jobs}
allowed_images = []
gpu_auto_detect = false
execution_mode = "local"

""" + evm_entry(network, rpc_url, from_address, keystore=keystore, password_file=password)
