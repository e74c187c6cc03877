"""Helpers for the node tests: daemons with seeded repositories, and waiting for log lines."""
import itertools
import os
import time

from cli_util import Daemon, free_port, free_port_pair, wait_for_api, write_config


# A worker that runs jobs as local processes, with the 1024 MB disk quota a submitted job asks for.
LOCAL_WORKER = """
[compute]
worker_enabled = true
max_cpu_cores = 2
max_ram_mb = 2048
max_disk_mb = 1024
docker_socket = "/nonexistent/docker.sock"
hourly_rate_sats = 1000
accepted_chains = ["lightning"]
wallets = {}
max_concurrent_jobs = 2
allowed_images = []
gpu_auto_detect = false
execution_mode = "local"
"""


def free_ports():
    """(API port, P2P port) for a daemon: the P2P port's next one, the git server's, free too."""
    api, p2p = free_port(), free_port_pair()
    while api in (p2p, p2p + 1):
        api = free_port()
    return api, p2p


class NodeDaemon:
    """`marrowfen daemon` of an initialised node on free loopback ports, mDNS off."""

    def __init__(self, node, repos=(), bootstrap=(), extra="", ports=None):
        node.run("init", check=True)
        self.node = node
        if ports:
            self.api_port, self.p2p_port = ports
        else:
            self.api_port, self.p2p_port = free_ports()
        self.git_port = self.p2p_port + 1
        repo_toml = "".join(
            f'\n[[repos]]\nname = "{name}"\npath = "{path}"\n'
            f'owner = "{"0" * 64}"\nseeding = {"true" if seeding else "false"}\n'
            for name, path, seeding in repos)
        write_config(node, self.api_port, self.p2p_port, bootstrap=bootstrap, extra=extra)
        cfg = node.config_dir / "config.toml"
        text = cfg.read_text().replace("repos = []\n", "")
        cfg.write_text(text + repo_toml)
        self.daemon = Daemon(node)
        wait_for_api(self.api_port, self.daemon.proc)

    @property
    def p2p_addr(self):
        return f"/ip4/127.0.0.1/tcp/{self.p2p_port}"

    def log(self):
        return self.daemon.output()

    def wait_log(self, text, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return
            time.sleep(0.1)
        raise AssertionError(f"log never showed {text!r}:\n{self.log()[-3000:]}")

    def stop(self):
        self.daemon.kill()


# Other checkouts run these same tests on this machine at the same time: a command line is known
# to be ours only when it carries a mark of this test process. `sleep` takes fractions, so a
# sleeper's mark is its duration's fractional part.
_MARK = f"{os.getpid():07d}"
_marks = itertools.count(1)


def sleeper(secs):
    """`sleep` for about `secs` seconds, with a command line no other test process has."""
    return f"sleep {secs}.{_MARK}{next(_marks):03d}"


def is_ours(cmdline):
    return cmdline.startswith("sleep ") and f".{_MARK}" in cmdline


def live_processes(cmdline):
    """Pids of the machine's processes (zombies left out) whose arguments, joined by spaces, are
    `cmdline`: a job's processes live in a PID namespace of their own, so their pids inside it
    mean nothing here."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().rstrip(b"\0").split(b"\0")
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[-1].split()[0]
        except OSError:
            continue
        if b" ".join(args).decode(errors="replace") == cmdline and state != "Z":
            found.append(int(entry))
    return found


def wait_empty(folder, timeout=10.0):
    """True once `folder` holds nothing: a finished job's folder leaves its name at once, and its
    files are removed on a thread of the daemon's own a moment later."""
    deadline = time.monotonic() + timeout
    while any(folder.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not any(folder.iterdir())


def wait_no_processes(cmdline, timeout=5.0):
    """True once no process runs `cmdline` (one of `sleeper`'s); the leftovers, ours by their
    mark, are killed when it stays false."""
    if not is_ours(cmdline):
        raise ValueError(f"{cmdline!r} carries no mark of this test process: use sleeper()")
    deadline = time.monotonic() + timeout
    while live_processes(cmdline) and time.monotonic() < deadline:
        time.sleep(0.1)
    left = live_processes(cmdline)
    for pid in left:
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    return not left
