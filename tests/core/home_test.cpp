#include "core/home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/scoped_env.h"

using namespace lumetra;
using lumetra::test::ScopedEnv;

namespace {

std::filesystem::path passwordHome() {
  const passwd* pw = getpwuid(getuid());
  return pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/' ? pw->pw_dir : "";
}

}  // namespace

// A folder variable counts only when it holds an absolute path; a relative or empty one is
// as if unset.
TEST(Home, OnlyAnAbsolutePathCounts) {
  struct Row {
    std::optional<std::string> home, config;
    std::filesystem::path wantHome, wantConfig;
  };
  const std::filesystem::path user = passwordHome();
  const Row rows[] = {
      {"/home/u", "/home/u/cfg", "/home/u", "/home/u/cfg"},
      {"/home/u", std::nullopt, "/home/u", "/home/u/.config"},
      {"/home/u", "", "/home/u", "/home/u/.config"},
      {"/home/u", "cfg", "/home/u", "/home/u/.config"},
      {"/home/u", "./cfg", "/home/u", "/home/u/.config"},
      {"/home/u", "~/cfg", "/home/u", "/home/u/.config"},
      {"home/u", "/elsewhere", user, "/elsewhere"},
      {"", "rel", user, user.empty() ? "" : user / ".config"},
      {std::nullopt, std::nullopt, user, user.empty() ? "" : user / ".config"},
  };
  for (const Row& r : rows) {
    const ScopedEnv home("HOME", r.home), config("XDG_CONFIG_HOME", r.config);
    const std::string row = r.home.value_or("(unset)") + " / " + r.config.value_or("(unset)");
    EXPECT_EQ(homeFolder(), r.wantHome) << row;
    EXPECT_EQ(xdgFolder("XDG_CONFIG_HOME", ".config"), r.wantConfig) << row;
  }
  const ScopedEnv data("XDG_DATA_HOME", "data");
  EXPECT_EQ(xdgFolder("XDG_DATA_HOME", "", ".local/share"), "");  // no home, no valid variable
}
