"""Helpers of the browser-interface tests: a running daemon with fixture repositories, raw HTTP
requests, network namespaces, and the Node browser driver."""
import base64
import http.client
import json
import os
import subprocess
import tempfile
import time
from pathlib import Path

from api_util import session_value
from conftest import BIN_DIR, marrowfen_bin
from ports import free_port, free_port_pair

ROOT = Path(__file__).resolve().parents[2]
JS_DIR = ROOT / "tests" / "js" / "web"
OTHER_PEER = "b0b0b0b0c1c1c1c1d2d2d2d2e3e3e3e3f4f4f4f4a5a5a5a59696969687878787"
CSP = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'")


def daemon_available():
    """True once this build has a working `marrowfen daemon`: asked to start with a configuration
    that does not parse, such a build ends with its own error at once."""
    help_text = subprocess.run([marrowfen_bin(), "--help"], capture_output=True, text=True, timeout=30).stdout
    if not any(line.split()[:1] == ["daemon"] for line in help_text.splitlines()):
        return False
    with tempfile.TemporaryDirectory() as tmp:
        bad = Path(tmp) / "config.toml"
        bad.write_text("data_dir = [\n")
        env = {"HOME": tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "XDG_RUNTIME_DIR": tmp}
        r = subprocess.run([marrowfen_bin(), "daemon", "--config", str(bad)], env=env,
                           capture_output=True, text=True, timeout=30)
    return "not available in this build" not in r.stdout + r.stderr


def free_ports():
    """An API port and a peer-to-peer port whose git port (p2p + 1) is free as well."""
    return free_port(), free_port_pair()


def git(cwd, *args):
    env = dict(os.environ, GIT_AUTHOR_NAME="Ada Lovelace", GIT_AUTHOR_EMAIL="ada@example.org",
               GIT_COMMITTER_NAME="Ada Lovelace", GIT_COMMITTER_EMAIL="ada@example.org")
    return subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True, text=True).stdout


def make_repo(path: Path, commits, branch=None):
    path.mkdir(parents=True)
    git(path, "init", "-q", "-b", "main")
    for i, message in enumerate(commits):
        (path / f"f{i}.txt").write_text(message)
        git(path, "add", ".")
        git(path, "commit", "-q", "-m", message)
    if branch:
        git(path, "branch", branch)


def toml_str(s):
    return json.dumps(str(s))


class WebDaemon:
    """A daemon of `node` with two fixture repositories: "tools", seeding, owned by this node,
    with one push grant and a description holding markup; "notes", paused and owned by another
    node, so it has no access list."""

    def __init__(self, node, tmp, netns=None):
        self.node = node
        self.netns = netns
        r = node.run("init")
        assert r.returncode == 0, r.stderr
        self.peer_id = node.run("id").stdout.strip()
        self.api_port, self.p2p_port = free_ports()
        self.tools = tmp / "repos" / "tools"
        self.notes = tmp / "repos" / "notes"
        make_repo(self.tools, ["Initial commit", "Add the <script>alert(1)</script> linter"], branch="feature")
        make_repo(self.notes, ["First note"])
        self.description = "Build tools for <b>everyone</b> <img src=x onerror=alert(1)>"
        cfg = node.config_dir / "config.toml"
        cfg.write_text(f"""data_dir = {toml_str(node.config_dir)}
p2p_port = {self.p2p_port}
api_port = {self.api_port}
auto_seed = true
max_upload_rate = 0
max_download_rate = 0
bootstrap_peers = []
enable_mdns = false
p2p_listen = "127.0.0.1"

[[repos]]
name = "tools"
path = {toml_str(self.tools)}
owner = "{self.peer_id}"
description = {toml_str(self.description)}
seeding = true

[[repos]]
name = "notes"
path = {toml_str(self.notes)}
owner = "{OTHER_PEER}"
seeding = false

[acl_grants]
tools = [{{ peer_id = "{OTHER_PEER}", ref_pattern = "refs/heads/*" }}]
""")
        os.chmod(cfg, 0o600)
        self.config = cfg
        self.proc = None

    def start(self, full=True):
        """Starts `marrowfen daemon`, or with `full` false the API server alone (the build's
        test server), which serves the same router."""
        if full:
            cmd = [marrowfen_bin(), "daemon", "--config", str(self.config)]
        else:
            cmd = [str(BIN_DIR / "marrowfen_api_test_server"), str(self.config),
                   str(self.node.config_dir / "identity.key")]
        if self.netns:
            cmd = ["ip", "netns", "exec", self.netns, *cmd]
        self.log = open(self.node.root / "daemon.log", "w")
        self.proc = subprocess.Popen(cmd, env=self.node.env, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while time.time() < deadline:
            assert self.proc.poll() is None, (self.node.root / "daemon.log").read_text()
            try:
                status, _, _ = self.request("GET", "/api/id")
                if status == 200:
                    break
            except (OSError, subprocess.CalledProcessError):
                pass
            time.sleep(0.1)
        else:
            raise AssertionError("daemon did not answer")
        self.token = (self.node.home / ".local/share/marrowfen/api.token").read_text().strip()

    def login_path(self):
        """A fresh one-time login path ("/login?code=…") asked of the daemon with the API token."""
        status, _, data = self.request("POST", "/api/session/login-link", b"",
                                       {"authorization": f"Bearer {self.token}"})
        assert status == 200, (status, data)
        path = json.loads(data)["path"]
        assert path.startswith("/login?code="), path
        return path

    def login_link(self):
        """A fresh one-time login link from `marrowfen login`, as the node's user would get it."""
        if self.netns:
            return f"http://127.0.0.1:{self.api_port}{self.login_path()}"
        r = self.node.run("login")
        assert r.returncode == 0, r.stdout + r.stderr
        link = r.stdout.strip().splitlines()[-1]
        assert link.startswith(f"http://127.0.0.1:{self.api_port}/login?code="), r.stdout
        return link

    def session_value(self):
        """The session cookie's value, computed here from the API token."""
        return session_value(self.token)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log.close()

    def request(self, method, path, body=None, headers=None, host="127.0.0.1", netns=None):
        """One request with the path sent exactly as given; (status, headers, body). With a
        namespace (by default the daemon's own) the request is made from there by curl."""
        netns = netns or self.netns
        if netns:
            return curl(netns, method, f"http://{host}:{self.api_port}{path}", body, headers)
        conn = http.client.HTTPConnection(host, self.api_port, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            data = res.read()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, data
        finally:
            conn.close()

    def answers_json(self, path):
        """True when a route answers `path`; before it exists the path reaches the page."""
        status, headers, _ = self.request("GET", path)
        return status == 200 and headers.get("content-type", "").startswith("application/json")

    def routes_present(self):
        """(repository routes, collaboration routes) of this build."""
        return (self.answers_json("/api/repos"),
                self.answers_json("/api/repos/tools/merge-requests") and self.answers_json("/api/repos/tools/acl"))

    def post_json(self, path, value):
        return self.request("POST", path, json.dumps(value).encode(),
                            {"content-type": "application/json", "authorization": f"Bearer {self.token}"})

    def add_proposals(self):
        mrs = [
            ("tools", {"source_repo": "tools", "source_branch": "feature", "target_branch": "main",
                       "title": "Merge <i>feature</i> into main", "description": "d"}),
        ]
        patches = [
            ("tools", {"target_branch": "main", "title": "Fix typos", "description": "",
                       "patches": [base64.b64encode(b"diff a").decode(), base64.b64encode(b"diff b").decode()]}),
        ]
        for repo, body in mrs:
            status, _, data = self.post_json(f"/api/repos/{repo}/merge-requests", body)
            assert status == 200, (status, data)
        for repo, body in patches:
            status, _, data = self.post_json(f"/api/repos/{repo}/patches", body)
            assert status == 200, (status, data)
        return ([{"repo": r, "title": b["title"], "source_branch": b["source_branch"],
                  "target_branch": b["target_branch"]} for r, b in mrs],
                [{"repo": r, "title": b["title"], "patch_count": len(b["patches"]),
                  "target_branch": b["target_branch"]} for r, b in patches])

    def expectations(self, remote=False, base=None, repos=True, collab=True):
        """What the views must show, from the fixtures and git itself; without `repos` only the
        node's own views, without `collab` no access lists or proposals."""
        def commits(path):
            out = git(path, "log", "--format=%h|%s|%an")
            return [dict(zip(("short_sha", "message", "author"), line.split("|", 2))) for line in out.splitlines()]
        mrs, patches = self.proposals if collab else ([], [])
        expect = {
            "remote": remote,
            "collab": collab,
            "peer_id": self.peer_id,
            "api_token": self.token,
            "session_value": self.session_value(),
            "stop_url": None if remote else f"{base}/api/daemon/shutdown",
            "repos": [
                {"name": "tools", "description": self.description, "seeding": True,
                 "clone_url": f"marrowfen://{self.peer_id}/tools", "commits": commits(self.tools),
                 "branches": [{"name": "feature"}, {"name": "main"}],
                 "acl": {"owner": self.peer_id, "version": 2,
                         "grants": [{"peer_id": OTHER_PEER, "ref_pattern": "refs/heads/*"}]}},
                {"name": "notes", "description": None, "seeding": False,
                 "clone_url": f"marrowfen://{OTHER_PEER}/notes", "commits": commits(self.notes),
                 "branches": [{"name": "main"}], "acl": None},
            ],
            "merge_requests": mrs,
            "patches": patches,
            "status": {"repos_hosted": 2, "repos_seeding": 1, "p2p_port": self.p2p_port},
        }
        if not repos:
            expect["repos"] = None
        return expect


def curl(netns, method, url, body=None, headers=None):
    cmd = ["ip", "netns", "exec", netns, "curl", "-sS", "--path-as-is", "-m", "10", "-D", "-", "-o", "-",
           "-X", method, url]
    if method == "HEAD":
        cmd[cmd.index("-X"):cmd.index("-X") + 2] = ["-I"]
    for k, v in (headers or {}).items():
        cmd += ["-H", f"{k}: {v}"]
    if body is not None:
        cmd += ["--data-binary", "@-"]
    out = subprocess.run(cmd, input=body, capture_output=True, check=True, timeout=30).stdout
    head, _, data = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    hdrs = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    return status, hdrs, data


class NetnsPair:
    """Two network namespaces joined by a veth pair: the daemon's ("server", 10.231.N.1) and a
    client's ("client", 10.231.N.2). Nothing in them reaches the machine's own network."""

    def __init__(self):
        n = os.getpid() % 250 + 1
        self.server = f"mwweb-s{os.getpid()}"
        self.client = f"mwweb-c{os.getpid()}"
        self.server_ip = f"10.231.{n}.1"
        self.client_ip = f"10.231.{n}.2"
        veth_s, veth_c = f"mws{os.getpid()}"[:15], f"mwc{os.getpid()}"[:15]
        steps = [
            ["ip", "netns", "add", self.server],
            ["ip", "netns", "add", self.client],
            ["ip", "link", "add", veth_s, "netns", self.server, "type", "veth", "peer", "name", veth_c,
             "netns", self.client],
            ["ip", "-n", self.server, "addr", "add", f"{self.server_ip}/30", "dev", veth_s],
            ["ip", "-n", self.client, "addr", "add", f"{self.client_ip}/30", "dev", veth_c],
            ["ip", "-n", self.server, "link", "set", veth_s, "up"],
            ["ip", "-n", self.client, "link", "set", veth_c, "up"],
            ["ip", "-n", self.server, "link", "set", "lo", "up"],
            ["ip", "-n", self.client, "link", "set", "lo", "up"],
        ]
        try:
            for s in steps:
                subprocess.run(s, check=True, capture_output=True)
        except subprocess.CalledProcessError:
            self.close()
            raise

    def close(self):
        for ns in (self.server, self.client):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def run_browser(expect: dict, base: str, artifacts: Path, netns=None):
    """Runs the Node browser test against `base`; returns the completed process."""
    artifacts.mkdir(parents=True, exist_ok=True)
    exp = artifacts / ("expect-remote.json" if expect["remote"] else "expect.json")
    exp.write_text(json.dumps(expect))
    env = dict(os.environ, MW_WEB_BASE=base, MW_WEB_EXPECT=str(exp), MW_WEB_ARTIFACTS=str(artifacts))
    cmd = ["node", "--test", "--test-concurrency=1", "daemon.test.mjs"]
    if netns:
        cmd = ["ip", "netns", "exec", netns, *cmd]
    return subprocess.run(cmd, cwd=JS_DIR, env=env, capture_output=True, text=True, timeout=300)
