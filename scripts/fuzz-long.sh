#!/usr/bin/env bash
# A long coverage-guided run of one fuzz target under AFL++, beside the short runs CTest does.
#   scripts/fuzz-long.sh TARGET [SECONDS]        e.g. scripts/fuzz-long.sh router 600
# TARGET names a folder of fuzz/corpus/; SECONDS defaults to 3600. The target is built in
# build/afl (GCC's coverage instrumentation, AddressSanitizer, AFL++'s persistent driver) and
# fuzzed from its seeds at a low priority; a second run of the same target resumes its queue.
# Findings land in build/afl/findings/TARGET/default/{crashes,hangs}; replay one with
#   build/afl/bin/fuzz_TARGET FILE
# Exits 1 when the run saved a crash or a hang. afl++ (Debian's package) is installed on demand.
# Environment: MW_AFL_JOBS (build jobs, 2), MW_AFL_NICE (nice level, 15), MW_AFL_TIMEOUT (ms per
# input, 1000), MW_AFL_CMPLOG (1: also run AFL++'s comparison logging, 0: not), MW_AFL_BUILT (1: do
# not build first).
set -euo pipefail

usage() { echo "usage: $0 TARGET [SECONDS]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 2 ]] || usage
target=$1
seconds=${2:-3600}
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || usage
root=$(cd "$(dirname "$0")/.." && pwd)
seeds=$root/fuzz/corpus/$target
[[ $target =~ ^[a-z0-9_]+$ && -d $seeds ]] || { echo "no fuzz target '$target' (see fuzz/corpus/)" >&2; exit 2; }

if ! command -v afl-fuzz >/dev/null; then
  echo "installing afl++" >&2
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y afl++ >/dev/null
fi

build=$root/build/afl
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_SANITIZE=ON -DMW_TESTS=OFF \
    -DMW_AFL=ON >/dev/null
fi
# MW_AFL_BUILT=1: the target is built already (scripts/fuzz-all.sh builds them all at once, so
# that runs side by side do not share one build).
[[ ${MW_AFL_BUILT:-0} == 1 ]] || nice -n "${MW_AFL_NICE:-15}" cmake --build "$build" -j "${MW_AFL_JOBS:-2}" --target "fuzz_$target"
binary=$build/bin/fuzz_$target

findings=$build/findings/$target
input=$seeds
if [[ -d $findings/default/queue ]]; then input=-; fi
mkdir -p "$findings"
# Targets that unpack files do it in their own temporary folder, removed after the run.
scratch=$(mktemp -d "$build/tmp.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

cmplog=()
[[ ${MW_AFL_CMPLOG:-1} == 1 ]] && cmplog=(-c 0)
# The machine is shared: no core pinning, no CPU frequency check, a plain log instead of the
# screen when there is no terminal. AddressSanitizer must abort for AFL++ to see a crash.
export AFL_NO_AFFINITY=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
[[ -t 1 ]] || export AFL_NO_UI=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export MARROWFEN_LOG=off TMPDIR=$scratch
# afl-fuzz runs in a process group of its own, and each fork server it starts in another; a
# target left stopped in persistent mode when afl-fuzz ends would hold the findings folder's lock
# and keep the next run out. So the fork servers are noted while it runs, and their groups and
# its own end with it.
status=0
setsid nice -n "${MW_AFL_NICE:-15}" afl-fuzz -i "$input" -o "$findings" -m none -t "${MW_AFL_TIMEOUT:-1000}" \
  -V "$seconds" "${cmplog[@]}" -- "$binary" &
group=$!
groups=("$group")
end_groups() { for g in "${groups[@]}"; do kill -KILL -- -"$g" 2>/dev/null || true; done; }
trap 'end_groups; rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
while kill -0 "$group" 2>/dev/null; do
  for child in $(ps -o pid= --ppid "$group" 2>/dev/null); do
    [[ " ${groups[*]} " == *" $child "* ]] || groups+=("$child")
  done
  sleep 2
done
wait "$group" || status=$?
end_groups

stats=$findings/default/fuzzer_stats
[[ -f $stats ]] || { echo "afl-fuzz did not start (status $status)" >&2; exit 1; }
field() { awk -v k="$1" '$1 == k { print $3 }' "$stats"; }
crashes=$(field saved_crashes)
hangs=$(field saved_hangs)
echo "fuzz_$target: $(field execs_done) runs, $(field corpus_count) inputs in the queue," \
  "$(field edges_found) edges, $crashes crashes, $hangs hangs (findings in $findings/default)"
[[ $crashes == 0 && $hangs == 0 ]] || exit 1
