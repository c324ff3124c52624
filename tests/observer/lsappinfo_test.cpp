#include "observer/lsappinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "long_titles.h"
#include "native/fake/fake_bridge.h"
#include "native/platform.h"
#include "observer/redact.h"
#include "observer/window.h"
#include "support/files.h"
#include "support/temp_dir.h"

using namespace lumetra;
using namespace std::chrono_literals;
using observer::parseInfo;

namespace {

// ---- parseInfo ----

constexpr const char* kSafari =
    "\"Safari\" ASN:0x0-0x1d01d: \n"
    "    bundleID=\"com.apple.Safari\"\n"
    "    bundle path=\"/Applications/Safari.app\"\n"
    "    pid = 812 type=\"Foreground\" flavor=3 Version=\"17.1\" fileType=\"APPL\" creator=\"sfri\" Arch=ARM64\n";

struct ParseCase {
  const char* name;
  std::string output;
  std::string app, bundleId;
  int32_t pid;
};

class ParseInfo : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseInfo, ReadsNameBundleIdAndPid) {
  const ParseCase& c = GetParam();
  auto info = parseInfo(c.output);
  ASSERT_TRUE(info) << c.name << ": " << info.error().text;
  EXPECT_EQ(info->name, c.app) << c.name;
  EXPECT_EQ(info->bundleId, c.bundleId) << c.name;
  EXPECT_EQ(info->pid, c.pid) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseInfo,
    testing::Values(
        ParseCase{"realistic", kSafari, "Safari", "com.apple.Safari", 812},
        ParseCase{"white space around", std::string("\n \t") + kSafari + "\n\n", "Safari", "com.apple.Safari", 812},
        ParseCase{"only what -only asks for",
                  "\"Visual Studio Code\" ASN:0x0-0x2a02a:\n    bundleID=\"com.microsoft.VSCode\"\n    pid = 4711\n",
                  "Visual Studio Code", "com.microsoft.VSCode", 4711},
        ParseCase{"name only", "\"Finder\" ASN:0x0-0x1001:\n    pid = 77\n", "Finder", "", 77},
        ParseCase{"bundle id only", "ASN:0x0-0x1001:\n    bundleID=\"com.apple.finder\"\n", "", "com.apple.finder", 0},
        ParseCase{"no pid", "\"Finder\" ASN:0x0-0x1001:\n    bundleID=\"com.apple.finder\"\n", "Finder",
                  "com.apple.finder", 0},
        ParseCase{"pid only as part of a word", "\"Finder\"\n    parentpid = 12\n", "Finder", "", 0},
        ParseCase{"pid beyond 32 bits", "\"Finder\"\n    pid = 99999999999\n", "Finder", "", 0},
        ParseCase{"the first of each", "\"One\" \"Two\"\n bundleID=\"a.one\" bundleID=\"a.two\"\n pid = 1 pid = 2",
                  "One", "a.one", 1},
        ParseCase{"a name not at the start is no name", "ASN:0x0-0x1001: \"Finder\"\n bundleID=\"com.apple.finder\"",
                  "", "com.apple.finder", 0},
        ParseCase{"non-ASCII name", "\"Caf\xC3\xA9 \xC3\x9C" "ber\"\n bundleID=\"de.cafe\"\n pid = 9\n",
                  "Caf\xC3\xA9 \xC3\x9C" "ber", "de.cafe", 9}),
    [](const testing::TestParamInfo<ParseCase>& info) {
      std::string n = info.param.name;
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(ParseInfoFails, WithoutNameAndBundleId) {
  for (const char* out : {"", "   \n", "ASN:0x0-0x1001:\n    pid = 812\n", "\"\" bundleID=\"\"", "lsappinfo: error"}) {
    auto info = parseInfo(out);
    ASSERT_FALSE(info) << out;
    EXPECT_EQ(info.error().text, "observer: no front app in lsappinfo output");
  }
}

// ---- window: the Accessibility side ----

// The lsappinfo probe runs where the platform is the one over the C bridge, here over its
// scripted functions.
class WindowText : public testing::Test {
 protected:
  void SetUp() override { fakebridge::reset(); }
  std::shared_ptr<native::Platform> platform = native::bridgePlatform();
};

TEST_F(WindowText, NoCallWithoutAPidOrWithoutTrust) {
  fakebridge::setWindow("Title", "Doc");
  for (int32_t pid : {0, -1}) {
    auto w = observer::window(*platform, pid);
    EXPECT_EQ(w.title, "");
    EXPECT_EQ(w.document, "");
  }
  EXPECT_EQ(fakebridge::windowCalls(), 0);

  fakebridge::setTrusted(false);
  auto w = observer::window(*platform, 42);
  EXPECT_EQ(w.title, "");
  EXPECT_EQ(fakebridge::windowCalls(), 0);
  EXPECT_EQ(fakebridge::trustedCalls(true), 0) << "the observer never prompts";
}

TEST_F(WindowText, KeepsTitleAndDocumentWhole) {
  // The focus record clips the title once it has tested the whole of it.
  std::string title, doc = "file:///";
  for (int i = 0; i < 400; ++i) title += "\xC3\xA9";
  for (int i = 0; i < 2000; ++i) doc += "d";
  fakebridge::setWindow(title, doc);
  auto w = observer::window(*platform, 42);
  EXPECT_EQ(w.title, title);
  EXPECT_EQ(w.document, doc);
  EXPECT_EQ(fakebridge::windowCalls(), 1);

  // Null texts and an error code read as empty.
  fakebridge::setWindow(std::nullopt, std::nullopt, -25212);
  w = observer::window(*platform, 42);
  EXPECT_EQ(w.title, "");
  EXPECT_EQ(w.document, "");
}

// ---- the lsappinfo probe with a stand-in tool ----

namespace fs = std::filesystem;

class StandIn : public testing::Test {
 protected:
  void SetUp() override {
    fakebridge::reset();
    dir_ = tmp_.path();
    fs::create_directories(dir_);
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
  }

  // A stand-in "lsappinfo": records every run's arguments (one run a line, each
  // argument in brackets), then answers "front" and "info" with the given scripts.
  void tool(const std::string& front, const std::string& info) {
    const fs::path p = dir_ / "lsappinfo";
    std::ofstream(p) << "#!/bin/sh\n"
                     << "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" << (dir_ / "calls").string() << "'\n"
                     << "echo >> '" << (dir_ / "calls").string() << "'\n"
                     << "case \"$1\" in\n"
                     << "front)\n" << front << "\n;;\n"
                     << "info)\n" << info << "\n;;\n"
                     << "esac\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string calls() const { return test::readFile(dir_ / "calls"); }

  std::shared_ptr<native::Platform> platform = native::bridgePlatform();
  test::TempDir tmp_;
  fs::path dir_;
  std::string oldPath_;
};

const std::string kFront = "printf '  ASN:0x0-0x1d01d:\\n'";
const std::string kInfo = std::string("cat <<'EOF'\n") + kSafari + "EOF";

TEST_F(StandIn, RunsTheToolTwiceAndReadsTheWindow) {
  tool(kFront + "; echo 'noise on stderr' >&2", kInfo);
  fakebridge::setWindow("Apple \xE2\x80\x94 Start Page", "https://www.apple.com/");
  observer::LsappinfoProbe probe(platform);
  auto f = probe.front({});
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(f->app, "Safari");
  EXPECT_EQ(f->bundleId, "com.apple.Safari");
  EXPECT_EQ(f->title, "Apple \xE2\x80\x94 Start Page");
  EXPECT_EQ(f->document, "https://www.apple.com/");
  EXPECT_EQ(f->at, SysTime{});
  EXPECT_EQ(calls(), "[front]\n[info][-only][name][-only][bundleid][-only][pid][ASN:0x0-0x1d01d:]\n");
  EXPECT_EQ(fakebridge::windowCalls(), 1);
  EXPECT_EQ(fakebridge::trustedCalls(true), 0);
}

TEST_F(StandIn, SensitiveWindowClearsTitleAndDocumentOnly) {
  tool(kFront, kInfo);
  fakebridge::setWindow("New Tab", "https://www.PornHub.com/");
  auto f = observer::LsappinfoProbe(platform).front({});
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(f->app, "Safari");
  EXPECT_EQ(f->bundleId, "com.apple.Safari");
  EXPECT_EQ(f->title, "");
  EXPECT_EQ(f->document, "");
}

TEST_F(StandIn, LongTitlesAreTestedWholeThenClipped) {
  tool(kFront, kInfo);
  for (const test::LongTitle& c : test::longTitles()) {
    fakebridge::setWindow(c.title, "https://example.com/");
    auto f = observer::LsappinfoProbe(platform).front({});
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(f->title, c.sensitive ? "" : observer::clip(c.title)) << c.name;
    EXPECT_EQ(f->document, c.sensitive ? "" : "https://example.com/") << c.name;
    EXPECT_EQ(f->app, "Safari") << c.name;
  }
}

TEST_F(StandIn, NoPidMeansNoAccessibilityCall) {
  tool(kFront, "printf '\"Finder\" ASN:0x0-0x1001:\\n    bundleID=\"com.apple.finder\"\\n'");
  fakebridge::setWindow("Recents", "");
  auto f = observer::LsappinfoProbe(platform).front({});
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(f->app, "Finder");
  EXPECT_EQ(f->bundleId, "com.apple.finder");
  EXPECT_EQ(f->title, "");
  EXPECT_EQ(fakebridge::windowCalls(), 0);
}

TEST_F(StandIn, WithoutTrustNoWindowIsRead) {
  tool(kFront, kInfo);
  fakebridge::setTrusted(false);
  fakebridge::setWindow("Secret plans", "");
  auto f = observer::LsappinfoProbe(platform).front({});
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(f->title, "");
  EXPECT_EQ(fakebridge::windowCalls(), 0);
  EXPECT_EQ(fakebridge::trustedCalls(true), 0);
}

TEST_F(StandIn, FailuresOfTheTool) {
  // Output without a name or a bundle id.
  tool(kFront, "printf 'ASN:0x0-0x1001:\\n    pid = 5\\n'");
  auto f = observer::LsappinfoProbe(platform).front({});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text, "observer: no front app in lsappinfo output");
  EXPECT_EQ(fakebridge::windowCalls(), 0);

  // A non-zero exit of the first run: no second run.
  fs::remove(dir_ / "calls");
  tool("echo 'ASN:0x0-0x1:'; exit 3", kInfo);
  f = observer::LsappinfoProbe(platform).front({});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text, "exit status 3");
  EXPECT_EQ(calls(), "[front]\n");

  // A non-zero exit of the second run, even with output.
  tool(kFront, kInfo + "\nexit 1");
  f = observer::LsappinfoProbe(platform).front({});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text, "exit status 1");

  // No tool on the search path.
  fs::remove(dir_ / "lsappinfo");
  setenv("PATH", dir_.c_str(), 1);
  f = observer::LsappinfoProbe(platform).front({});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, ErrorKind::notFound);
}

TEST_F(StandIn, TheEndOfTheContextEndsARunningTool) {
  tool("sleep 30", kInfo);
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto before = std::chrono::steady_clock::now();
  auto f = observer::LsappinfoProbe(platform).front(stop.get_token());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, ErrorKind::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

}  // namespace
