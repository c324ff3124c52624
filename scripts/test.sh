#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the tests with the address and
# undefined-behaviour sanitizers and the concurrency tests with the thread sanitizer,
# and runs them inside a private desktop session (scripts/with-session.sh). The desktop
# tests also run on newer desktops in Debian roots (scripts/desktop-roots.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
start=$(date +%s)

bash scripts/install-deps.sh test
# The Debian roots in which the desktop tests also start newer desktops; cached for a week,
# and never a reason to fail: without one, the tests that need it skip.
bash scripts/desktop-roots.sh
lumetra_node_modules test

jobs=$(nproc)
lumetra_configure asan
ninja -C build/asan -j "$jobs"
lumetra_configure tsan
ninja -C build/tsan -j "$jobs" concurrency_tests

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
bash scripts/with-session.sh bash -c '
  set -e
  ctest --test-dir build/tsan -L concurrency --output-on-failure -j 2 --timeout 300
  ctest --test-dir build/asan -LE e2e --output-on-failure -j 2 --timeout 300
  ctest --test-dir build/asan -L e2e --output-on-failure --timeout 420
'
echo "tests took $(( $(date +%s) - start ))s"
