#!/usr/bin/env bash
# The front-window sources side by side in one table: X11 asked at each probe and told of
# changes (the session's Xvfb with openbox), wlroots (a headless sway), GNOME Shell 43 and
# KWin 5.27 (headless, started by the benchmark), and two xprop runs for scale. Builds the
# benchmark RelWithDebInfo and runs it inside a private desktop session, as root.
#   bench/observer/run.sh [probes [idle seconds [xprop probes]]]
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
lumetra_configure relwithdebinfo
ninja -C build/relwithdebinfo observer_probe_bench >/dev/null
exec bash scripts/with-session.sh build/relwithdebinfo/bench/observer/observer_probe_bench "$@"
