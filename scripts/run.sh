#!/usr/bin/env bash
# Installs what is missing, builds the shell and runs it against LUMETRA_URL.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETRA_VERSION=0.1.0 \
  -DLUMETRA_BENCH=OFF >/dev/null
ninja -C build/release -j "$(nproc)" lumetra
exec build/release/src/lumetra
