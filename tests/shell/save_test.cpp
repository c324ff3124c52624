// Saving files the service's page hands over, against a temporary home folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app_fixture.h"
#include "shell/save.h"
#include "support/files.h"

using namespace lumetra;
using namespace std::string_literals;

namespace {

using lumetra::test::readFile;

const char* kOutside = "Lumetra saves only inside your home folder: change it in Settings → Files.";
const char* kHidden = "Lumetra doesn't save into Library or hidden folders: change it in Settings → Files.";
const char* kName = "That isn't a file name.";
const char* kKind = "Lumetra saves Markdown, CSV, JSON or text files only.";

}  // namespace

TEST(SavePath, Verdicts) {
  const std::filesystem::path home = "/home/ada";
  struct Case {
    std::string folder, name, want;  // want: the path, or the problem
  } cases[] = {
      {"", "n.md", "/home/ada/Documents/Lumetra/n.md"},
      {"  ", "n.md", "/home/ada/Documents/Lumetra/n.md"},
      {"~", "n.md", "/home/ada/n.md"},
      {"~/Documents/./Notes", "n.md", "/home/ada/Documents/Notes/n.md"},
      {"~//Documents///Notes/", "n.md", "/home/ada/Documents/Notes/n.md"},
      {"~/Documents/x/../Notes", "n.md", "/home/ada/Documents/Notes/n.md"},
      {"/home/ada/Notes", "n.md", "/home/ada/Notes/n.md"},
      {"~/../Shared", "n.md", kOutside},
      {"~/..", "n.md", kOutside},
      {"Documents", "n.md", kOutside},
      {"~ada/Documents", "n.md", kOutside},
      {"/home/adam/Notes", "n.md", kOutside},
      {"/etc", "n.md", kOutside},
      {"~/Library/Notes", "n.md", kHidden},
      {"~/Documents/.private", "n.md", kHidden},
      {"~/Documents/Library", "n.md", kHidden},
      {"~/Documents/.", "n.md", "/home/ada/Documents/n.md"},
      {"~", " Report.MD ", "/home/ada/Report.MD"},
      {"~", "notes", kKind},
      {"~", "notes.exe", kKind},
      {"~", "data.JSON", "/home/ada/data.JSON"},
      {"~", ".md", kName},
      {"~", "a:b.md", kName},
      {"~", "a/b.md", kName},
      {"~", "a\\b.md", kName},
      {"~", "", kName},
      {"~", "../up.md", kName},
      {"~/Library", "a/b.md", kHidden},  // checks run in order: the folder first
      // Hostile names: a control character anywhere past the trimming, NUL first of all,
      // since the system's calls end the path there ("evil.sh\0.txt" would write evil.sh).
      {"~/Desktop", "evil.sh\0.txt"s, kName},
      {"~/Notes\0/x"s, "n.md", kName},
      {"~", "a\x01.md", kName},
      {"~", "two\nlines.md", kName},
      {"~", "tab\tinside.md", kName},
      {"~", "clear\x1b[2J.md", kName},
      {"~", "del\x7f.md", kName},
      {"~", "csi\xC2\x9B" "1m.md", kName},  // U+009B, a C1 control
      {"~/Docs\x1f", "n.md", kName},
      {"~/Library", "a\0.md"s, kHidden},  // the folder's verdict still comes first
      {"~", "\t Report.md\n", "/home/ada/Report.md"},  // white space at the ends is trimmed
      {"~", "no\xC2\xA0" "break.md", "/home/ada/no\xC2\xA0" "break.md"},  // U+00A0 is no control
      {"~", "caf\xC3\xA9.md", "/home/ada/caf\xC3\xA9.md"},
  };
  for (const auto& c : cases) {
    auto r = savePath(c.folder, c.name, home);
    const std::string got = r ? r->string() : r.error().text;
    EXPECT_EQ(got, c.want) << "folder '" << c.folder << "' name '" << c.name << "'";
  }
  EXPECT_FALSE(savePath("~", "n.md", ""));
}

namespace {

class SaveFileTest : public lumetra::test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    const char* h = std::getenv("HOME");
    savedHome_ = h ? h : "";
    home_ = dir / "home";
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", savedHome_.c_str(), 1);
    AppTest::TearDown();
  }
  std::filesystem::path home_;

 private:
  std::string savedHome_;
};

}  // namespace

TEST_F(SaveFileTest, WritesIntoTheHomeFolderAndSaysSo) {
  const mode_t old = umask(022);
  Saved s = app().SaveFile("", "note.md", "# Hello\n");
  umask(old);
  const auto want = home_ / "Documents/Lumetra/note.md";
  EXPECT_EQ(s.path, want.string());
  EXPECT_EQ(s.problem, "");
  EXPECT_EQ(readFile(want), "# Hello\n");
  struct stat st{};
  stat(want.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  stat((home_ / "Documents/Lumetra").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(consoleTexts().back(), "Saved " + want.string());
  EXPECT_EQ(dumpJson(s.toJson()), "{\"path\":\"" + want.string() + "\"}");

  // Saving again under the same name replaces the content.
  s = app().SaveFile("", "note.md", "second");
  EXPECT_EQ(readFile(want), "second");
}

TEST_F(SaveFileTest, SizeLimitAndRefusals) {
  const std::string exact(kSaveLimit, 'x');
  EXPECT_EQ(app().SaveFile("~", "big.txt", exact).problem, "");
  EXPECT_EQ(std::filesystem::file_size(home_ / "big.txt"), kSaveLimit);

  Saved tooBig = app().SaveFile("~", "bigger.txt", exact + "x");
  EXPECT_EQ(tooBig.problem, "It's too big to save as a file here; use Download.");
  EXPECT_EQ(tooBig.path, "");
  EXPECT_FALSE(std::filesystem::exists(home_ / "bigger.txt"));
  EXPECT_EQ(consoleTexts().back(), "Couldn't save bigger.txt: It's too big to save as a file here; use Download.");
  EXPECT_EQ(app().GetConsole().back().level, "warn");

  // A bad name is reported before the size.
  EXPECT_EQ(app().SaveFile("~", "a:b.md", exact + "x").problem, kName);
  EXPECT_EQ(dumpJson(app().SaveFile("~/Library", "n.md", "").toJson()), dumpJson(Json{{"problem", kHidden}}));
}

TEST_F(SaveFileTest, ANameHidingANulWritesNothing) {
  std::filesystem::create_directories(home_ / "Desktop");
  Saved s = app().SaveFile("~/Desktop", "evil.sh\0.txt"s, "#!/bin/sh\n");
  EXPECT_EQ(s.path, "");
  EXPECT_EQ(s.problem, kName);
  EXPECT_TRUE(std::filesystem::is_empty(home_ / "Desktop"));
}

TEST_F(SaveFileTest, APlantedLinkIsNotFollowed) {
  std::filesystem::create_directories(home_ / "Notes");
  const auto outside = dir / "outside.txt";
  std::ofstream(outside) << "keep";
  std::filesystem::create_symlink(outside, home_ / "Notes/n.md");
  Saved s = app().SaveFile("~/Notes", "n.md", "overwritten?");
  EXPECT_EQ(s.path, "");
  EXPECT_FALSE(s.problem.empty());
  EXPECT_EQ(readFile(outside), "keep");
}

TEST_F(SaveFileTest, FolderThatCantBeCreated) {
  std::ofstream(home_ / "Documents") << "a file, not a folder";
  Saved s = app().SaveFile("", "n.md", "x");
  EXPECT_EQ(s.path, "");
  EXPECT_NE(s.problem.find("not a directory"), std::string::npos) << s.problem;
  EXPECT_TRUE(consoleTexts().back().starts_with("Couldn't save n.md: "));
}
