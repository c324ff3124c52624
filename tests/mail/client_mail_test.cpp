// The mail sync over the stores of the mail clients found in a home folder: what is
// posted to the service from each, never a body byte, and the console's lines.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "evolution_store.h"
#include "mail/evolution.h"
#include "mail/mbox_state.h"
#include "mail/sources.h"
#include "mail_clients.h"
#include "shell/app_fixture.h"
#include "shell/mail_sync.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

using namespace lumetra;
using namespace std::chrono_literals;
using namespace lumetra::test;
namespace fs = std::filesystem;

namespace {

std::string incoming(std::string_view id, SysTime at, std::string_view from = "Ann <ann@x.org>",
                     std::string_view subject = "") {
  return fmt::format("Message-ID: <{}>\nDate: {}\nFrom: {}\nTo: me@example.org\nSubject: {}\n", id, dateHeader(at),
                     from, subject.empty() ? "about " + std::string(id) : std::string(subject));
}

std::string outgoing(std::string_view id, SysTime at) {
  return fmt::format("Message-ID: <{}>\nDate: {}\nFrom: me@example.org\nTo: Bob <bob@x.org>, carl@x.org\n"
                     "Cc: dora@x.org\nSubject: re {}\n",
                     id, dateHeader(at), id);
}

// A Maildir message file, delivered at `at`.
void deliver(const fs::path& box, SysTime at, std::string_view headers, std::string_view tag) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  writeFile(box / "cur" / fmt::format("{}.M1P1.{}:2,S", secs, tag),
            std::string(headers) + "\nbody " + std::string(kBodyMark) + "\n");
}

class ClientMail : public lumetra::test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    server.route("/api/exchanges", [](const Request&) { return Reply(200, R"({"kept":0})"); });
    options.service = server.url();
    options.timing.mailPeriod = 1h;
  }
  void TearDown() override {
    AppTest::TearDown();
    server.stop();
  }
  void readFrom(std::string only = "") {
    MailSourcesOptions o;
    o.home = MailHome::under(home.path());
    o.only = std::move(only);
    options.mailReader = clientMailReader(std::move(o));
  }
  // The exchanges of the latest request, by id: "direction|with, ...|subject".
  std::map<std::string, std::string> lastExchanges() {
    std::map<std::string, std::string> out;
    const auto requests = server.requests();
    if (requests.empty()) return out;
    const auto body = nlohmann::json::parse(requests.back().body);
    for (const auto& e : body["exchanges"]) {
      std::string with;
      for (const auto& w : e["with"]) with += (with.empty() ? "" : ", ") + w.get<std::string>();
      out[e["id"]] = e["direction"].get<std::string>() + "|" + with + "|" + e["subject"].get<std::string>();
    }
    return out;
  }
  void expectNoBodyByte() {
    for (const auto& r : server.requests()) {
      EXPECT_EQ(r.body.find(kBodyMark), std::string::npos);
      EXPECT_EQ(r.body.find("not this"), std::string::npos);
    }
  }

  TempDir home;
  TestServer server;
};

}  // namespace

TEST_F(ClientMail, ThunderbirdAndKMailAcrossPasses) {
  const ThunderbirdProfile tb(home.path());
  const fs::path inbox = tb.imap / "INBOX";
  writeFile(inbox, mboxMessage(incoming("a@tb", now - 50min, "=?UTF-8?Q?J=C3=BCrgen?= <j@x.de>",
                                        "=?UTF-8?B?R3LDvMOfZQ==?= aus =?UTF-8?Q?M=C3=BCnchen?=")) +
                       mboxMessage(incoming("b@tb", now - 40min)) + mboxMessage(incoming("both@x", now - 35min)));
  writeFile(tb.imap / "Sent Copies", mboxMessage(outgoing("out@tb", now - 30min)));
  writeFile(tb.imap / "Trash", mboxMessage(incoming("trash@tb", now - 30min)));
  writeFile(tb.local / "Inbox.sbd" / "Projects", mboxMessage(incoming("filed@tb", now - 25min)));
  writeFile(tb.old / "Inbox", mboxMessage(incoming("old-profile@tb", now - 20min)));
  // The Flatpak's own home.
  const fs::path flatpak = home.path() / ".var/app/org.mozilla.Thunderbird/.thunderbird";
  writeFile(flatpak / "profiles.ini", "[Profile0]\nPath=f.default\nIsRelative=1\nDefault=1\n");
  writeFile(flatpak / "f.default/Mail/Local Folders/Inbox", mboxMessage(incoming("flatpak@tb", now - 15min)));
  // KMail's local folders, with a message Thunderbird holds too.
  const fs::path kmail = home.path() / ".local/share/local-mail";
  deliver(kmail / "inbox", now - 10min, incoming("kmail@k", now - 10min), "k1");
  deliver(kmail / "inbox", now - 35min, incoming("both@x", now - 35min), "k2");
  deliver(kmail / "sent-mail", now - 5min, outgoing("out@k", now - 5min), "k3");
  readFrom();

  auto sent = app().mail().pass(ctx());
  ASSERT_TRUE(sent) << sent.error().text;
  const std::string since = mailSinceText(*device().get().mailSince - 168h);
  EXPECT_EQ(*sent, "Mail: 9 messages since " + since + " from Thunderbird and KMail, 0 new.");
  const std::string ann = "in|Ann <ann@x.org>|about ";
  std::map<std::string, std::string> want = {
      {"a@tb", "in|Jürgen <j@x.de>|Grüße aus München"},
      {"b@tb", ann + "b@tb"},
      {"both@x", ann + "both@x"},
      {"out@tb", "out|bob@x.org, carl@x.org, dora@x.org|re out@tb"},
      {"filed@tb", ann + "filed@tb"},
      {"old-profile@tb", ann + "old-profile@tb"},
      {"flatpak@tb", ann + "flatpak@tb"},
      {"kmail@k", ann + "kmail@k"},
      {"out@k", "out|bob@x.org, carl@x.org, dora@x.org|re out@k"},
  };
  EXPECT_EQ(lastExchanges(), want);

  // Appended between passes: a whole message, and one Thunderbird is still writing.
  appendFile(inbox, mboxMessage(incoming("c@tb", now - 3min)) + "From - Tue Mar  5 10:00:00 2024\nMessage-ID: <d@tb>\n");
  ASSERT_TRUE(app().mail().pass(ctx()));
  want["c@tb"] = ann + "c@tb";
  EXPECT_EQ(lastExchanges(), want);
  // Its writing done, it is read at the next pass.
  appendFile(inbox, incoming("d@tb", now - 2min).substr(incoming("d@tb", now).find('\n') + 1) + "\nbody " +
                        std::string(kBodyMark) + "\n\n");
  ASSERT_TRUE(app().mail().pass(ctx()));
  want["d@tb"] = ann + "d@tb";
  EXPECT_EQ(lastExchanges(), want);

  // Compacted: b@tb deleted, the folder written anew under its name.
  writeFile(tb.imap / "INBOX.new", mboxMessage(incoming("a@tb", now - 50min)) + mboxMessage(incoming("c@tb", now - 3min)));
  fs::rename(tb.imap / "INBOX.new", inbox);
  ASSERT_TRUE(app().mail().pass(ctx()));
  want.erase("b@tb");
  want.erase("d@tb");
  want["a@tb"] = ann + "a@tb";
  want["both@x"] = ann + "both@x";  // still in KMail
  EXPECT_EQ(lastExchanges(), want);
  expectNoBodyByte();
}

TEST_F(ClientMail, TheSourcesCanBeLimited) {
  const ThunderbirdProfile tb(home.path());
  writeFile(tb.imap / "INBOX", mboxMessage(incoming("a@tb", now - 50min)));
  deliver(home.path() / ".local/share/local-mail/inbox", now - 10min, incoming("k@k", now - 10min), "k1");
  deliver(home.path() / "Maildir", now - 10min, incoming("m@m", now - 10min), "m1");
  struct Case {
    std::string only;
    std::string from;  // the summary's sources; empty: the pass fails
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"", " from Thunderbird, KMail and Maildir", {"a@tb", "k@k", "m@m"}},
      {"kmail", " from KMail", {"k@k"}},
      {" Maildir, THUNDERBIRD ", " from Thunderbird and Maildir", {"a@tb", "m@m"}},
      {"evolution", "", {}},
      {"mutt", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.only);
    MailSourcesOptions o;
    o.home = MailHome::under(home.path());
    o.only = c.only;
    auto read = clientMailReader(o)({}, now - 24h);
    if (c.from.empty()) {
      ASSERT_FALSE(read);
      EXPECT_TRUE(isMailClosed(read.error()));
      continue;
    }
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(mailSourcesText(read->sources), c.from);
    std::vector<std::string> ids;
    for (const auto& m : read->messages) ids.push_back(m.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
  }
  // The environment variable, when the options name none.
  ASSERT_EQ(::setenv(kMailSourcesVariable, "maildir", 1), 0);
  MailSourcesOptions o;
  o.home = MailHome::under(home.path());
  auto read = clientMailReader(o)({}, now - 24h);
  ::unsetenv(kMailSourcesVariable);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->sources, std::vector<std::string>{"Maildir"});
}

TEST_F(ClientMail, ConsoleLinesWithNoClientAndThenOne) {
  readFrom();
  ASSERT_TRUE(device().update([&](Device& d) { d.mail = true; }));
  start();
  app().go(ctx(), [this](std::stop_token c) { app().mail().run(c); });
  ASSERT_TRUE(eventually([&] { return !consoleWith("Mail: ").empty(); }));
  EXPECT_EQ(consoleWith("Mail: "),
            std::vector<std::string>{
                "info Mail: no mail to read: looked for Thunderbird (~/.thunderbird and its Flatpak and Snap homes), "
                "Evolution (~/.local/share/evolution/mail), KMail (~/.local/share/local-mail) and Maildir ($MAILDIR "
                "or ~/Maildir)"});
  EXPECT_EQ(server.requestCount(), 0u);

  // KMail's folders appear: the next pass reads them and says so.
  deliver(home.path() / ".local/share/local-mail/inbox", now - 10min, incoming("k@k", now - 10min), "k1");
  ASSERT_TRUE(app().mail().kick());
  ASSERT_TRUE(eventually([&] { return consoleWith("Mail: ").size() == 2; }));
  const std::string line = consoleWith("Mail: ")[1];
  EXPECT_TRUE(line.starts_with("info Mail: 1 messages since ")) << line;
  EXPECT_TRUE(line.ends_with(" from KMail, 0 new.")) << line;
  EXPECT_EQ(lastExchanges(), (std::map<std::string, std::string>{{"k@k", "in|Ann <ann@x.org>|about k@k"}}));
  expectNoBodyByte();
}

TEST_F(ClientMail, EvolutionFromItsSummaries) {
  auto whole = [](std::string headers) { return headers + "\nbody " + std::string(kBodyMark) + "\n"; };
  {
    EvolutionStore evolution(home.path(), "Outgoing%20Mail");
    ASSERT_TRUE(evolution.append("Inbox", whole(incoming("e1@x", now - 20min, "=?UTF-8?Q?J=C3=BCrgen?= <j@x.de>",
                                                         "=?UTF-8?Q?M=C3=BCnchen?="))));
    ASSERT_TRUE(evolution.append("Inbox", whole(incoming("both@x", now - 15min))));
    ASSERT_TRUE(evolution.append("Outgoing Mail", whole(outgoing("e2@x", now - 10min))));
    ASSERT_TRUE(evolution.append("Trash", whole(incoming("trash@x", now - 5min))));
  }
  // Thunderbird holds one of them too: it is sent once, with the id Thunderbird read.
  const ThunderbirdProfile tb(home.path());
  writeFile(tb.imap / "INBOX", mboxMessage(incoming("both@x", now - 15min)));
  readFrom();
  const fs::path store = home.path() / ".local/share/evolution";
  const auto before = filesUnder(store);
  ASSERT_TRUE(before.contains("mail/local/folders.db"));

  auto sent = app().mail().pass(ctx());
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_TRUE(sent->ends_with(" from Thunderbird and Evolution, 0 new.")) << *sent;
  EXPECT_TRUE(sent->starts_with("Mail: 3 messages since ")) << *sent;
  auto exchanges = lastExchanges();
  // Incoming ones are dated when Evolution received them: now, give or take.
  const std::string e1 = evolutionMessageId(messageIdHash("e1@x"));
  const std::string e2 = evolutionMessageId(messageIdHash("e2@x"));
  EXPECT_EQ(exchanges, (std::map<std::string, std::string>{
                           {"both@x", "in|Ann <ann@x.org>|about both@x"},
                           {e1, "in|Jürgen <j@x.de>|München"},
                           {e2, "out|bob@x.org, carl@x.org, dora@x.org|re e2@x"},
                       }));
  const auto body = nlohmann::json::parse(server.requests().back().body);
  for (const auto& e : body["exchanges"]) {
    if (e["id"] == e2) {
      EXPECT_EQ(e["at"], formatTime(now - 10min, kTimeMailUtc));
    }
  }
  expectNoBodyByte();
  // Read without a byte, a time or a file of the store changed or made.
  EXPECT_EQ(filesUnder(store), before);

  // Kept with a write-ahead log, as camel may keep it: read as it is while no writer is
  // there, and through the writer's log while one writes.
  const EvolutionPlaces places{home.path() / ".config/evolution", store, home.path() / ".cache/evolution"};
  auto subjects = [&] {
    std::vector<std::string> out;
    auto read = readEvolution(places, now - 1h, 500, {}, Clock::now() + 1min);
    EXPECT_TRUE(read) << read.error().text;
    for (const auto& m : read.value_or(std::vector<MailMessage>{})) out.push_back(m.subject);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> three = {"München", "about both@x", "re e2@x"};
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((store / "mail/local/folders.db").c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> writer(raw, &sqlite3_close);
  ASSERT_EQ(sqlite3_exec(writer.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  writer.reset();
  const auto logged = filesUnder(store);
  EXPECT_EQ(subjects(), three);
  EXPECT_EQ(filesUnder(store), logged);

  ASSERT_EQ(sqlite3_open((store / "mail/local/folders.db").c_str(), &raw), SQLITE_OK);
  writer.reset(raw);
  const std::string insert = fmt::format(
      "PRAGMA wal_autocheckpoint=0; INSERT INTO Inbox (uid, flags, dsent, dreceived, subject, mail_from, part) "
      "VALUES ('w1', 0, {0}, {0}, 'written now', 'Eve <eve@x.org>', '1 2 0')",
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  ASSERT_EQ(sqlite3_exec(writer.get(), insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(fs::exists(store / "mail/local/folders.db-wal"));
  EXPECT_EQ(subjects(), (std::vector<std::string>{"München", "about both@x", "re e2@x", "written now"}));
}

// A client that can't be read leaves the since point where it was: what it holds since
// then is sent at the first pass after it recovers, however old it is by then.
TEST_F(ClientMail, AClientThatFailsKeepsTheSincePointUntilItIsRead) {
  auto whole = [](std::string headers) { return headers + "\nbody " + std::string(kBodyMark) + "\n"; };
  {
    EvolutionStore evolution(home.path(), "Outgoing%20Mail");
    ASSERT_TRUE(evolution.append("Outgoing Mail", whole(outgoing("e2@x", now - 90min))));
  }
  const fs::path db = home.path() / ".local/share/evolution/mail/local/folders.db";
  const fs::path aside = home.path() / "folders.db.good";
  fs::rename(db, aside);
  writeFile(db, "not a database, as a store half written");
  const ThunderbirdProfile tb(home.path());
  writeFile(tb.imap / "INBOX", mboxMessage(incoming("a@tb", now - 50min)));
  const SysTime lastRead = now - 2h;
  ASSERT_TRUE(device().update([&](Device& d) { d.mailSince = lastRead; }));
  readFrom();

  auto sent = app().mail().pass(ctx());
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_TRUE(sent->starts_with("Mail: 1 messages since " + mailSinceText(lastRead - 1h) + " from Thunderbird, 0 new. "
                                "Couldn't read Evolution: "))
      << *sent;
  EXPECT_TRUE(sent->ends_with(". The next pass reads from the same time again.")) << *sent;
  EXPECT_EQ(device().get().mailSince, lastRead);
  EXPECT_EQ(lastExchanges(), (std::map<std::string, std::string>{{"a@tb", "in|Ann <ann@x.org>|about a@tb"}}));

  // Evolution can be read again: its message of 90 minutes ago is sent, and the pass is
  // complete.
  fs::remove(db);
  fs::rename(aside, db);
  sent = app().mail().pass(ctx());
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_TRUE(sent->ends_with(" from Thunderbird and Evolution, 0 new.")) << *sent;
  EXPECT_TRUE(lastExchanges().contains(evolutionMessageId(messageIdHash("e2@x"))));
  EXPECT_GT(device().get().mailSince, lastRead);
}

// A message the person sent to a list comes back into the inbox with the same
// Message-ID: one exchange each way.
TEST_F(ClientMail, OneMessageIsOneExchangeEachWay) {
  const ThunderbirdProfile tb(home.path());
  const std::string toList = fmt::format(
      "Message-ID: <list@x>\nDate: {}\nFrom: me@example.org\nTo: Team <team@lists.x.org>\nSubject: plans\n",
      dateHeader(now - 30min));
  writeFile(tb.imap / "Sent Copies", mboxMessage(toList));
  writeFile(tb.imap / "INBOX", mboxMessage(toList) + mboxMessage(toList));  // and a second copy of it
  deliver(home.path() / "Maildir", now - 30min, toList, "m1");                // and another client's
  readFrom();
  ASSERT_TRUE(app().mail().pass(ctx()));
  std::vector<std::string> got;
  const auto body = nlohmann::json::parse(server.requests().back().body);
  for (const auto& e : body["exchanges"]) {
    got.push_back(e["id"].get<std::string>() + " " + e["direction"].get<std::string>() + " " +
                  e["with"][0].get<std::string>());
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"list@x in me@example.org", "list@x out team@lists.x.org"}));
}


// A pass whose time runs out in a large folder (here: the shell quits during it) keeps
// what it read in the configuration folder; the next run goes on from there, reading
// only the rest of the folder, and posts the messages of both.
TEST_F(ClientMail, WhatAPassStoppedShortReadIsPostedAfterARestart) {
  const ThunderbirdProfile tb(home.path());
  const fs::path inbox = tb.imap / "INBOX";
  std::string body;
  while (body.size() < 300 * 1024) body += std::string(99, 'x') + "\n";
  std::string whole;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 8; ++i) {
    const std::string id = fmt::format("m{}@tb", i);
    whole += mboxMessage(incoming(id, now - std::chrono::minutes(90 - i))) + body + "\n";
    want[id] = "in|Ann <ann@x.org>|about " + id;
  }
  writeFile(inbox, whole);
  device();
  auto reading = [&](std::size_t& bytes, std::function<void()> then = {}) {
    MailSourcesOptions o;
    o.home = MailHome::under(home.path());
    o.only = "thunderbird";
    o.stateDir = options.configDir;
    o.mboxBytesRead = [&bytes, then](std::size_t n) {
      bytes += n;
      if (then) then();
    };
    return o;
  };

  std::stop_source quit;
  std::size_t before = 0;
  auto stopped = clientMailReader(reading(before, [&] {
    if (before >= (1u << 20)) quit.request_stop();
  }))(quit.get_token(), now - 168h);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ErrorKind::timeout);
  ASSERT_LT(before, whole.size());

  // The next run, with a message that came meanwhile.
  const std::string later = mboxMessage(incoming("later@tb", now - 5min));
  appendFile(inbox, later);
  std::size_t bytes = 0;
  options.mailReader = clientMailReader(reading(bytes));
  auto sent = app().mail().pass(ctx());
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_TRUE(sent->starts_with("Mail: 9 messages since ")) << *sent;
  want["later@tb"] = "in|Ann <ann@x.org>|about later@tb";
  EXPECT_EQ(lastExchanges(), want);
  // The rest of the folder, from the last message the stopped pass met.
  EXPECT_LE(bytes, whole.size() - before + whole.size() / 8 + later.size());
  expectNoBodyByte();
}

// The shell's own reader keeps what it read of the mbox folders in the configuration
// folder, readable by this user alone.
TEST_F(ClientMail, TheShellKeepsWhatItReadInItsConfigurationFolder) {
  const ThunderbirdProfile tb(home.path());
  writeFile(tb.imap / "INBOX", mboxMessage(incoming("a@tb", now - 50min)) + mboxMessage(incoming("b@tb", now - 40min)));
  const ScopedEnv homeVariable("HOME", home.path().string());
  const ScopedEnv only(kMailSourcesVariable, "thunderbird");
  auto sent = app().mail().pass(ctx());
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_TRUE(sent->starts_with("Mail: 2 messages since ")) << *sent;

  const fs::path state = options.configDir / kMboxStateFile;
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const MboxFolderStates kept = decodeMboxStates(lumetra::test::readFile(state));
  ASSERT_TRUE(kept.contains((tb.imap / "INBOX").string()));
  EXPECT_EQ(kept.at((tb.imap / "INBOX").string()).messages.size(), 2u);
}
