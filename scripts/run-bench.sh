#!/usr/bin/env bash
# `make bench`: every benchmark under bench/, each comparing against its outside baseline.
set -euo pipefail
build="$1"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
found=0
for b in "$root"/bench/*.sh; do
  [ -e "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  bash "$b" "$build"
done
[ "$found" = 1 ] || echo "no benchmarks yet"
