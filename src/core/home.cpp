#include "core/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace lumetra {

namespace {

std::filesystem::path absoluteVariable(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v == '/' ? std::filesystem::path(v) : std::filesystem::path();
}

}  // namespace

std::filesystem::path homeFolder() {
  if (auto home = absoluteVariable("HOME"); !home.empty()) return home;
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_dir != nullptr &&
      *pw.pw_dir == '/')
    return pw.pw_dir;
  return {};
}

std::filesystem::path xdgFolder(const char* variable, const std::filesystem::path& home, std::string_view underHome) {
  if (auto folder = absoluteVariable(variable); !folder.empty()) return folder;
  if (home.empty()) return {};
  return home / underHome;
}

}  // namespace lumetra
