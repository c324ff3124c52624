#pragma once
// A folder of the test's own.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace lumetra::test {

// A fresh folder under `base` (the system's temporary folder unless given), named
// "lumetra-KIND-XXXXXX", removed with everything in it at the end: the owner's rights on it
// are given back first, for a test that took them away. Its path is empty when it
// couldn't be made.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path(),
                   std::string_view kind = "test") {
    std::string tmpl = (base / ("lumetra-" + std::string(kind) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace lumetra::test
