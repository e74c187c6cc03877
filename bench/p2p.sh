#!/usr/bin/env bash
# Throughput of one stream through Noise + Yamux on loopback, beside the raw ChaCha20-Poly1305
# speed of the crypto library on one core, the limit on the same cores (the same cipher over a
# plain TCP socket: the sender seals and sends, the receiver receives and opens; seal_socket) and
# a JavaScript pair of the same protocols; then the connection set-up time (TCP, negotiation,
# Noise, Yamux, identify) of both pairs. The listening end runs on one core and the sending end
# on another (P2P_BENCH_CPUS="<listener cpu> <sender cpu>", default "2 3").
# Usage: bench/p2p.sh <build dir> (a Release build, as `make bench` gives).
# P2P_BENCH_RUNS=N repeats the cipher and stream rows N times, taking turns, and prints medians
# (the machine may be shared); P2P_BENCH_BEFORE="<build dir> ..." adds each of those builds'
# stream row to every round, so that a change is measured before and after in one run. Each
# stream row, and the limit row, also gives the CPU time per GiB of its sender and its listener
# (medians).
set -euo pipefail
build="${1:-build/release}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
peer="$build/bin/mw_p2p_peer"
js="$root/tests/js/p2p"
node="$js/node_modules/.bin/node"
bytes="${P2P_BENCH_BYTES:-1073741824}"
js_bytes="${P2P_BENCH_JS_BYTES:-268435456}"
connects="${P2P_BENCH_CONNECTS:-50}"
runs="${P2P_BENCH_RUNS:-1}"
before="${P2P_BENCH_BEFORE:-}"
read -r cpu_l cpu_s <<< "${P2P_BENCH_CPUS:-2 3}"
limit_bin="$build/bin/seal_socket"
export MARROWFEN_LOG=warn

[ -x "$peer" ] || { echo "missing $peer: build the tests first" >&2; exit 1; }
[ -x "$limit_bin" ] || { echo "missing $limit_bin: build the benchmarks first" >&2; exit 1; }
read -r -a befores <<< "$before"
for b in "${befores[@]}"; do
  [ -x "$b/bin/mw_p2p_peer" ] || { echo "missing $b/bin/mw_p2p_peer" >&2; exit 1; }
done
[ -x "$node" ] || { echo "missing $node: run scripts/install-npm.sh" >&2; exit 1; }

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# start_listener <name> <command...>: runs it with a pipe on stdin, sets $addr.
start_listener() {
  local name="$1"; shift
  local fifo out
  fifo="$(mktemp -u)"; out="$(mktemp)"
  mkfifo "$fifo"
  "$@" < "$fifo" > "$out" 2>&1 &
  pids+=("$!")
  exec {fd}>"$fifo"
  rm -f "$fifo"
  for _ in $(seq 100); do
    addr="$(sed -n 's/^listening //p' "$out" | head -1)"
    [ -n "$addr" ] && return 0
    sleep 0.1
  done
  echo "$name listener did not start: $(cat "$out")" >&2
  exit 1
}

value() { sed -n "s/^$1 //p" | tail -1; }

median() { python3 -c 'import statistics, sys; print(statistics.median(map(float, sys.argv[1:])))' "$@"; }

# CPU seconds (user + system) a process has used so far.
cpu_of() { awk -v t="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / t }' "/proc/$1/stat"; }
gib="$(python3 -c "print($bytes / 2**30)")"

# One row: listener pid, then the sender's command (which prints "throughput <MiB/s>"); prints
# "MiB/s sender-s/GiB listener-s/GiB".
measured_row() {
  local pid="$1" l0 out
  shift
  l0="$(cpu_of "$pid")"
  out="$(python3 -c '
import resource, subprocess, sys
p = subprocess.run(sys.argv[1:], capture_output=True, text=True)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(p.stdout, end="")
print("cpu", r.ru_utime + r.ru_stime)' taskset -c "$cpu_s" "$@")"
  python3 -c "import sys; t, c, l1, l0, g = map(float, sys.argv[1:]); print(t, c / g, (l1 - l0) / g)" \
    "$(value throughput <<< "$out")" "$(value cpu <<< "$out")" "$(cpu_of "$pid")" "$l0" "$gib"
}

# One stream row: build dir, listener address and pid, seed.
stream_row() {
  measured_row "$3" "$1/bin/mw_p2p_peer" send "$2" --seed "$4" --bytes "$bytes"
}

load_before="$(cut -d' ' -f1 /proc/loadavg)"
dirs=("$build" "${befores[@]}")
addrs=(); lpids=()
for k in "${!dirs[@]}"; do
  start_listener "build $k" taskset -c "$cpu_l" "${dirs[$k]}/bin/mw_p2p_peer" listen --seed $((51 + 3 * k))
  addrs+=("$addr"); lpids+=("${pids[-1]}")
done
ours_addr="${addrs[0]}"
start_listener limit taskset -c "$cpu_l" "$limit_bin" listen
limit_port="$addr"; limit_pid="${pids[-1]}"
ciphers=(); limits=""; rows=()
for k in "${!dirs[@]}"; do rows[$k]=""; done
for _ in $(seq "$runs"); do
  ciphers+=("$(taskset -c "$cpu_s" "$peer" cipher --bytes "$bytes" | value cipher)")
  limits+="$(measured_row "$limit_pid" "$limit_bin" send "$limit_port" "$bytes");"
  for k in "${!dirs[@]}"; do
    rows[$k]+="$(stream_row "${dirs[$k]}" "${addrs[$k]}" "${lpids[$k]}" $((52 + 3 * k)));"
  done
done
cipher="$(median "${ciphers[@]}")"
ours_setup="$("$peer" connect "$ours_addr" --seed 53 --count "$connects" | value setup_ms)"

start_listener js taskset -c "$cpu_l" "$node" "$js/bench.mjs" listen
js_addr="$addr"
jsv="$(taskset -c "$cpu_s" "$node" "$js/bench.mjs" send "$js_addr" "$js_bytes" | value throughput)"
js_setup="$("$node" "$js/bench.mjs" connect "$js_addr" "$connects" | value setup_ms)"

python3 - "$runs" "$load_before, $(cut -d' ' -f1 /proc/loadavg)" "$cipher" "$limits" "$jsv" "$ours_setup" "$js_setup" "${#dirs[@]}" "${dirs[@]}" "${rows[@]}" <<'PY'
import statistics, sys
runs, load = sys.argv[1], sys.argv[2]
cipher = float(sys.argv[3])
js, ours_setup, js_setup = map(float, sys.argv[5:8])
n = int(sys.argv[8])
dirs, rows = sys.argv[9:9 + n], sys.argv[9 + n:9 + 2 * n]
def medians(row):
    rounds = [list(map(float, r.split())) for r in row.split(";") if r]
    return [statistics.median(r[i] for r in rounds) for i in range(3)], [r[0] for r in rounds]
(limit, limit_send, limit_listen), _ = medians(sys.argv[4])
print(f"medians of {runs} run(s); load average {load} (before, after)")
print(f"raw ChaCha20-Poly1305, one core : {cipher:9.1f} MiB/s")
print(f"limit: cipher over a TCP socket : {limit:9.1f} MiB/s  (one core per end)")
print(f"{'':32s}  CPU per GiB: sender {limit_send:.2f} s, listener {limit_listen:.2f} s")
ours = None
for k, (d, row) in enumerate(zip(dirs, rows)):
    (tp, send_cpu, listen_cpu), each = medians(row)
    name = "ours, Noise + Yamux, one stream" if k == 0 else f"before ({d})"
    print(f"{name:32s}: {tp:9.1f} MiB/s  ({tp / limit:.2f} of the limit{'; goal >= 0.9' if k == 0 else ''}, {tp / cipher:.2f} of the raw cipher)")
    print(f"{'':32s}  CPU per GiB: sender {send_cpu:.2f} s, listener {listen_cpu:.2f} s; rounds {', '.join(f'{x:.0f}' for x in each)}")
    if k == 0:
        ours = tp
print(f"JavaScript pair, same protocols : {js:9.1f} MiB/s  (ours is {ours / js:.1f}x)")
print(f"connection set-up, ours         : {ours_setup:9.2f} ms")
print(f"connection set-up, JavaScript   : {js_setup:9.2f} ms")
PY
