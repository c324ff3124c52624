// Thunderbird's stores: mbox folders scanned for their messages' headers, read again only
// where they grew (in a later run too, from the state kept between runs), and the
// profiles, accounts and folders found from its settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <malloc.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <limits>

#include "mail/mbox.h"
#include "mail/mbox_state.h"
#include "mail/thunderbird.h"
#include "mail_clients.h"
#include "support/temp_dir.h"

using namespace lumetra;
using namespace std::chrono_literals;
using namespace lumetra::test;
namespace fs = std::filesystem;

namespace {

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
    const std::string whole = lumetra::test::readFile(box);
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

namespace {

// A message with a body of about `kBig` bytes: a folder of a few spans several of the
// scanner's reads.
constexpr std::size_t kBig = 300 * 1024;
std::string big(std::string_view id, SysTime at) {
  std::string body;
  while (body.size() < kBig) body += std::string(99, 'x') + "\n";
  return incoming(id, at) + body + "\n";
}

// A folder of eight large messages, an hour apart.
std::vector<std::string> eightBig() {
  std::vector<std::string> out;
  for (int i = 0; i < 8; ++i) out.push_back(big(fmt::format("m{}@x", i), now - std::chrono::hours(9 - i)));
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// One read of a folder, with what it read of the file.
struct Read {
  bool done = false;
  std::vector<std::string> ids;
  std::size_t bytes = 0;
};

// Reads `box` 7 days back; `reads` > 0: stops before the scanner's read after that many.
Read readBox(MboxFolders& folders, const fs::path& box, int reads = 0) {
  Read r;
  folders.bytesRead = [&](std::size_t n) { r.bytes += n; };
  int asked = 0;
  std::vector<MailMessage> out;
  r.done = folders.read(box.string(), false, now - 7 * 24h, now - 7 * 24h, out,
                        [&] { return reads > 0 && ++asked > reads; });
  folders.bytesRead = {};
  r.ids = ids(out);
  return r;
}

std::vector<std::string> idsOf(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    const auto at = m.find("Message-ID: <") + 13;
    out.push_back(m.substr(at, m.find('>', at) - at));
  }
  std::sort(out.begin(), out.end());
  return out;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

// A read stopped short (the pass's time ran out) keeps what it met, and the next read goes
// on from the last "From " line it reached; a file rewritten in between is read from its
// start.
TEST(MboxFolders, AReadStoppedShortGoesOnFromWhereItStopped) {
  const std::vector<std::string> messages = eightBig();
  const std::string whole = joined(messages);
  const std::string later = big("later@x", now - 30min);
  std::vector<std::string> withLater = messages;
  withLater.push_back(later);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> meanwhile;
    std::vector<std::string> want;
    bool fromStart;  // the next read reads the whole file
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const fs::path&) {}, idsOf(messages), false},
      {"mail appended", [&](const fs::path& box) { appendFile(box, later); }, idsOf(withLater), false},
      {"compacted: another file in its place",
       [&](const fs::path& box) {
         writeFile(box.string() + ".new", messages[1] + messages[7]);
         fs::rename(box.string() + ".new", box);
       },
       idsOf({messages[1], messages[7]}), true},
      {"shorter in place", [&](const fs::path& box) { writeFile(box, messages[0] + messages[2]); },
       idsOf({messages[0], messages[2]}), true},
      {"rewritten in place: the place no longer starts a message",
       [&](const fs::path& box) { writeFile(box, "x\n" + whole + later); }, idsOf(withLater), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path box = dir / "INBOX";
    writeFile(box, whole);
    MboxFolders folders;
    const Read first = readBox(folders, box, 1);  // stopped after one of the scanner's reads, 1 MiB of 2.4 MB
    EXPECT_FALSE(first.done);
    ASSERT_GT(first.bytes, 0u);
    ASSERT_LT(first.bytes, whole.size());
    c.meanwhile(box);
    const std::size_t size = fs::file_size(box);
    const Read next = readBox(folders, box);
    EXPECT_TRUE(next.done);
    EXPECT_EQ(next.ids, c.want);
    if (c.fromStart) {
      EXPECT_EQ(next.bytes, size);
    } else {
      // From the last message the stopped read met: at most one message's worth again.
      EXPECT_LE(next.bytes, size - first.bytes + messages[0].size());
    }
  }
}

// What the folders hold is kept in the state file: a new reader over it (the next run)
// reads only what was appended since, also after a read that was stopped short; the
// messages the stopped read met are given by the new reader's first whole read. The
// file is written only when something changed, with mode 0600 in a 0700 folder.
TEST(MboxFolders, AStartReadsOnlyWhatWasAppended) {
  const std::vector<std::string> messages = eightBig();
  const std::string whole = joined(messages);
  const std::string later = incoming("later@x", now - 30min);
  std::vector<std::string> withLater = messages;
  withLater.push_back(later);
  struct Case {
    std::string name;
    int reads;  // of the earlier run's read; 0: it read the whole file
  };
  for (const Case& c : std::vector<Case>{{"after a whole read", 0}, {"after a read stopped short", 1}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path box = dir / "INBOX";
    const fs::path state = dir / "config" / kMboxStateFile;
    writeFile(box, whole);
    std::size_t before = 0;  // what the earlier run read
    {
      MboxFolders earlier(state);
      const Read r = readBox(earlier, box, c.reads);
      EXPECT_EQ(r.done, c.reads == 0);
      before = r.bytes;
      ASSERT_TRUE(earlier.save());
      ASSERT_TRUE(fs::exists(state));
      EXPECT_EQ(modeOf(state), 0600u);
      EXPECT_EQ(modeOf(state.parent_path()), 0700u);
      if (c.reads == 0) {
        // A read that found nothing new doesn't write the file again.
        fs::remove(state);
        EXPECT_TRUE(readBox(earlier, box).done);
        ASSERT_TRUE(earlier.save());
        EXPECT_FALSE(fs::exists(state));
        // Written again once something was read.
        fs::last_write_time(box, fs::last_write_time(box) + 1s);
        EXPECT_TRUE(readBox(earlier, box).done);
        ASSERT_TRUE(earlier.save());
        EXPECT_TRUE(fs::exists(state));
      }
    }
    appendFile(box, later);
    MboxFolders next(state);
    const Read r = readBox(next, box);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.ids, idsOf(withLater));
    // The appended message, and at most the last message met again.
    EXPECT_LE(r.bytes, (c.reads == 0 ? 0 : whole.size() - before) + messages[0].size() + later.size());
  }
}

// A state file is never trusted: one that isn't this form, is too large, or says what
// doesn't hold of the folder is ignored (the folder is read from its start, and what the
// file said of its messages is not given), and is written anew.
TEST(MboxFolders, AStateFileThatLiesIsIgnored) {
  const std::string a = incoming("a@x", now - 3h), b = incoming("b@x", now - 2h), c = incoming("c@x", now - 1h);
  // Edits of a true state of the folder; each also names a message the folder doesn't hold.
  auto lie = [](std::function<void(nlohmann::json&)> change) {
    return [change](const std::string& text) {
      auto j = nlohmann::json::parse(text);
      for (auto& [path, f] : j["folders"].items()) {
        f["messages"][0]["id"] = "made-up@x";
        change(f);
      }
      return j.dump();
    };
  };
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> edit;  // of the true state's text
  };
  const std::vector<Case> cases = {
      {"the place isn't a message's start",
       lie([&](nlohmann::json& f) { f["resume"] = f["resume"].get<long long>() + 3; })},
      {"the place is past the file's end", lie([&](nlohmann::json& f) {
         f["resume"] = 1 << 30;
         f["size"] = 1 << 30;
       })},
      {"another inode", lie([](nlohmann::json& f) { f["ino"] = f["ino"].get<std::uint64_t>() + 1; })},
      {"another device", lie([](nlohmann::json& f) { f["dev"] = f["dev"].get<std::uint64_t>() + 1; })},
      {"a larger file than this one", lie([](nlohmann::json& f) { f["size"] = f["size"].get<long long>() + 1; })},
      {"a message past the place", lie([](nlohmann::json& f) {
         f["messages"][0]["at"] = f["resume"].get<long long>() + 1;
       })},
      {"a negative place", lie([](nlohmann::json& f) { f["resume"] = -1; })},
      {"a date that isn't a number", lie([](nlohmann::json& f) { f["messages"][0]["date"] = "yesterday"; })},
      {"another form",
       [](const std::string& text) {
         auto j = nlohmann::json::parse(text);
         j["form"] = 2;
         return j.dump();
       }},
      {"garbage", [](const std::string&) { return std::string("{\"form\": 1, \"folders\": {\"x\": [1, 2, 3"); }},
      {"not an object", [](const std::string&) { return std::string("[1, 2, 3]"); }},
      {"too large", [](const std::string& text) { return text + std::string((16u << 20) + 1, ' '); }},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    TempDir dir;
    const fs::path box = dir / "INBOX";
    const fs::path state = dir / "config" / kMboxStateFile;
    writeFile(box, a + b + c);
    {
      MboxFolders earlier(state);
      ASSERT_TRUE(readBox(earlier, box).done);
      ASSERT_TRUE(earlier.save());
    }
    writeFile(state, c2.edit(lumetra::test::readFile(state)));
    MboxFolders next(state);
    const Read r = readBox(next, box);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.ids, (std::vector<std::string>{"a@x", "b@x", "c@x"}));
    EXPECT_EQ(r.bytes, fs::file_size(box));  // from its start
    // Written anew, as this run read it.
    ASSERT_TRUE(next.save());
    const MboxFolderStates kept = decodeMboxStates(lumetra::test::readFile(state));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.begin()->first, box.string());
    EXPECT_EQ(kept.begin()->second.messages.size(), 3u);
  }
  // A state file that is a link isn't followed.
  TempDir dir;
  const fs::path box = dir / "INBOX";
  writeFile(box, a + b);
  {
    MboxFolders elsewhere(dir / "elsewhere.json");
    ASSERT_TRUE(readBox(elsewhere, box).done);
    ASSERT_TRUE(elsewhere.save());
  }
  fs::create_directories(dir / "config");
  fs::create_symlink(dir / "elsewhere.json", dir / "config" / kMboxStateFile);
  MboxFolders linked(dir / "config" / kMboxStateFile);
  EXPECT_EQ(readBox(linked, box).bytes, fs::file_size(box));
}

// The state's text, read back, is what was kept; folders with odd paths and texts too.
TEST(MboxFolders, StateReadBackAsWritten) {
  MboxFolderStates states;
  MboxFolderState& f = states["/home/u/.thunderbird/p/ImapMail/x/INBOX \"quoted\""];
  f.dev = 0xfd01;
  f.ino = std::numeric_limits<ino_t>::max();
  f.size = 5'000'000'000;
  f.mtime = std::chrono::nanoseconds(1'700'000'000'123'456'789);
  f.resume = 4'999'000'000;
  f.complete = false;
  f.sent = true;
  f.keptAfter = now - 170h;
  MailMessage m{"id@x", "out", now - 1h, {"Bob <bob@x.org>", "carl@x.org"}, "Grüße \"aus\" München"};
  f.messages.emplace(4'999'000'000, m);
  f.messages.emplace(0, MailMessage{"other@x", "out", now - 2h, {}, ""});
  states["/b"] = MboxFolderState{.dev = 1, .ino = 2, .size = 0, .complete = true, .keptAfter = now - 170h};
  EXPECT_EQ(decodeMboxStates(encodeMboxStates(states)), states);
}

// A folder that becomes the sent folder (the identity's choice changed) is read again as
// one: what was remembered of it as an inbox isn't given as incoming mail.
TEST(MboxFolders, AFolderReadTheOtherWayIsReadAgain) {
  TempDir dir;
  const fs::path box = dir / "Sent";
  writeFile(box, incoming("a@x", now - 2h) + incoming("b@x", now - 1h));
  MboxFolders folders;
  for (const bool sent : {false, true, false}) {
    SCOPED_TRACE(sent ? "sent" : "inbox");
    std::vector<MailMessage> out;
    ASSERT_TRUE(folders.read(box.string(), sent, now - 24h, now - 24h, out, {}));
    ASSERT_EQ(out.size(), 2u);
    for (const auto& m : out) {
      EXPECT_EQ(m.direction, sent ? "out" : "in");
      EXPECT_EQ(m.with, sent ? std::vector<std::string>{"me@example.org"} : std::vector<std::string>{"Ann <ann@x.org>"});
    }
  }
}
