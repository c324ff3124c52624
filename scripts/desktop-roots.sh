#!/usr/bin/env bash
# Builds the Debian roots in which the observer's desktop tests start newer desktops
# (trixie: GNOME Shell 48, KWin 6.3, sway 1.10; sid: GNOME Shell 51, KWin 6.7, sway 1.12)
# and keeps them between runs under LUMETRA_ROOTS (default /var/cache/lumetra/roots), one
# folder per suite with a stamp beside it (ROOT/SUITE.stamp: the suite and the day it was
# built). A root older than a week is built again. Run as root.
#
#   bash scripts/desktop-roots.sh [SUITE...]     (default: trixie sid)
#
# It never fails the test run: a root that can't be built (no archive, no mmdebstrap, no
# room) is reported in one line and left out, and the tests that need it skip.
set -uo pipefail

roots=${LUMETRA_ROOTS:-/var/cache/lumetra/roots}
max_age=$((7 * 24 * 3600))
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(trixie sid)

packages=gnome-shell,mutter,gjs,dbus,dbus-daemon,xwayland,kwin-wayland,sway,foot,libglib2.0-bin,python3-gi,gir1.2-gtk-3.0,libgtk-3-0,xterm,procps

say() { echo "desktop roots: $*"; }

fresh() {  # a root built less than a week ago, with its stamp
  local stamp=$roots/$1.stamp built
  [ -d "$roots/$1/usr" ] && [ -f "$stamp" ] || return 1
  built=$(sed -n 's/^built-epoch=//p' "$stamp")
  [ -n "$built" ] && [ $(( $(date +%s) - built )) -lt "$max_age" ]
}

build() {
  local suite=$1 new=$roots/$1.new start
  rm -rf "$new"
  start=$(date +%s)
  say "building $suite (a few minutes; kept for a week)"
  # No mirror is named: mmdebstrap's default is Debian's archive. Its Release files count
  # as expired against a clock that runs ahead, hence Check-Valid-Until.
  if ! nice -n 10 timeout 900 mmdebstrap --quiet --variant=apt --mode=root \
      --aptopt='APT::Install-Recommends "false"' --aptopt='Acquire::Check-Valid-Until "false"' \
      --include="$packages" "$suite" "$new" >"$roots/$suite.log" 2>&1; then
    rm -rf "$new"
    if [ -d "$roots/$suite/usr" ]; then
      say "$suite could not be built again (the archive can't be reached or the build failed); the tests keep the older root"
    else
      say "$suite could not be built (the archive can't be reached or the build failed); its tests skip"
    fi
    return 0
  fi
  # An empty machine id is refused by dbus-uuidgen --ensure; mutter's Xwayland needs a
  # world-writable X11 socket folder.
  chroot "$new" sh -c 'dbus-uuidgen > /etc/machine-id'
  install -d -m 1777 "$new/tmp/.X11-unix"
  rm -rf "$roots/$suite"
  mv "$new" "$roots/$suite"
  printf 'suite=%s\nbuilt=%s\nbuilt-epoch=%s\n' "$suite" "$(date -u +%F)" "$(date +%s)" >"$roots/$suite.stamp"
  rm -f "$roots/$suite.log"
  say "$suite built in $(( $(date +%s) - start ))s, $(du -sh "$roots/$suite" | cut -f1)"
}

if [ "$(id -u)" != 0 ]; then
  say "not root: no roots built; the tests that need one skip"
  exit 0
fi
mkdir -p "$roots" || { say "can't create the roots' folder; the tests that need one skip"; exit 0; }
if ! command -v mmdebstrap >/dev/null; then
  apt-get install -y -qq mmdebstrap >/dev/null 2>&1 ||
    { say "mmdebstrap can't be installed; the tests that need a root skip"; exit 0; }
fi

# The suites build side by side (each is mostly waiting on the archive and on dpkg); one
# build at a time per suite, whoever asks.
for suite in "${suites[@]}"; do
  (
    exec 9>"$roots/$suite.lock"
    flock 9
    if fresh "$suite"; then
      say "$suite: cached ($(sed -n 's/^built=//p' "$roots/$suite.stamp"))"
    else
      build "$suite"
    fi
  ) &
done
wait
exit 0
