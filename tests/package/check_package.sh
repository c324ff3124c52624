#!/usr/bin/env bash
# Builds the Debian package from a configured, built folder and checks it:
#   tests/package/check_package.sh BUILD_DIR
# The package goes to BUILD_DIR/package, with a screenshot of the shell started from its
# desktop entry. Exit status 77: skipped (a tool is missing, or not root for apt-get).
set -euo pipefail
build=$(cd "$1" && pwd)
out="$build/package"
id=com.lumetra.Shell
start=$(date +%s)

for tool in cpack dpkg-deb desktop-file-validate appstreamcli file; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
installed=""
launched=""
cleanup() {
  if [ -n "$launched" ]; then kill "$launched" 2>/dev/null || true; fi
  if [ -n "$installed" ]; then
    apt-get -o DPkg::Lock::Timeout=600 remove -y -qq --purge lumetra >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# ---- The package ----
rm -f "$out"/lumetra_*.deb
if ! (cd "$build" && cpack -G DEB --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log" >&2
  fail "cpack couldn't build the package"
fi
debs=("$out"/lumetra_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one lumetra_*.deb in the package folder"
deb=${debs[0]}
echo "package: $(basename "$deb"), built in $(($(date +%s) - start))s"

# Its files are exactly what the install rules name: the program and the desktop's files.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | sort >"$work/files.txt"
sed 's|^|usr/|' "$out/installed.txt" | sort >"$work/expected.txt"
diff -u "$work/expected.txt" "$work/files.txt" || fail "the package's files differ from the install rules'"
for f in usr/bin/lumetra "usr/share/applications/$id.desktop" "usr/share/metainfo/$id.metainfo.xml" \
  "usr/share/icons/hicolor/scalable/apps/$id.svg"; do
  grep -qx "$f" "$work/files.txt" || fail "the package lacks $f"
done
! grep -q 'lumetra-service' "$work/files.txt" || fail "the local service is in the package"

# Its dependencies come from the program's libraries.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libcurl4 libecal-2.0-2; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
echo "Installed-Size: $(dpkg-deb -f "$deb" Installed-Size) KiB"
echo "Depends: $depends"

# The desktop's own checks of what it reads.
dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/$id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/$id.metainfo.xml" || fail "appstreamcli validate"
# The program and its metainfo name one version: the release the metainfo names, or a
# development build of it (X.Y.Z-dev).
release=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$work/root/usr/share/metainfo/$id.metainfo.xml" | head -n 1)
said=$("$work/root/usr/bin/lumetra" --version) || fail "the packaged lumetra --version failed"
[[ "$said" == "lumetra $release" || "$said" == "lumetra $release-dev" ]] ||
  fail "the packaged lumetra --version says '$said', its metainfo's release is $release"
echo "version: $said, metainfo's release $release"
for png in "$work"/root/usr/share/icons/hicolor/*x*/apps/"$id".png; do
  [ -e "$png" ] || continue
  size=$(basename "$(dirname "$(dirname "$png")")")
  file "$png" | grep -q "PNG image data, ${size/x/ x }," || fail "$size icon: $(file -b "$png")"
done

# ---- Installed as a user installs it ----
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing the package needs root"
  exit 77
fi
if dpkg-query -W -f='${Status}' lumetra 2>/dev/null | grep -q "install ok installed"; then
  echo "skipped: a lumetra package is already installed on this machine"
  exit 77
fi
installed=yes
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "$deb" \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get couldn't install the package"; }
version=$(lumetra --version) || fail "lumetra --version failed"
[[ "$version" == "lumetra "* ]] || fail "lumetra --version said: $version"
echo "installed: $(command -v lumetra) says $version"

# Started from its desktop entry, found by its id as a launcher finds it.
if [ -n "${DISPLAY:-}" ] && command -v gtk-launch >/dev/null && command -v xdotool >/dev/null; then
  mkdir -p "$work/home"
  HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" LUMETRA_URL=http://127.0.0.1:9 \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" gtk-launch "$id" ||
    fail "gtk-launch couldn't start $id"
  window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Lumetra$' 2>/dev/null | head -n 1) ||
    fail "no Lumetra window after gtk-launch"
  launched=$(xdotool getwindowpid "$window")
  [ "$(readlink "/proc/$launched/exe")" = /usr/bin/lumetra ] || fail "the window isn't the installed program's"
  command -v import >/dev/null && import -window root "$out/launched.png" 2>/dev/null || true
  kill "$launched"
  for _ in $(seq 1 300); do kill -0 "$launched" 2>/dev/null || break; sleep 0.05; done
  ! kill -0 "$launched" 2>/dev/null || fail "the launched shell didn't end"
  launched=""
  echo "started from its desktop entry with gtk-launch: a window titled Lumetra"
fi

# ---- Removed cleanly ----
apt-get -o DPkg::Lock::Timeout=600 remove -y -qq --purge lumetra >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get couldn't remove the package"; }
installed=""
! dpkg-query -W -f='${Status}' lumetra 2>/dev/null | grep -q "install ok installed" || fail "still installed"
while read -r f; do
  [ ! -e "/usr/$f" ] || fail "/usr/$f is left after removal"
done <"$out/installed.txt"
echo "package check took $(($(date +%s) - start))s"
