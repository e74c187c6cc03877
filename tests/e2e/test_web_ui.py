"""The browser interface served by a real daemon: the embedded files, the policy header, the
session cookie only through a one-time login link opened on this machine, and every view in
Debian's Chromium."""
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
    cases = [
        # path, body, content type
        ("/", page, "text/html"),
        ("/index.html", page, "text/html"),
        ("/app.js", script, "text/javascript"),
        ("/app.js?v=2", script, "text/javascript"),
        ("//app.js", script, "text/javascript"),
        ("/app.css", style, "text/css"),
        ("/static/app.js", page, "text/html"),
        ("/APP.JS", page, "text/html"),
        ("/app%2Ejs", page, "text/html"),
        ("/api/nothing", page, "text/html"),
        ("/api/repos/", page, "text/html"),
    ]
    for path, body, ctype in cases:
        status, headers, data = daemon.request("GET", path)
        assert (path, status, headers.get("content-type")) == (path, 200, ctype)
        assert data == body, path
        assert headers.get("content-security-policy") == CSP, path
        # Any user of the machine may load the page: it carries no credential.
        assert "set-cookie" not in headers, path
        for h in ("cache-control", "etag", "last-modified"):
            assert h not in headers, (path, h)

    status, headers, data = daemon.request("HEAD", "/")
    assert status == 200 and data == b"" and headers["content-type"] == "text/html"
    assert "set-cookie" not in headers

    status, headers, data = daemon.request("POST", "/api/nothing", b"{}", {"content-type": "application/json"})
    assert status == 405 and data == b""


def test_login_link_gives_the_session_once(daemon):
    cookie = f"marrowfen_session={daemon.session_value()}; Path=/; HttpOnly; SameSite=Strict"

    # Without a code: a page that says how to log in, and no cookie.
    status, headers, data = daemon.request("GET", "/login")
    assert status == 200 and headers["content-type"].startswith("text/html")
    assert b"marrowfen login" in data and "set-cookie" not in headers
    assert headers.get("content-security-policy") == CSP

    # The link the daemon printed at start works once.
    printed = [line.split(": ", 1)[1] for line in (daemon.node.root / "daemon.log").read_text().splitlines()
               if line.startswith("Browser interface (this link logs in once): ")]
    links = printed + [daemon.login_link()]
    assert len(links) == (2 if FULL else 1)
    for link in links:
        path = link.removeprefix(f"http://127.0.0.1:{daemon.api_port}")
        status, headers, data = daemon.request("HEAD", path)
        assert status == 200 and "set-cookie" not in headers  # a HEAD leaves the code
        status, headers, _ = daemon.request("GET", path)
        assert (status, headers.get("location"), headers.get("set-cookie")) == (303, "/", cookie)
        status, headers, data = daemon.request("GET", path)
        assert status == 403 and "set-cookie" not in headers and b"marrowfen login" in data
    # Any loopback address may log in.
    status, headers, _ = daemon.request("GET", daemon.login_link().removeprefix(f"http://127.0.0.1:{daemon.api_port}"),
                                        host="127.0.0.2")
    assert status == 303 and headers.get("set-cookie") == cookie
    # A made-up code does nothing.
    status, headers, _ = daemon.request("GET", "/login?code=" + "A" * 32)
    assert status == 403 and "set-cookie" not in headers

    # Links are handed out only for the API token.
    for headers in ({}, {"authorization": "Bearer " + "A" * 32}, {"cookie": f"marrowfen_session={daemon.token}"}):
        assert daemon.request("POST", "/api/session/login-link", b"", headers)[0] == 401
    assert daemon.node.run("login", env={"HOME": str(daemon.node.root / "elsewhere")}).returncode != 0

    # The session passes the local check of a route that needs it; the API token as a cookie
    # and the session value as a bearer token do not.
    body = b'{"display_name": "web"}'
    for headers, expected in (({}, 401),
                              ({"cookie": f"marrowfen_session={daemon.token}"}, 401),
                              ({"authorization": f"Bearer {daemon.session_value()}"}, 401),
                              ({"cookie": f"theme=dark; marrowfen_session={daemon.session_value()}"}, 200)):
        status, _, _ = daemon.request("POST", "/api/profile", body, {"content-type": "application/json", **headers})
        assert status == expected, headers


def test_views_in_chromium(daemon):
    repos, collab = daemon.routes_present()
    if collab:
        daemon.proposals = daemon.add_proposals()
    base = f"http://127.0.0.1:{daemon.api_port}"
    expect = daemon.expectations(base=base, repos=repos, collab=collab)
    expect["login_url"] = daemon.login_link()
    r = run_browser(expect, base, ARTIFACTS)
    assert r.returncode == 0, r.stdout + r.stderr
    views = ["identity", "network", "offline"]
    if repos:
        views += ["repos", "repo-tools-commits", "repo-notes-commits"]
    if collab:
        views += ["proposals-merge-requests", "proposals-patches", "repo-tools-access", "repo-notes-access"]
    for view in views:
        assert (ARTIFACTS / f"daemon-{view}.png").stat().st_size > 0, view


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("ip"), reason="needs root for network namespaces")
def test_client_from_another_machine_gets_no_cookie(tmp_path):
    pair = NetnsPair()
    d = None
    try:
        d = WebDaemon(Node(tmp_path / "n"), tmp_path, netns=pair.server)
        d.start(full=FULL)
        # Inside the daemon's namespace, its loopback still logs in with a link.
        status, headers, _ = d.request("GET", d.login_path())
        assert status == 303 and headers.get("set-cookie", "").startswith("marrowfen_session=")
        # From the other namespace over the veth link: the page, no cookie, not even with a live link.
        status, headers, data = d.request("GET", "/", host=pair.server_ip, netns=pair.client)
        assert status == 200 and data == web_file("index.html")
        assert headers.get("content-security-policy") == CSP
        assert "set-cookie" not in headers
        status, headers, _ = d.request("GET", d.login_path(), host=pair.server_ip, netns=pair.client)
        assert status == 403 and "set-cookie" not in headers
        # The browser there: no cookie; public reads work, the revoke action fails with its toast.
        repos, collab = d.routes_present()
        if collab:
            d.proposals = d.add_proposals()
        base = f"http://{pair.server_ip}:{d.api_port}"
        expect = d.expectations(remote=True, base=base, repos=repos, collab=collab)
        expect["login_url"] = base + d.login_path()
        r = run_browser(expect, base, ARTIFACTS, netns=pair.client)
        assert r.returncode == 0, r.stdout + r.stderr
    finally:
        if d:
            d.stop()
        pair.close()
