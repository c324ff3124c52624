# What the scripts share; each sources it from the checkout's top folder:
#   . scripts/lib.sh
# Build trees are configured by the presets in CMakePresets.json, one tree a preset.

# The project's version, as project(... VERSION ...) in CMakeLists.txt names it.
lumetra_version() {
  sed -n 's/^project(lumetra VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt
}

# lumetra_configure PRESET [DIR] [-DNAME=VALUE...]
# Configures (or configures again) the preset's tree, in DIR when one is given; only
# CMake's warnings and errors are shown.
# ccache is used when it is installed, and never needed: CMake takes the compiler
# launcher from the environment when a tree is first configured.
lumetra_configure() {
  local preset=$1
  shift
  local dir=()
  if [ $# -gt 0 ] && [[ "$1" != -* ]]; then
    dir=(-B "$1")
    shift
  fi
  if command -v ccache >/dev/null && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER+set}" ]; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  fi
  cmake --preset "$preset" "${dir[@]}" "$@" >/dev/null
}

# lumetra_node_modules run|test
# The page's packages from npm, as package-lock.json pins them: Alpine.js, which the
# window's page is built with ("run"), and also the page tests' playwright-core ("test").
# Quick when they are already there.
lumetra_node_modules() {
  [ -f package.json ] || return 0
  local want=$1
  if [ -f node_modules/.lumetra-test ] && [ package-lock.json -ot node_modules/.lumetra-test ]; then
    return 0
  fi
  if [ "$want" = run ] && [ -f node_modules/.lumetra-run ] && [ package-lock.json -ot node_modules/.lumetra-run ]; then
    return 0
  fi
  local omit=()
  [ "$want" = run ] && omit=(--omit=dev)
  npm ci --no-audit --no-fund --loglevel=error "${omit[@]}"
  touch "node_modules/.lumetra-$want"
}
