#!/usr/bin/env bash
# The include arrows that must never be, checked over the sources' #include lines:
#   the core includes nothing of ours above it;
#   the native bridge and its Linux layer include nothing from src/shell, src/observer or src/window;
#   src/shell includes nothing from src/window, src/service or the Linux layer, and no desktop library;
#   the relay includes nothing from src/shell;
#   the window meets the platform only through the bridge, never the Linux layer.
# The link graph of the CMake targets holds the same arrows (cmake/layers.cmake).
#
# Usage: check-layers.sh [SOURCE_ROOT]   (default: the checkout this script is in)
# Prints each forbidden arrow as "file:line: includes X: reason" and exits 1 when any.
set -euo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root"

ours='core|privacy|observer|native|mail|shell|relay|service|window'
desktop_libs='libsecret/|gio/|glib\.h|glib/|gtk/|gdk/|webkit2/|xcb/|X11/|wayland-'

# folder | the includes it must not have (an extended regex on the included path) | why
rules=(
  "src/core|(${ours//core|/})/|the core includes nothing of ours above it"
  "src/native|(shell|observer|window)/|the bridge and its Linux layer sit below the shell, the observer and the window"
  "src/shell|(window|service|native/linux)/|the shell sits above the bridge and beside the window and the service"
  "src/shell|${desktop_libs}|the shell reaches the desktop only through the bridge"
  "src/relay|shell/|the relay sits below the shell"
  "src/window|(native/linux|service)/|the window meets the platform only through the bridge"
)

# Includes allowed against the rules above, each "file|included path" with its reason; none today.
exceptions=(
)

is_exception() {
  local e
  for e in "${exceptions[@]}"; do
    [[ "$e" == "$1|$2" ]] && return 0
  done
  return 1
}

failures=0
used=()
for rule in "${rules[@]}"; do
  # The pattern holds "|" itself: the folder is before the first "|", the reason after the last.
  folder=${rule%%|*}
  why=${rule##*|}
  pattern=${rule#*|}
  pattern=${pattern%|*}
  [ -d "$folder" ] || continue
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    included=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]*)[>"].*/\1/' <<<"${rest#*:}")
    if is_exception "$file" "$included"; then
      used+=("$file|$included")
      continue
    fi
    echo "$file:$line: includes $included: $why"
    failures=$((failures + 1))
  done < <(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"](${pattern})" "$folder" \
             --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' --include='*.in' || true)
done

for e in "${exceptions[@]}"; do
  found=0
  for u in "${used[@]+"${used[@]}"}"; do [[ "$u" == "$e" ]] && found=1; done
  [ "$found" = 1 ] || echo "note: the known exception ${e/|/ -> } is gone; remove it from the list"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures forbidden include(s)"
  exit 1
fi
echo "layers hold"
