#!/usr/bin/env bash
# Blobs: `blob add` against sha256sum && cp, downloads between two daemons against curl from nginx
# in alternating rounds, and the fetching daemon's memory. Size from MF_BENCH_BLOB_MIB (default 1024).
# Further arguments go to blob_bench.py (--row, --collection 20, --cpus, --rounds).
set -euo pipefail
build="$(cd "$1" && pwd)"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
/usr/bin/python3 "$root/bench/blob_bench.py" --bin-dir "$build/bin" "${@:2}"
