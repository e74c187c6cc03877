#!/usr/bin/env bash
# `make run`: a node whose files live under ./node in the checkout, never in the user's own
# configuration folder. Creates the identity on first use.
set -euo pipefail
bin="$(cd "$1" && pwd)"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export XDG_CONFIG_HOME="$root/node"
mkdir -p "$XDG_CONFIG_HOME"
if [ ! -f "$XDG_CONFIG_HOME/marrowfen/identity.key" ]; then
  "$bin/marrowfen" init
fi
"$bin/marrowfen" id
