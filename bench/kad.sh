#!/usr/bin/env bash
# DHT benchmark: GET_VALUE latency over a namespace mesh of our nodes and of JavaScript nodes, and
# the memory of one of our nodes holding a full record store. Needs root (ip netns).
set -euo pipefail
build="$1"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MW_BUILD_BIN="$build/bin" /usr/bin/python3 "$root/bench/kad_bench.py"
