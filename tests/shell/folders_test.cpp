#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/autostart.h"
#include "shell/config_dir.h"
#include "support/scoped_env.h"

using namespace lumetra;
using lumetra::test::ScopedEnv;

// The shell's configuration and autostart files: $XDG_CONFIG_HOME only as an absolute
// path, else under $HOME, itself only as an absolute path.
TEST(ShellFolders, OnlyAnAbsoluteFolderVariableCounts) {
  struct Row {
    std::optional<std::string> home, config;
    std::string configFolder, autostart;
  };
  const Row rows[] = {
      {"/home/u", "/cfg", "/cfg/Lumetra", "/cfg/autostart/a.desktop"},
      {"/home/u", std::nullopt, "/home/u/.config/Lumetra", "/home/u/.config/autostart/a.desktop"},
      {"/home/u", "cfg", "/home/u/.config/Lumetra", "/home/u/.config/autostart/a.desktop"},
  };
  for (const Row& r : rows) {
    const ScopedEnv home("HOME", r.home), config("XDG_CONFIG_HOME", r.config);
    EXPECT_EQ(configFolder(), r.configFolder) << r.config.value_or("(unset)");
    EXPECT_EQ(autostartFile("a"), r.autostart) << r.config.value_or("(unset)");
  }
  const ScopedEnv home("HOME", "u"), config("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_NE(configFolder(), "u/.config/Lumetra");
  EXPECT_NE(autostartFile("a"), "u/.config/autostart/a.desktop");
}
