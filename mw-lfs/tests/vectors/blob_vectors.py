#!/usr/bin/env python3
"""Expected digests for the blob tests, computed with hashlib alone.

The test content of n bytes is byte i = (i * 7 + 3) % 251. Pieces are 262144 bytes below 100 MiB.
Run: python3 blob_vectors.py
"""
import hashlib

PIECE = 262144


def content(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


def show(n):
    data = content(n)
    print(f"size {n}")
    print(f"  blob_id {hashlib.sha256(data).hexdigest()}")
    for off in range(0, n, PIECE):
        print(f"  piece {hashlib.sha256(data[off:off + PIECE]).hexdigest()}")


for n in (0, 5, PIECE, PIECE + 1, 600000):
    show(n)
print("hello", hashlib.sha256(b"hello").hexdigest())
print("collection abc", hashlib.sha256(b"marrowfen:collection:abc").hexdigest())
print("cache k/1", hashlib.sha256(b"marrowfen:cache:k/1").hexdigest())
print("blob of hello", hashlib.sha256(b"marrowfen:blob:" + hashlib.sha256(b"hello").digest()).hexdigest())
