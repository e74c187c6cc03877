"""Other programs of the machine holding idle connections to the API from 127.0.0.1 (the address
the command line and the git helper come from) lock its user out of nothing: the connection idle
longest gives way to a new one, and the address still holds no more than its share."""
import select
import socket
import time

from exchange_util import git, hosting_node
from test_api_guards import read_reply

PER_ADDRESS = 64


def idle_connection(port):
    """A connection that asked once and keeps its socket open, as a kept-alive client does."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /api/id HTTP/1.1\r\nHost: x\r\n\r\n")
    status, _ = read_reply(s)
    assert status == b"HTTP/1.1 200 OK", status
    return s


def still_open(held):
    """The sockets the daemon has not closed: a closed one reads as ready (end of file or reset)."""
    ready, _, _ = select.select(held, [], [], 0.5)
    return [s for s in held if s not in ready]


def test_idle_connections_leave_room_for_the_cli_and_the_git_helper(tmp_path):
    a = hosting_node(tmp_path)
    held = []
    try:
        held = [idle_connection(a.api_port) for _ in range(PER_ADDRESS)]
        # Older than the moment a connection just answered has to send its next request.
        time.sleep(2)
        # A command that only the running daemon can answer, with the local user's token.
        r = a.node.run("login")
        assert r.returncode == 0 and "/login?code=" in r.stdout, (r.stdout, r.stderr)
        env = a.git_env()
        r = git("ls-remote", f"marrowfen://{a.peer_id}/proj", env=env, cwd=tmp_path)
        assert f"{a.head}\trefs/heads/main" in r.stdout, r.stdout
        work = tmp_path / "work"
        git("clone", "-q", f"marrowfen://{a.peer_id}/proj", str(work), env=env)
        assert (work / "f").read_text() == "one\n"
        # The newcomers took the places of the idle ones: the address still holds at most its share.
        more = []
        for _ in range(PER_ADDRESS):
            s = socket.create_connection(("127.0.0.1", a.api_port), timeout=10)
            more.append(s)
        held += more
        time.sleep(1)
        assert len(still_open(held)) <= PER_ADDRESS
        assert a.daemon.proc.poll() is None
    finally:
        for s in held:
            s.close()
        a.stop()
