// Every text a Linux user can reach speaks of Linux: no console line, dialog, menu item or
// page text names the Mac, macOS or its programs. The macOS words live in their own
// tables (the shell's and the page's), and in the code that only ever runs on macOS; those
// are the only places the words below may appear outside comments.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = LUMETRA_SOURCE_DIR;

// Where macOS's words belong: a whole file that only runs on macOS, or the lines of a
// table from its first line up to the line that ends it.
struct MacOnly {
  std::string file;
  std::string from;  // empty: the whole file
  std::string to;
};

const MacOnly kMacOnly[] = {
    {"src/shell/platform_words.h", "inline constexpr PlatformWords kMacWords{", "};"},
    {"src/page/app.js", "    mac: {", "    },"},
    {"src/page/app.js", "  const IS_MAC", ""},                // the test that picks the table
    {"src/mail/script_reader.h", "", ""},                    // Mail's script runner (osascript)
    {"src/mail/script_reader.cpp", "", ""},
    {"src/observer/lsappinfo.cpp", "", ""},                  // the lsappinfo probe
};

bool commentLine(const std::string& line) {
  static const std::regex comment(R"(^\s*(//|/\*|\*|#|<!--))");
  return std::regex_search(line, comment);
}

TEST(LinuxWords, NoTextALinuxUserReadsSpeaksOfMacOS) {
  static const std::regex macWords(R"((\bMac\b|macOS|System Settings|\bApplications\b|Finder|[Kk]eychain|⌘|\bCmd\b|)"
                                   R"(Command-|\bDock\b|osascript|\.dmg\b))");
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const char* area : {"src/shell", "src/window", "src/page", "src/native/linux", "src/mail", "src/observer",
                           "src/core", "src/relay", "src/privacy"}) {
    for (const auto& entry : fs::recursive_directory_iterator(kSource / area)) {
      const auto ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".js" && ext != ".html" && ext != ".in")) {
        continue;
      }
      const std::string rel = fs::relative(entry.path(), kSource).string();
      bool wholeFile = false;
      std::vector<const MacOnly*> tables;
      for (const auto& m : kMacOnly) {
        if (m.file != rel) continue;
        if (m.from.empty()) wholeFile = true;
        else tables.push_back(&m);
      }
      if (wholeFile) continue;
      ++files;
      std::ifstream in(entry.path());
      const MacOnly* inside = nullptr;
      int number = 0;
      for (std::string line; std::getline(in, line);) {
        ++number;
        if (inside == nullptr) {
          for (const MacOnly* t : tables) {
            if (line.starts_with(t->from)) inside = t;
          }
          if (inside != nullptr) {
            if (inside->to.empty()) inside = nullptr;  // one line
            continue;
          }
        } else {
          if (line == inside->to) inside = nullptr;
          continue;
        }
        // What comes after " // " is a comment too.
        const std::string code = line.substr(0, line.find(" // "));
        if (!commentLine(code) && std::regex_search(code, macWords)) {
          found.push_back(rel + ":" + std::to_string(number) + ": " + line);
        }
      }
    }
  }
  EXPECT_GT(files, 100u) << "the sources weren't found under " << kSource;
  for (const auto& f : found) ADD_FAILURE() << f;
}

}  // namespace
