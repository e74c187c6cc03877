"""The request guards and the graceful shutdown of the API."""
import socket
import time

import pytest

from api_util import Api, read_to_end


@pytest.fixture
def api(tmp_path):
    a = Api(tmp_path / "a").start()
    yield a
    a.stop()


def test_rate_limit_per_address(api):
    for i in range(60):
        assert api.request("POST", "/api/nothing").status == 405, i
    r = api.request("POST", "/api/daemon/shutdown", headers=api.auth())
    assert r.status == 429 and r.body == b"rate limit exceeded"
    assert r.headers["content-type"] == "text/plain; charset=utf-8"
    assert 1 <= int(r.headers["retry-after"]) <= 60
    # Refused before the body is read, so even an oversized body gets the 429.
    r = api.request("POST", "/api/profile", body=b"x" * (3 * 1024 * 1024), headers={"content-type": "application/json"})
    assert r.status == 429
    # Reads from the same address and writes from another address are counted apart.
    assert api.request("GET", "/api/id").status == 200
    assert api.request("POST", "/api/nothing", source="127.0.0.2").status == 405
    r = api.request("POST", "/api/profile", source="127.0.0.2", headers=api.auth(), json_body={"display_name": "n"})
    assert r.status == 200
    assert api.proc.poll() is None


def raw_request(port, data: bytes, source="127.0.0.1"):
    s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    s.sendall(data)
    return s


def read_reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return head.split(b"\r\n")[0], body


def test_shutdown_drains_an_open_request(api):
    body = b'{"display_name":"drained"}'
    head = (f"POST /api/profile HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {api.token}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    # A request in progress (head sent, body not yet) and an idle keep-alive connection.
    busy = raw_request(api.api_port, head)
    idle = raw_request(api.api_port, b"GET /api/id HTTP/1.1\r\nHost: x\r\n\r\n")
    assert read_reply(idle)[0] == b"HTTP/1.1 200 OK"
    time.sleep(0.2)

    r = api.request("POST", "/api/daemon/shutdown", headers=api.auth())
    assert r.status == 200 and r.json() == {"status": "shutting-down", "version": "0.1.11"}
    deadline = time.time() + 5
    while "draining connections" not in api.logs() and time.time() < deadline:
        time.sleep(0.05)
    assert "API shutdown signal received; draining connections" in api.logs()
    # The idle connection is closed; new connections are refused; the open request still runs.
    assert idle.recv(1) == b""
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", api.api_port), timeout=2)
    assert api.proc.poll() is None
    busy.sendall(body)
    status, answer = read_reply(busy)
    assert status == b"HTTP/1.1 200 OK" and b'"display_name":"drained"' in answer
    assert api.proc.wait(10) == 0


def test_oversized_head_and_unknown_framing_are_refused_and_closed(api):
    cases = [
        # request bytes, status line, body
        (b"GET /api/id HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n",
         b"HTTP/1.1 431 Request Header Fields Too Large", b"request header fields too large"),
        # A body of unknown length: what follows must not be read as a second request.
        (b"POST /api/profile HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Type: application/json\r\n\r\n"
         b"GET /api/id HTTP/1.1\r\nHost: x\r\n\r\n",
         b"HTTP/1.1 400 Bad Request", b"unsupported transfer-encoding: only chunked is accepted"),
        (b"POST /api/profile HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         b"HTTP/1.1 400 Bad Request", b"unsupported transfer-encoding: only chunked is accepted"),
    ]
    for data, status, body in cases:
        s = raw_request(api.api_port, data)
        got = read_to_end(s)
        s.close()
        assert got.startswith(status + b"\r\n"), got[:200]
        assert got.endswith(b"\r\n\r\n" + body), got[:300]
        assert got.count(b"HTTP/1.1 ") == 1
    # Chunked bodies still read.
    chunk = b'{"display_name":"chunky"}'
    s = raw_request(api.api_port, (f"POST /api/profile HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {api.token}\r\n"
                                   "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n").encode()
                    + f"{len(chunk):x}\r\n".encode() + chunk + b"\r\n0\r\n\r\n")
    status, answer = read_reply(s)
    s.close()
    assert status == b"HTTP/1.1 200 OK" and b'"display_name":"chunky"' in answer
    assert api.proc.poll() is None


def test_one_address_cannot_hold_every_connection(api):
    # Idle connections from one address fill its share; one more is closed at once, unanswered,
    # while other addresses are served.
    held = [raw_request(api.api_port, b"", source="127.0.0.3") for _ in range(64)]
    try:
        time.sleep(0.5)
        extra = raw_request(api.api_port, b"", source="127.0.0.3")
        extra.settimeout(5)
        assert read_to_end(extra) == b""  # closed at once, not after the idle time
        assert api.request("GET", "/api/id", source="127.0.0.4").status == 200
        assert api.request("GET", "/api/id").status == 200
    finally:
        for s in held:
            s.close()
    # Their places come back once they close.
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            if api.request("GET", "/api/id", source="127.0.0.3").status == 200:
                break
        except (ConnectionError, OSError):
            time.sleep(0.1)
    else:
        raise AssertionError("the address never got a place back")


def test_the_configured_name_reaches_the_interface(tmp_path):
    """Under the name the configuration advertises, the browser gets the page and may change
    state; any other name stays refused."""
    a = Api(tmp_path / "a", extra='advertise_addr = "/dns4/Node.Example/tcp/9418"\n').start()
    try:
        port = a.api_port
        for host in (f"node.example:{port}", f"NODE.EXAMPLE:{port}", "node.example"):
            r = a.request("GET", "/", headers={"Host": host})
            assert r.status == 200 and r.headers["content-type"].startswith("text/html"), (host, r.status)
        for host in (f"evil.example:{port}", f"sub.node.example:{port}", f"node.example.evil:{port}"):
            r = a.request("GET", "/", headers={"Host": host})
            assert r.status == 421 and "set-cookie" not in r.headers, (host, r.status)
        body = {"display_name": "under its name"}
        r = a.request("POST", "/api/profile", headers={**a.auth(), "Origin": f"http://node.example:{port}"},
                      json_body=body)
        assert r.status == 200, r
        r = a.request("POST", "/api/profile", headers={**a.auth(), "Origin": f"http://evil.example:{port}"},
                      json_body=body)
        assert r.status == 403
    finally:
        a.stop()
