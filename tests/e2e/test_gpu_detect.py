"""A worker whose configuration leaves the GPU to detection counts the host's GPUs at start-up with
the probe programs it finds on PATH, and its compute offer then says it has one."""
import os
import stat

import pytest

from conftest import Node
from gossip_util import wait_until
from node_util import NodeDaemon
from test_dht_events import WORKER, node_id, registry

NVIDIA_SMI = """#!/bin/sh
[ "$1" = -L ] || exit 2
echo 'GPU 0: NVIDIA A100-SXM4-40GB (UUID: GPU-0b3f8ac2-5e6a-7d28-1c4b-9f0e2d7a6b51)'
echo 'GPU 1: NVIDIA A100-SXM4-40GB (UUID: GPU-7c1e4d93-28af-4b65-e0d7-3a9f1c8b2e46)'
"""
SYSTEM_PROFILER = """#!/bin/sh
[ "$1" = SPDisplaysDataType ] || exit 2
printf 'Graphics/Displays:\\n\\n    Apple M2:\\n\\n      Chipset Model: Apple M2\\n'
"""


def fake_probes(root):
    bin_dir = root / "probes"
    bin_dir.mkdir(parents=True)
    for name, body in (("nvidia-smi", NVIDIA_SMI), ("system_profiler", SYSTEM_PROFILER)):
        p = bin_dir / name
        p.write_text(body)
        p.chmod(p.stat().st_mode | stat.S_IXUSR)
    return bin_dir


def drm_amd_cards():
    count = 0
    try:
        for name in os.listdir("/sys/class/drm"):
            if name.startswith("card") and (name[4:] == "" or name[4:].isdigit()):
                try:
                    vendor = open(f"/sys/class/drm/{name}/device/vendor").read().strip().lower()
                except OSError:
                    continue
                count += vendor == "0x1002"
    except OSError:
        pass
    return count


def test_probes_on_path_set_the_offers_gpu_flag(tmp_path):
    daemons = []
    try:
        w_node = Node(tmp_path / "w")
        w_node.env["PATH"] = f"{fake_probes(tmp_path)}:{w_node.env.get('PATH', '/usr/bin:/bin')}"
        w = NodeDaemon(w_node, extra=WORKER.replace("gpu_auto_detect = false", "gpu_auto_detect = true"))
        daemons.append(w)
        w.wait_log(f"Detected {3 + drm_amd_cards()} GPU(s); advertising GPU capacity")
        wid = node_id(w)
        a = NodeDaemon(Node(tmp_path / "a"), bootstrap=[f"{w.p2p_addr}/api/{w.api_port}"])
        daemons.append(a)
        entry = wait_until(lambda: registry(a).get(wid), what="the worker in A's registry")
        assert entry["offer"]["has_gpu"] is True
    finally:
        for d in daemons:
            d.stop()


def test_no_detection_when_the_configuration_decides(tmp_path):
    daemons = []
    try:
        w_node = Node(tmp_path / "w")
        w_node.env["PATH"] = f"{fake_probes(tmp_path)}:{w_node.env.get('PATH', '/usr/bin:/bin')}"
        w = NodeDaemon(w_node, extra=WORKER)  # gpu_auto_detect = false
        daemons.append(w)
        w.wait_log("Announcing compute worker")
        wid = node_id(w)
        a = NodeDaemon(Node(tmp_path / "a"), bootstrap=[f"{w.p2p_addr}/api/{w.api_port}"])
        daemons.append(a)
        entry = wait_until(lambda: registry(a).get(wid), what="the worker in A's registry")
        assert entry["offer"]["has_gpu"] is False
        assert "GPU(s)" not in w.log()
    finally:
        for d in daemons:
            d.stop()


def test_no_line_when_detection_counts_none(tmp_path):
    if drm_amd_cards():
        pytest.skip("this host has AMD cards of its own")
    daemons = []
    try:
        w_node = Node(tmp_path / "w")
        quiet = tmp_path / "quiet"
        quiet.mkdir()
        smi = quiet / "nvidia-smi"
        smi.write_text("#!/bin/sh\nexit 0\n")  # a driver tool that lists no card
        smi.chmod(0o755)
        w_node.env["PATH"] = f"{quiet}:/usr/bin:/bin"
        w = NodeDaemon(w_node, extra=WORKER.replace("gpu_auto_detect = false", "gpu_auto_detect = true"))
        daemons.append(w)
        w.wait_log("Announcing compute worker")
        wid = node_id(w)
        a = NodeDaemon(Node(tmp_path / "a"), bootstrap=[f"{w.p2p_addr}/api/{w.api_port}"])
        daemons.append(a)
        entry = wait_until(lambda: registry(a).get(wid), what="the worker in A's registry")
        assert entry["offer"]["has_gpu"] is False
        assert "GPU(s)" not in w.log() and "GPUs detected" not in w.log()
    finally:
        for d in daemons:
            d.stop()
