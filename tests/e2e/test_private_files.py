"""Files the daemon streams a body into are its user's alone while they fill, whatever the umask."""
import os
import socket
import stat
import time

from api_util import Api


def test_an_upload_fills_a_file_of_the_daemon_users_alone(tmp_path):
    old = os.umask(0o022)
    try:
        api = Api(tmp_path / "a").start()
    finally:
        os.umask(old)
    s = None
    try:
        s = socket.create_connection(("127.0.0.1", api.api_port), timeout=10)
        head = (f"POST /api/blobs/upload HTTP/1.1\r\nHost: x\r\nauthorization: Bearer {api.token}\r\n"
                "content-type: application/octet-stream\r\ncontent-length: 100000\r\n\r\n").encode()
        # Part of the body only: the upload stays in its temporary file.
        s.sendall(head + b"x" * 1000)
        blobs = tmp_path / "a" / "data" / "blobs"
        deadline = time.monotonic() + 30
        staged = []
        while not staged and time.monotonic() < deadline:
            staged = list(blobs.glob("upload.tmp-*")) if blobs.exists() else []
            time.sleep(0.1)
        assert staged, "no upload file appeared"
        assert [stat.S_IMODE(p.stat().st_mode) for p in staged] == [0o600]
    finally:
        if s:
            s.close()
        api.stop()
