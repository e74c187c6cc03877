#!/usr/bin/env python3
"""A private Docker engine for tests.

Starts `dockerd` with its own data root, exec root, pid file and Unix socket in a fresh temporary
folder, inside a network namespace of its own (so that the bridges of service networks and every
packet between containers stay off the host's interfaces), together with a local image registry on
127.0.0.1 inside that namespace. The registry is filled with an image imported from a root built
from Debian's static busybox; nothing comes from an outside registry.

Two ways to run it:
  dockerd_harness.py serve            prints one JSON line with the engine's facts, then keeps the
                                      engine until standard input closes (its parent ended), and
                                      stops everything it started.
  dockerd_harness.py start STATE_DIR  the same in the background, for a CTest fixture: writes the
                                      JSON to STATE_DIR/engine.json once the engine answers.
  dockerd_harness.py stop STATE_DIR   stops what `start` started.
"""
import http.client
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BUSYBOX = "/usr/bin/busybox"
IMAGE_NAME = "mf/busybox"
IMAGE_TAG = "1"
SERVICE_IMAGE_NAME = "mf/busybox-svc"
REGISTRY_PORT = 5000  # a fresh namespace has every port free
MAX_LIFETIME_S = 3 * 3600  # a background engine whose stop never came ends by itself


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=30):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(self.timeout)
        s.connect(self.path)
        self.sock = s


def engine_get(sock_path, target):
    c = UnixHTTPConnection(sock_path, timeout=5)
    try:
        c.request("GET", target)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def log(msg):
    print(f"dockerd_harness: {msg}", file=sys.stderr, flush=True)


class Engine:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="mfdk-", dir="/tmp")
        self.netns = "mfdk-" + secrets.token_hex(4)
        self.netns_made = False
        self.dockerd = None
        self.registry = None
        self.sock = os.path.join(self.dir, "docker.sock")

    def ns(self, argv):
        return ["nsenter", f"--net=/run/netns/{self.netns}", "--"] + argv

    def start(self):
        subprocess.run(["ip", "netns", "add", self.netns], check=True)
        self.netns_made = True
        subprocess.run(["ip", "-n", self.netns, "link", "set", "lo", "up"], check=True)
        self._start_registry()
        self._start_dockerd()
        self._fill_registry()

    def _start_registry(self):
        root = os.path.join(self.dir, "registry")
        os.makedirs(root)
        cfg = os.path.join(self.dir, "registry.yml")
        with open(cfg, "w") as f:
            f.write("version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n"
                    f"    rootdirectory: {root}\nhttp:\n  addr: 127.0.0.1:{REGISTRY_PORT}\n")
        out = open(os.path.join(self.dir, "registry.log"), "w")
        self.registry = subprocess.Popen(self.ns(["docker-registry", "serve", cfg]),
                                         stdout=out, stderr=out, stdin=subprocess.DEVNULL)

    def _start_dockerd(self):
        out = open(os.path.join(self.dir, "dockerd.log"), "w")
        argv = ["dockerd",
                "--data-root", os.path.join(self.dir, "data"),
                "--exec-root", os.path.join(self.dir, "exec"),
                "--pidfile", os.path.join(self.dir, "dockerd.pid"),
                "-H", f"unix://{self.sock}",
                # The default bridge stays inside the namespace, as do service networks; no
                # packet filter rules and no masquerading, so nothing can route out of it.
                "--iptables=false", "--ip-masq=false",
                "--storage-driver", os.environ.get("MW_DOCKERD_STORAGE", "overlay2"),
                "--log-level", "warn"]
        self.dockerd = subprocess.Popen(self.ns(argv), stdout=out, stderr=out,
                                        stdin=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.dockerd.poll() is not None:
                raise RuntimeError("dockerd ended at start:\n" + self.tail("dockerd.log"))
            try:
                if engine_get(self.sock, "/_ping")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.2)
        raise RuntimeError("dockerd did not answer within 60 s:\n" + self.tail("dockerd.log"))

    def docker(self, *args, stdin=None):
        return subprocess.run(["/usr/bin/docker", "-H", f"unix://{self.sock}", *args],
                              input=stdin, check=True, capture_output=True)

    def _fill_registry(self):
        root = os.path.join(self.dir, "rootfs")
        for d in ("bin", "tmp", "etc", "proc", "sys", "dev", "workspace"):
            os.makedirs(os.path.join(root, d))
        os.chmod(os.path.join(root, "tmp"), 0o1777)
        shutil.copy2(BUSYBOX, os.path.join(root, "bin", "busybox"))
        names = subprocess.run([BUSYBOX, "--list"], check=True, capture_output=True,
                               text=True).stdout.split()
        for n in names:
            if n != "busybox":
                os.symlink("busybox", os.path.join(root, "bin", n))
        with open(os.path.join(root, "etc", "passwd"), "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n")
        with open(os.path.join(root, "etc", "group"), "w") as f:
            f.write("root:x:0:\nnogroup:x:65534:\n")
        tar = subprocess.run(["tar", "-C", root, "-c", "."], check=True,
                             capture_output=True).stdout
        ref = f"127.0.0.1:{REGISTRY_PORT}/{IMAGE_NAME}:{IMAGE_TAG}"
        self.docker("import", "--change", "ENV PATH=/bin", "-", ref, stdin=tar)
        # A service image: says it is up, becomes ready after READY_AFTER seconds (a file that
        # health checks test for), then serves /etc over HTTP on port 8080.
        svc = f"127.0.0.1:{REGISTRY_PORT}/{SERVICE_IMAGE_NAME}:{IMAGE_TAG}"
        cmd = ('CMD ["sh", "-c", "echo service up; sleep ${READY_AFTER:-1}; touch /tmp/ready; '
               'exec httpd -f -p 8080 -h /etc"]')
        self.docker("import", "--change", "ENV PATH=/bin", "--change", cmd, "-", svc, stdin=tar)
        for r in (ref, svc):
            self._push(r)
            # Tests must see real pulls: the engine starts without the images.
            self.docker("image", "rm", r)
        self.image = ref
        self.service_image = svc

    def _push(self, ref):
        deadline = time.monotonic() + 30
        while True:
            try:
                self.docker("push", ref)
                return
            except subprocess.CalledProcessError as e:
                if time.monotonic() > deadline:
                    raise RuntimeError("registry push failed: " + e.stderr.decode()
                                       + self.tail("registry.log"))
                time.sleep(0.3)

    def facts(self):
        return {"socket": self.sock, "registry": f"127.0.0.1:{REGISTRY_PORT}",
                "image": self.image, "service_image": self.service_image, "netns": self.netns, "dir": self.dir,
                "dockerd_pid": self.dockerd.pid, "docker_cli": "/usr/bin/docker"}

    def tail(self, name, n=4000):
        try:
            with open(os.path.join(self.dir, name), errors="replace") as f:
                return f.read()[-n:]
        except OSError:
            return ""

    def stop(self):
        if self.dockerd and self.dockerd.poll() is None:
            self.dockerd.send_signal(signal.SIGTERM)
            try:
                self.dockerd.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.dockerd.pid, signal.SIGKILL)
                self.dockerd.wait()
        if self.registry and self.registry.poll() is None:
            self.registry.terminate()
            try:
                self.registry.wait(10)
            except subprocess.TimeoutExpired:
                self.registry.kill()
                self.registry.wait()
        self._unmount_below(self.dir)
        if self.netns_made:
            subprocess.run(["ip", "netns", "del", self.netns], check=False)
        shutil.rmtree(self.dir, ignore_errors=True)

    @staticmethod
    def _unmount_below(path):
        # A killed engine can leave overlay and namespace mounts under its folder.
        try:
            with open("/proc/self/mounts") as f:
                points = [l.split()[1] for l in f]
        except OSError:
            return
        for p in sorted((p for p in points if p.startswith(path + "/")), reverse=True):
            subprocess.run(["umount", "-l", p], check=False, capture_output=True)


def serve(ready):
    eng = Engine()
    stop_now = []
    signal.signal(signal.SIGTERM, lambda *_: stop_now.append(1))
    try:
        eng.start()
        ready(eng.facts())
        started = time.monotonic()
        # Keep the engine until standard input closes, a stop signal comes or the lifetime ends.
        os.set_blocking(0, False)
        while not stop_now and time.monotonic() - started < MAX_LIFETIME_S:
            try:
                chunk = os.read(0, 4096)
                if chunk == b"":
                    break
            except BlockingIOError:
                pass
            time.sleep(0.2)
    except Exception as e:  # noqa: BLE001 - reported to the caller, then cleaned up
        ready({"error": str(e)})
    finally:
        eng.stop()


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "serve"
    if mode == "serve":
        def ready(f):
            print(json.dumps(f), flush=True)
        serve(ready)
        return 0
    state = os.path.abspath(sys.argv[2])
    info = os.path.join(state, "engine.json")
    pidf = os.path.join(state, "harness.pid")
    if mode == "stop":
        try:
            pid = int(open(pidf).read())
            os.kill(pid, signal.SIGTERM)
            for _ in range(400):
                os.kill(pid, 0)
                time.sleep(0.1)
        except (OSError, ValueError):
            pass
        for p in (info, pidf):
            try:
                os.remove(p)
            except OSError:
                pass
        return 0
    if mode != "start":
        print(__doc__, file=sys.stderr)
        return 2
    subprocess.run([sys.executable, __file__, "stop", state], check=False)
    os.makedirs(state, exist_ok=True)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.setsid()
        devnull = os.open(os.devnull, os.O_RDWR)
        # stdin never closes in the background: the engine lives until `stop` or its lifetime.
        rd, _keep = os.pipe()
        os.dup2(rd, 0)
        logf = os.open(os.path.join(state, "harness.log"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.dup2(logf, 1)
        os.dup2(logf, 2)
        with open(pidf, "w") as f:
            f.write(str(os.getpid()))

        def ready(f):
            tmp = info + ".tmp"
            with open(tmp, "w") as fh:
                json.dump(f, fh)
            os.rename(tmp, info)
            os.write(w, b"x")
            os.close(w)
        serve(ready)
        os._exit(0)
    os.close(w)
    os.read(r, 1)
    facts = json.load(open(info))
    if "error" in facts:
        print(facts["error"], file=sys.stderr)
        return 1
    print(json.dumps(facts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
