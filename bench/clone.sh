#!/usr/bin/env bash
# A clone of a generated history of 10,000 commits through a second node against `git clone`
# from git daemon, in alternating rounds (MF_BENCH_CLONE_ROUNDS, default 11), with both serving
# sides' memory, then fetches of one new commit each (MF_BENCH_FETCH_ROUNDS, default 11). The
# repository is made once and kept under MF_BENCH_CACHE; MF_BENCH_REPO serves a real one instead.
set -euo pipefail
build="$(cd "$1" && pwd)"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
/usr/bin/python3 "$root/bench/clone_bench.py" --bin-dir "$build/bin" --rounds "${MF_BENCH_CLONE_ROUNDS:-11}" \
    --fetch-rounds "${MF_BENCH_FETCH_ROUNDS:-11}" ${MF_BENCH_REPO:+--repo "$MF_BENCH_REPO"}
