#!/usr/bin/env python3
"""Job configuration JSON vectors: the compact form written by Python's own json module, with maps
in key order, every key present and absent values as null. Nothing of ours runs here."""
import hashlib
import json


def compact(v):
    # Python escapes exactly '"', '\\' and the control characters below U+0020 (short forms for
    # \b \t \n \f \r, else \u00xx in lower-case hex) and leaves every other character as it is.
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))


def step(name, run, condition="success", continue_on_error=False, working_directory=None, id=None):
    return {"name": name, "run": run, "condition": condition, "continue_on_error": continue_on_error,
            "working_directory": working_directory, "id": id}


def config(**kw):
    c = {"name": "", "steps": [], "docker_image": "", "timeout_secs": 0, "env": {}, "secrets": {},
         "artifacts": [], "outputs": {}, "services": [], "container": None, "job_token": ""}
    c.update(kw)
    return c


minimal = config(name="build", steps=[step("make", "make all")], docker_image="alpine:3", timeout_secs=600)
print("minimal", compact(minimal))

full = config(
    name="Bau \"ü\" \\ é",
    steps=[
        step("a\tb", "echo 1\necho 2\r\n", continue_on_error=True, working_directory="sub dir", id="s1"),
        step("ctl", "\x01\x08\x0c\x1f\x7f\u2028", condition={"expr": "needs.a.result == 'success'"}),
        step("last", "true", condition="always"),
    ],
    docker_image="ghcr.io/x/y:1",
    timeout_secs=18446744073709551615,
    env={"A": "1", "B": "two words", "PORT": "8080"},
    secrets={"TOKEN": "s3cr\u00e9t"},
    artifacts=["out/a.bin", "日本"],
    outputs={"ver": "${{ steps.s1.outputs.ver }}"},
    services=[{"name": "db", "image": "postgres:16", "env": {"POSTGRES_PASSWORD": "pw"},
               "ports": [{"container": 5432, "host": 15432, "ip": "0.0.0.0"}],
               "health": {"cmd": "pg_isready", "interval_secs": 5, "timeout_secs": 3, "retries": 4294967295}},
              {"name": "cache", "image": "redis", "env": {}, "ports": [], "health": None}],
    container={"image": "node:20", "credentials": {"username": "u", "password": "p\"w"},
               "env": {"NODE_ENV": "test"},
               "ports": [{"container": 8080, "host": None, "ip": None}],
               "volumes": [{"source": "cache", "target": "/cache", "read_only": True},
                           {"source": None, "target": "/tmp/x", "read_only": False}],
               "resources": {"nano_cpus": 1500000000, "memory_bytes": -1, "shm_bytes": None},
               "options": "--init"},
    job_token="mfj.abc.def",
)
text = compact(full).encode()
print("full.len", len(text))
print("full.sha256", hashlib.sha256(text).hexdigest())

image_only = {"image": "node:20", "credentials": None, "env": {}, "ports": [], "volumes": [],
              "resources": {"nano_cpus": None, "memory_bytes": None, "shm_bytes": None}, "options": ""}
print("image_only", compact(config(name="c", docker_image="node:20", timeout_secs=1, container=image_only)))
