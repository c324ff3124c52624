#!/usr/bin/env bash
# The relay under many page connections, measured from outside (relay_load.cpp):
#   1. bursts: five bursts of 600 keep-alive pages, 300 event streams and 100 clients
#      vanishing mid-upload; the relay's memory and descriptors after each;
#   2. mixed: 1,000 connections for LOAD_SECONDS (default 60): keep-alive pages, event
#      streams, websocket echoes, slow uploads, vanishing clients;
#   3. limit: the relay started with LOAD_FD_LIMIT (default 256) descriptors and asked for
#      100 connections more than fit: its CPU while they wait, and whether they are served
#      once the others close;
#   4. shell: the bursts of 1. through the relay inside the whole shell (its window under a
#      private X session), the shell's memory and descriptors after each; built in
#      build/bench, not run by default.
# LOAD_PARTS picks some of them (default "bursts mixed limit"). Built RelWithDebInfo;
# everything runs on 127.0.0.1 and ends by itself.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
seconds=${LOAD_SECONDS:-60}
limit=${LOAD_FD_LIMIT:-256}
parts=${LOAD_PARTS:-bursts mixed limit}

lumetra_configure relwithdebinfo
ninja -C build/relwithdebinfo relay_bench_server relay_load >/dev/null
# The load generator holds two descriptors per connection (its clients and its service).
ulimit -n 8192 2>/dev/null || true

status=0
for part in $parts; do
  echo "== $part"
  case $part in
    bursts) build/relwithdebinfo/bench/relay/relay_load build/relwithdebinfo/bench/relay/relay_bench_server bursts 5 || status=1 ;;
    mixed) build/relwithdebinfo/bench/relay/relay_load build/relwithdebinfo/bench/relay/relay_bench_server mixed 1000 "$seconds" || status=1 ;;
    limit) build/relwithdebinfo/bench/relay/relay_load build/relwithdebinfo/bench/relay/relay_bench_server limit "$limit" || status=1 ;;
    shell)
      lumetra_configure bench
      ninja -C build/bench lumetra relay_load >/dev/null
      LOAD_SHELL=build/bench/src/lumetra bash scripts/with-session.sh \
        build/bench/bench/relay/relay_load bench/relay/shell_relay.sh bursts 5 || status=1 ;;
    *) echo "load: unknown part $part" >&2; exit 2 ;;
  esac
done
exit $status
