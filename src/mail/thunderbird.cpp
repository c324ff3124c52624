#include "mail/thunderbird.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "core/text.h"
#include "mail/maildir_reader.h"

namespace lumetra {

namespace fs = std::filesystem;

namespace {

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

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto comma = s.find(',');
    const std::string_view part = trimBlanks(s.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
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
    const std::string l = asciiLower(name);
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
  key = asciiLower(percentDecode(rest.substr(0, slash)));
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

bool thunderbirdFolderSkipped(std::string_view relative) {
  const std::string l = asciiLower(relative);
  return std::any_of(kSkipped.begin(), kSkipped.end(), [&](std::string_view s) {
    if (!l.ends_with(s)) return false;
    const std::string_view parent = std::string_view(l).substr(0, l.size() - s.size());
    return parent.empty() || parent.ends_with(".sbd/");
  });
}

std::vector<ThunderbirdFolder> thunderbirdFolders(const fs::path& profile) {
  const auto prefs = parsePrefs(readSettingsFile(profile / "prefs.js"));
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
    const std::string key = asciiLower(user + "@" + host);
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
