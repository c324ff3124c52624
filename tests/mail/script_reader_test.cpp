#include "mail/script_reader.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "core/context.h"
#include "core/json.h"
#include "core/process.h"
#include "support/files.h"
#include "support/temp_dir.h"

using namespace lumetra;
using namespace std::chrono_literals;
using lumetra::test::readFile;
using lumetra::test::TempDir;
using lumetra::test::writeFile;

namespace {

constexpr std::string_view kRefusedText =
    "macOS has Lumetra's access to Mail off. Turn it on in System Settings → Privacy & Security → Automation → "
    "Lumetra → Mail";

// A stand-in for the script runner: it checks the shape of its arguments, keeps them for
// the test, and answers with what the test put beside it.
class StandIn {
 public:
  StandIn() {
    const auto d = dir_.path();
    writeFile(d / "osascript", fmt::format(R"SH(#!/bin/sh
d='{}'
: > "$d/args"
for a in "$@"; do printf '%s\0' "$a" >> "$d/args"; done
if [ "$#" -ne 5 ] || [ "$1" != "-l" ] || [ "$2" != "JavaScript" ] || [ "$3" != "-e" ]; then
  echo "bad arguments" >&2; exit 64
fi
[ -f "$d/sleep" ] && sleep "$(cat "$d/sleep")"
[ -f "$d/err" ] && cat "$d/err" >&2
[ -f "$d/out" ] && cat "$d/out"
exit "$(cat "$d/status" 2>/dev/null || echo 0)"
)SH",
                                           d.string()));
    ::chmod((d / "osascript").c_str(), 0755);
  }

  void answer(std::string_view out, std::string_view err = "", int status = 0) {
    writeFile(dir_.path() / "out", out);
    writeFile(dir_.path() / "err", err);
    writeFile(dir_.path() / "status", std::to_string(status));
  }
  void hang() { writeFile(dir_.path() / "sleep", "30"); }

  std::vector<std::string> args() const {
    const std::string all = readFile(dir_.path() / "args");
    std::vector<std::string> out;
    for (std::size_t at = 0; at < all.size();) {
      const auto end = all.find('\0', at);
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  Result<std::vector<MailMessage>> read(SysTime since, std::chrono::milliseconds limit = 10s,
                                        std::stop_token ctx = {}) const {
    ScriptReaderOptions options;
    options.program = (dir_.path() / "osascript").string();
    options.limit = limit;
    return readMail(ctx, since, options);
  }

 private:
  TempDir dir_;
};

const SysTime kSince = SysTime(std::chrono::milliseconds(1709632800123)) + 456789ns;

}  // namespace

TEST(ScriptReader, RunsTheScriptWithTheSinceInMilliseconds) {
  StandIn osascript;
  osascript.answer("[]");
  auto read = osascript.read(kSince);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_TRUE(read->empty());
  const auto args = osascript.args();
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "-l");
  EXPECT_EQ(args[1], "JavaScript");
  EXPECT_EQ(args[2], "-e");
  EXPECT_EQ(args[3], kMailScript);
  EXPECT_EQ(args[4], "1709632800123");  // whole milliseconds; the rest is dropped
  // The default program is the system's script runner.
  EXPECT_EQ(ScriptReaderOptions{}.program, "/usr/bin/osascript");
  EXPECT_EQ(ScriptReaderOptions{}.limit, 120s);
}

TEST(ScriptReader, DecodesTheAnswer) {
  StandIn osascript;
  osascript.answer(
      "\n  [{\"ID\":\"a@x\",\"Direction\":\"in\",\"AT\":\"2024-03-05T10:00:00.124Z\",\"With\":[\"Ann <ann@x.org>\"],"
      "\"subject\":\"hi\",\"unknown\":1},\n"
      " {\"id\":\"b@x\",\"direction\":\"out\",\"at\":\"2024-03-05T11:00:00+01:00\",\"with\":[\"c@x\",\"d@x\"]},\n"
      " {\"id\":\"c@x\",\"direction\":\"in\",\"with\":null,\"subject\":null}]\r\n\t ");
  auto read = osascript.read(kSince);
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read->size(), 3u);
  const auto& a = (*read)[0];
  EXPECT_EQ(a.id, "a@x");
  EXPECT_EQ(a.direction, "in");
  EXPECT_EQ(a.at, SysTime(std::chrono::milliseconds(1709632800124)));
  EXPECT_EQ(a.with, std::vector<std::string>{"Ann <ann@x.org>"});
  EXPECT_EQ(a.subject, "hi");
  const auto& b = (*read)[1];
  EXPECT_EQ(b.at, SysTime(std::chrono::seconds(1709632800)));
  EXPECT_EQ(b.with, (std::vector<std::string>{"c@x", "d@x"}));
  EXPECT_EQ(b.subject, "");
  const auto& c = (*read)[2];
  EXPECT_FALSE(c.at.has_value());
  EXPECT_TRUE(c.with.empty());
}

TEST(ScriptReader, MailClosed) {
  for (const std::string_view out : {"CLOSED", "CLOSED\n", "  CLOSED \r\n"}) {
    StandIn osascript;
    osascript.answer(out);
    auto read = osascript.read(kSince);
    ASSERT_FALSE(read) << out;
    EXPECT_TRUE(isMailClosed(read.error()));
    EXPECT_EQ(read.error().text, "mail isn't open");
  }
  StandIn osascript;
  osascript.answer("CLOSED.");
  auto read = osascript.read(kSince);
  ASSERT_FALSE(read);
  EXPECT_FALSE(isMailClosed(read.error()));
}

TEST(ScriptReader, FailuresAreToldApart) {
  struct Case {
    std::string name, out, err;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"automation refused", "", "execution error: Not authorized to send Apple events to Mail. (-1743)\n", 1,
       std::string(kRefusedText)},
      {"refusal number alone", "", "error -1743\n", 1, std::string(kRefusedText)},
      {"other failure", "", "  execution error: Mail got an error: AppleEvent timed out. (-1712)\n", 1,
       "couldn't read Mail: execution error: Mail got an error: AppleEvent timed out. (-1712)"},
      {"failure without a word", "", "", 3, "couldn't read Mail: "},
      {"not JSON", "garbage", "", 0, ""},
      {"not a list", "{\"id\":\"a\"}", "", 0, "couldn't read what Mail said: the answer isn't a list of messages"},
      {"a date that isn't RFC 3339", "[{\"id\":\"a\",\"at\":\"Tue 5 Mar 2024\"}]", "", 0,
       "couldn't read what Mail said: message 1: \"at\" isn't an RFC 3339 date-time"},
      {"a party that isn't text", "[{\"id\":\"a\",\"with\":[1]}]", "", 0,
       "couldn't read what Mail said: message 1: \"with\" holds something other than text"},
      {"cut short", "[{\"id\":\"a\"", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn osascript;
    osascript.answer(c.out, c.err, c.status);
    auto read = osascript.read(kSince);
    ASSERT_FALSE(read);
    EXPECT_FALSE(isMailClosed(read.error()));
    if (c.want.empty()) {
      EXPECT_TRUE(read.error().text.starts_with("couldn't read what Mail said: ")) << read.error().text;
      EXPECT_GT(read.error().text.size(), std::string_view("couldn't read what Mail said: ").size());
    } else {
      EXPECT_EQ(read.error().text, c.want);
    }
  }
  ScriptReaderOptions missing;
  missing.program = "/nonexistent/osascript";
  auto read = readMail({}, kSince, missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "couldn't read Mail: ");
}

TEST(ScriptReader, TimeLimitAndCallersEndKillTheScript) {
  const auto before = Clock::now();
  StandIn osascript;
  osascript.hang();
  osascript.answer("[]");
  auto late = osascript.read(kSince, 200ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "Mail took too long to answer; trying again later");
  std::stop_source stop;
  std::jthread ender([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto cancelled = osascript.read(kSince, 10s, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text, "Mail took too long to answer; trying again later");
  EXPECT_LT(Clock::now() - before, 5s);
}

// ---- The script itself, run by node against a stand-in for Mail ----

namespace {

struct ScriptRun {
  std::string result;
  std::vector<std::string> calls;
};

std::optional<ScriptRun> runScript(const Json& fixture, long long sinceMillis) {
  TempDir dir;
  writeFile(dir.path() / "script.js", kMailScript);
  writeFile(dir.path() / "fixture.json", dumpJson(fixture));
  auto run = runProcess("node",
                        {LUMETRA_MAIL_HARNESS, (dir.path() / "script.js").string(),
                         (dir.path() / "fixture.json").string(), std::to_string(sinceMillis)},
                        {}, ProcessOptions{.limit = 30s});
  if (!run && run.error().kind == ErrorKind::notFound) return std::nullopt;
  EXPECT_TRUE(run) << run.error().text;
  if (!run) return ScriptRun{};
  EXPECT_EQ(run->exitStatus, 0) << run->err;
  auto j = parseJson(run->out);
  EXPECT_TRUE(j && j->is_object()) << run->out;
  if (!j || !j->is_object()) return ScriptRun{};
  return ScriptRun{(*j)["result"].get<std::string>(), (*j)["calls"].get<std::vector<std::string>>()};
}

std::string iso(long long millis) { return formatTime(SysTime(std::chrono::milliseconds(millis)), kTimeMailUtc); }

constexpr long long kS = 1709632800000;  // the since point, in milliseconds

}  // namespace

TEST(MailScript, NeverLaunchesMail) {
  auto run = runScript({{"running", false}, {"inbox", Json::array()}}, kS);
  if (!run) GTEST_SKIP() << "node isn't installed";
  EXPECT_EQ(run->result, "CLOSED");
  EXPECT_EQ(run->calls, std::vector<std::string>{"running"});
}

TEST(MailScript, ReadsBothMailboxesWithBatchedFetches) {
  Json inbox = Json::array(), sent = Json::array();
  inbox.push_back({{"messageId", "at-since"}, {"dateReceived", iso(kS)}, {"sender", "a@x"}, {"subject", "s"}});
  inbox.push_back({{"messageId", "ms-later"}, {"dateReceived", iso(kS + 1)}, {"sender", "Ann <a@x>"}, {"subject", "t"}});
  inbox.push_back({{"messageId", "no-sender"}, {"dateReceived", iso(kS + 5000)}, {"subject", "u"}});
  inbox.push_back({{"messageId", "empty-sender"}, {"dateReceived", iso(kS + 6000)}, {"sender", ""}});
  inbox.push_back({{"messageId", "old"}, {"dateReceived", iso(kS - 1000)}, {"sender", "a@x"}});
  sent.push_back({{"messageId", "o1"},
                  {"dateSent", iso(kS + 2000)},
                  {"to", {"t1@x", "t2@x"}},
                  {"cc", {"c1@x"}},
                  {"subject", "plans"}});
  sent.push_back({{"messageId", "o2"}, {"dateSent", iso(kS + 3000)}, {"to", {"t3@x", "", nullptr}}});
  sent.push_back({{"messageId", "o3"}, {"dateSent", iso(kS + 4000)}, {"cc", {"c2@x"}}});
  auto run = runScript({{"running", true}, {"inbox", inbox}, {"sent", sent}}, kS);
  if (!run) GTEST_SKIP() << "node isn't installed";
  // One request per property and mailbox.
  EXPECT_EQ(run->calls, (std::vector<std::string>{"running", "inbox", "inbox.whose", "inbox.messageId",
                                                  "inbox.dateReceived", "inbox.subject", "inbox.sender",
                                                  "sentMailbox", "sent.whose", "sent.messageId", "sent.dateSent",
                                                  "sent.subject", "sent.to", "sent.cc"}));
  auto read = decodeMailAnswer(run->result);
  ASSERT_TRUE(read) << read.error().text << "\n" << run->result;
  std::vector<std::string> ids;
  for (const auto& m : *read) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"empty-sender", "no-sender", "ms-later", "o3", "o2", "o1"}));
  const auto& later = (*read)[2];
  EXPECT_EQ(later.direction, "in");
  EXPECT_EQ(later.at, SysTime(std::chrono::milliseconds(kS + 1)));
  EXPECT_EQ(later.with, std::vector<std::string>{"Ann <a@x>"});
  EXPECT_EQ(later.subject, "t");
  EXPECT_TRUE((*read)[0].with.empty());
  EXPECT_TRUE((*read)[1].with.empty());
  EXPECT_EQ((*read)[0].subject, "");
  EXPECT_EQ((*read)[5].direction, "out");
  EXPECT_EQ((*read)[5].with, (std::vector<std::string>{"t1@x", "t2@x", "c1@x"}));
  EXPECT_EQ((*read)[4].with, std::vector<std::string>{"t3@x"});
  EXPECT_EQ((*read)[3].with, std::vector<std::string>{"c2@x"});
  // The "at" texts are toISOString's.
  EXPECT_NE(run->result.find("\"at\":\"2024-03-05T10:00:00.001Z\""), std::string::npos);
}

TEST(MailScript, NewestFiveHundredAndAFailedSelection) {
  Json inbox = Json::array(), sent = Json::array();
  for (int i = 1; i <= 600; ++i) {
    inbox.push_back({{"messageId", "m" + std::to_string(i)}, {"dateReceived", iso(kS + i * 1000)}, {"sender", "a@x"}});
    sent.push_back({{"messageId", "s" + std::to_string(i)}, {"dateSent", iso(kS + i * 1000)}, {"to", {"b@x"}}});
  }
  auto run = runScript({{"running", true}, {"inbox", inbox}, {"sent", sent}}, kS);
  if (!run) GTEST_SKIP() << "node isn't installed";
  auto read = decodeMailAnswer(run->result);
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read->size(), 1000u);
  EXPECT_EQ((*read)[0].id, "m600");
  EXPECT_EQ((*read)[499].id, "m101");
  EXPECT_EQ((*read)[500].id, "s600");
  EXPECT_EQ((*read)[999].id, "s101");

  // A mailbox whose selection can't be made adds nothing; the other is still read.
  auto failed = runScript({{"running", true}, {"inbox", inbox}, {"sent", sent}, {"failInbox", true}}, kS + 599000);
  ASSERT_TRUE(failed);
  auto rest = decodeMailAnswer(failed->result);
  ASSERT_TRUE(rest) << rest.error().text;
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(rest->front().id, "s600");

  auto none = runScript({{"running", true}}, kS);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->result, "[]");
}
