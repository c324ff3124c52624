#!/usr/bin/env bash
# The window shell's benchmark: start-up times, idle CPU and memory against a local
# service, beside a bare WebKitGTK window of the same size loading the same page.
#   bash bench/window/run.sh [IDLE_SECONDS]     (default 60)
set -euo pipefail
cd "$(dirname "$0")/../.."
# A tree of its own with the benchmarks on (the release tree of run.sh and package.sh has them off).
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETRA_VERSION=0.1.0 -DLUMETRA_BENCH=ON >/dev/null
ninja -C "$build" -j 2 lumetra window_bare wake_cost
bash scripts/with-session.sh python3 bench/window/measure.py "$build" "${1:-60}"
"$build/bench/window/wake_cost" 20 1000
