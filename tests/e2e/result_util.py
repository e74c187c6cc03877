"""The digests a worker signs for a job result and for the message that carries it, computed here
from the fields alone (little-endian integers, fields in their fixed order, maps and blobs
sorted by key bytes), independently of the daemon's code."""
import hashlib
import struct


def le(f, v):
    return struct.pack("<" + f, v)


def _common_fields(h, d):
    """What both digests take in the same order, after their leading ids and exit code."""
    for k in ("stdout_hash", "stderr_hash", "stdout_tail", "stderr_tail"):
        h.update(d[k].encode())
    for name, digest in d["artifact_hashes"]:
        h.update(name.encode() + digest.encode())
    for b in sorted(d["artifact_blobs"], key=lambda b: b["name"].encode()):
        h.update(b["name"].encode() + bytes.fromhex(b["blob_id"]) + le("Q", b["size"]))
    for k in sorted(d["outputs"], key=lambda k: k.encode()):
        h.update(k.encode() + b"\0" + d["outputs"][k].encode() + b"\0")
    h.update(le("Q", d["execution_time_ms"]) + le("f", d["peak_cpu_percent"]) + le("Q", d["peak_ram_mb"]))
    h.update(le("Q", d["disk_used_mb"]))


def result_digest(r):
    h = hashlib.sha256(b"marrowfen:job-result:")
    h.update(r["result_id"].encode() + r["job_id"].encode() + bytes.fromhex(r["worker_id"]) + le("i", r["exit_code"]))
    _common_fields(h, r)
    return h.digest()


def message_digest(m):
    h = hashlib.sha256(b"marrowfen:job-result-msg:")
    h.update(m["job_id"].encode() + bytes.fromhex(m["worker_id"]) + m["result_id"].encode() + le("i", m["exit_code"]))
    _common_fields(h, m)
    h.update(bytes(m["result_signature"]))
    return h.digest()
