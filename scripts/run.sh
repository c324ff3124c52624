#!/usr/bin/env bash
# The newcomer's run: installs what running needs and is missing, builds the shell and the
# local service, starts the service (its data under the user's data folder) and the shell
# against it. With LUMETRA_URL already set, only the shell runs, against that address.
# On a machine without a display it starts a private desktop session of its own
# (scripts/with-session.sh: Xvfb and a window manager) and runs the shell inside it.
#
#   scripts/run.sh                              the shell and a local service
#   LUMETRA_SIGNIN=on scripts/run.sh            the same, with sign-in on (a code to allow in the browser)
#   LUMETRA_URL=https://... scripts/run.sh      only the shell, against another service
# LUMETRA_BUILD_DIR names another build folder (default build/release); LUMETRA_SERVICE_PORT
# the service's port (default 8740, any free one when it is taken); LUMETRA_SERVICE_DATA its data folder.
#
# Ctrl+C ends both.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  bash scripts/install-deps.sh run session
  echo "There is no display here: the Lumetra window opens in a private session of its own (Xvfb)." >&2
  # The session's folders are its own and go when it ends; the service's data stays where
  # a run with a display keeps it.
  export LUMETRA_SERVICE_DATA="${LUMETRA_SERVICE_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/Lumetra/service}"
  exec bash scripts/with-session.sh bash scripts/run.sh
fi
bash scripts/install-deps.sh run
lumetra_node_modules run

build="${LUMETRA_BUILD_DIR:-build/release}"
lumetra_configure release "$build" -DLUMETRA_VERSION="$(lumetra_version)"
shell="$build/src/lumetra"

if [ -n "${LUMETRA_URL:-}" ]; then
  ninja -C "$build" -j "$(nproc)" lumetra
  echo "Starting the shell against $LUMETRA_URL"
  exec "$shell"
fi

ninja -C "$build" -j "$(nproc)" lumetra lumetra-service
data="${LUMETRA_SERVICE_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/Lumetra/service}"
mkdir -p "$data"
log="$data/service.log"
port="${LUMETRA_SERVICE_PORT:-8740}"
signin="${LUMETRA_SIGNIN:-off}"

service_pid=""
shell_pid=""
stop() {
  trap - INT TERM EXIT
  [ -n "$shell_pid" ] && kill "$shell_pid" 2>/dev/null || true
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM

# Starts the service and waits for the address it prints (into `url`).
url=""
start_service() {
  local ready="$data/.address"
  rm -f "$ready"
  "$build/src/service/lumetra-service" --port "$1" --data "$data" --signin "$signin" >"$ready" 2>>"$log" &
  service_pid=$!
  for _ in $(seq 1 100); do
    url=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$ready" 2>/dev/null)
    [ -n "$url" ] && return 0
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
  return 1
}

# A busy port (another service still running, say) falls back to any free one.
start_service "$port" || start_service 0 || {
  echo "The local service didn't start; its log is $log" >&2
  exit 1
}

echo "The local service runs at $url with sign-in $signin; its data and log are in $data"
if [ -n "${LUMETRA_IN_SESSION:-}" ] && [ -z "${LUMETRA_SERVICE_DATA:-}" ]; then
  echo "(Inside scripts/with-session.sh that folder is the session's own and goes when it ends.)"
fi
[ "$signin" = on ] || echo "To try the sign-in with a code, run: LUMETRA_SIGNIN=on scripts/run.sh"
echo "Starting the shell against it; close its window or press Ctrl+C to end both."
LUMETRA_URL="$url" "$shell" &
shell_pid=$!
wait "$shell_pid" || true
