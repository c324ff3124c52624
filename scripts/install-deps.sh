#!/usr/bin/env bash
# Installs the system packages of one or more sets, those missing only:
#   run       building and running the shell and the local service (scripts/run.sh)
#   session   a private desktop session on a machine without one (scripts/with-session.sh)
#   package   building the Debian package (scripts/package.sh), the run set included
#   test      everything the tests, the benchmarks, the fuzzing and the package need, the
#             two sets above included (scripts/test.sh)
#
#   scripts/install-deps.sh [run|session|package|test]...     (default: test)
# Idempotent and non-interactive; quick when everything is already there.
set -euo pipefail

run=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libre2-dev libfmt-dev libicu-dev
  libsecret-1-dev libxcb1-dev libxcb-ewmh-dev libxcb-res0-dev libglib2.0-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsqlite3-dev libssl-dev
  libgmime-3.0-dev libcamel1.2-dev libecal2.0-dev
  libwayland-dev libwayland-bin librust-wayland-protocols-dev  # the wlroots protocol's XML and wayland-scanner
)
session=(
  dbus gnome-keyring xvfb openbox x11-utils
)
package=(
  "${run[@]}"
  file librsvg2-bin  # the package's libraries found by their type, its icon's sizes
)
test=(
  "${package[@]}" "${session[@]}"
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus-x11 evolution-data-server xdotool xterm
  libgtk-3-bin
  sway foot wayland-utils xwayland  # a headless wlroots compositor and its clients in tests
  chromium
  imagemagick x11-apps
  desktop-file-utils appstream  # the Debian package's checks
  clang-19 libclang-rt-19-dev wrk nginx-light  # relay: fuzzing (scripts/fuzz.sh), benchmark (bench/relay)
  gnome-shell kwin-wayland  # the observer's tests on real Wayland desktops (headless GNOME Shell, virtual KWin)
)

sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(test)
packages=()
for set in "${sets[@]}"; do
  case $set in
    run) packages+=("${run[@]}") ;;
    session) packages+=("${session[@]}") ;;
    package) packages+=("${package[@]}") ;;
    test) packages+=("${test[@]}") ;;
    *) echo "install-deps: no set named '$set' (run, session, package or test)" >&2; exit 2 ;;
  esac
done

missing=()
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | sed -n 's/ install ok installed$//p' || true)
for p in "${packages[@]}"; do
  grep -qxF "$p" <<<"$installed" || [[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
done
# The window's page is built with a package from npm. Node.js and npm come with the machine
# (nodesource), and Debian's npm would conflict with them; on a machine without, Debian's.
if [[ " ${sets[*]} " != " session " ]]; then
  command -v node >/dev/null || missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
