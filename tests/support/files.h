#pragma once
// Reading and writing whole files in tests, byte for byte.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

namespace lumetra::test {

// The file's bytes; empty when it can't be read.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file with `content`, making its folder first.
inline void writeFile(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Every file under `root` (by its path below it) with its size, modification time and
// bytes: for a test that a reader changes none of another program's files.
inline std::map<std::string, std::string> filesUnder(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_directory()) continue;
    const auto mtime = std::filesystem::last_write_time(e.path()).time_since_epoch().count();
    out[std::filesystem::relative(e.path(), root).string()] =
        std::to_string(e.file_size()) + " bytes, modified " + std::to_string(mtime) + ": " + readFile(e.path());
  }
  return out;
}

}  // namespace lumetra::test
