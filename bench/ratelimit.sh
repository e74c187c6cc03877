#!/usr/bin/env bash
# The API's rate limiter from several threads, beside one mutex over one table and unlocked
# per-thread maps, in one run.
set -euo pipefail
build="$(cd "${1:-build/release}" && pwd)"
"$build/bin/ratelimit_bench"
