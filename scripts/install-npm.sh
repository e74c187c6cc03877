#!/usr/bin/env bash
# Installs the npm packages of each JavaScript test peer folder (tests/js/*/package.json),
# from its lock file, when they are missing or older than the lock.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for pkg in "$root"/tests/js/*/package.json; do
  [ -e "$pkg" ] || continue
  dir="$(dirname "$pkg")"
  stamp="$dir/node_modules/.installed"
  if [ ! -f "$stamp" ] || [ "$dir/package.json" -nt "$stamp" ] || { [ -f "$dir/package-lock.json" ] && [ "$dir/package-lock.json" -nt "$stamp" ]; }; then
    echo "install-npm: $(basename "$dir")"
    if [ -f "$dir/package-lock.json" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    else
      (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
    fi
    touch "$stamp"
  fi
done
