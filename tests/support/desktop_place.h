#pragma once
// Where a test's desktop runs: on this host, or in one of the Debian roots that
// scripts/desktop-roots.sh keeps (trixie, sid), for the desktops the host doesn't ship. The
// code under test always runs on the host; only the desktop's own programs run in the root
// (through chroot, in a mount namespace of their own that ends with them). The host's
// temporary folder is the root's too in that namespace, so a test folder, and the sockets
// the desktop makes in it, have one path on both sides; so do the X servers' lock files and
// sockets, so that desktops started side by side, on the host and in roots, never take the
// same X display.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace lumetra::test {

struct DesktopPlace {
  std::string name;             // "host", or the root's suite
  std::filesystem::path root;   // empty on the host

  static DesktopPlace host() { return {"host", {}}; }
  // The root of this suite in the cache (LUMETRA_ROOTS, else where the script keeps them).
  static DesktopPlace suite(const std::string& suite) {
    const char* dir = std::getenv("LUMETRA_ROOTS");
    return {suite, std::filesystem::path(dir != nullptr && *dir == '/' ? dir : "/var/cache/lumetra/roots") / suite};
  }

  bool onHost() const { return root.empty(); }
  // Why a test on this place can't run; empty when it can.
  std::string missing() const {
    if (onHost()) return {};
    if (::geteuid() != 0) return "a desktop in a Debian root needs root";
    if (!std::filesystem::exists(root / "usr" / "bin") || !std::filesystem::exists(root.string() + ".stamp"))
      return "no " + name + " root (bash scripts/desktop-roots.sh builds it; it skips when the archive can't be reached)";
    return {};
  }
  // The folder for a test's temporary folders, the same on both sides.
  static std::filesystem::path tmp() { return std::filesystem::temp_directory_path(); }
  // A file of the desktop's own system, as the host sees it.
  std::filesystem::path file(const std::filesystem::path& path) const {
    return onHost() ? path : root / path.relative_path();
  }
  // The command that runs `argv` on this place, with the environment it is given.
  std::vector<std::string> command(std::vector<std::string> argv) const {
    if (onHost()) return argv;
    const std::string r = root.string(), t = tmp().string();
    std::vector<std::string> out{
        "unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
        "mount -t proc proc \"$0/proc\" && mount --rbind /sys \"$0/sys\" && mount --rbind /dev \"$0/dev\" && "
        "mkdir -p \"$0/$1\" && mount --rbind \"$1\" \"$0/$1\" && shift && exec /usr/sbin/chroot \"$0\" \"$@\"",
        r, t};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
};

// For the tests' names and reports: the place's name.
inline void PrintTo(const DesktopPlace& place, std::ostream* out) { *out << place.name; }

// The places the desktop tests run on; a test on a root that isn't built skips.
inline std::vector<DesktopPlace> desktopPlaces() {
  return {DesktopPlace::host(), DesktopPlace::suite("trixie"), DesktopPlace::suite("sid")};
}

}  // namespace lumetra::test
