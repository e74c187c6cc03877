"""A command that calls a route the daemon does not serve gets the browser interface's page; the
command line reads answers only when they are what a route gives, so it fails and names the route
instead of printing an empty result or taking the page for a download."""
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from api_util import Api

PAGE = b"<!doctype html><html><body>marrowfen</body></html>"

# One command per family that reads a GET answer; the route it names.
CASES = [
    (["compute", "offers"], "GET /api/compute/offers"),
    (["compute", "credit"], "GET /api/compute/credit"),
    (["compute", "status", "j1"], "GET /api/compute/jobs/j1"),
    (["compute", "download-artifact", "j1", "out.txt"], "GET /api/compute/jobs/j1/artifacts/out.txt"),
    (["model", "search"], "GET /api/models/search"),
    (["model", "info", "m1"], "GET /api/models/m1"),
    (["model", "acl", "m1"], "GET /api/models/m1/acl"),
    (["collection", "list"], "GET /api/collections"),
    (["collection", "info", "c1"], "GET /api/collections/c1"),
    (["workflow", "runs"], "GET /api/workflows/runs"),
    (["workflow", "show", "r1"], "GET /api/workflows/runs/r1"),
    (["workflow", "list", "repo1"], "GET /api/repos/repo1/workflows"),
    (["secrets", "repo1", "list"], "GET /api/repos/repo1/secrets"),
    (["acl", "show", "repo1"], "GET /api/repos/repo1/acl"),
    (["mr", "list", "repo1"], "GET /api/repos/repo1/merge-requests"),
    (["cache", "restore", "--key", "k1", "--path", "restored"], "GET /api/caches/k1"),
]


class PageEverywhere:
    """A daemon stand-in that answers every GET with the browser page, as an older daemon's
    fallback does for routes it lacks."""

    def __init__(self):
        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("content-type", "text/html; charset=utf-8")
                self.send_header("content-length", str(len(PAGE)))
                self.end_headers()
                self.wfile.write(PAGE)

            def log_message(self, *a):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def page():
    p = PageEverywhere()
    yield p
    p.close()


@pytest.mark.parametrize("args,route", CASES, ids=[" ".join(a) for a, _ in CASES])
def test_every_family_refuses_the_page(tmp_path, page, args, route):
    api = Api(tmp_path / "n")  # only its configuration and folders; the stand-in answers
    r = api.node.run("--config", str(api.config_path), "--identity", str(api.key_path), *args,
                     env={"MF_API_URL": page.url}, cwd=tmp_path)
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert f"the daemon does not serve {route}" in r.stderr
    assert "marrowfen</body>" not in r.stdout
    assert not (tmp_path / "out.txt").exists()
    assert not (tmp_path / "restored").exists() or not any((tmp_path / "restored").iterdir())


def test_real_daemon_fallback_is_not_taken_for_an_answer(tmp_path):
    api = Api(tmp_path / "n").start()
    try:
        # A GET no route matches still reaches the browser interface...
        r = api.request("GET", "/api/compute/no-such-view")
        assert r.status == 200 and r.headers["content-type"].startswith("text/html")
        # ...while every command's route is served now: the last one that was missing answers.
        r = api.request("GET", "/api/compute/offers", headers=api.auth())
        assert r.status == 200 and r.headers["content-type"].startswith("application/json"), r
        out = api.node.run("--config", str(api.config_path), "compute", "offers")
        assert out.returncode == 0 and "the daemon does not serve" not in out.stderr, out
    finally:
        api.stop()
