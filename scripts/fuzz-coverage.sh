#!/usr/bin/env bash
# Line coverage of a fuzz target's parser files from replaying inputs: the seeds of
# fuzz/corpus/TARGET, and the queue of an earlier scripts/fuzz-long.sh run when there is one.
#   scripts/fuzz-coverage.sh TARGET [DIR...]     (extra DIRs are replayed too)
# Builds the target with gcov's instrumentation in build/fuzz-cov and prints gcov's
# "Lines executed" for each file the target is about.
set -euo pipefail

[[ $# -ge 1 ]] || { echo "usage: $0 TARGET [DIR...]" >&2; exit 2; }
target=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
[[ $target =~ ^[a-z0-9_]+$ && -d $root/fuzz/corpus/$target ]] || { echo "no fuzz target '$target'" >&2; exit 2; }

case $target in
  protocol_records) files=(mw-core/src/protocol.cpp mw-core/src/record_json.cpp) ;;
  pkt_line) files=(mw-transport/src/pkt_line.cpp) ;;
  bundle_header) files=(mw-transport/src/bundle_header.cpp) ;;
  exchange_answer) files=(mw-daemon/src/node/exchange_answer.cpp mw-daemon/src/services/known_peers.cpp) ;;
  cache_archive) files=(mw-daemon/src/commands/cache_archive.cpp) ;;
  router) files=(mw-daemon/src/http/router.cpp) ;;
  http_head) files=(mw-daemon/src/http/request_head.cpp mw-daemon/src/http/flat_head.cpp) ;;
  *) files=() ;;
esac

build=$root/build/fuzz-cov
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=--coverage \
    -DCMAKE_EXE_LINKER_FLAGS=--coverage >/dev/null
fi
nice -n 10 cmake --build "$build" -j "${MW_COV_JOBS:-2}" --target "fuzz_$target" >/dev/null
find "$build" -name '*.gcda' -delete

inputs=("$root/fuzz/corpus/$target")
queue=$root/build/afl/findings/$target/default/queue
[[ -d $queue ]] && inputs+=("$queue")
inputs+=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && TMPDIR=$work MW_FUZZ_SECONDS=0 MARROWFEN_LOG=off ASAN_OPTIONS=detect_leaks=0 \
  "$build/bin/fuzz_$target" "${inputs[@]}" >/dev/null)

# gcov names every source an object was built from; keep the lines of the files asked for.
report=$work/gcov.txt
: >"$report"
while IFS= read -r gcda; do
  (cd "$work" && gcov -n -o "$(dirname "$gcda")" "$gcda" 2>/dev/null) >>"$report" || true
done < <(find "$build" -name '*.gcda')
count=0
for q in "${inputs[@]}"; do
  if [[ -d $q ]]; then count=$((count + $(find "$q" -maxdepth 1 -type f | wc -l))); else count=$((count + 1)); fi
done
for f in "${files[@]}"; do
  # Named from the build folder ("../../mw-core/src/x.cpp") or absolute.
  line=$(awk -v f="/$f'" 'index($0, "File ") == 1 && substr($0, length($0) - length(f) + 1) == f { getline; print; exit }' "$report")
  echo "fuzz_$target $f: ${line:-no coverage data}"
done
echo "fuzz_$target: replayed $count inputs"
