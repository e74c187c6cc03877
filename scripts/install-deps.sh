#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, and only the missing ones.
# Package lists live in scripts/deps/*.apt (one name a line, "#" starts a comment), so each
# module keeps its own list. npm test peers are installed by scripts/install-npm.sh.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# --bench: also what only the benchmarks use (scripts/deps/bench/*.apt).
# --run: only what building and running a node needs: no Node.js and no npm packages, which
# only the tests' JavaScript peers use.
lists=("$here"/deps/*.apt)
run_only=0
for arg in "$@"; do
  case "$arg" in
    --bench) lists+=("$here"/deps/bench/*.apt) ;;
    --run) run_only=1 ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

wanted=()
for list in "${lists[@]}"; do
  while IFS= read -r line; do
    line="${line%%#*}"
    line="$(echo "$line" | xargs)"
    [ -n "$line" ] && wanted+=("$line")
  done < "$list"
done

missing=()
for pkg in "${wanted[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done

# Node.js may come from outside Debian's archive (with its own npm): only fill in what is absent.
if [ "$run_only" -eq 0 ]; then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$run_only" -eq 0 ] && [ -x "$here/install-npm.sh" ]; then
  "$here/install-npm.sh"
fi
