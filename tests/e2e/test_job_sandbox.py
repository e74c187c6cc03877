"""A hostile local job against a real daemon (run as root here): it sees only the system's folders
and its own and none of the daemon's environment, runs as an unprivileged user, reaches the node's
API but no other loopback listener and, with network access, no service of the machine by
multicast, and a memory bomb, a fill of /tmp and a fork bomb are each ended at their bound with the
reason in the result, while the worker's API keeps answering; under a daemon that is not root too,
/tmp and /dev/shm hold together no more than the job's memory."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

import conftest
from cli_util import Daemon, free_port, free_port_pair, http_call, wait_for_api, write_config
from conftest import Node, marrowfen_bin
from node_util import LOCAL_WORKER, NodeDaemon, sleeper, wait_no_processes
from test_compute_local import Api, git, limit_job, make_repo

OTHER_MARK = "other-repo-file-5d81a3"
HOME_MARK = "daemon-home-file-93c0e7"
ENV_MARK = "daemon-env-value-4b27d0"


def start(tmp_path, repos, extra=LOCAL_WORKER):
    node = Node(tmp_path / "w")
    # A variable of the daemon's own environment, which no job may see.
    node.env["MW_DAEMON_ENV_PROBE"] = ENV_MARK
    d = NodeDaemon(node, repos=repos, extra=extra)
    return node, d, Api(d)


def test_a_job_sees_only_the_system_and_its_own_folder(tmp_path):
    proj, other = tmp_path / "proj", tmp_path / "other"
    make_repo(proj, "name: unused\n")
    make_repo(other, "name: unused\n")
    (other / "notes.txt").write_text(OTHER_MARK + "\n")
    node, d, api = start(tmp_path, [("proj", proj, False), ("other", other, False)])
    try:
        (node.home / "private.txt").write_text(HOME_MARK + "\n")
        data = node.root / "data"
        probe = "\n".join([
            f"cat '{other}/notes.txt' 2>/dev/null || echo no-other-repo",
            f"cat '{other}/README' 2>/dev/null || echo no-other-readme",
            f"cat '{node.home}/private.txt' 2>/dev/null || echo no-daemon-home",
            f"ls -A '{data}'",
            "wc -c < /etc/shadow",
            "ls /root 2>/dev/null || echo no-root",
            "id -u",
            # Its own HOME is in its folder and takes writes.
            "echo cached > \"$HOME/.probe\" && cat \"$HOME/.probe\"",
            "cat README",
            # Its environment is its own: nothing of the daemon's.
            "echo \"${MW_DAEMON_ENV_PROBE-no-daemon-env}:${XDG_RUNTIME_DIR-no-runtime-dir}\"",
        ])
        view = api.wait_finished(api.submit(limit_job("look", probe))["id"])
        assert view["status"] == "completed", view
        lines = view["result"]["stdout_tail"].splitlines()
        # A root daemon's job runs as a user of its own, which no account holds; another daemon's as
        # the daemon's own user.
        uid = lines[7] if os.geteuid() == 0 else str(os.geteuid())
        if os.geteuid() == 0:
            assert uid.isdigit() and int(uid) not in (0, 65534), lines
            assert all(line.split(":")[2] != uid for line in open("/etc/passwd") if line.count(":") >= 2)
        assert lines == ["=== s ===", "no-other-repo", "no-other-readme", "no-daemon-home", "jobs", "0", "no-root",
                         uid, "cached", "hello from the repo", "no-daemon-env:no-runtime-dir"], view["result"]
        text = json.dumps(view)
        assert OTHER_MARK not in text and HOME_MARK not in text and ENV_MARK not in text
    finally:
        d.stop()


def test_a_job_runs_where_the_program_sits_beside_the_data_folder_in_a_private_folder(tmp_path, monkeypatch):
    # The node's whole folder in a folder of /tmp that only its owner may enter, the program
    # beside the data folder that holds the job folders.
    private = tempfile.mkdtemp(prefix="mf-private-", dir="/tmp")
    try:
        root = os.path.join(private, "w")
        os.mkdir(root)
        program = os.path.join(root, "marrowfen")
        try:
            os.link(conftest.marrowfen_bin(), program)
        except OSError:
            shutil.copy2(conftest.marrowfen_bin(), program)
        monkeypatch.setattr(conftest, "BIN_DIR", conftest.Path(root))
        proj = tmp_path / "proj"
        make_repo(proj, "name: unused\n")
        node = Node(conftest.Path(root))
        d = NodeDaemon(node, repos=[("proj", proj, False)], extra=LOCAL_WORKER)
        try:
            api = Api(d)
            probe = "\n".join([
                f"test -e '{program}' || echo program-not-at-its-path",
                f"ls -A '{root}/data'",
                "marrowfen peer list > /dev/null && echo cli-works",
                "cat README",
            ])
            view = api.wait_finished(api.submit(limit_job("private", probe))["id"])
            assert view["status"] == "completed", view
            assert view["result"]["stdout_tail"].splitlines() == [
                "=== s ===", "program-not-at-its-path", "jobs", "cli-works", "hello from the repo"], view["result"]
        finally:
            d.stop()
    finally:
        shutil.rmtree(private, ignore_errors=True)


class Listener:
    """A loopback TCP listener of the test's, answering every connection with a mark."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.reached = 0
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.reached += 1
            conn.sendall(b"loopback-service")
            conn.close()

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(5)


def test_a_job_reaches_the_api_and_no_other_loopback_service(tmp_path):
    proj = tmp_path / "proj"
    make_repo(proj, "name: unused\n")
    node, d, api = start(tmp_path, [("proj", proj, False)])
    service = Listener()
    try:
        probe = "\n".join([
            "python3 - <<'EOF'",
            "import socket, urllib.request",
            f"url = 'http://127.0.0.1:{d.api_port}/api/id'",
            "print('api', urllib.request.urlopen(url, timeout=10).status)",
            "try:",
            f"    socket.create_connection(('127.0.0.1', {service.port}), 3).recv(64)",
            "    print('service reached')",
            "except OSError:",
            "    print('service refused')",
            "EOF",
            "marrowfen peer list > /dev/null && echo cli-works",
        ])
        view = api.wait_finished(api.submit(limit_job("net", probe))["id"])
        assert view["status"] == "completed", view
        assert view["result"]["stdout_tail"].splitlines() == ["=== s ===", "api 200", "service refused", "cli-works"], \
            view["result"]
        assert service.reached == 0
    finally:
        service.close()
        d.stop()


def test_bombs_end_at_their_bound_with_the_reason(tmp_path):
    proj = tmp_path / "proj"
    make_repo(proj, "name: unused\n")
    node, d, api = start(tmp_path, [("proj", proj, False)])
    answered, failures, stop = [], [], threading.Event()

    def poll_id():
        while not stop.is_set():
            try:
                status, _ = http_call(f"http://127.0.0.1:{d.api_port}/api/id", timeout=5)
                (answered if status == 200 else failures).append(status)
            except OSError as e:
                failures.append(str(e))
            time.sleep(0.2)

    poller = threading.Thread(target=poll_id, daemon=True)
    poller.start()
    try:
        sleeps = {name: sleeper(3000) for name in ("memory", "tmp", "fork")}
        cases = [
            ("memory", f"python3 -c \"b = b'x' * (3 << 30)\"\n{sleeps['memory']}", -1, "memory limit of 512 MB reached"),
            # What /tmp holds is memory of the job: its 512 MB end it before the 1024 MB disk quota
            # (the quota's own bound on /tmp is in the runner's tests).
            ("tmp", f"dd if=/dev/zero of=/tmp/fill bs=1M count=3072 2>/dev/null || true\n{sleeps['tmp']}", -1,
             "memory limit of 512 MB reached"),
            ("fork", f"b() {{ b & b & wait; }}\nb 2>/dev/null\n{sleeps['fork']}", -1, "process limit of 512 reached"),
        ]
        jobs = [(api.submit(limit_job(name, run, timeout=120))["id"], name, code, reason)
                for name, run, code, reason in cases]
        for job, name, code, reason in jobs:
            started = time.monotonic()
            view = api.wait_finished(job, timeout=60)
            r = view["result"]
            assert view["status"] == "failed" and r["exit_code"] == code, (name, view)
            assert r["stderr_tail"].endswith(f"marrowfen: job ended: {reason}\n"), (name, r["stderr_tail"])
            assert time.monotonic() - started < 60
        for line in sleeps.values():
            assert wait_no_processes(line)
    finally:
        stop.set()
        poller.join(10)
        d.stop()
    assert answered and not failures, failures


MULTICAST_PROBE = """
python3 - <<'END'
import socket
to = ('224.0.0.1', {port})
for call in ('sendto', 'connect'):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # The loopback's interface: the datagram stays on this machine, whatever the fence does.
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('127.0.0.1'))
    try:
        if call == 'sendto':
            s.sendto(b'multicast', to)
        else:
            s.connect(to)
            s.send(b'multicast')
        print(call, 'sent')
    except PermissionError:
        print(call, 'fenced')
END
"""


def multicast_to(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.sendto(b"control", ("224.0.0.1", port))
    s.close()


def heard(sock, wait=1.0):
    got = []
    sock.settimeout(wait)
    try:
        while True:
            got.append(sock.recv(64))
    except OSError:
        return got


@pytest.mark.skipif(os.geteuid() != 0, reason="the fence of network jobs needs a root daemon")
def test_a_network_job_reaches_no_service_of_the_machine_by_multicast(tmp_path):
    # The machine's UDP service, on every address.
    service = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    service.bind(("0.0.0.0", 0))
    port = service.getsockname()[1]
    proj = tmp_path / "proj"
    make_repo(proj, "name: unused\n")
    run = "".join(f"          {line}\n" for line in MULTICAST_PROBE.format(port=port).strip().splitlines())
    workflow = ("on: workflow_dispatch\njobs:\n  probe:\n    network: true\n    cpu: 1\n    ram-mb: 512\n"
                "    disk_mb: 512\n    steps:\n      - run: |\n" + run)
    (proj / ".marrowfen" / "workflows").mkdir(parents=True)
    (proj / ".marrowfen" / "workflows" / "net.yml").write_text(workflow)
    git(proj, "add", "-A")
    git(proj, "commit", "-q", "-m", "network probe")
    node, d, api = start(tmp_path, [("proj", proj, False)],
                         extra=LOCAL_WORKER.replace("[compute]\n", "[compute]\nallow_network_jobs = true\n"))
    try:
        status, body = api.call("POST", "/api/repos/proj/workflows/dispatch",
                                {"workflow": None, "branch": None, "tag": None, "commit_sha": None, "inputs": {}})
        assert status == 200, body
        [run] = body["runs"]
        [job] = run["job_ids"]
        view = api.wait_finished(job)
        assert view["status"] == "completed", view
        assert view["result"]["stdout_tail"].splitlines()[-2:] == ["sendto fenced", "connect fenced"], view["result"]
        assert heard(service) == []
        # The way is open to everyone else on the machine: the test's own datagram is heard.
        multicast_to(port)
        assert heard(service, 10) == [b"control"]
    finally:
        service.close()
        d.stop()


class UserDaemon(Daemon):
    """`marrowfen daemon` of a node, run as the unprivileged user `uid`."""

    def __init__(self, node, uid):
        self.log_path = node.root / f"daemon-{time.monotonic_ns()}.log"
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([marrowfen_bin(), "daemon"], env=node.env, stdout=self.log, stderr=subprocess.STDOUT,
                                     user=uid, group=uid, extra_groups=[])


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to start a daemon as another user")
def test_tmp_and_shm_count_against_the_memory_of_a_daemon_that_is_not_root():
    uid = 4326
    # Not under pytest's own folder, which only root may enter.
    base = Path(tempfile.mkdtemp(prefix="mf-user-daemon-"))
    os.chmod(base, 0o755)
    d = None
    try:
        node = Node(base / "w")
        make_repo(base / "proj", "name: unused\n")
        for path in [base, *base.rglob("*")]:
            os.lchown(path, uid, uid)
        node.run("init", check=True, user=uid, group=uid, extra_groups=[])
        api_port, p2p_port = free_port(), free_port_pair()
        # A submitted job asks for 512 MB: its memory bound, which its /tmp and /dev/shm share.
        write_config(node, api_port, p2p_port, extra=LOCAL_WORKER.replace("max_ram_mb = 2048", "max_ram_mb = 512"))
        cfg = node.config_dir / "config.toml"
        cfg.write_text(cfg.read_text().replace("repos = []\n", "") +
                       f'\n[[repos]]\nname = "proj"\npath = "{base / "proj"}"\nowner = "{"0" * 64}"\nseeding = false\n')
        os.lchown(cfg, uid, uid)
        d = UserDaemon(node, uid)
        wait_for_api(api_port, d.proc)
        api = Api(SimpleNamespace(api_port=api_port, node=node))
        # 300 MiB in each: the second write fails once both hold 512.
        fill = ("dd if=/dev/zero of=/tmp/fill bs=1M count=300 2>/dev/null || exit 3\necho tmp-written\n"
                "dd if=/dev/zero of=/dev/shm/fill bs=1M count=300 2>/dev/null || exit 3\necho shm-written")
        view = api.wait_finished(api.submit(limit_job("fill", fill))["id"])
        r = view["result"]
        assert r["exit_code"] == 3 and r["stdout_tail"].splitlines() == ["=== s ===", "tmp-written"], view
    finally:
        if d:
            d.kill()
        shutil.rmtree(base, ignore_errors=True)
