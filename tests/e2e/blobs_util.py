"""Blobs written into a node's data folder by hand, with hashlib: the store's layout and metadata."""
import hashlib
import json

PIECE = 262144  # below 100 MiB


def put_blob(data_dir, content, with_meta=True):
    """Writes `content` as a stored blob of the node whose data folder is `data_dir`; its id."""
    h = hashlib.sha256(content).hexdigest()
    folder = data_dir / "blobs" / h[:2] / h[2:4]
    folder.mkdir(parents=True, exist_ok=True)
    (folder / h).write_bytes(content)
    if with_meta:
        meta = {
            "blob_id": h,
            "total_size": len(content),
            "piece_size": PIECE,
            "piece_hashes": [hashlib.sha256(content[i:i + PIECE]).hexdigest() for i in range(0, len(content), PIECE)],
        }
        (folder / f"{h}.meta.json").write_text(json.dumps(meta, indent=2))
    return h
