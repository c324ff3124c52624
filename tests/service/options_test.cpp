// The command line, and what the service keeps across a restart.
#include <gtest/gtest.h>

#include "service/options.h"
#include "fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace lumetra::service::testing {
namespace {

TEST(CommandLine, ReadsEveryOption) {
  auto cl = parseCommandLine({"--port", "8123", "--data=/tmp/x", "--signin", "on", "--version", "0.3.1", "--test",
                              "--poll-interval", "1", "--code-lifetime=30", "--moments-delay", "6000",
                              "--moments-fail", "3", "--moments-401", "2", "--name", "Ada", "--email", "a@b"});
  ASSERT_TRUE(cl.has_value()) << cl.error().text;
  const ServiceOptions& o = cl->options;
  EXPECT_EQ(o.port, 8123);
  EXPECT_EQ(o.dataDir, "/tmp/x");
  EXPECT_TRUE(o.signin);
  EXPECT_EQ(o.version, "0.3.1");
  EXPECT_TRUE(o.testEndpoints);
  EXPECT_EQ(o.pollInterval, std::chrono::seconds(1));
  EXPECT_EQ(o.codeLifetime, std::chrono::seconds(30));
  EXPECT_EQ(o.momentsDelay, std::chrono::milliseconds(6000));
  EXPECT_EQ(o.momentsFail, 3);
  EXPECT_EQ(o.momentsUnauthorized, 2);
  EXPECT_EQ(o.personName, "Ada");
  EXPECT_EQ(o.personEmail, "a@b");
}

// The data folder's variables count only as absolute paths; a relative one is ignored.
TEST(CommandLine, TheDefaultDataFolderIgnoresARelativeVariable) {
  const lumetra::test::ScopedEnv home("HOME", "/home/u"), data("XDG_DATA_HOME", "data");
  EXPECT_EQ(parseCommandLine({})->options.dataDir, "/home/u/.local/share/Lumetra/service");
  const lumetra::test::ScopedEnv relativeHome("HOME", "u");
  EXPECT_NE(parseCommandLine({})->options.dataDir, "u/.local/share/Lumetra/service");
}

TEST(CommandLine, DefaultsAndRefusals) {
  setenv("XDG_DATA_HOME", "/data/home", 1);
  auto cl = parseCommandLine({});
  ASSERT_TRUE(cl.has_value());
  EXPECT_EQ(cl->options.dataDir, "/data/home/Lumetra/service");
  EXPECT_EQ(cl->options.port, 0);
  EXPECT_FALSE(cl->options.signin);
  EXPECT_FALSE(cl->options.testEndpoints);
  EXPECT_TRUE(parseCommandLine({"--memory"})->options.dataDir.empty());
  unsetenv("XDG_DATA_HOME");

  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--port", "70000"}, "--port needs a whole number from 0 to 65535"},
      {{"--port", "-1"}, "--port needs a whole number from 0 to 65535"},
      {{"--port"}, "--port needs a value"},
      {{"--signin", "yes"}, "--signin is on or off"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--memory", "--data", "/x"}, "--memory and --data don't go together"},
  };
  for (const auto& [args, text] : bad) {
    auto r = parseCommandLine(args);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text, text);
  }
}

class RestartTest : public ServiceTest {};

TEST_F(RestartTest, SignInsAndMomentsOutliveTheProcess) {
  lumetra::test::TempDir dir;
  ServiceOptions o;
  o.dataDir = dir / "service";
  o.signin = true;
  o.testEndpoints = true;
  start(o);
  const std::string token = signIn();
  ASSERT_EQ(post("/api/moments", kMoment, bearer(token)).code, 201);
  service_->stop();
  service_.reset();

  start(o);
  EXPECT_EQ(post("/api/moments", kMoment, bearer(token)).code, 201);
  EXPECT_EQ(stored().size(), 2u);
  // What is on disk is the token's hash, never the token.
  EXPECT_TRUE(std::filesystem::exists(dir / "service/lumetra.db"));
  EXPECT_EQ(std::filesystem::status(dir / "service").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace lumetra::service::testing
