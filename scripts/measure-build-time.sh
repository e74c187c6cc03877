#!/usr/bin/env bash
# Measures a clean `make test` on two cores with ccache off: a fresh debug + sanitizer build
# directory, configure, build and the whole CTest run, all pinned to CPUs 0 and 1. First it runs
# the install step `make test` runs (`make deps`: the Debian and npm packages the tests need),
# untimed, so that no test fails or waits for want of a package and none is counted in the times.
# Prints wall times and the summed CPU time (user + system of every compiler and linker run),
# the steadier figure on a machine that others load too, with the load average around it.
#   scripts/measure-build-time.sh [SOURCE_DIR]    (default: this checkout)
# MEASURE_LOGS=DIR keeps the build and test logs (per-test times) in DIR.
set -euo pipefail
src="$(cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}" && pwd)"
jobs=2
test_jobs=$((2 * jobs))  # as `make test` runs CTest
build="$(mktemp -d "${TMPDIR:-/tmp}/marrowfen-measure-XXXXXX")"
keep_logs() {
  if [ -n "${MEASURE_LOGS:-}" ]; then
    mkdir -p "$MEASURE_LOGS" && cp -f "$build"/*.log "$MEASURE_LOGS"/ 2>/dev/null || true
    # Every test's own output, so that a failure can be read after the tree is gone.
    cp -f "$build/Testing/Temporary/LastTest.log" "$MEASURE_LOGS"/ 2>/dev/null || true
  fi
  rm -rf "$build"
}
trap keep_logs EXIT
export CCACHE_DISABLE=1
pin=(taskset -c 0,1)

load() { cut -d' ' -f1-3 /proc/loadavg; }
TIMEFORMAT='%R %U %S'

echo "source: $src ($(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo '?'))"
echo "machine: $(nproc) CPUs, load average before: $(load)"

# The same target `make test` depends on for its packages, so that both stay one step.
echo "install step: make deps"
make -C "$src" --no-print-directory deps >"$build/install.log" 2>&1 || {
  tail -30 "$build/install.log"; echo "install step failed"; exit 1; }
grep -E '^install-(deps|npm):' "$build/install.log" || echo "install step: nothing missing"
echo "load average after the install step: $(load)"

t_conf=$( { time "${pin[@]}" cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMW_SANITIZE=ON \
    >"$build/configure.log" 2>&1; } 2>&1 )
t_build=$( { time "${pin[@]}" cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1; } 2>&1 ) || {
  tail -30 "$build/build.log"; echo "build failed"; exit 1; }
load_built="$(load)"
set +e
t_test=$( { time "${pin[@]}" ctest --test-dir "$build" -j "$test_jobs" >"$build/test.log" 2>&1; } 2>&1 )
test_rc=$?
set -e

read -r conf_wall conf_user conf_sys <<<"$t_conf"
read -r build_wall build_user build_sys <<<"$t_build"
read -r test_wall test_user test_sys <<<"$t_test"
summary="$(grep -E 'tests passed|tests failed' "$build/test.log" | tail -1 || true)"

awk -v cw="$conf_wall" -v bw="$build_wall" -v bu="$build_user" -v bs="$build_sys" -v tw="$test_wall" \
    -v lb="$load_built" -v la="$(load)" -v s="$summary" 'BEGIN {
  printf "configure wall: %.0f s\n", cw
  printf "build wall: %.0f s (%.1f min)\n", bw, bw / 60
  printf "build CPU (user+sys): %.0f s (%.1f min)\n", bu + bs, (bu + bs) / 60
  printf "test wall: %.0f s (%.1f min); %s\n", tw, tw / 60, s
  printf "make test wall in all: %.0f s (%.1f min)\n", cw + bw + tw, (cw + bw + tw) / 60
  printf "load average after build: %s, after tests: %s\n", lb, la
}'
[ "$test_rc" -eq 0 ] || { grep -A40 'tests failed' "$build/test.log" | tail -40; exit "$test_rc"; }
