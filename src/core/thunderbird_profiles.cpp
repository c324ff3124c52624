#include "core/thunderbird_profiles.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "core/text.h"

namespace lumetra {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSettingsFile = 16 << 20;


void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}


// A JavaScript string literal at `i` (its opening quote); `i` ends after it.
bool readJsString(std::string_view t, std::size_t& i, std::string& out) {
  const char quote = t[i++];
  out.clear();
  while (i < t.size()) {
    const char c = t[i++];
    if (c == quote) return true;
    if (c != '\\' || i >= t.size()) {
      out += c;
      continue;
    }
    const char e = t[i++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'u':
        if (i + 4 <= t.size()) {
          unsigned cp = 0;
          bool ok = true;
          for (std::size_t k = 0; k < 4; ++k) {
            const char h = t[i + k];
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') cp |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') cp |= static_cast<unsigned>(h - 'A' + 10);
            else ok = false;
          }
          if (ok) {
            appendUtf8(out, cp);
            i += 4;
            break;
          }
        }
        out += e;
        break;
      default: out += e;
    }
  }
  return false;
}

struct IniSection {
  std::string name;
  std::map<std::string, std::string> values;
};

std::vector<IniSection> parseIni(std::string_view text) {
  std::vector<IniSection> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = trimBlanks(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      out.push_back(IniSection{std::string(line.substr(1, line.size() - 2)), {}});
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || out.empty()) continue;
    out.back().values[std::string(trimBlanks(line.substr(0, eq)))] = std::string(trimBlanks(line.substr(eq + 1)));
  }
  return out;
}

std::string get(const std::map<std::string, std::string>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

std::string readSettingsFile(const fs::path& p) {
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() != fs::file_type::regular) return {};
  if (fs::file_size(p, ec) > kMaxSettingsFile || ec) return {};
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> thunderbirdRoots(const fs::path& home) {
  return {home / ".thunderbird", home / ".var/app/org.mozilla.Thunderbird/.thunderbird",
          home / ".var/app/org.mozilla.thunderbird/.thunderbird", home / "snap/thunderbird/common/.thunderbird"};
}

std::vector<fs::path> thunderbirdProfiles(std::string_view profilesIni, const fs::path& root) {
  std::vector<fs::path> installDefaults, marked, others;
  auto resolve = [&](const std::string& path, bool relative) { return relative ? root / path : fs::path(path); };
  for (const auto& s : parseIni(profilesIni)) {
    if (s.name.starts_with("Install")) {
      if (const std::string d = get(s.values, "Default"); !d.empty()) installDefaults.push_back(resolve(d, true));
      continue;
    }
    if (!s.name.starts_with("Profile")) continue;
    const std::string path = get(s.values, "Path");
    if (path.empty()) continue;
    const fs::path p = resolve(path, get(s.values, "IsRelative") != "0");
    (get(s.values, "Default") == "1" ? marked : others).push_back(p);
  }
  std::vector<fs::path> out;
  std::set<fs::path> named;
  for (const auto* list : {&installDefaults, &marked, &others}) {
    for (const auto& p : *list) {
      if (named.insert(p).second) out.push_back(p);
    }
  }
  return out;
}

std::map<std::string, std::string> parsePrefs(std::string_view text) {
  std::map<std::string, std::string> out;
  constexpr std::string_view kCall = "user_pref(";
  std::size_t pos = 0;
  std::size_t lineStart = 0, looked = 0;  // the line's start is known up to `looked`
  while ((pos = text.find(kCall, pos)) != std::string_view::npos) {
    // A call starts a line (comments and other calls are skipped). Each byte is looked
    // at once for a line break, however many calls a line holds.
    if (const auto nl = text.substr(looked, pos - looked).rfind('\n'); nl != std::string_view::npos) {
      lineStart = looked + nl + 1;
    }
    looked = pos;
    std::size_t i = pos + kCall.size();
    pos = i;
    if (!trimBlanks(text.substr(lineStart, pos - kCall.size() - lineStart)).empty()) continue;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != '"') continue;
    std::string name, value;
    if (!readJsString(text, i, name)) break;
    while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
    if (i >= text.size()) break;
    if (text[i] == '"' || text[i] == '\'') {
      if (!readJsString(text, i, value)) break;
    } else {
      const auto close = text.find(')', i);
      if (close == std::string_view::npos) break;
      value = std::string(trimBlanks(text.substr(i, close - i)));
      i = close;
    }
    out[std::move(name)] = std::move(value);
    pos = i;
  }
  return out;
}

}  // namespace lumetra
