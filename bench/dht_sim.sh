#!/usr/bin/env bash
# The DHT simulation: the node's own Kademlia member, record store and the seeds' exchange answer
# for N nodes in one process on a virtual clock, with 5 % churn a minute. One CPU each.
# DHT_SIM_NODES="1000 10000" sets the sizes (10,000 nodes: about 2 GB and half an hour).
set -euo pipefail
# Larger per-thread caches of freed blocks: the members allocate and free many small messages.
export GLIBC_TUNABLES="${GLIBC_TUNABLES:-glibc.malloc.tcache_count=2000:glibc.malloc.tcache_max=4096}"
build="$1"
for n in ${DHT_SIM_NODES:-1000}; do
  "$build/bin/dht_sim" --nodes "$n" --warmup-minutes "${DHT_SIM_WARMUP:-5}" --minutes "${DHT_SIM_MINUTES:-5}"
done
