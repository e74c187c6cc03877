"""The browser interface served by a real daemon: the embedded files, the policy header, the
session cookie only for loopback clients, and every view in Debian's Chromium."""
import os
import shutil
from pathlib import Path

import pytest

from conftest import BIN_DIR, Node
from web_util import CSP, NetnsPair, WebDaemon, daemon_available, run_browser

# The whole daemon when this build has it, else the API server alone.
FULL = daemon_available()

# Screenshots of every view, kept beside the build's programs.
ARTIFACTS = Path(os.environ.get("MW_WEB_ARTIFACTS", BIN_DIR.parent / "artifacts" / "web"))
ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture
def daemon(node, tmp_path):
    d = WebDaemon(node, tmp_path)
    try:
        d.start(full=FULL)
        yield d
    finally:
        d.stop()


def web_file(name):
    return (ROOT / "mw-web" / name).read_bytes()


def test_paths_types_policy_and_cookie(daemon):
    page, script, style = web_file("index.html"), web_file("app.js"), web_file("app.css")
    cookie = f"marrowfen_session={daemon.token}; Path=/; HttpOnly; SameSite=Strict"
    cases = [
        # path, body, content type, cookie expected
        ("/", page, "text/html", True),
        ("/index.html", page, "text/html", True),
        ("/app.js", script, "text/javascript", False),
        ("/app.js?v=2", script, "text/javascript", False),
        ("//app.js", script, "text/javascript", False),
        ("/app.css", style, "text/css", False),
        ("/static/app.js", page, "text/html", True),
        ("/APP.JS", page, "text/html", True),
        ("/app%2Ejs", page, "text/html", True),
        ("/api/nothing", page, "text/html", True),
        ("/api/repos/", page, "text/html", True),
    ]
    for path, body, ctype, with_cookie in cases:
        status, headers, data = daemon.request("GET", path)
        assert (path, status, headers.get("content-type")) == (path, 200, ctype)
        assert data == body, path
        assert headers.get("content-security-policy") == CSP, path
        assert headers.get("set-cookie") == (cookie if with_cookie else None), path
        for h in ("cache-control", "etag", "last-modified"):
            assert h not in headers, (path, h)

    # Any loopback address gets the cookie.
    status, headers, _ = daemon.request("GET", "/", host="127.0.0.2")
    assert status == 200 and headers.get("set-cookie") == cookie

    status, headers, data = daemon.request("HEAD", "/")
    assert status == 200 and data == b"" and headers["content-type"] == "text/html"
    assert headers.get("set-cookie") == cookie

    status, headers, data = daemon.request("POST", "/api/nothing", b"{}", {"content-type": "application/json"})
    assert status == 405 and data == b""

    # The cookie passes the local check of a route that needs it.
    body = b'{"display_name": "web"}'
    status, _, _ = daemon.request("POST", "/api/profile", body, {"content-type": "application/json"})
    assert status == 401
    status, _, _ = daemon.request("POST", "/api/profile", body,
                                  {"content-type": "application/json", "cookie": f"marrowfen_session={daemon.token}"})
    assert status == 200


def test_views_in_chromium(daemon):
    repos = daemon.has_repo_routes() and daemon.has_proposal_routes()
    if repos:
        daemon.proposals = daemon.add_proposals()
    base = f"http://127.0.0.1:{daemon.api_port}"
    r = run_browser(daemon.expectations(base=base, repos=repos), base, ARTIFACTS)
    assert r.returncode == 0, r.stdout + r.stderr
    views = ["identity", "network", "offline"]
    if repos:
        views += ["repos", "proposals-merge-requests", "proposals-patches", "repo-tools-commits",
                  "repo-tools-access", "repo-notes-access"]
    for view in views:
        assert (ARTIFACTS / f"daemon-{view}.png").stat().st_size > 0, view


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("ip"), reason="needs root for network namespaces")
def test_client_from_another_machine_gets_no_cookie(tmp_path):
    pair = NetnsPair()
    d = None
    try:
        d = WebDaemon(Node(tmp_path / "n"), tmp_path, netns=pair.server)
        d.start(full=FULL)
        # Inside the daemon's namespace, its loopback still gets the cookie.
        status, headers, _ = d.request("GET", "/")
        assert status == 200 and headers.get("set-cookie", "").startswith("marrowfen_session=")
        # From the other namespace over the veth link: the page, no cookie.
        status, headers, data = d.request("GET", "/", host=pair.server_ip, netns=pair.client)
        assert status == 200 and data == web_file("index.html")
        assert headers.get("content-security-policy") == CSP
        assert "set-cookie" not in headers
        # The browser there: no cookie; public reads work, the revoke action fails with its toast.
        repos = d.has_repo_routes() and d.has_proposal_routes()
        if repos:
            d.proposals = d.add_proposals()
        base = f"http://{pair.server_ip}:{d.api_port}"
        r = run_browser(d.expectations(remote=True, base=base, repos=repos), base, ARTIFACTS, netns=pair.client)
        assert r.returncode == 0, r.stdout + r.stderr
    finally:
        if d:
            d.stop()
        pair.close()
