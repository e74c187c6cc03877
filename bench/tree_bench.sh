#!/usr/bin/env bash
# GET /api/repos/{name}/tree of a 12,000-commit repository over 8 keep-alive connections, beside
# the same `git ls-tree` run directly in a loop by 8 workers, in one run; then the uncached row:
# a fresh commit before every request, the API and `git ls-tree` in turns.
# Usage: bench/tree_bench.sh <build dir> (a Release build with the test programs).
# TREE_BENCH_BEFORE=<another build dir> adds that build's API row, so that a change is measured
# before and after in one run.
set -euo pipefail
build="$(cd "${1:-build/release}" && pwd)"
before="${TREE_BENCH_BEFORE:-}"
[ -z "$before" ] || before="$(cd "$before" && pwd)"
commits="${TREE_BENCH_COMMITS:-12000}"
conns=8
per=500   # under the limiter's 600 reads per address and minute
runs_per_worker=250
uncached_runs="${TREE_BENCH_UNCACHED:-200}"  # under the limiter's 600 reads a minute
work="$(mktemp -d)"
api_pid=""
cleanup() {
  [ -n "$api_pid" ] && kill "$api_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The repository: 40 top-level entries (8 folders, 32 files), each commit changing one file.
repo="$work/repo.git"
git init -q --bare "$repo"
python3 - "$commits" <<'PY' | git -C "$repo" fast-import --quiet
import sys
n = int(sys.argv[1])
out = sys.stdout.buffer
files = [f"d{i % 8}/f{i}.txt" for i in range(160)] + [f"top{i}.txt" for i in range(32)]
for c in range(n):
    path = files[c % len(files)]
    data = f"{path} revision {c}\n".encode()
    msg = f"commit {c}\n".encode()
    out.write(b"commit refs/heads/main\n")
    out.write(b"committer Bench <bench@example.invalid> %d +0000\n" % (1700000000 + c))
    out.write(b"data %d\n%s" % (len(msg), msg))
    out.write(b"M 100644 inline %s\ndata %d\n%s\n" % (path.encode(), len(data), data))
PY
git -C "$repo" symbolic-ref HEAD refs/heads/main
echo "repository: $(git -C "$repo" rev-list --count HEAD) commits, $(git -C "$repo" ls-tree HEAD | wc -l) top-level entries"

head -c 32 /dev/urandom > "$work/identity.key"
mkdir -p "$work/home"
write_config() {  # write_config <port> [owner]
  cat > "$work/config.toml" <<TOML
data_dir = "$work/data"
p2p_port = 40000
api_port = $1
auto_seed = true
max_upload_rate = 0
max_download_rate = 0
enable_mdns = false
bootstrap_peers = []
TOML
  [ -z "${2:-}" ] || printf '\n[[repos]]\nname = "bench"\npath = "%s"\nowner = "%s"\nseeding = true\n' \
    "$repo" "$2" >> "$work/config.toml"
}
start_api() {  # start_api <bin dir> <port>: sets api_pid
  HOME="$work/home" MARROWFEN_LOG=warn "$1/marrowfen_api_test_server" "$work/config.toml" "$work/identity.key" \
    > "$work/api.log" 2>&1 &
  api_pid=$!
  for _ in $(seq 100); do curl -fs "http://127.0.0.1:$2/api/id" > "$work/id.json" 2>/dev/null && return 0; sleep 0.1; done
  echo "API did not start: $(cat "$work/api.log")" >&2
  exit 1
}
stop_api() { kill "$api_pid"; wait "$api_pid" 2>/dev/null || true; api_pid=""; }

port=$(free_port)
write_config "$port"
start_api "$build/bin" "$port"
owner=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["peer_id"])' "$work/id.json")
stop_api

# api_row <label> <bin dir> <source prefix>
api_row() {
  port=$(free_port)
  write_config "$port" "$owner"
  start_api "$2" "$port"
  curl -fs "http://127.0.0.1:$port/api/repos/bench/tree" > /dev/null
  "$build/bin/api_load" "$port" /api/repos/bench/tree "$conns" 20 "127.0.$(($3 + 1))." > /dev/null  # warm-up
  local r
  r=$("$build/bin/api_load" "$port" /api/repos/bench/tree "$conns" "$per" "127.0.$3.")
  stop_api
  echo "$1 $r"
}

direct_row() {
  local t0 t1
  t0=$(date +%s.%N)
  for _ in $(seq "$conns"); do
    ( for _ in $(seq "$runs_per_worker"); do git -C "$repo" ls-tree -l -z HEAD > /dev/null; done ) &
  done
  wait
  t1=$(date +%s.%N)
  awk -v n=$((conns * runs_per_worker)) -v a="$t0" -v b="$t1" 'BEGIN { printf "direct: runs=%d seconds=%.3f rps=%.0f\n", n, b - a, n / (b - a) }'
}

# uncached_row <bin dir> <source address>: a fresh commit (one top-level file changed) before
# every request, so that no answer can come from a cache; beside it, in turns, the same fresh
# commit and then `git ls-tree` run directly. Only the request and the ls-tree are timed.
uncached_row() {
  port=$(free_port)
  write_config "$port" "$owner"
  start_api "$1" "$port"
  python3 - "$port" "$repo" "$uncached_runs" "$2" <<'PY'
import http.client, statistics, subprocess, sys, time
port, repo, n, source = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]

def git(*a, data=None):
    return subprocess.run(["git", "-C", repo, *a], input=data, capture_output=True, check=True).stdout

def fresh_commit(i):
    blob = git("hash-object", "-w", "--stdin", data=f"fresh {i} {time.time_ns()}\n".encode()).strip()
    entries = [e for e in git("ls-tree", "HEAD").split(b"\n") if e and not e.endswith(b"\tfresh.txt")]
    entries.append(b"100644 blob " + blob + b"\tfresh.txt")
    tree = git("mktree", data=b"\n".join(entries) + b"\n").strip()
    commit = git("commit-tree", tree.decode(), "-p", "HEAD", "-m", f"fresh {i}").strip()
    git("update-ref", "refs/heads/main", commit.decode())

c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
api, direct = [], []
for i in range(n):
    fresh_commit(2 * i)
    t0 = time.perf_counter()
    c.request("GET", "/api/repos/bench/tree")
    r = c.getresponse()
    body = r.read()
    api.append(time.perf_counter() - t0)
    assert r.status == 200 and b"fresh.txt" in body, (r.status, body[:200])
    fresh_commit(2 * i + 1)
    t0 = time.perf_counter()
    git("ls-tree", "-l", "-z", "HEAD")
    direct.append(time.perf_counter() - t0)
a, d = statistics.median(api) * 1000, statistics.median(direct) * 1000
print(f"uncached (fresh commit each request, {n} in turns): api median {a:.2f} ms, git ls-tree median {d:.2f} ms, "
      f"api/direct time {a / d:.2f}")
PY
  stop_api
}

direct=$(direct_row)
echo "$direct"
after=$(api_row "api:" "$build/bin" 10)
echo "$after"
if [ -n "$before" ]; then
  prev=$(api_row "api (before):" "$before/bin" 20)
  echo "$prev"
fi
rps() { sed -E 's/.*rps=([0-9]+).*/\1/' <<<"$1"; }
echo "api/direct rate: $(awk -v a="$(rps "$after")" -v d="$(rps "$direct")" 'BEGIN { printf "%.2f", a / d }') (target >= 0.50)"
[ -z "$before" ] || echo "before/direct rate: $(awk -v a="$(rps "$prev")" -v d="$(rps "$direct")" 'BEGIN { printf "%.2f", a / d }')"
uncached_row "$build/bin" 127.0.30.1
