#!/usr/bin/env bash
# Builds the Debian package of the windowed shell: the program, its desktop entry, its
# icon and its AppStream metainfo, with the dependencies computed from the program's
# libraries. The local service is not part of it.
#
#   scripts/package.sh      prints the path of lumetra_<version>_<arch>.deb
#
# It builds in scripts/run.sh's folder (build/release, or LUMETRA_BUILD_DIR), so a shell
# already built there is reused, and only what the package holds is built.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The window's page takes Alpine.js from npm.
if [ -f package.json ]; then
  [ -d node_modules ] && [ package-lock.json -ot node_modules ] || npm ci --no-audit --no-fund --loglevel=error
fi

version=$(sed -n 's/^project(lumetra VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
build="${LUMETRA_BUILD_DIR:-build/release}"
# The package installs what it holds without building every target (the tests) first.
flags=(-DLUMETRA_VERSION="$version" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON)
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" "${flags[@]}" >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETRA_BENCH=OFF "${flags[@]}" >/dev/null
fi
ninja -C "$build" -j "$(nproc)" lumetra lumetra_icons

rm -f "$build"/package/lumetra_*.deb
(cd "$build" && cpack -G DEB --config CPackConfig.cmake >/dev/null)
deb=$(ls "$build"/package/lumetra_*.deb)
echo "Built $deb"
echo "Install it with: apt-get install ./$deb"
