#pragma once
// Mail clients' stores written the way each client writes them, for the mail tests.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/timefmt.h"
#include "support/files.h"

namespace lumetra::test {

// When the tests began, in whole seconds: the clock the messages' dates are set by.
inline const SysTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

// Every message body carries this; it must never reach the service.
inline constexpr std::string_view kBodyMark = "BODY-ONLY-TEXT";

inline std::string dateHeader(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// One message as an mbox holds it: the "From " line, the headers, and a body whose
// lines that begin with "From " are escaped as ">From ", as mbox writers do.
inline std::string mboxMessage(std::string_view headers) {
  return fmt::format(
      "From - Tue Mar  5 10:00:00 2024\n"
      "X-Mozilla-Status: 0001\nX-Mozilla-Status2: 00000000\n{}\n"
      "Hello,\n>From the top: {} with a line that looks like a header:\n"
      "Subject: not this one\nMessage-ID: <not-this@x>\n\n>From me, with love\n\n",
      headers, kBodyMark);
}

inline void appendFile(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::app) << content;
}

// A Thunderbird home: profiles.ini with two profiles (the install's default one
// holding an IMAP account and the local folders, an older one with local folders).
struct ThunderbirdProfile {
  std::filesystem::path root;     // ~/.thunderbird
  std::filesystem::path profile;  // the default profile
  std::filesystem::path imap;     // the IMAP account's folder
  std::filesystem::path local;    // "Local Folders"
  std::filesystem::path old;      // the older profile's "Local Folders"

  explicit ThunderbirdProfile(const std::filesystem::path& home, std::string_view fcc =
                                                                      "imap://me%40example.org@imap.example.org/"
                                                                      "Sent%20Copies")
      : root(home / ".thunderbird"),
        profile(root / "abcd1234.default-release"),
        imap(profile / "ImapMail" / "imap.example.org"),
        local(profile / "Mail" / "Local Folders"),
        old(root / "old0000.default" / "Mail" / "Local Folders") {
    writeFile(root / "profiles.ini",
              "[Profile1]\nName=default\nIsRelative=1\nPath=old0000.default\nDefault=1\n\n"
              "[Profile0]\nName=default-release\nIsRelative=1\nPath=abcd1234.default-release\n\n"
              "[General]\nStartWithLastProfile=1\nVersion=2\n\n"
              "[Install4F96D1932A9F858E]\nDefault=abcd1234.default-release\nLocked=1\n");
    writeFile(profile / "prefs.js",
              "// Mozilla User Preferences\n\n"
              "user_pref(\"mail.account.account1.identities\", \"id1\");\n"
              "user_pref(\"mail.account.account1.server\", \"server1\");\n"
              "user_pref(\"mail.account.account2.server\", \"server2\");\n"
              "user_pref(\"mail.account.account3.server\", \"server3\");\n"
              "user_pref(\"mail.accountmanager.accounts\", \"account1,account2,account3\");\n"
              "user_pref(\"mail.identity.id1.fcc_folder\", \"" +
                  std::string(fcc) +
                  "\");\n"
                  "user_pref(\"mail.identity.id1.useremail\", \"me@example.org\");\n"
                  "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]ImapMail/imap.example.org\");\n"
                  "user_pref(\"mail.server.server1.hostname\", \"imap.example.org\");\n"
                  "user_pref(\"mail.server.server1.type\", \"imap\");\n"
                  "user_pref(\"mail.server.server1.userName\", \"me@example.org\");\n"
                  "user_pref(\"mail.server.server2.directory-rel\", \"[ProfD]Mail/Local Folders\");\n"
                  "user_pref(\"mail.server.server2.hostname\", \"Local Folders\");\n"
                  "user_pref(\"mail.server.server2.type\", \"none\");\n"
                  "user_pref(\"mail.server.server2.userName\", \"nobody\");\n"
                  "user_pref(\"mail.server.server3.directory-rel\", \"[ProfD]Mail/Feeds\");\n"
                  "user_pref(\"mail.server.server3.hostname\", \"Feeds\");\n"
                  "user_pref(\"mail.server.server3.type\", \"rss\");\n");
    writeFile(old.parent_path().parent_path() / "prefs.js", "");
  }
};

}  // namespace lumetra::test
