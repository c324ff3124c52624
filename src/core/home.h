#pragma once
// The user's folders as the environment names them. A variable that names a folder counts
// only when it holds an absolute path: the XDG base-directory rules call a relative one
// invalid, to be ignored as if unset, and $HOME is read by the same rule.
#include <filesystem>
#include <string_view>

namespace lumetra {

// $HOME when it is an absolute path, else this user's home in the password database when
// that is one; empty when neither is.
std::filesystem::path homeFolder();

// An XDG base folder: $`variable` (XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME) when it
// is an absolute path, else `home` / `underHome` (".config", ".local/share", ".cache");
// empty when neither is there.
std::filesystem::path xdgFolder(const char* variable, const std::filesystem::path& home, std::string_view underHome);
inline std::filesystem::path xdgFolder(const char* variable, std::string_view underHome) {
  return xdgFolder(variable, homeFolder(), underHome);
}

}  // namespace lumetra
