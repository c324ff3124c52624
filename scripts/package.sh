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
. scripts/lib.sh

bash scripts/install-deps.sh package
lumetra_node_modules run

build="${LUMETRA_BUILD_DIR:-build/release}"
# The package installs what it holds without building every target first.
lumetra_configure release "$build" -DLUMETRA_VERSION="$(lumetra_version)" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
ninja -C "$build" -j "$(nproc)" lumetra lumetra_icons

rm -f "$build"/package/lumetra_*.deb
(cd "$build" && cpack -G DEB --config CPackConfig.cmake >/dev/null)
deb=$(ls "$build"/package/lumetra_*.deb)
echo "Built $deb"
echo "Install it with: apt-get install ./$deb"
