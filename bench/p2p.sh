#!/usr/bin/env bash
# Throughput of one stream through Noise + Yamux on loopback, beside the raw ChaCha20-Poly1305
# speed of the crypto library on one core and a JavaScript pair of the same protocols; then the
# connection set-up time (TCP, negotiation, Noise, Yamux, identify) of both pairs.
# Usage: bench/p2p.sh <build dir> (a Release build, as `make bench` gives).
set -euo pipefail
build="${1:-build/release}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
peer="$build/bin/mw_p2p_peer"
js="$root/tests/js/p2p"
node="$js/node_modules/.bin/node"
bytes="${P2P_BENCH_BYTES:-1073741824}"
js_bytes="${P2P_BENCH_JS_BYTES:-268435456}"
connects="${P2P_BENCH_CONNECTS:-50}"
export MARROWFEN_LOG=warn

[ -x "$peer" ] || { echo "missing $peer: build the tests first" >&2; exit 1; }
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

cipher="$("$peer" cipher --bytes "$bytes" | value cipher)"

start_listener ours "$peer" listen --seed 51
ours_addr="$addr"
ours="$("$peer" send "$ours_addr" --seed 52 --bytes "$bytes" | value throughput)"
ours_setup="$("$peer" connect "$ours_addr" --seed 53 --count "$connects" | value setup_ms)"

start_listener js "$node" "$js/bench.mjs" listen
js_addr="$addr"
jsv="$("$node" "$js/bench.mjs" send "$js_addr" "$js_bytes" | value throughput)"
js_setup="$("$node" "$js/bench.mjs" connect "$js_addr" "$connects" | value setup_ms)"

python3 - "$cipher" "$ours" "$jsv" "$ours_setup" "$js_setup" <<'PY'
import sys
cipher, ours, js, ours_setup, js_setup = map(float, sys.argv[1:])
print(f"raw ChaCha20-Poly1305, one core : {cipher:9.1f} MiB/s")
print(f"ours, Noise + Yamux, one stream : {ours:9.1f} MiB/s  ({ours / cipher:.2f} of the raw cipher; target >= 0.6)")
print(f"JavaScript pair, same protocols : {js:9.1f} MiB/s  (ours is {ours / js:.1f}x)")
print(f"connection set-up, ours         : {ours_setup:9.2f} ms")
print(f"connection set-up, JavaScript   : {js_setup:9.2f} ms")
PY
