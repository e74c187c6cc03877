#!/usr/bin/env bash
# GET /api/id on the real daemon against nginx serving the same bytes twice over, in one run:
# from a static file (open, stat and sendfile per request) and from memory (a `return 200` of
# the bytes). wrk (not at its own ceiling, unlike a load generator of ours; the run says when it
# came near) with keep-alive connections, each server pinned to one CPU and the client to two
# others (on one, wrk also carries the loopback's kernel work and reaches its ceiling before
# nginx does), rounds taking turns, medians. Each client connection leaves from a loopback address of
# its own and closes after about 30 requests (bench/srcaddr.c, bench/rotate.lua), so that no
# address meets the API's 600 reads a minute; nginx gets the same client. Also the idle
# daemon's resident memory.
#   bench/api_bench.sh <build dir> [connections]   (a Release build: make bench)
# API_BENCH_CONNS (64; the argument wins), API_BENCH_ROUNDS (5), API_BENCH_SECONDS (5),
# BENCH_SERVER_CPUS (0) / BENCH_CLIENT_CPUS (1-2): CPU lists for taskset, API_BENCH_BEFORE=<another
# build dir>: that build's daemon in every round too, so that a change is measured before and
# after in one run.
set -euo pipefail
build="$(cd "${1:-build/release}" && pwd)"
before="${API_BENCH_BEFORE:-}"
[ -z "$before" ] || before="$(cd "$before" && pwd)"
rounds="${API_BENCH_ROUNDS:-5}"
seconds="${API_BENCH_SECONDS:-5}"
conns="${2:-${API_BENCH_CONNS:-64}}"
[[ "$conns" =~ ^[1-9][0-9]*$ ]] || { echo "connections: a positive whole number, not '$conns'" >&2; exit 2; }
ncpu=$(nproc)
server_cpus="${BENCH_SERVER_CPUS:-0}"
client_cpus="${BENCH_CLIENT_CPUS:-1-2}"
[ "$ncpu" -gt 2 ] || client_cpus=$((ncpu - 1))
count_cpus() { taskset -c "$1" nproc; }
server_n=$(count_cpus "$server_cpus")
client_n=$(count_cpus "$client_cpus")
# wrk wants at least one connection per thread.
threads=$((client_n < conns ? client_n : conns))
for tool in wrk /usr/sbin/nginx taskset; do
  command -v "$tool" > /dev/null || { echo "missing $tool: make bench installs it (scripts/deps/bench/)" >&2; exit 1; }
done
[ -f "$build/bin/srcaddr.so" ] || { echo "missing $build/bin/srcaddr.so: make bench builds it" >&2; exit 1; }

work="$(mktemp -d)"
chmod 755 "$work"  # nginx workers run unprivileged
pids=()
cleanup() {
  for p in "${pids[@]}" $(cat "$work"/*.pid 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
free_pair() {  # a port whose successor is free too (the daemon's git port)
  python3 -c '
import socket
while True:
    a = socket.socket(); a.bind(("127.0.0.1", 0)); p = a.getsockname()[1]
    b = socket.socket()
    try:
        b.bind(("127.0.0.1", p + 1)); print(p); break
    except OSError:
        pass'
}

# start_daemon <name> <bin dir>: the real daemon in its own folders; prints its API port. Tries
# again with other ports when one was taken meanwhile (the machine is shared).
start_daemon() {
  local d="$work/$1" port p2p attempt pid
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    p2p=$(free_pair)
    rm -rf "$d"
    mkdir -p "$d/home" "$d/run"
    chmod 700 "$d/run"
    head -c 32 /dev/urandom > "$d/identity.key"
    chmod 600 "$d/identity.key"
    cat > "$d/config.toml" <<TOML
data_dir = "$d/data"
p2p_port = $p2p
p2p_listen = "127.0.0.1"
api_port = $port
auto_seed = true
max_upload_rate = 0
max_download_rate = 0
enable_mdns = false
bootstrap_peers = []
TOML
    HOME="$d/home" XDG_RUNTIME_DIR="$d/run" MARROWFEN_LOG=${API_BENCH_LOG:-warn} \
      taskset -c "$server_cpus" "$2/marrowfen" --config "$d/config.toml" --identity "$d/identity.key" daemon \
      > "$work/$1.log" 2>&1 &
    pid=$!
    echo "$pid" > "$work/$1.pid"  # this runs in a subshell: cleanup reads the pid files
    for _ in $(seq 200); do
      curl -fs "http://127.0.0.1:$port/api/id" > "$work/$1.id.json" 2>/dev/null && { echo "$port"; return 0; }
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
  done
  echo "daemon did not start: $(cat "$work/$1.log")" >&2
  exit 1
}

api_port=$(start_daemon api "$build/bin")
[ -z "$before" ] || before_port=$(start_daemon before "$before/bin")
sleep 1
rss_kib=$(awk '/VmRSS/ {print $2}' "/proc/$(cat "$work/api.pid")/status")

nginx_port=$(free_port)
mem_port=$(free_port)
mkdir -p "$work/www/api" "$work/nginx/logs"
cp "$work/api.id.json" "$work/www/api/id"
# The same bytes as one quoted nginx string: backslash and quote escaped, and "$" (which would
# start a variable) given through one that holds it.
body=$(python3 -c '
import sys
s = open(sys.argv[1], "rb").read().decode()
print(s.replace("\\", "\\\\").replace("\x27", "\\\x27").replace("$", "${dollar}"), end="")' "$work/api.id.json")
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $server_n;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000;
  default_type application/json;
  geo \$dollar { default "\$"; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
  server {
    listen 127.0.0.1:$mem_port;
    location = /api/id { return 200 '$body'; }
  }
}
CONF
taskset -c "$server_cpus" /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$nginx_port/api/id" > /dev/null 2>&1 && break; sleep 0.1; done
for p in "$nginx_port" "$mem_port"; do
  cmp -s <(curl -fs "http://127.0.0.1:$p/api/id") "$work/api.id.json" ||
    { echo "nginx on port $p serves other bytes: $(cat "$work/nginx/logs/error.log")" >&2; exit 1; }
done

# Every 30th request of a wrk thread closes its connection, whichever of the thread's it is: a
# connection then lasts 30 requests on average and 600 with a chance of e^-20 (at e^-12, with 50,
# a fast round of some 20,000 connections met the limit now and then).
close_every=30
# load <port> <seconds> <n>: "rps bad busy" (bad: answers other than 2xx and socket errors;
# busy: the client's CPU time over its CPUs' time, in per cent). Run n takes its source
# addresses from a /16 of its own, 127.<10 + n>.0.0: no address is used twice.
load() {
  local out cpu
  cpu=$( { TIMEFORMAT='%U %S'; time SRCADDR_FIRST="127.$((10 + $3)).0.1" LD_PRELOAD="$build/bin/srcaddr.so" \
        WRK_CLOSE_EVERY=$close_every taskset -c "$client_cpus" wrk -t "$threads" -c "$conns" -d "${2}s" \
        -s "$(dirname "$0")/rotate.lua" "http://127.0.0.1:$1/api/id" > "$work/wrk.out"; } 2>&1 | tail -1 )
  out=$(cat "$work/wrk.out")
  local rps bad errs busy
  rps=$(awk '/^Requests\/sec:/ {printf "%d", $2}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  errs=$(awk -F'[ ,]+' '/Socket errors:/ {print $4 + $6 + $8 + $10}' <<<"$out")
  busy=$(awk -v c="$cpu" -v s="$2" -v n="$client_n" 'BEGIN { split(c, t, " "); printf "%d", 100 * (t[1] + t[2]) / (s * n) }')
  echo "$rps $(( ${bad:-0} + ${errs:-0} )) $busy"
  [ -z "${API_BENCH_VERBOSE:-}" ] || echo "$out" >&2
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%d\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); servers on CPUs $server_cpus, wrk on $client_cpus ($threads threads), $conns connections, $rounds rounds of ${seconds}s"
sides="api nginx memory"
[ -z "$before" ] || sides="$sides before"
port_of() { case $1 in api) echo "$api_port" ;; nginx) echo "$nginx_port" ;; memory) echo "$mem_port" ;; before) echo "$before_port" ;; esac; }
run=0
for side in $sides; do  # warm-up
  run=$((run + 1))
  load "$(port_of "$side")" 1 "$run" > /dev/null
  : > "$work/$side.rps"
done
bad_total=0
busiest=0
for r in $(seq "$rounds"); do
  line="round $r:"
  for side in $sides; do
    run=$((run + 1))
    read -r rps bad busy < <(load "$(port_of "$side")" "$seconds" "$run")
    echo "$rps" >> "$work/$side.rps"
    bad_total=$((bad_total + bad))
    [ "$busy" -le "$busiest" ] || busiest=$busy
    line="$line $side $rps req/s$([ "$bad" = 0 ] || echo " ($bad bad)"), wrk ${busy}%;"
  done
  echo "${line%;}"
done
# ratio_line <side> <baseline>: the medians' ratio, and the median of the rounds' own ratios (the
# two sides of a round met the same machine, which drifts).
ratio_line() {
  local a n paired
  a=$(median < "$work/$1.rps")
  n=$(median < "$work/$2.rps")
  paired=$(paste "$work/$1.rps" "$work/$2.rps" | awk '{ printf "%.4f\n", $1 / $2 }' | sort -n |
           awk '{ v[NR] = $1 } END { if (NR % 2) m = v[(NR + 1) / 2]; else m = (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f (rounds %.2f to %.2f)", m, v[1], v[NR] }')
  echo "$(awk -v a="$a" -v n="$n" 'BEGIN { printf "%.2f", a / n }'); rounds' own ratios: $paired"
}
echo "api (real daemon), median: $(median < "$work/api.rps") req/s"
echo "nginx, static file, median: $(median < "$work/nginx.rps") req/s"
echo "nginx, from memory, median: $(median < "$work/memory.rps") req/s"
echo "api/nginx static file: $(ratio_line api nginx) (target >= 0.80)"
echo "api/nginx from memory: $(ratio_line api memory) (target >= 0.80)"
if [ -n "$before" ]; then
  echo "before, median: $(median < "$work/before.rps") req/s"
  echo "before/nginx static file: $(ratio_line before nginx)"
  echo "before/nginx from memory: $(ratio_line before memory)"
fi
[ "$bad_total" = 0 ] || echo "WARNING: $bad_total answers other than 2xx or socket errors: the figures above do not measure /api/id alone"
[ "$busiest" -lt 90 ] || echo "WARNING: wrk used up to ${busiest}% of its CPUs: near its ceiling it measures itself; give it more (BENCH_CLIENT_CPUS)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "idle daemon resident memory: $((rss_kib / 1024)) MiB ($rss_kib KiB; target < 30 MiB)"
