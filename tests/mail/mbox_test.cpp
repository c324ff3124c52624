// Thunderbird's stores: mbox folders scanned for their messages' headers, read again
// only where they grew, and the profiles, accounts and folders found from its settings.
#include <fcntl.h>
#include <unistd.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "mail/mbox.h"
#include "mail/thunderbird.h"
#include "mail_clients.h"
#include "shell/temp_dir.h"

using namespace lumetra;
using namespace std::chrono_literals;
using lumetra::testing::appendFile;
using lumetra::testing::dateHeader;
using lumetra::testing::kBodyMark;
using lumetra::testing::mboxMessage;
using lumetra::testing::TempDir;
using lumetra::testing::ThunderbirdProfile;
using lumetra::testing::writeFile;
namespace fs = std::filesystem;

namespace {

const SysTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

std::string incoming(std::string_view id, SysTime at, std::string_view extra = "") {
  return mboxMessage(fmt::format("Message-ID: <{}>\nDate: {}\nFrom: Ann <ann@x.org>\nTo: me@example.org\n"
                                 "Subject: about {}\n{}",
                                 id, dateHeader(at), id, extra));
}

// Deleted in Thunderbird, not yet compacted away.
std::string expunged(std::string m) {
  const auto at = m.find("X-Mozilla-Status: 0001");
  return m.replace(at, 22, "X-Mozilla-Status: 0009");
}

struct Scanned {
  std::vector<off_t> at;
  std::vector<std::string> headers;
  std::vector<bool> ended;
};

Scanned scan(const fs::path& p, off_t from = 0) {
  Scanned s;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const off_t end = ::lseek(fd, 0, SEEK_END);
  EXPECT_TRUE(scanMbox(fd, from, end, 4096, [&](const MboxEntry& e) {
    s.at.push_back(e.at);
    s.headers.emplace_back(e.headers);
    s.ended.push_back(e.ended);
    return true;
  }));
  ::close(fd);
  return s;
}

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's own count (its allocator stands in for malloc's).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes this process holds on its heap right now.
std::size_t heldBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A file of `head`, then `hole` bytes of zeros left unwritten (a sparse file), then `tail`.
void writeSparse(const fs::path& p, std::string_view head, off_t hole, std::string_view tail) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const off_t end = static_cast<off_t>(head.size()) + hole;
  EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  EXPECT_EQ(::ftruncate(fd, end), 0);
  EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), end), static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

std::vector<std::string> ids(const std::vector<MailMessage>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Mbox, SeparatorsAreFromLinesNotEscapedBodyLines) {
  TempDir dir;
  const fs::path box = dir / "INBOX";
  const std::string first = incoming("a@x", now - 2h);
  const std::string crlf = "From - Tue Mar  5 10:00:00 2024\r\nMessage-ID: <b@x>\r\nSubject: crlf\r\n\r\nbody\r\n\r\n";
  writeFile(box, first + crlf + incoming("c@x", now - 1h));
  const Scanned s = scan(box);
  ASSERT_EQ(s.at.size(), 3u);  // the ">From " body lines split nothing
  EXPECT_EQ(s.at[0], 0);
  EXPECT_EQ(s.at[1], static_cast<off_t>(first.size()));
  EXPECT_EQ(s.at[2], static_cast<off_t>(first.size() + crlf.size()));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(s.ended[i]);
    EXPECT_EQ(s.headers[i].find(kBodyMark), std::string::npos);
    EXPECT_EQ(s.headers[i].find("not this one"), std::string::npos);
  }
  EXPECT_NE(s.headers[1].find("Subject: crlf"), std::string::npos);
  // From the second message on: the first isn't seen.
  EXPECT_EQ(scan(box, s.at[1]).at, (std::vector<off_t>{s.at[1], s.at[2]}));
}

TEST(Mbox, AHalfWrittenLastMessageIsUnfinished) {
  TempDir dir;
  const fs::path box = dir / "INBOX";
  const std::string whole = incoming("a@x", now - 1h);
  struct Case {
    std::string tail;
    std::size_t entries;
  };
  const std::vector<Case> cases = {
      {"From - Tue Mar  5 10:00:00 2024\nMessage-ID: <b@x>\nSubj", 2},  // in its headers
      {"From - Tue Mar  5 10:0", 2},                                    // in its "From " line
      {"Fro", 1},                                                       // not yet a separator
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    writeFile(box, whole + c.tail);
    const Scanned s = scan(box);
    ASSERT_EQ(s.at.size(), c.entries);
    EXPECT_TRUE(s.ended[0]);
    if (c.entries == 2) {
      EXPECT_FALSE(s.ended[1]);
    }
  }
}

// A line of 64 MB, in a message's header block or as its "From " line, is passed over
// without being kept: the scanner holds no more than a few of its chunks at any time,
// the header block kept stays under the cap, and the next message is read as usual.
TEST(Mbox, AHugeLineIsPassedOverNotKept) {
  constexpr off_t kHuge = 64 << 20;
  constexpr std::size_t kCap = 4096;
  const std::string next = incoming("next@x", now - 1h);
  const std::string dated = "From - Tue Mar  5 10:00:00 2024\nMessage-ID: <big@x>\nDate: " + dateHeader(now - 2h) + "\n";
  struct Case {
    std::string name, head, tail;
    std::string headers;  // the first message's kept header block
  };
  const std::vector<Case> cases = {
      {"a header line", dated + "X-Huge: ", "\nSubject: after it\n\nbody\n\n" + next,
       "Message-ID: <big@x>\nDate: " + dateHeader(now - 2h) + "\n"},
      {"the From line", "From ", "\nMessage-ID: <big@x>\nDate: " + dateHeader(now - 2h) + "\n\nbody\n\n" + next,
       "Message-ID: <big@x>\nDate: " + dateHeader(now - 2h) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path box = dir / "INBOX";
    writeSparse(box, c.head, kHuge, c.tail);
    const int fd = ::open(box.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    Scanned s;
    const std::size_t before = heldBytes();
    std::size_t most = 0;  // the most held beyond `before`, sampled at every chunk read
    const bool ok = scanMbox(
        fd, 0, end, kCap,
        [&](const MboxEntry& e) {
          s.at.push_back(e.at);
          s.headers.emplace_back(e.headers);
          s.ended.push_back(e.ended);
          return true;
        },
        [&] {
          most = std::max(most, heldBytes() - std::min(before, heldBytes()));
          return false;
        });
    ::close(fd);
    EXPECT_TRUE(ok);
    EXPECT_LT(most, std::size_t{8} << 20);
    ASSERT_EQ(s.at.size(), 2u);
    EXPECT_EQ(s.headers[0], c.headers);
    EXPECT_TRUE(s.ended[0]);
    EXPECT_EQ(s.at[1], end - static_cast<off_t>(next.size()));
    EXPECT_NE(s.headers[1].find("Message-ID: <next@x>"), std::string::npos);

    MboxFolders folders;
    folders.headerCap = kCap;
    std::vector<MailMessage> out;
    EXPECT_TRUE(folders.read(box.string(), false, now - 24h, now - 24h, out, {}));
    EXPECT_EQ(ids(out), (std::vector<std::string>{"big@x", "next@x"}));
  }
}

TEST(Mbox, MessageDates) {
  const std::string received = "Received: from mx.x.org by mail.example.org;\n\tTue, 05 Mar 2024 10:00:07 +0000\n"
                               "Received: from a.x.org by mx.x.org; Tue, 05 Mar 2024 09:00:00 +0000\n"
                               "Date: Tue, 05 Mar 2024 09:59:00 +0100\n";
  const SysTime t0{std::chrono::seconds(1709632800)};  // 2024-03-05T10:00:00Z
  // Incoming: when the last hop received it; sent: its "Date".
  EXPECT_EQ(mboxMessageDate(received, false), t0 + 7s);
  EXPECT_EQ(mboxMessageDate(received, true), t0 - 1h - 1min);
  EXPECT_EQ(mboxMessageDate("Date: Tue, 05 Mar 2024 10:00:00 +0000\n", false), t0);
  EXPECT_EQ(mboxMessageDate("Subject: none\n", false), std::nullopt);
}

TEST(Mbox, FoldersReadOnlyWhatWasAppendedAndAgainWhenRewritten) {
  TempDir dir;
  const fs::path box = dir / "INBOX";
  writeFile(box, incoming("a@x", now - 3h) + incoming("old@x", now - 9 * 24h) +
                     expunged(incoming("deleted@x", now - 2h)));
  MboxFolders folders;
  auto readAll = [&](SysTime from = now - 7 * 24h) {
    std::vector<MailMessage> out;
    EXPECT_TRUE(folders.read(box.string(), false, from, from, out, {}));
    return out;
  };
  auto first = readAll();
  EXPECT_EQ(ids(first), (std::vector<std::string>{"a@x"}));  // the old and the expunged left out
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].direction, "in");
  EXPECT_EQ(first[0].with, std::vector<std::string>{"Ann <ann@x.org>"});
  EXPECT_EQ(first[0].subject, "about a@x");
  EXPECT_EQ(first[0].at, now - 3h);

  // Appended: a message, then one still being written.
  appendFile(box, incoming("b@x", now - 1h) + "From - Tue Mar  5 10:00:00 2024\nMessage-ID: <c@x>\nDa");
  EXPECT_EQ(ids(readAll()), (std::vector<std::string>{"a@x", "b@x"}));
  // Its writing finished: read at the next pass.
  appendFile(box, "te: " + dateHeader(now - 30min) + "\nFrom: c@x.org\n\nbody\n\n");
  EXPECT_EQ(ids(readAll()), (std::vector<std::string>{"a@x", "b@x", "c@x"}));
  // A later since point: only what's after it.
  EXPECT_EQ(ids(readAll(now - 90min)), (std::vector<std::string>{"b@x", "c@x"}));
  // An earlier one than what was kept: read from the start again.
  EXPECT_EQ(ids(readAll(now - 10 * 24h)), (std::vector<std::string>{"a@x", "b@x", "c@x", "old@x"}));

  // What was read isn't read again: bytes changed before the remembered place stay
  // unseen while the file only grows...
  {
    std::fstream f(box, std::ios::in | std::ios::out | std::ios::binary);
    const std::string whole = lumetra::testing::readFile(box);
    f.seekp(static_cast<std::streamoff>(whole.find("about a@x")));
    f << "ABOUT";
  }
  EXPECT_EQ(readAll(now - 10 * 24h).size(), 4u);
  for (const auto& m : readAll(now - 10 * 24h)) {
    if (m.id == "a@x") {
      EXPECT_EQ(m.subject, "about a@x");
    }
  }

  // ...compacted (a new file put in its place), it is read from its start.
  writeFile(dir / "INBOX.tmp", incoming("b@x", now - 1h) + incoming("d@x", now - 10min));
  fs::rename(dir / "INBOX.tmp", box);
  EXPECT_EQ(ids(readAll()), (std::vector<std::string>{"b@x", "d@x"}));
  // Shorter in place, too.
  writeFile(box, incoming("e@x", now - 5min));
  EXPECT_EQ(ids(readAll()), (std::vector<std::string>{"e@x"}));
}

TEST(Mbox, OnlyRegularFilesAndNoLinks) {
  TempDir dir;
  writeFile(dir / "outside", incoming("outside@x", now - 1h));
  fs::create_symlink(dir / "outside", dir / "Linked");
  ASSERT_EQ(::mkfifo((dir / "Pipe").c_str(), 0600), 0);
  MboxFolders folders;
  std::vector<MailMessage> out;
  EXPECT_TRUE(folders.read((dir / "Linked").string(), false, now - 24h, now - 24h, out, {}));
  EXPECT_TRUE(folders.read((dir / "Pipe").string(), false, now - 24h, now - 24h, out, {}));
  EXPECT_TRUE(out.empty());
}

TEST(Thunderbird, SkippedFolders) {
  struct Case {
    std::string relative;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {"Trash", true},
      {"JUNK", true},
      {"INBOX.sbd/Drafts", true},
      {"[Gmail].sbd/All Mail", true},
      {"a.sbd/b.sbd/Unsent Messages", true},
      {"Inbox", false},
      {"Sent", false},
      // names that only end like a skipped one, shorter than ".sbd/" and it together
      {"My Drafts", false},
      {"OldJunk", false},
      {"MySpam", false},
      {"x.sbdTrash", false},
      {"INBOX.sbd/OldTrash", false},
      {"a", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(thunderbirdFolderSkipped(c.relative), c.skipped);
  }
}

TEST(Thunderbird, ProfilesDefaultFirst) {
  const fs::path root = "/home/u/.thunderbird";
  struct Case {
    std::string name, ini;
    std::vector<fs::path> want;
  };
  const std::vector<Case> cases = {
      {"the install's default first",
       "[Profile1]\nPath=b.old\nDefault=1\n[Profile0]\nPath=a.new\n[Install123]\nDefault=a.new\n",
       {root / "a.new", root / "b.old"}},
      {"else the one marked default",
       "[Profile0]\nName=x\nIsRelative=1\nPath=a\n\n[Profile1]\nIsRelative=1\nPath=b\nDefault=1\n",
       {root / "b", root / "a"}},
      {"absolute paths; windows line ends", "[Profile0]\r\nIsRelative=0\r\nPath=/data/tb/p\r\n", {"/data/tb/p"}},
      {"nothing there", "[General]\nStartWithLastProfile=1\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thunderbirdProfiles(c.ini, root), c.want);
  }
  // The Flatpak and Snap homes are looked in after the usual one.
  const auto roots = thunderbirdRoots("/home/u");
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[0], root);
  EXPECT_EQ(roots[1], fs::path("/home/u/.var/app/org.mozilla.Thunderbird/.thunderbird"));
  EXPECT_EQ(roots[3], fs::path("/home/u/snap/thunderbird/common/.thunderbird"));
}

TEST(Thunderbird, Prefs) {
  const auto prefs = parsePrefs(
      "// Mozilla User Preferences\n"
      "user_pref(\"mail.identity.id1.fullName\", \"J\\u00FCrgen \\\"JB\\\" B.\");\n"
      "user_pref(\"mail.server.server1.port\", 993);\n"
      "user_pref(\"mail.identity.id1.fcc\", false);\n"
      "  user_pref(\"mail.server.server2.directory\", \"C:\\\\Mail\");\n"
      "// user_pref(\"commented\", \"out\");\n");
  EXPECT_EQ(prefs.at("mail.identity.id1.fullName"), "Jürgen \"JB\" B.");
  EXPECT_EQ(prefs.at("mail.server.server1.port"), "993");
  EXPECT_EQ(prefs.at("mail.identity.id1.fcc"), "false");
  EXPECT_EQ(prefs.at("mail.server.server2.directory"), "C:\\Mail");
  EXPECT_FALSE(prefs.contains("commented"));
}

// Calls after the first on a line are skipped, and a file of one long line of them (as
// long as a prefs.js is read) is read in one pass over it, not once per call (which took
// more than five minutes).
TEST(Thunderbird, PrefsOnALineOfManyCalls) {
  std::string text = "user_pref(\"first\", 1);";
  while (text.size() < (std::size_t{16} << 20) - 64) text += " user_pref(\"skipped\", 0);";
  text += "\nuser_pref(\"last\", \"2\");\n";
  EXPECT_EQ(parsePrefs(text), (std::map<std::string, std::string>{{"first", "1"}, {"last", "2"}}));
}

TEST(Thunderbird, FoldersOfEveryAccountWithTheirDirection) {
  TempDir dir;
  const ThunderbirdProfile tb(dir.path());
  const std::string msg = incoming("a@x", now);
  for (const fs::path& p : {tb.imap / "INBOX", tb.imap / "Sent Copies", tb.imap / "Sent", tb.imap / "Trash",
                            tb.imap / "INBOX.sbd" / "Lists", tb.local / "Inbox", tb.local / "Sent",
                            tb.local / "Drafts", tb.local / "Archives.sbd" / "2024", tb.profile / "Mail/Feeds/News"}) {
    writeFile(p, msg);
  }
  writeFile(tb.imap / "INBOX.msf", "// <!-- <mdb:mork:z v=\"1.4\"/> -->");
  writeFile(tb.local / "filterlog.html", "<html>");
  writeFile(tb.local / "Empty", "");
  writeFile(tb.local / "Notes", "not an mbox\nFrom here on\n");
  writeFile(dir / "elsewhere", msg);
  fs::create_symlink(dir / "elsewhere", tb.local / "Linked");
  fs::create_directories(dir / "elsewhere-dir");
  writeFile(dir / "elsewhere-dir" / "Inbox", msg);
  fs::create_directory_symlink(dir / "elsewhere-dir", tb.local / "Linked.sbd");
  // A folder kept as a Maildir.
  writeFile(tb.local / "Kept" / "cur" / "1", msg);

  std::vector<std::string> found;
  for (const auto& f : thunderbirdFolders(tb.profile)) {
    found.push_back(fs::relative(f.path, tb.profile).generic_string() + (f.sent ? " out" : " in") +
                    (f.maildir ? " maildir" : ""));
  }
  // The identity's fcc_folder is the IMAP account's sent folder (so its "Sent" is just
  // a folder); the local folders, with no identity, use the usual name.
  EXPECT_EQ(found, (std::vector<std::string>{"ImapMail/imap.example.org/INBOX in",
                                             "ImapMail/imap.example.org/INBOX.sbd/Lists in",
                                             "ImapMail/imap.example.org/Sent in",
                                             "ImapMail/imap.example.org/Sent Copies out",
                                             "Mail/Local Folders/Inbox in", "Mail/Local Folders/Kept in maildir",
                                             "Mail/Local Folders/Sent out"}));
}

// Folders whose names only end like a skipped one are read, their subfolders too; the
// walk never ends on an odd name.
TEST(Thunderbird, FoldersNamedLikeSkippedOnes) {
  TempDir dir;
  const ThunderbirdProfile tb(dir.path());
  const std::string msg = incoming("a@x", now);
  for (const char* name : {"My Drafts", "OldJunk", "MySpam", "a", "My Drafts.sbd/x", "OldJunk.sbd/Trash", "s.sbd/y"}) {
    writeFile(tb.local / name, msg);
  }
  std::vector<std::string> found;
  for (const auto& f : thunderbirdFolders(tb.profile)) found.push_back(fs::relative(f.path, tb.local).generic_string());
  EXPECT_EQ(found, (std::vector<std::string>{"My Drafts", "My Drafts.sbd/x", "MySpam", "OldJunk", "a", "s.sbd/y"}));
}
