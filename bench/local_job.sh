#!/usr/bin/env bash
# Local job overhead: a one-step job through the local executor against the same step run by sh.
set -euo pipefail
build="$1"
"$build/bin/local_job" 50
