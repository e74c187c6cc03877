#!/usr/bin/env bash
# Local job overhead: a one-step job through the local executor against the same step run by sh.
#   bash bench/local_job.sh <build>    one run of 50 jobs, each in turn with the step run by sh
# With LOCAL_JOB_ROUNDS set, that many rounds of LOCAL_JOB_RUNS jobs (20 unless set); with
# LOCAL_JOB_BEFORE=<another build's bin/local_job>, each round runs that build's too, right after
# ours, so that both meet the same load. It gives, for each build, the medians over the rounds of
# each round's medians and of its ratio to sh, and the load average at the end.
set -euo pipefail
build="$1"
if [ -z "${LOCAL_JOB_ROUNDS:-}" ] && [ -z "${LOCAL_JOB_BEFORE:-}" ]; then
  exec "$build/bin/local_job" 50
fi
rounds="${LOCAL_JOB_ROUNDS:-5}"
runs="${LOCAL_JOB_RUNS:-20}"
before="${LOCAL_JOB_BEFORE:-}"
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
medians() {
  awk -v who="$1" '/^sh directly/ {sh = $3} /^local executor/ {ex = $3} END {print who, sh, ex}'
}
for _ in $(seq "$rounds"); do
  "$build/bin/local_job" "$runs" | medians ours >> "$rows"
  if [ -n "$before" ]; then "$before" "$runs" | medians before >> "$rows"; fi
done
python3 - "$rows" "$rounds" "$runs" <<'EOF'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
print(f"one-step job, {sys.argv[2]} rounds of {sys.argv[3]} runs each, in turns")
print(f"{'':8} {'sh ms':>8} {'job ms':>8} {'ratio':>7}   (medians of the rounds' medians)")
for who in ("ours", "before"):
    mine = [(float(sh), float(ex)) for w, sh, ex in rows if w == who]
    if not mine:
        continue
    sh = statistics.median(s for s, _ in mine)
    ex = statistics.median(e for _, e in mine)
    ratio = statistics.median(e / s for s, e in mine)
    print(f"{who:8} {sh:8.2f} {ex:8.2f} {ratio:6.2f}x")
print("load average at the end:", " ".join(open("/proc/loadavg").read().split()[:3]))
EOF
