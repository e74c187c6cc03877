#!/usr/bin/env bash
# Every fuzz target under AFL++ in turn, each for the same time, a few at once.
#   scripts/fuzz-all.sh [SECONDS] [AT_ONCE]        e.g. scripts/fuzz-all.sh 60 2
# SECONDS per target defaults to 60, AT_ONCE to 2 (the machine may be shared). All targets are
# built first in build/afl, then each runs through scripts/fuzz-long.sh. Prints one line per target
# and exits 1 when any run saved a crash or a hang (findings in build/afl/findings/TARGET/default).
set -euo pipefail

seconds=${1:-60}
at_once=${2:-2}
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 && $at_once =~ ^[0-9]+$ && $at_once -gt 0 ]] || {
  echo "usage: $0 [SECONDS] [AT_ONCE]" >&2
  exit 2
}
root=$(cd "$(dirname "$0")/.." && pwd)
mapfile -t targets < <(ls "$root/fuzz/corpus")

build=$root/build/afl
if ! command -v afl-fuzz >/dev/null; then
  echo "installing afl++" >&2
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y afl++ >/dev/null
fi
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_SANITIZE=ON -DMW_TESTS=OFF \
    -DMW_AFL=ON >/dev/null
fi
# One build of every target: the runs below then find them built and start at once.
nice -n "${MW_AFL_NICE:-15}" cmake --build "$build" -j "${MW_AFL_JOBS:-2}" --target "${targets[@]/#/fuzz_}"

logs=$build/fuzz-all
mkdir -p "$logs"
failed=()
running=()
finish() {  # waits for the oldest run and reports it
  local pid=${running[0]%%:*} target=${running[0]#*:}
  running=("${running[@]:1}")
  if wait "$pid"; then
    tail -n 1 "$logs/$target.log"
  else
    echo "fuzz_$target: FAILED (see $logs/$target.log)"
    failed+=("$target")
  fi
}
for target in "${targets[@]}"; do
  while [[ ${#running[@]} -ge $at_once ]]; do finish; done
  MW_AFL_BUILT=1 "$root/scripts/fuzz-long.sh" "$target" "$seconds" >"$logs/$target.log" 2>&1 &
  running+=("$!:$target")
done
while [[ ${#running[@]} -gt 0 ]]; do finish; done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "findings or failures in: ${failed[*]}" >&2
  exit 1
fi
echo "all ${#targets[@]} targets ran ${seconds} s without a finding"
