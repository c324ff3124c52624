#include "mail/thunderbird.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "mail/maildir_reader.h"

namespace lumetra {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSettingsFile = 16 << 20;

// The folders Thunderbird (and the servers it mirrors) name by these, in any letter
// case: never read, nor their subfolders.
const std::vector<std::string_view> kSkipped = {
    "trash", "junk", "spam", "drafts", "templates", "unsent messages", "outbox", "archives", "archive",
    "deleted items", "deleted messages", "all mail", "bulk mail", "[gmail].sbd/all mail",
};
// Sent folders by their usual names, for an account whose identities don't name one.
const std::vector<std::string_view> kSentNames = {"Sent", "Sent Messages", "Sent Items", "Sent Mail",
                                                  "[Gmail].sbd/Sent Mail", "INBOX.sbd/Sent"};
// Files beside the folders that aren't folders.
const std::vector<std::string_view> kNotFolders = {".msf", ".dat", ".html", ".json", ".sqlite", ".js",
                                                   ".mozlz4", ".bak", ".tmp", ".log", ".txt"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A small settings file, read only when it is a regular file (not through a link).
std::string readSmallFile(const fs::path& p) {
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() != fs::file_type::regular) return {};
  if (fs::file_size(p, ec) > kMaxSettingsFile || ec) return {};
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto comma = s.find(',');
    const std::string_view part = trim(s.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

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
    const std::string_view line = trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      out.push_back(IniSection{std::string(line.substr(1, line.size() - 2)), {}});
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || out.empty()) continue;
    out.back().values[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }
  return out;
}

std::string get(const std::map<std::string, std::string>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

bool looksLikeMbox(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  char buf[5];
  const bool yes = ::pread(fd, buf, 5, 0) == 5 && std::string_view(buf, 5) == "From ";
  ::close(fd);
  return yes;
}

struct Server {
  fs::path dir;
  std::set<fs::path> sent;  // the sent folders named for it
  bool sentNamed = false;   // an identity names a sent folder on it
};

// The folders of one server's folder tree: mbox files and Maildir folders; the
// subfolders of "Name" are in "Name.sbd".
void walk(const fs::path& dir, const fs::path& relative, int depth, const Server& server,
          std::vector<ThunderbirdFolder>& out) {
  if (depth > 12) return;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    const fs::path rel = relative / name;
    const fs::file_type type = e.symlink_status(ec).type();
    if (type == fs::file_type::directory) {
      if (name.ends_with(".sbd")) {
        const std::string folder = (relative / name.substr(0, name.size() - 4)).generic_string();
        if (!thunderbirdFolderSkipped(folder)) walk(e.path(), rel, depth + 1, server, out);
        continue;
      }
      if (thunderbirdFolderSkipped(rel.generic_string()) || !isMaildir(e.path())) continue;
      out.push_back(ThunderbirdFolder{e.path(), server.sent.contains(e.path()), true});
      continue;
    }
    if (type != fs::file_type::regular) continue;
    const std::string l = lower(name);
    if (std::any_of(kNotFolders.begin(), kNotFolders.end(), [&](std::string_view s) { return l.ends_with(s); })) {
      continue;
    }
    if (thunderbirdFolderSkipped(rel.generic_string()) || !looksLikeMbox(e.path())) continue;
    out.push_back(ThunderbirdFolder{e.path(), server.sent.contains(e.path()), false});
  }
}

// A folder's URI ("imap://me%40x.org@imap.x.org/INBOX/Sent") as the server's key
// ("me@x.org@imap.x.org") and the folder's path under the server's folder.
bool splitFolderUri(std::string_view uri, std::string& key, fs::path& folder) {
  const auto scheme = uri.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = uri.substr(scheme + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  key = lower(percentDecode(rest.substr(0, slash)));
  std::string_view path = rest.substr(slash + 1);
  folder.clear();
  bool first = true;
  while (!path.empty()) {
    const auto s = path.find('/');
    const std::string part = percentDecode(path.substr(0, s));
    if (part.empty() || part == "." || part == "..") return false;
    folder = first ? fs::path(part) : fs::path(folder.string() + ".sbd") / part;
    first = false;
    if (s == std::string_view::npos) break;
    path.remove_prefix(s + 1);
  }
  return !first;
}

}  // namespace

std::vector<fs::path> thunderbirdRoots(const fs::path& home) {
  return {home / ".thunderbird", home / ".var/app/org.mozilla.Thunderbird/.thunderbird",
          home / ".var/app/org.mozilla.thunderbird/.thunderbird", home / "snap/thunderbird/common/.thunderbird"};
}

bool thunderbirdFolderSkipped(std::string_view relative) {
  const std::string l = lower(relative);
  return std::any_of(kSkipped.begin(), kSkipped.end(), [&](std::string_view s) {
    if (!l.ends_with(s)) return false;
    const std::string_view parent = std::string_view(l).substr(0, l.size() - s.size());
    return parent.empty() || parent.ends_with(".sbd/");
  });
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
    if (!trim(text.substr(lineStart, pos - kCall.size() - lineStart)).empty()) continue;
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
      value = std::string(trim(text.substr(i, close - i)));
      i = close;
    }
    out[std::move(name)] = std::move(value);
    pos = i;
  }
  return out;
}

std::vector<ThunderbirdFolder> thunderbirdFolders(const fs::path& profile) {
  const auto prefs = parsePrefs(readSmallFile(profile / "prefs.js"));
  std::map<std::string, Server> servers;  // by "user@host", lower case
  std::vector<std::string> order;
  std::vector<std::pair<std::string, std::string>> fccs;  // account's server key, fcc_folder
  std::set<std::string> withIdentity;                     // servers whose identities name a sent folder

  for (const std::string& account : splitList(get(prefs, "mail.accountmanager.accounts"))) {
    const std::string id = get(prefs, "mail.account." + account + ".server");
    if (id.empty()) continue;
    const std::string pre = "mail.server." + id + ".";
    const std::string type = get(prefs, pre + "type");
    if (type != "imap" && type != "pop3" && type != "none") continue;  // feeds, news, chat
    const std::string host = get(prefs, pre + "hostname");
    const std::string user = get(prefs, pre + "userName");
    fs::path dir;
    if (const std::string rel = get(prefs, pre + "directory-rel"); rel.starts_with("[ProfD]")) {
      dir = profile / rel.substr(7);
    } else if (const std::string abs = get(prefs, pre + "directory"); !abs.empty()) {
      dir = abs;
    } else {
      dir = profile / (type == "imap" ? "ImapMail" : "Mail") / (type == "none" ? "Local Folders" : host);
    }
    const std::string key = lower(user + "@" + host);
    if (servers.emplace(key, Server{dir, {}, false}).second) order.push_back(key);
    for (const std::string& identity : splitList(get(prefs, "mail.account." + account + ".identities"))) {
      const std::string ipre = "mail.identity." + identity + ".";
      if (get(prefs, ipre + "fcc") == "false") continue;
      if (const std::string fcc = get(prefs, ipre + "fcc_folder"); !fcc.empty()) fccs.emplace_back(key, fcc);
    }
  }
  for (const auto& [account, uri] : fccs) {
    std::string key;
    fs::path folder;
    if (!splitFolderUri(uri, key, folder)) continue;
    const auto it = servers.find(key);
    if (it == servers.end()) continue;
    it->second.sent.insert(it->second.dir / folder);
    it->second.sentNamed = true;
    withIdentity.insert(account);
  }
  // Without accounts in the preferences (a copied profile), every server folder there.
  if (servers.empty()) {
    for (const char* tree : {"Mail", "ImapMail"}) {
      std::error_code ec;
      std::vector<fs::path> dirs;
      for (fs::directory_iterator it(profile / tree, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->symlink_status(ec).type() == fs::file_type::directory) dirs.push_back(it->path());
      }
      std::sort(dirs.begin(), dirs.end());
      for (const auto& d : dirs) {
        const std::string key = d.string();
        servers.emplace(key, Server{d, {}, false});
        order.push_back(key);
      }
    }
  }
  std::vector<ThunderbirdFolder> out;
  for (const std::string& key : order) {
    Server& s = servers.at(key);
    std::error_code ec;
    if (fs::symlink_status(s.dir, ec).type() != fs::file_type::directory) continue;
    if (!s.sentNamed && !withIdentity.contains(key)) {
      for (std::string_view name : kSentNames) s.sent.insert(s.dir / fs::path(name));
    }
    walk(s.dir, {}, 0, s, out);
  }
  return out;
}

}  // namespace lumetra
