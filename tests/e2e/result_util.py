"""The digests a worker signs for a job result and for the message that carries it, computed here
from the fields alone (little-endian integers, fields in their fixed order, maps and blobs
sorted by key bytes), independently of the daemon's code."""
import hashlib
import struct


def le(f, v):
    return struct.pack("<" + f, v)


def result_digest(r):
    h = hashlib.sha256(b"marrowfen:job-result:")
    h.update(r["result_id"].encode() + r["job_id"].encode() + bytes.fromhex(r["worker_id"]) + le("i", r["exit_code"]))
    for k in ("stdout_hash", "stderr_hash", "stdout_tail", "stderr_tail"):
        h.update(r[k].encode())
    for name, digest in r["artifact_hashes"]:
        h.update(name.encode() + digest.encode())
    for b in sorted(r["artifact_blobs"], key=lambda b: b["name"].encode()):
        h.update(b["name"].encode() + bytes.fromhex(b["blob_id"]) + le("Q", b["size"]))
    for k in sorted(r["outputs"], key=lambda k: k.encode()):
        h.update(k.encode() + b"\0" + r["outputs"][k].encode() + b"\0")
    h.update(le("Q", r["execution_time_ms"]) + le("f", r["peak_cpu_percent"]) + le("Q", r["peak_ram_mb"]))
    h.update(le("Q", r["disk_used_mb"]))
    return h.digest()


def message_digest(m):
    h = hashlib.sha256(b"marrowfen:job-result-msg:")
    h.update(m["job_id"].encode() + bytes.fromhex(m["worker_id"]) + m["result_id"].encode() + le("i", m["exit_code"]))
    for k in ("stdout_hash", "stderr_hash", "stdout_tail", "stderr_tail"):
        h.update(m[k].encode())
    for a, b in m["artifact_hashes"]:
        h.update(a.encode() + b.encode())
    for blob in sorted(m["artifact_blobs"], key=lambda b: b["name"].encode()):
        h.update(blob["name"].encode() + bytes.fromhex(blob["blob_id"]) + le("Q", blob["size"]))
    for k in sorted(m["outputs"], key=lambda k: k.encode()):
        h.update(k.encode() + b"\0" + m["outputs"][k].encode() + b"\0")
    h.update(le("Q", m["execution_time_ms"]) + le("f", m["peak_cpu_percent"]) + le("Q", m["peak_ram_mb"]))
    h.update(le("Q", m["disk_used_mb"]) + bytes(m["result_signature"]))
    return h.digest()
