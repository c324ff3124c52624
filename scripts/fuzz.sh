#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, address and undefined-behaviour
# sanitizers; the project's libraries are instrumented too) and runs each for a while:
# FUZZ_SECONDS (default 30) per target, or FUZZ_RUNS executions when that is set.
# FUZZ_TARGETS picks some of them (default: all). Each target's corpus starts from the
# seeds in fuzz/AREA/corpus/ and grows in build/fuzz/corpus/AREA/; in an area of several
# targets, NAME_fuzz's seeds are in fuzz/AREA/corpus-NAME/ and its corpus grows in
# build/fuzz/corpus/AREA-NAME/. An input that takes longer than 1 s counts as a finding.
# A finding leaves its input in build/fuzz/findings/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

seconds=${FUZZ_SECONDS:-30}
runs=${FUZZ_RUNS:-}
# The fuzz preset's clang (its description says why 19); FUZZ_CXX and FUZZ_CC name others.
cxx=${FUZZ_CXX:-clang++-19}
cc=${FUZZ_CC:-clang-19}
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

lumetra_configure fuzz -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
# target:area (the folder under fuzz/)
all=(relay_fuzz:relay lsappinfo_fuzz:observer mail_fuzz:mail thunderbird_settings_fuzz:mail
  thunderbird_folders_fuzz:mail mbox_fuzz:mail mbox_state_fuzz:mail evolution_summaries_fuzz:mail service_fuzz:service page_fuzz:page)
read -r -a targets <<<"${FUZZ_TARGETS:-${all[*]%%:*}}"
names=()
for target in "${targets[@]}"; do names+=("${target%%:*}"); done
ninja -C build/fuzz "${names[@]}"

mkdir -p build/fuzz/findings
for entry in "${all[@]}"; do
  target=${entry%%:*}
  area=${entry#*:}
  [[ " ${names[*]} " == *" $target "* ]] || continue
  seeds=fuzz/$area/corpus
  corpus=build/fuzz/corpus/$area
  if [ -d "fuzz/$area/corpus-${target%_fuzz}" ]; then
    seeds=fuzz/$area/corpus-${target%_fuzz}
    corpus=build/fuzz/corpus/$area-${target%_fuzz}
  fi
  mkdir -p "$corpus"
  cp -n "$seeds/"* "$corpus/" 2>/dev/null || true
  limit=(-max_total_time="$seconds")
  [ -n "$runs" ] && limit=(-runs="$runs")
  bound=${runs:+$runs runs}
  echo "fuzz: $target for ${bound:-${seconds}s}"
  start=$(date +%s)
  "build/fuzz/fuzz/$area/$target" "${limit[@]}" -timeout=1 -print_final_stats=1 \
    -artifact_prefix=build/fuzz/findings/ "$corpus"
  echo "fuzz: $target took $(( $(date +%s) - start ))s"
done
