#!/usr/bin/env bash
# Cost of claiming the next job as the job store grows (10, 1,000 and 100,000 jobs), beside
# SQLite answering the same selection from an indexed in-memory table of the same records.
# Usage: bench/claim.sh <build dir> (a Release build, as `make bench` gives).
set -euo pipefail
build="${1:-build/release}"
bin="$build/bin/claim_bench"
[ -x "$bin" ] || { echo "missing $bin: build the benchmarks first" >&2; exit 1; }
"$bin" 10 1000 100000
