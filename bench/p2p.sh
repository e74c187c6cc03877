#!/usr/bin/env bash
# Throughput of one stream through Noise + Yamux on loopback, beside the raw ChaCha20-Poly1305
# speed of the crypto library on one core and a JavaScript pair of the same protocols; then the
# connection set-up time (TCP, negotiation, Noise, Yamux, identify) of both pairs.
# Usage: bench/p2p.sh <build dir> (a Release build, as `make bench` gives).
# P2P_BENCH_RUNS=N repeats the cipher and stream rows N times, taking turns, and prints medians
# (the machine may be shared); P2P_BENCH_BEFORE=<another build dir> adds that build's stream row
# to every round, so that a change is measured before and after in one run.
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
export MARROWFEN_LOG=warn

[ -x "$peer" ] || { echo "missing $peer: build the tests first" >&2; exit 1; }
[ -z "$before" ] || [ -x "$before/bin/mw_p2p_peer" ] || { echo "missing $before/bin/mw_p2p_peer" >&2; exit 1; }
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

start_listener ours "$peer" listen --seed 51
ours_addr="$addr"
if [ -n "$before" ]; then
  start_listener before "$before/bin/mw_p2p_peer" listen --seed 54
  before_addr="$addr"
fi
ciphers=(); streams=(); befores=()
for _ in $(seq "$runs"); do
  ciphers+=("$("$peer" cipher --bytes "$bytes" | value cipher)")
  streams+=("$("$peer" send "$ours_addr" --seed 52 --bytes "$bytes" | value throughput)")
  [ -z "$before" ] || befores+=("$("$before/bin/mw_p2p_peer" send "$before_addr" --seed 55 --bytes "$bytes" | value throughput)")
done
cipher="$(median "${ciphers[@]}")"
ours="$(median "${streams[@]}")"
before_v="$( [ -z "$before" ] || median "${befores[@]}")"
ours_setup="$("$peer" connect "$ours_addr" --seed 53 --count "$connects" | value setup_ms)"

start_listener js "$node" "$js/bench.mjs" listen
js_addr="$addr"
jsv="$("$node" "$js/bench.mjs" send "$js_addr" "$js_bytes" | value throughput)"
js_setup="$("$node" "$js/bench.mjs" connect "$js_addr" "$connects" | value setup_ms)"

python3 - "$runs" "$(cut -d' ' -f1 /proc/loadavg)" "$cipher" "$ours" "$jsv" "$ours_setup" "$js_setup" "$before_v" <<'PY'
import sys
runs, load = sys.argv[1], sys.argv[2]
cipher, ours, js, ours_setup, js_setup = map(float, sys.argv[3:8])
before = float(sys.argv[8]) if sys.argv[8] else None
print(f"medians of {runs} run(s); load average {load}")
print(f"raw ChaCha20-Poly1305, one core : {cipher:9.1f} MiB/s")
print(f"ours, Noise + Yamux, one stream : {ours:9.1f} MiB/s  ({ours / cipher:.2f} of the raw cipher; goal >= 0.7)")
if before is not None:
    print(f"the build before, same stream   : {before:9.1f} MiB/s  ({before / cipher:.2f} of the raw cipher)")
print(f"JavaScript pair, same protocols : {js:9.1f} MiB/s  (ours is {ours / js:.1f}x)")
print(f"connection set-up, ours         : {ours_setup:9.2f} ms")
print(f"connection set-up, JavaScript   : {js_setup:9.2f} ms")
PY
