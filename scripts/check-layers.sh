#!/usr/bin/env bash
# The include arrows that must never be, checked over the sources' #include lines against
# the layer table, cmake/layers.txt (what each folder under src/ may use; the link graph of
# the CMake targets is held to the same table by cmake/layers.cmake).
#
# Usage: check-layers.sh [SOURCE_ROOT]   (default: the checkout this script is in)
# The table is this checkout's. Prints each forbidden arrow as "file:line: includes X: reason",
# and each folder the table doesn't cover, and exits 1 when any.
set -euo pipefail
table="$(cd "$(dirname "$0")/.." && pwd)/cmake/layers.txt"
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root"

trim() {
  local s=$1
  s=${s#"${s%%[![:space:]]*}"}
  printf '%s' "${s%"${s##*[![:space:]]}"}"
}

folders=()               # the table's folders
declare -A may why       # folder -> " what it may use ", its reason
groups=()
declare -A group_pattern # group -> an extended regex on the included path
while IFS='|' read -r kind name uses reason; do
  kind=$(trim "$kind")
  case $kind in
    folder)
      name=$(trim "$name")
      folders+=("$name")
      may[$name]=" $(trim "$uses") "
      why[$name]=$(trim "$reason")
      ;;
    group)
      name=$(trim "$name")
      groups+=("$name")
      read -r -a paths <<<"$uses"
      pattern=$(printf '|%s' "${paths[@]}")
      group_pattern[$name]="^(${pattern#|})"
      ;;
  esac
done < <(grep -vE '^[[:space:]]*(#|$)' "$table")
# Descending, a folder comes before every folder it holds: the first that matches is the longest.
mapfile -t folders < <(printf '%s\n' "${folders[@]}" | LC_ALL=C sort -r)

# The table's folder that holds a path (a folder under src/, or an included path), in REPLY.
folder_of() {
  local f
  for f in "${folders[@]}"; do
    if [[ "$1" == "$f" || "$1" == "$f/"* ]]; then
      REPLY=$f
      return 0
    fi
  done
  return 1
}

failures=0
declare -A uncovered
while IFS= read -r hit; do
  [ -n "$hit" ] || continue
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  dir=${file%/*}
  dir=${dir#src}
  dir=${dir#/}
  [ -n "$dir" ] || continue  # the program's main joins the layers
  if ! folder_of "$dir"; then
    uncovered[src/$dir]=1
    continue
  fi
  from=$REPLY
  [[ "${rest#*:}" =~ include[[:space:]]*[\<\"]([^\>\"]*)[\>\"] ]] || continue
  included=${BASH_REMATCH[1]}
  if [[ "$included" == */* ]] && folder_of "$included"; then
    to=$REPLY
    [[ "$to" == "$from" || "${may[$from]}" == *" $to "* ]] && continue
  else
    to=""
    for g in "${groups[@]}"; do
      if [[ "$included" =~ ${group_pattern[$g]} ]]; then to=$g; break; fi
    done
    [ -n "$to" ] || continue
    [[ "${may[$from]}" == *" $to "* ]] && continue
  fi
  echo "$file:$line: includes $included: ${why[$from]}"
  failures=$((failures + 1))
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' src \
           --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' --include='*.c' --include='*.in' || true)

# A folder holding a source with no include still needs a line.
while IFS= read -r file; do
  dir=${file%/*}
  dir=${dir#src}
  dir=${dir#/}
  [ -n "$dir" ] || continue
  folder_of "$dir" >/dev/null || uncovered[src/$dir]=1
done < <(find src -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.c' \))
for dir in "${!uncovered[@]}"; do
  echo "$dir: no line in the layer table (cmake/layers.txt) says what it may use"
  failures=$((failures + 1))
done

if [ "$failures" -gt 0 ]; then
  echo "$failures forbidden include(s)"
  exit 1
fi
echo "layers hold"
