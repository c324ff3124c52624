#include "native/linux/desktop_apps.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/home.h"
#include "core/text.h"

namespace lumetra::native {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxEntryBytes = 1 << 20;

// A string value's escapes: \s \n \t \r \\.
std::string unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: out += v[i]; break;
    }
  }
  return out;
}

struct Entry {
  std::string type, name, wmClass;
  bool hidden = false;
};

// The keys of the [Desktop Entry] group that naming needs.
Entry readEntry(const fs::path& file) {
  Entry e;
  std::ifstream in(file);
  std::string line;
  bool inGroup = false;
  while (std::getline(in, line)) {
    const std::string_view l = trimBlanks(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      if (inGroup) break;
      inGroup = l == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    const std::size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trimBlanks(l.substr(0, eq));
    const std::string_view value = trimBlanks(l.substr(eq + 1));
    if (key == "Type") e.type = value;
    else if (key == "Name") e.name = unescape(value);
    else if (key == "StartupWMClass") e.wmClass = unescape(value);
    else if (key == "Hidden") e.hidden = value == "true";
  }
  return e;
}

}  // namespace

DesktopApps::DesktopApps(std::vector<fs::path> dataDirs) : dirs_(std::move(dataDirs)) {}

std::vector<fs::path> DesktopApps::dataDirsFromEnvironment() {
  std::vector<fs::path> dirs;
  if (fs::path home = xdgFolder("XDG_DATA_HOME", ".local/share"); !home.empty()) dirs.push_back(std::move(home));
  const char* data = std::getenv("XDG_DATA_DIRS");
  std::string_view list = (data != nullptr && *data != '\0') ? data : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string_view d = list.substr(0, colon);
    if (!d.empty() && d.front() == '/') dirs.emplace_back(d);  // relative entries are ignored
    list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
  }
  return dirs;
}

void DesktopApps::add(const std::string& id, const fs::path& file) {
  if (seen_.contains(id)) return;
  seen_[id] = true;
  std::error_code ec;
  if (fs::file_size(file, ec) > kMaxEntryBytes || ec) return;
  const Entry e = readEntry(file);
  if (e.hidden || e.type != "Application") return;
  DesktopApp app{id, e.name};
  if (!e.wmClass.empty()) byWmClass_.try_emplace(e.wmClass, app);
  byId_.try_emplace(asciiLower(id), app);
  if (const std::size_t dot = id.rfind('.'); dot != std::string::npos && dot + 1 < id.size()) {
    byLastPart_.try_emplace(asciiLower(id.substr(dot + 1)), app);
  }
}

void DesktopApps::index() {
  indexed_ = true;
  for (const fs::path& data : dirs_) {
    const fs::path apps = data / "applications";
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(apps, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".desktop" && it->is_regular_file(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      // The id: the path under "applications" with "/" as "-", without ".desktop".
      std::string id = f.lexically_relative(apps).replace_extension().generic_string();
      std::replace(id.begin(), id.end(), '/', '-');
      add(id, f);
    }
  }
}

bool DesktopApps::installed(std::string_view id) {
  if (!indexed_) index();
  return byId_.contains(asciiLower(id));
}

std::optional<DesktopApp> DesktopApps::match(std::string_view instance, std::string_view className) {
  if (!indexed_) index();
  auto find = [](const auto& map, std::string_view key) -> const DesktopApp* {
    if (key.empty()) return nullptr;
    const auto it = map.find(std::string(key));
    return it == map.end() ? nullptr : &it->second;
  };
  const std::string li = asciiLower(instance), lc = asciiLower(className);
  for (const DesktopApp* a : {find(byWmClass_, instance), find(byWmClass_, className), find(byId_, li), find(byId_, lc),
                              find(byLastPart_, li), find(byLastPart_, lc)}) {
    if (a != nullptr) return *a;
  }
  return std::nullopt;
}

}  // namespace lumetra::native
