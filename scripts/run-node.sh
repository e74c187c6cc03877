#!/usr/bin/env bash
# `make run`: one node in the foreground whose files all live under ./node in the checkout (key,
# configuration, data, API token, pid file), never in the user's own folders. The first run
# creates the identity and a configuration with mDNS off and only loopback bootstrap rows, so the
# node reaches nothing outside this machine until told to (see README).
set -euo pipefail
bin="$(cd "$1" && pwd)"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
node="${NODE_DIR:-$root/node}"
mkdir -p "$node"
node="$(cd "$node" && pwd)"

unset MARROWFEN_CONFIG MARROWFEN_IDENTITY MARROWFEN_POW_PATH MF_API_URL MF_JOB_TOKEN
export HOME="$node" XDG_CONFIG_HOME="$node" XDG_RUNTIME_DIR="$node/run"
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
config="$node/marrowfen/config.toml"

if [ ! -f "$node/marrowfen/identity.key" ]; then
  "$bin/marrowfen" init
fi
if [ ! -f "$config" ]; then
  "$bin/marrowfen" list > /dev/null  # writes the fresh configuration
  # mDNS off; keep only bootstrap rows on loopback addresses.
  awk '
    /^enable_mdns = / { print "enable_mdns = false"; next }
    /^bootstrap_peers = \[$/ { in_peers = 1; print; next }
    in_peers && /^\]/ { in_peers = 0; print; next }
    in_peers { if ($0 ~ /"\/ip4\/127\./ || $0 ~ /"\/ip6\/::1\//) print; next }
    { print }
  ' "$config" > "$config.new"
  chmod 600 "$config.new"
  mv "$config.new" "$config"
fi
"$bin/marrowfen" id
exec "$bin/marrowfen" daemon
