#!/usr/bin/env bash
# Kills each writer of a file the shell keeps (the device store, the sign-in store, a
# saved file) at KILL_ROUNDS (default 1,000) random points, and reports per writer the
# kills, the files found whole afterwards and the temporary files left behind. Too long
# for CI, which runs the same test at 60 points.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
rounds=${KILL_ROUNDS:-1000}
lumetra_configure asan
ninja -C build/asan shell_tests >/dev/null
LUMETRA_KILL_ROUNDS=$rounds build/asan/tests/shell/shell_tests --gtest_filter='Writers/KilledWriterTest.*'
