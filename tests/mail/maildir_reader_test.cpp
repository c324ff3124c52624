#include "mail/maildir_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fmt/format.h>

#include "mail/sources.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace lumetra;
using namespace std::chrono_literals;
using lumetra::test::ScopedEnv;
using lumetra::test::TempDir;
using lumetra::test::writeFile;

namespace {

constexpr long long kSince = 1709632800;  // 2024-03-05T10:00:00Z
const SysTime since{std::chrono::seconds(kSince)};

// A delivered file named the Maildir way: seconds, then M and the microseconds.
std::filesystem::path deliver(const std::filesystem::path& box, std::string_view sub, long long secs, long micros,
                              std::string_view content, std::string_view tag = "host") {
  std::string name = fmt::format("{}.M{}P4242.{}", secs, micros, tag);
  if (sub == "cur") name += ":2,S";
  const auto p = box / sub / name;
  writeFile(p, content);
  return p;
}

std::string message(std::string_view headers) {
  return std::string(headers) + "\nThe body, which is never read.\nSubject: not this one\n";
}

struct Read {
  std::vector<MailMessage> in, out;
};

Read split(const std::vector<MailMessage>& all) {
  Read r;
  bool sawOut = false;
  for (const auto& m : all) {
    if (m.direction == "out") sawOut = true;
    EXPECT_TRUE(m.direction == "in" || m.direction == "out");
    // The inbox comes first, then the sent mailbox.
    EXPECT_FALSE(sawOut && m.direction == "in");
    (m.direction == "in" ? r.in : r.out).push_back(m);
  }
  return r;
}

const MailMessage* byId(const std::vector<MailMessage>& list, std::string_view id) {
  for (const auto& m : list)
    if (m.id == id) return &m;
  return nullptr;
}

Result<std::vector<MailMessage>> readAt(const std::filesystem::path& folder, SysTime from = since) {
  MaildirOptions options;
  options.folder = folder;
  return readMaildir({}, from, options);
}

}  // namespace

TEST(MaildirReader, ReadsInboxAndSentFromHeadersOnly) {
  TempDir dir;
  const auto md = dir.path() / "Maildir";
  // Inbox.
  deliver(md, "cur", kSince, 0, message("Message-ID: <at-since@x>\nFrom: a@x.org\nSubject: at the point\n"));
  deliver(md, "new", kSince, 1000, message("Message-ID: <just-after@x>\nFrom: Ann Smith <ann@x.org>\nSubject: a ms later\n"));
  deliver(md, "cur", kSince - 3600, 0, message("Message-ID: <old@x>\nFrom: a@x.org\n"));
  deliver(md, "new", kSince + 10, 0, message("Message-ID: <no-sender@x>\nSubject: who?\n"));
  deliver(md, "cur", kSince + 11, 0, message("Message-ID: <empty-sender@x>\nFrom:\nSubject: who?\n"));
  deliver(md, "cur", kSince + 20, 0,
          message("Message-ID: <utf8@x>\nFrom: =?UTF-8?Q?J=C3=BCrgen?= <j@x.de>\nSubject: =?UTF-8?B?R3LDvMOfZQ==?= aus "
                  "=?UTF-8?Q?M=C3=BCnchen?=\n"));
  deliver(md, "cur", kSince + 21, 0,
          message("Message-ID: <latin1@x>\nFrom: b@x.fr\nSubject: =?ISO-8859-1?Q?Caf=E9_cr=E8me?=\n"));
  deliver(md, "cur", kSince + 22, 0, message("Message-ID: <no-subject@x>\nFrom: c@x.org\n"));
  static constexpr char kPng[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe";
  deliver(md, "new", kSince + 30, 0, std::string(kPng, sizeof kPng - 1));  // not mail
  writeFile(md / "cur" / ".hidden-tmp", message("Message-ID: <hidden@x>\nFrom: a@x.org\n"));
  // A name without a timestamp: its modification time tells the delivery.
  const auto plain = md / "cur" / "plain-name";
  writeFile(plain, message("Message-ID: <by-mtime@x>\nFrom: d@x.org\n"));
  const timespec times[2] = {{kSince + 40, 0}, {kSince + 40, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, plain.c_str(), times, 0), 0);
  // Sent, Maildir++ style.
  const auto sent = md / ".Sent";
  deliver(sent, "cur", kSince + 50, 0,
          message("Message-ID: <out1@x>\nDate: Tue, 05 Mar 2024 10:00:45 +0000\n"
                  "To: Ann <ann@x.org>, bob@x.org\nCc: \"Carl, C.\" <carl@x.org>\nSubject: Re: plans\n"));
  deliver(sent, "cur", kSince + 51, 0,
          message("Message-ID: <out-at-since@x>\nDate: Tue, 05 Mar 2024 10:00:00 +0000\nTo: a@x.org\n"));
  deliver(sent, "cur", kSince + 52, 0, message("Message-ID: <out-undated@x>\nTo: a@x.org\nSubject: no date\n"));
  deliver(sent, "cur", kSince - 100, 0,
          message("Message-ID: <out-old-file@x>\nDate: Tue, 05 Mar 2024 10:30:00 +0000\nTo: a@x.org\n"));
  deliver(sent, "new", kSince + 53, 0,
          message("Message-ID: <out2@x>\nDate: Tue, 5 Mar 2024 12:00:00 +0100\nTo: z@x.org\n"));
  // A second sent folder that loses to ".Sent".
  deliver(md / "Sent", "cur", kSince + 60, 0, message("Message-ID: <other-sent@x>\nDate: Tue, 05 Mar 2024 10:30:00 +0000\nTo: a@x.org\n"));

  auto read = readAt(md);
  ASSERT_TRUE(read) << read.error().text;
  const Read r = split(*read);

  // Inbox: dated by delivery, strictly after the point, newest first.
  std::vector<std::string> inIds;
  for (const auto& m : r.in) inIds.push_back(m.id);
  EXPECT_EQ(inIds, (std::vector<std::string>{"by-mtime@x", "", "no-subject@x", "latin1@x", "utf8@x",
                                             "empty-sender@x", "no-sender@x", "just-after@x"}));
  const MailMessage* after = byId(r.in, "just-after@x");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->at, since + 1ms);
  EXPECT_EQ(after->with, std::vector<std::string>{"Ann Smith <ann@x.org>"});
  EXPECT_EQ(after->subject, "a ms later");
  EXPECT_TRUE(byId(r.in, "no-sender@x")->with.empty());
  EXPECT_TRUE(byId(r.in, "empty-sender@x")->with.empty());
  EXPECT_EQ(byId(r.in, "utf8@x")->subject, "Grüße aus München");
  EXPECT_EQ(byId(r.in, "utf8@x")->with, std::vector<std::string>{"Jürgen <j@x.de>"});
  EXPECT_EQ(byId(r.in, "latin1@x")->subject, "Café crème");
  EXPECT_EQ(byId(r.in, "no-subject@x")->subject, "");
  EXPECT_EQ(byId(r.in, "by-mtime@x")->at, since + 40s);
  // The file that isn't mail is reported without an id or a party: the sync leaves it out.
  const MailMessage& garbage = r.in[1];
  EXPECT_EQ(garbage.at, since + 30s);
  EXPECT_TRUE(garbage.with.empty());

  // Sent: dated by "Date", the point excluded, an old file never opened, undated kept
  // for the count.
  std::vector<std::string> outIds;
  for (const auto& m : r.out) outIds.push_back(m.id);
  // Placed by "Date" (11:00 UTC, 10:00:45), the undated one by its delivery (10:00:52).
  EXPECT_EQ(outIds, (std::vector<std::string>{"out2@x", "out-undated@x", "out1@x"}));
  const MailMessage* out1 = byId(r.out, "out1@x");
  EXPECT_EQ(out1->with, (std::vector<std::string>{"ann@x.org", "bob@x.org", "carl@x.org"}));
  EXPECT_EQ(out1->at, since + 45s);
  EXPECT_EQ(out1->subject, "Re: plans");
  EXPECT_EQ(byId(r.out, "out2@x")->at, since + 1h);
  EXPECT_FALSE(byId(r.out, "out-undated@x")->at.has_value());
}

TEST(MaildirReader, KeepsTheNewestFiveHundredOfEachMailbox) {
  TempDir dir;
  const auto md = dir.path();
  for (int i = 1; i <= 600; ++i) {
    deliver(md, i % 2 ? "cur" : "new", kSince + i, 0,
            message(fmt::format("Message-ID: <m{}@x>\nFrom: a@x.org\nSubject: n{}\n", i, i)));
    deliver(md / ".Sent Messages", "cur", kSince + i, 0,
            message(fmt::format("Message-ID: <s{}@x>\nTo: a@x.org\nDate: {}\n", i,
                                fmt::format("Tue, 05 Mar 2024 10:{:02}:{:02} +0000", i / 60, i % 60))));
  }
  auto read = readAt(md);
  ASSERT_TRUE(read) << read.error().text;
  const Read r = split(*read);
  ASSERT_EQ(r.in.size(), 500u);
  ASSERT_EQ(r.out.size(), 500u);
  for (int k = 0; k < 500; ++k) {
    EXPECT_EQ(r.in[k].id, fmt::format("m{}@x", 600 - k));
    EXPECT_EQ(r.out[k].id, fmt::format("s{}@x", 600 - k));
  }
}

TEST(MaildirReader, PicksTheFirstSentFolderThatExists) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"Sent Items", ".Sent Items"}, ".Sent Items"},
      {{"Sent", ".Sent Messages"}, ".Sent Messages"},
      {{"Sent Messages", "Sent"}, "Sent"},
      {{"[Gmail]/Sent Mail"}, "[Gmail]/Sent Mail"},
      {{".[Gmail].Sent Mail", "[Gmail]/Sent Mail"}, ".[Gmail].Sent Mail"},
  };
  for (const auto& [folders, winner] : cases) {
    TempDir dir;
    // A folder that isn't a mailbox (no cur/ or new/) doesn't count.
    std::filesystem::create_directories(dir.path() / ".Sent");
    for (const auto& f : folders) {
      deliver(dir.path() / f, "cur", kSince + 5, 0,
              message("Message-ID: <" + f + ">\nDate: Tue, 05 Mar 2024 10:00:05 +0000\nTo: a@x.org\n"));
    }
    auto read = readAt(dir.path());
    ASSERT_TRUE(read) << read.error().text;
    ASSERT_EQ(read->size(), 1u) << winner;
    EXPECT_EQ(read->front().id, winner);
  }
}

TEST(MaildirReader, NoFolderIsItsOwnQuietError) {
  TempDir dir;
  auto missing = readAt(dir.path() / "nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isMailClosed(missing.error()));
  EXPECT_EQ(missing.error().text, "no Maildir to read");
  EXPECT_FALSE(isMailClosed(Error("no Maildir to read")));
  // A folder without new/ and cur/ is an empty mailbox, not a missing one.
  auto empty = readAt(dir.path());
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_TRUE(empty->empty());
}

TEST(MaildirReader, FolderFromTheEnvironment) {
  const char* oldMaildir = std::getenv("MAILDIR");
  const char* oldHome = std::getenv("HOME");
  const std::string savedMaildir = oldMaildir ? oldMaildir : "", savedHome = oldHome ? oldHome : "";
  ::setenv("MAILDIR", "/somewhere/mail", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(mailFolder(), "/somewhere/mail");
  ::setenv("MAILDIR", "", 1);
  EXPECT_EQ(mailFolder(), "/home/someone/Maildir");
  ::unsetenv("MAILDIR");
  EXPECT_EQ(mailFolder(), "/home/someone/Maildir");
  // The reader reads that folder when none is given.
  TempDir dir;
  deliver(dir.path(), "new", kSince + 1, 0, message("Message-ID: <env@x>\nFrom: a@x.org\n"));
  ::setenv("MAILDIR", dir.path().c_str(), 1);
  auto read = readMaildir({}, since);
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().id, "env@x");
  if (oldMaildir) ::setenv("MAILDIR", savedMaildir.c_str(), 1);
  else ::unsetenv("MAILDIR");
  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
  else ::unsetenv("HOME");
}

// A folder variable that isn't an absolute path is ignored, as if unset.
TEST(MailHome, OnlyAnAbsoluteFolderVariableCounts) {
  const ScopedEnv home("HOME", "/home/u"), data("XDG_DATA_HOME", "data"), config("XDG_CONFIG_HOME", "./config"),
      cache("XDG_CACHE_HOME", "/var/cache/u");
  const MailHome h = MailHome::fromEnvironment();
  EXPECT_EQ(h.home, "/home/u");
  EXPECT_EQ(h.dataHome, "/home/u/.local/share");
  EXPECT_EQ(h.configHome, "/home/u/.config");
  EXPECT_EQ(h.cacheHome, "/var/cache/u");
  const ScopedEnv relativeHome("HOME", "u"), noMaildir("MAILDIR", std::nullopt);
  EXPECT_NE(MailHome::fromEnvironment().home, "u");
  EXPECT_NE(mailFolder(), "u/Maildir");
}

TEST(MaildirReader, OddFilesNeitherBlockNorBreakTheRead) {
  TempDir dir;
  const auto md = dir.path();
  // A FIFO, a directory and a symbolic link where messages belong.
  const auto fifo = md / "new" / fmt::format("{}.M0P1.fifo", kSince + 1);
  std::filesystem::create_directories(md / "new");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(md / "cur" / fmt::format("{}.M0P1.dir", kSince + 2));
  std::filesystem::create_symlink("/dev/zero", md / "cur" / fmt::format("{}.M0P1.link", kSince + 3));
  // An empty file, one that starts with a blank line, and headers without a blank line.
  deliver(md, "cur", kSince + 4, 0, "", "empty");
  deliver(md, "cur", kSince + 5, 0, "\nMessage-ID: <in-body@x>\n", "blank");
  deliver(md, "cur", kSince + 6, 0, "Message-ID: <no-body@x>\r\nFrom: a@x.org\r\nSubject: crlf\r\n", "crlf");
  // A header block far beyond the cap: cut, still read.
  std::string huge = "Message-ID: <huge@x>\nFrom: a@x.org\n";
  while (huge.size() < 600 * 1024) huge += "X-Filler: " + std::string(200, 'x') + "\n";
  deliver(md, "cur", kSince + 7, 0, huge + "\nbody\n", "huge");
  auto read = readAt(md);
  ASSERT_TRUE(read) << read.error().text;
  std::vector<std::string> ids;
  for (const auto& m : *read) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"huge@x", "no-body@x", "", ""}));
  EXPECT_EQ((*read)[1].subject, "crlf");
  EXPECT_EQ((*read)[1].with, std::vector<std::string>{"a@x.org"});
}

TEST(MaildirReader, StopsAtTheTimeLimitAndTheContextsEnd) {
  TempDir dir;
  for (int i = 1; i <= 3000; ++i) deliver(dir.path(), "cur", kSince + i, 0, "Message-ID: <a@x>\n");
  MaildirOptions options;
  options.folder = dir.path();
  options.limit = 0ms;
  auto late = readMaildir({}, since, options);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "reading the mail folder took too long; trying again later");
  EXPECT_FALSE(isMailClosed(late.error()));
  options.limit = 60s;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(readMaildir(stop.get_token(), since, options));
}

TEST(MaildirReader, DeliveryTimeFromTheFileName) {
  const SysTime t{std::chrono::seconds(1700000000)};
  EXPECT_EQ(deliveryTimeFromName("1700000000.M123456P42.host:2,S"), t + 123456us);
  EXPECT_EQ(deliveryTimeFromName("1700000000.27041_118.host"), t);
  EXPECT_EQ(deliveryTimeFromName("1700000000_0.1234.host,U=5:2,S"), t);
  EXPECT_EQ(deliveryTimeFromName("1700000000.M1234567P1.host"), t);  // not microseconds
  EXPECT_EQ(deliveryTimeFromName("notes.txt"), std::nullopt);
  EXPECT_EQ(deliveryTimeFromName("1700000000"), std::nullopt);
  EXPECT_EQ(deliveryTimeFromName("99999999999999999999.M1P1.h"), std::nullopt);
  EXPECT_EQ(deliveryTimeFromName("0.M1P1.h"), std::nullopt);
}

TEST(MailHeaders, BadInputGivesWhatCanBeRead) {
  struct Case {
    std::string name, block;
    MailHeaders want;
  };
  const SysTime date{std::chrono::seconds(1709632845)};  // 2024-03-05T10:00:45Z
  const std::vector<Case> cases = {
      {"plain",
       "Message-ID: <id1@x>\nDate: Tue, 05 Mar 2024 10:00:45 +0000\nFrom: \"Ann\" <ann@x.org>\nTo: b@x.org\n"
       "Subject: hi\n",
       {"id1@x", date, "Ann <ann@x.org>", {"b@x.org"}, {}, "hi"}},
      {"folded subject and comments in addresses",
       "From: ann@x.org (Ann in a comment)\nTo: (lead) b@x.org (Bob), Friends: c@x.org, \"D\" <d@x.org>;, "
       "Empty:;\nSubject: a long\n  folded\tsubject\n",
       {"", {}, "Ann in a comment <ann@x.org>", {"b@x.org", "c@x.org", "d@x.org"}, {}, "a long  folded subject"}},
      {"raw UTF-8 subject", "Subject: Grüße\n", {"", {}, "", {}, {}, "Grüße"}},
      {"raw Latin-1 subject", "Subject: Caf\xe9\n", {"", {}, "", {}, {}, "Café"}},
      {"unknown charset", "Subject: =?x-no-such-charset?Q?caf=E9?= ok\n", {"", {}, "", {}, {}, ""}},
      {"broken base64", "Subject: =?UTF-8?B?@@@@?= x\n", {"", {}, "", {}, {}, ""}},
      {"date missing", "Message-ID: <d@x>\n", {"d@x", {}, "", {}, {}, ""}},
      {"date not a date", "Date: yesterday\n", {}},
      {"date far ahead", "Date: Fri, 31 Dec 9999 23:59:59 +0000\n", {}},
      {"date before 1970", "Date: Mon, 1 Jan 1900 00:00:00 +0000\n", {}},
      {"not headers at all", "this is not a header\nneither: is \x01\x02 this\n", {}},
      {"control characters and NUL", std::string("Subject: a\x01" "b\x7f\n\0trailing", 23), {"", {}, "", {}, {}, "a b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MailHeaders h = parseMailHeaders(c.block);
    EXPECT_EQ(h.id, c.want.id);
    EXPECT_EQ(h.date, c.want.date);
    EXPECT_EQ(h.from, c.want.from);
    EXPECT_EQ(h.to, c.want.to);
    EXPECT_EQ(h.cc, c.want.cc);
    if (c.name == "unknown charset" || c.name == "broken base64") {
      // Whatever comes out is valid UTF-8 and ends with the plain word.
      EXPECT_TRUE(h.subject.ends_with(c.name == "unknown charset" ? "ok" : "x")) << h.subject;
    } else {
      EXPECT_EQ(h.subject, c.want.subject);
    }
  }
}
