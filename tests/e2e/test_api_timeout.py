"""A request that has not produced its answer after 60 seconds gets 408; a head gets 10."""
import socket
import time

import pytest

from api_util import Api
from test_api_guards import read_reply


# The clone's own longer limit starts only once its caller is known: a body withheld by a caller
# without credentials meets the common limit.
@pytest.mark.parametrize("path", ["/api/profile", "/api/repos/clone"])
def test_request_held_past_sixty_seconds(tmp_path, path):
    api = Api(tmp_path / "a").start()
    try:
        # The body never comes: reading it is part of the request's time.
        s = socket.create_connection(("127.0.0.1", api.api_port), timeout=90)
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n".encode()
                  + b"Content-Length: 100\r\n\r\n{")
        t0 = time.time()
        status, body = read_reply(s)
        elapsed = time.time() - t0
        assert status == b"HTTP/1.1 408 Request Timeout"
        assert body == b"request timed out"
        assert 59 <= elapsed < 75
        # The server goes on serving.
        assert api.request("GET", "/api/id").status == 200
    finally:
        api.stop()


def test_head_trickled_past_ten_seconds(tmp_path):
    api = Api(tmp_path / "a").start()
    try:
        # A byte every few seconds never completes the head: a head has 10 seconds, far less than a
        # request's 60, so that slow senders cannot hold connections for long.
        s = socket.create_connection(("127.0.0.1", api.api_port), timeout=5)
        t0 = time.time()
        s.sendall(b"GET /api/id HTTP/1.1\r\n")
        answer = b""
        while not answer and time.time() - t0 < 40:
            try:
                answer = s.recv(65536)
            except socket.timeout:
                s.sendall(b"X")
        s.settimeout(10)
        while not answer.endswith(b"request timed out"):
            more = s.recv(65536)
            if not more:
                break
            answer += more
        status, body = answer.split(b"\r\n", 1)[0], answer.partition(b"\r\n\r\n")[2]
        elapsed = time.time() - t0
        assert status == b"HTTP/1.1 408 Request Timeout"
        assert body == b"request timed out"
        assert 9 <= elapsed < 20
        assert api.request("GET", "/api/id").status == 200
    finally:
        api.stop()
