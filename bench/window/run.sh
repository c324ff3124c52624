#!/usr/bin/env bash
# The window shell's benchmark: start-up times, idle CPU and memory against a local
# service, beside a bare WebKitGTK window of the same size loading the same page, once with
# WebKitGTK's defaults and once drawn as the shell draws (without the GPU), so that what the
# shell adds shows apart from what its way of drawing costs.
#   bash bench/window/run.sh [IDLE_SECONDS]     (default 60)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
# A tree of its own with the benchmarks on (the release tree of run.sh and package.sh has them off).
build=build/bench
lumetra_configure bench -DLUMETRA_VERSION="$(lumetra_version)"
ninja -C "$build" -j 2 lumetra window_bare wake_cost
bash scripts/with-session.sh python3 bench/window/measure.py "$build" "${1:-60}"
"$build/bench/window/wake_cost" 20 1000
