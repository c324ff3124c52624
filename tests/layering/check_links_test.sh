#!/usr/bin/env bash
# The link check (cmake/layers.cmake) refuses each forbidden link and passes the links the
# tree has, over a fixture of empty targets (links/CMakeLists.txt).
# Usage: check_links_test.sh SOURCE_ROOT
set -uo pipefail
root=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

configure() {  # configure [LINK]: the fixture's configure output, its status
  rm -rf "$work/build"
  cmake -S "$here/links" -B "$work/build" -DLAYERS_ROOT="$root" ${1:+-DLINK="$1"} 2>&1
}

if ! out=$(configure); then
  echo "the allowed links were refused:"
  echo "$out"
  exit 1
fi

# the planted link | what the refusal names
cases=(
  'lumetra_core->lumetra_shell|lumetra_core links lumetra_shell'
  'lumetra_core->PkgConfig::GIO|lumetra_core links PkgConfig::GIO'
  'lumetra_native_linux->lumetra_observer|lumetra_native_linux links lumetra_observer'
  'lumetra_native_fake->lumetra_window|lumetra_native_fake links lumetra_window'
  'lumetra_shell->lumetra_window|lumetra_shell links lumetra_window'
  'lumetra_shell->lumetra_service|lumetra_shell links lumetra_service'
  'lumetra_shell->lumetra_native_linux|lumetra_shell links lumetra_native_linux'
  'lumetra_shell->PkgConfig::SECRET|lumetra_shell links PkgConfig::SECRET'
  'lumetra_relay->lumetra_shell|lumetra_relay links lumetra_shell'
  'lumetra_window->lumetra_native_linux|lumetra_window links lumetra_native_linux'
  'lumetra_window->lumetra_service|lumetra_window links lumetra_service'
  'lumetra_mail->lumetra_shell|lumetra_mail links lumetra_shell'
  'lumetra_mail->PkgConfig::GIO|lumetra_mail links PkgConfig::GIO'
  'lumetra_observer->lumetra_shell|lumetra_observer links lumetra_shell'
  'lumetra_observer->lumetra_native_linux|lumetra_observer links lumetra_native_linux'
  'lumetra_privacy->lumetra_observer|lumetra_privacy links lumetra_observer'
  'lumetra_service->lumetra_shell|lumetra_service links lumetra_shell'
  'lumetra_service->lumetra_relay|lumetra_service links lumetra_relay'
  'lumetra_relay->lumetra_mail|lumetra_relay links lumetra_mail'
  'lumetra_newplace->lumetra_core|lumetra_newplace is in src/newplace, which no line in the layer table'
)
failed=0
for c in "${cases[@]}"; do
  link=${c%%|*}
  want=${c#*|}
  if out=$(configure "$link"); then
    echo "not refused: $link"
    failed=1
  elif ! grep -qF "$want" <<<"$(tr -s ' \n' ' ' <<<"$out")"; then
    echo "refused without naming it: $link"
    echo "$out"
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "${#cases[@]} links refused, allowed ones passed"
exit "$failed"
