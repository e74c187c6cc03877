"""A request that has not produced its answer after 60 seconds gets 408."""
import socket
import time

from api_util import Api
from test_api_guards import read_reply


def test_request_held_past_sixty_seconds(tmp_path):
    api = Api(tmp_path / "a").start()
    try:
        # The body never comes: reading it is part of the request's time.
        s = socket.create_connection(("127.0.0.1", api.api_port), timeout=90)
        s.sendall(b"POST /api/profile HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 100\r\n\r\n{")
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
