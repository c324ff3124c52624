// Fuzzes the walk of Thunderbird's folder trees and the names in them: each line of the
// input is the path of a folder under a profile's local folders ("Inbox.sbd/Lists"; one
// ending in "/" a Maildir folder), made as an mbox file or a Maildir and then looked
// for as the reader looks. Beyond not crashing: every folder found lies in the tree, is
// found once, and neither it nor a folder it is filed under is one of the skipped ones;
// and a name is skipped whatever its letter case and wherever it is filed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail/thunderbird.h"

#include "../fuzz_check.h"

namespace {

namespace fs = std::filesystem;

// Never destroyed: the removal at exit runs after the statics are gone.
const fs::path& profile() {
  static const fs::path* p = [] {
    auto* dir = new fs::path(fs::temp_directory_path() / ("lumetra-folders-fuzz-" + std::to_string(::getpid())));
    fs::create_directories(*dir);
    std::atexit([] { fs::remove_all(profile()); });
    return dir;
  }();
  return *p;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

void checkName(std::string_view name) {
  const bool skipped = lumetra::thunderbirdFolderSkipped(name);
  CHECK(lumetra::thunderbirdFolderSkipped(upper(name)) == skipped);
  if (skipped) CHECK(lumetra::thunderbirdFolderSkipped("Inbox.sbd/" + std::string(name)));
}

// The line's path, without empty, "." and ".." parts, at most 6 parts of 64 bytes.
fs::path folderPath(std::string_view line) {
  fs::path out;
  int parts = 0;
  while (!line.empty() && parts < 6) {
    const auto slash = line.find('/');
    std::string part(line.substr(0, slash));
    std::erase(part, '\0');
    if (part.size() > 64) part.resize(64);
    if (!part.empty() && part != "." && part != "..") {
      out /= part;
      ++parts;
    }
    if (slash == std::string_view::npos) break;
    line.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkName(in);

  const fs::path server = profile() / "Mail" / "Local Folders";
  std::error_code ec;
  fs::remove_all(profile() / "Mail", ec);
  fs::create_directories(server);
  std::size_t made = 0;
  for (int lines = 0; !in.empty() && lines < 32; ++lines) {
    const auto nl = in.find('\n');
    const std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    checkName(line);
    const fs::path rel = folderPath(line);
    if (rel.empty()) continue;
    const fs::path p = server / rel;
    fs::create_directories(p.parent_path(), ec);
    if (line.ends_with('/')) {
      for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(p / sub, ec);
      std::ofstream(p / "cur" / "1") << "Subject: x\n\nbody\n";
    } else {
      std::ofstream(p) << "From - Tue Mar  5 10:00:00 2024\nSubject: x\n\nbody\n";
    }
    ++made;
  }

  const auto found = lumetra::thunderbirdFolders(profile());
  CHECK(found.size() <= made);
  std::set<fs::path> seen;
  for (const auto& f : found) {
    CHECK(seen.insert(f.path).second);
    const fs::path rel = f.path.lexically_relative(server);
    CHECK(!rel.empty() && *rel.begin() != "..");
    CHECK(!lumetra::thunderbirdFolderSkipped(rel.generic_string()));
    fs::path filed;
    for (const auto& part : rel.parent_path()) {
      const std::string name = part.string();
      CHECK(name.ends_with(".sbd"));
      filed /= name.substr(0, name.size() - 4);
      CHECK(!lumetra::thunderbirdFolderSkipped(filed.generic_string()));
      filed = filed.parent_path() / name;
    }
  }
  return 0;
}
