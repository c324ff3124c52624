#!/usr/bin/env bash
# The delivery loop against a service on 127.0.0.1 that flaps: it goes away and comes
# back, answers bursts of 500s, stalls past the shell's time-out, answers 401 storms,
# ends the sign-in and cuts connections mid-answer, on a schedule of about 9 s, while
# 10,000 moments are fed through the shell's own feed and delivery loop. Prints moments
# fed, accepted, lost, out of order and duplicated (with each duplicate's cause), the
# console's lines counted by text and the service's answers. Exits non-zero when a goal
# is missed. Takes about a minute (two at most, the drain included), plus the build.
#
#   bash bench/delivery/flap.sh [moments=10000] [feed-every-us=3000]
#
# FLAP_BUILD=asan runs it in the address-sanitizer build instead (slower; for
# correctness, not figures).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

if [ "${FLAP_BUILD:-}" = asan ]; then
  dir=build/asan-bench
  lumetra_configure asan-bench
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  dir=build/relwithdebinfo
  lumetra_configure relwithdebinfo
fi
out=$(ninja -C "$dir" delivery_flap 2>&1) || { printf '%s\n' "$out" >&2; exit 1; }
exec timeout 300 "$dir/bench/delivery/delivery_flap" "$@"
