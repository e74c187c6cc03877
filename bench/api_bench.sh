#!/usr/bin/env bash
# GET /api/id on the API against nginx serving the same JSON as a static file, in one run:
# 64 keep-alive connections from 64 loopback source addresses, 500 requests each (under the
# limiter's 600 reads per address and minute). Also the idle API's resident memory.
# API_BENCH_BEFORE=<another build dir> adds that build's API row, so that a change is measured
# before and after in one run.
set -euo pipefail
build="$(cd "$1" && pwd)"
bin="$build/bin"
before="${API_BENCH_BEFORE:-}"
[ -z "$before" ] || before="$(cd "$before" && pwd)"
conns=64
per=500
work="$(mktemp -d)"
chmod 755 "$work"  # nginx workers run unprivileged
api_pid=""
nginx_pid=""
cleanup() {
  [ -n "$api_pid" ] && kill "$api_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
api_port=$(free_port)
nginx_port=$(free_port)
head -c 32 /dev/urandom > "$work/identity.key"
cat > "$work/config.toml" <<TOML
data_dir = "$work/data"
p2p_port = 40000
api_port = $api_port
auto_seed = true
max_upload_rate = 0
max_download_rate = 0
enable_mdns = false
bootstrap_peers = []
TOML
mkdir -p "$work/home"
HOME="$work/home" MARROWFEN_LOG=warn "$bin/marrowfen_api_test_server" "$work/config.toml" "$work/identity.key" \
  > "$work/api.log" 2>&1 &
api_pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$api_port/api/id" > "$work/id.json" 2>/dev/null && break; sleep 0.1; done
sleep 1
rss_kib=$(awk '/VmRSS/ {print $2}' "/proc/$api_pid/status")

mkdir -p "$work/www/api" "$work/nginx/logs"
cp "$work/id.json" "$work/www/api/id"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    default_type application/json;
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$nginx_port/api/id" > /dev/null 2>&1 && break; sleep 0.1; done

# Warm-up from other source addresses, so the measured ones start with fresh windows.
"$bin/api_load" "$api_port" /api/id "$conns" 20 127.0.2. > /dev/null
"$bin/api_load" "$nginx_port" /api/id "$conns" 20 127.0.2. > /dev/null
api=$("$bin/api_load" "$api_port" /api/id "$conns" "$per" 127.0.1.)
ngx=$("$bin/api_load" "$nginx_port" /api/id "$conns" "$per" 127.0.1.)
echo "api:   $api"
echo "nginx: $ngx"
if [ -n "$before" ]; then
  kill "$api_pid"; wait "$api_pid" 2>/dev/null || true
  HOME="$work/home" MARROWFEN_LOG=warn "$before/bin/marrowfen_api_test_server" "$work/config.toml" "$work/identity.key" \
    > "$work/api.log" 2>&1 &
  api_pid=$!
  for _ in $(seq 100); do curl -fs "http://127.0.0.1:$api_port/api/id" > /dev/null 2>&1 && break; sleep 0.1; done
  "$bin/api_load" "$api_port" /api/id "$conns" 20 127.0.3. > /dev/null
  prev=$("$bin/api_load" "$api_port" /api/id "$conns" "$per" 127.0.4.)
  echo "api (before): $prev"
fi
api_rps=$(sed -E 's/.*rps=([0-9]+).*/\1/' <<<"$api")
ngx_rps=$(sed -E 's/.*rps=([0-9]+).*/\1/' <<<"$ngx")
echo "api/nginx rate: $(awk -v a="$api_rps" -v n="$ngx_rps" 'BEGIN { printf "%.2f", a / n }') (target >= 0.80)"
if [ -n "$before" ]; then
  prev_rps=$(sed -E 's/.*rps=([0-9]+).*/\1/' <<<"$prev")
  echo "before/nginx rate: $(awk -v a="$prev_rps" -v n="$ngx_rps" 'BEGIN { printf "%.2f", a / n }')"
fi
echo "idle API resident memory: $((rss_kib / 1024)) MiB ($rss_kib KiB; target < 30 MiB)"
