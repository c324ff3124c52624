#!/usr/bin/env bash
# Installs every system package the shell, its tests and its benchmarks need.
# Idempotent and non-interactive; quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libre2-dev libfmt-dev libicu-dev
  libsecret-1-dev libxcb1-dev libxcb-ewmh-dev libxcb-res0-dev libglib2.0-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsqlite3-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgmime-3.0-dev libcamel1.2-dev libecal2.0-dev evolution-data-server
  dbus dbus-x11 gnome-keyring xvfb openbox xdotool x11-utils xterm
  libgtk-3-bin
  libwayland-dev libwayland-bin librust-wayland-protocols-dev  # the wlroots protocol's XML and wayland-scanner
  sway foot wayland-utils xwayland  # a headless wlroots compositor and its clients in tests
  chromium
  imagemagick x11-apps
  file desktop-file-utils appstream librsvg2-bin  # the Debian package: its checks, its icon's sizes
  clang-19 libclang-rt-19-dev wrk nginx-light  # relay: fuzzing (scripts/fuzz.sh), benchmark (bench/relay)
  gnome-shell kwin-wayland  # the observer's tests on real Wayland desktops (headless GNOME Shell, virtual KWin)
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js and npm come with the machine (nodesource); Debian's npm would conflict with them.
command -v node >/dev/null || missing+=(nodejs npm)

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
