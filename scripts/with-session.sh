#!/usr/bin/env bash
# Runs a command inside a private desktop session of its own: a session bus with an
# unlocked Secret Service (gnome-keyring), and an X server (Xvfb) with a small EWMH
# window manager (openbox). Everything it started ends with it.
#   scripts/with-session.sh COMMAND [ARGS...]
set -euo pipefail

if [ -z "${LUMETRA_IN_SESSION:-}" ]; then
  export LUMETRA_IN_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The keyring gets an empty password, fed as one newline (an empty input leaves it locked).
# It daemonizes itself; the session bus ending ends it.
keyring_home=$(mktemp -d)
export XDG_DATA_HOME="$keyring_home"
eval "$(echo | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL 2>/dev/null || true

# A number is free when no lock file, no socket file and no abstract socket names it: the
# abstract ones are shared by every root on the same network namespace, /tmp isn't.
display=""
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ] &&
    ! grep -q "@/tmp/.X11-unix/X${n}\$" /proc/net/unix 2>/dev/null; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "with-session: no free X display number" >&2; exit 1; }
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
# A busy machine may take seconds to bring up either; the window manager can only start
# once the server answers, and every test of the session needs both.
for _ in $(seq 1 600); do
  [ -e "/tmp/.X11-unix/X${display#:}" ] && xdpyinfo -display "$display" >/dev/null 2>&1 && break
  sleep 0.05
done
xdpyinfo -display "$display" >/dev/null 2>&1 || { echo "with-session: the X server at $display didn't start" >&2; exit 1; }
export DISPLAY="$display"
# The window manager is up once it names itself on the root window. One that ends or stays
# silent is started once more, and its own words are shown if that fails too.
wm_log="$keyring_home/openbox.log"
start_wm() {
  openbox --sm-disable >/dev/null 2>>"$wm_log" &
  local wm=$!
  pids+=("$wm")
  for _ in $(seq 1 600); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    kill -0 "$wm" 2>/dev/null || return 1
    sleep 0.05
  done
  kill "$wm" 2>/dev/null || true
  return 1
}
start_wm || start_wm || {
  echo "with-session: the window manager didn't start" >&2
  tail -n 5 "$wm_log" >&2
  exit 1
}

set +e
"$@"
status=$?
set -e
rm -rf "$keyring_home"
exit $status
