#!/usr/bin/env bash
# Stands in for relay_bench_server so that relay_load measures the whole shell: starts the
# shell (LOAD_SHELL names its program) against SERVICE, with settings in a folder of its
# own, and prints the address of the shell's page relay on its first line. The shell takes
# this script's process, so that relay_load reads the shell's memory and descriptors.
# The pipe that LUMETRA_RELAY_KEY_FD names goes to the shell alone, which writes the relay's
# key to it once its window holds it.
# Needs a display and a session bus of its own (scripts/with-session.sh).
#   LOAD_SHELL=build/bench/src/lumetra bench/relay/shell_relay.sh SERVICE
set -euo pipefail
service=$1
shell=${LOAD_SHELL:?LOAD_SHELL names the shell program}

home=$(mktemp -d)
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache"
export LUMETRA_URL="$service"

# The relay listens on a port of its own choosing on 127.0.0.1; it is the shell's only
# listening socket.
exec {out}>&1
(
  # The key's pipe stays with the shell: this helper and what it runs don't hold it.
  if [ -n "${LUMETRA_RELAY_KEY_FD:-}" ]; then exec {LUMETRA_RELAY_KEY_FD}>&-; fi
  unset LUMETRA_RELAY_KEY_FD
  for _ in $(seq 300); do
    port=$(ss -ltnpH 2>/dev/null | awk -v pid="pid=$$," 'index($0, pid) { split($4, a, ":"); print a[2]; exit }')
    if [ -n "$port" ]; then
      echo "http://127.0.0.1:$port" >&"$out"
      exit 0
    fi
    sleep 0.1
  done
  echo "shell_relay: the shell's relay never listened" >&2
) &
echo "shell_relay: the shell's settings and log (shell.log) are in $home" >&2
# The shell keeps the key's pipe across the exec (its descriptor isn't closed on exec).
exec "$shell" >"$home/shell.log" 2>&1 {out}>&-
