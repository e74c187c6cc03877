#!/usr/bin/env bash
# Cost of claiming the next job as the job store grows (10, 1,000 and 100,000 jobs), beside
# SQLite answering the same selection from an indexed in-memory table of the same records.
# Usage: bench/claim.sh <build dir> (a Release build, as `make bench` gives).
# CLAIM_BENCH_RUNS=N rounds (default 5), medians printed; CLAIM_BENCH_BEFORE="<build dir> ..."
# adds those builds' claim_bench to every round, in turns, so a change is measured before and
# after in one run; CLAIM_BENCH_CPU pins every run to that one core (default 1).
set -euo pipefail
build="${1:-build/release}"
runs="${CLAIM_BENCH_RUNS:-5}"
cpu="${CLAIM_BENCH_CPU:-1}"
read -r -a befores <<< "${CLAIM_BENCH_BEFORE:-}"
dirs=("$build" "${befores[@]}")
for d in "${dirs[@]}"; do
  [ -x "$d/bin/claim_bench" ] || { echo "missing $d/bin/claim_bench: build the benchmarks first" >&2; exit 1; }
done
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
load_before="$(cut -d' ' -f1 /proc/loadavg)"
for _ in $(seq "$runs"); do
  for k in "${!dirs[@]}"; do
    taskset -c "$cpu" "${dirs[$k]}/bin/claim_bench" 10 1000 100000 >> "$out/$k"
  done
done
python3 - "$out" "$runs" "$cpu" "$load_before, $(cut -d' ' -f1 /proc/loadavg)" "${dirs[@]}" <<'PY'
import statistics, sys
out, runs, cpu, load, dirs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
def rows(k):
    got = {}
    for line in open(f"{out}/{k}"):
        f = line.split()
        if len(f) == 5 and f[0].isdigit():
            got.setdefault(int(f[0]), []).append((float(f[1]), float(f[2]), f[4]))
    return got
print(f"medians of {runs} round(s) in turns, one core (cpu {cpu}); load average {load} (before, after)")
print(f"{'jobs':>8} {'build':>30} {'us/claim':>12} {'sqlite us':>12} {'x sqlite':>9} {'same job':>9}")
for k, d in enumerate(dirs):
    for n, r in sorted(rows(k).items()):
        store = statistics.median(x[0] for x in r)
        sql = statistics.median(x[1] for x in r)
        same = "yes" if all(x[2] == "yes" for x in r) else "NO"
        name = "this build" if k == 0 else f"before ({d})"
        print(f"{n:>8} {name:>30} {store:12.3f} {sql:12.3f} {store / sql:9.2f} {same:>9}")
print("goal: at 100000 jobs, at most 2x SQLite, with the same job chosen")
PY
