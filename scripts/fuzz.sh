#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, address and undefined-behaviour
# sanitizers) and runs each for a short while: FUZZ_SECONDS (default 30) per target.
# A finding leaves its input in build/fuzz/findings/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
# clang 19: the standard library's std::expected needs a newer clang than Debian's default 14.
cxx=${FUZZ_CXX:-clang++-19}
cc=${FUZZ_CC:-clang-19}
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DLUMETRA_FUZZ=ON -DLUMETRA_WINDOW=OFF -DLUMETRA_BENCH=OFF >/dev/null
targets=(relay_fuzz)
ninja -C build/fuzz "${targets[@]}"

mkdir -p build/fuzz/findings
for target in "${targets[@]}"; do
  area=${target%_fuzz}
  corpus=build/fuzz/corpus/$area
  mkdir -p "$corpus"
  cp -n "fuzz/$area/corpus/"* "$corpus/" 2>/dev/null || true
  echo "fuzz: $target for ${seconds}s"
  "build/fuzz/fuzz/$area/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix=build/fuzz/findings/ "$corpus"
done
