"""Helpers for driving git through git-remote-marrowfen."""
import os
import subprocess
from pathlib import Path

from conftest import BIN_DIR


def git(*args, cwd=None, env=None, check=True, input=None):
    r = subprocess.run(["git", *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=120, input=input)
    if check and r.returncode != 0:
        raise AssertionError(f"git {' '.join(args)} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    return r


def git_env(node, daemon_url=None):
    """Environment for a git user whose helper talks to `daemon_url`."""
    e = dict(node.env)
    e["PATH"] = f"{BIN_DIR}:{e.get('PATH', '/usr/bin:/bin')}"
    e["GIT_AUTHOR_NAME"] = e["GIT_COMMITTER_NAME"] = "Tester"
    e["GIT_AUTHOR_EMAIL"] = e["GIT_COMMITTER_EMAIL"] = "tester@example.invalid"
    e["GIT_CONFIG_NOSYSTEM"] = "1"
    e["GIT_TERMINAL_PROMPT"] = "0"
    if daemon_url:
        e["MARROWFEN_DAEMON_URL"] = daemon_url
    return e


def make_repo(path: Path, env, files=None, branch="main"):
    path.mkdir(parents=True, exist_ok=True)
    git("init", "-q", "-b", branch, str(path), env=env)
    for name, text in (files or {"README.md": "hello\n"}).items():
        f = path / name
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_text(text)
    git("add", "-A", cwd=path, env=env)
    git("commit", "-q", "-m", "initial", cwd=path, env=env)
    return path


def commit_file(repo: Path, env, name, text, message=None):
    (repo / name).write_text(text)
    git("add", name, cwd=repo, env=env)
    git("commit", "-q", "-m", message or f"change {name}", cwd=repo, env=env)
    return git("rev-parse", "HEAD", cwd=repo, env=env).stdout.strip()


def refs_of(repo: Path, env):
    out = git("for-each-ref", "--format=%(objectname) %(refname)", cwd=repo, env=env).stdout
    return dict(reversed(line.split(" ", 1)) for line in out.splitlines() if line)
