// Links handed to the desktop's default handler, found as GTK finds it (a desktop entry
// named in mimeapps.list), on a desktop that no opener script would recognise: the launch
// returns while the browser stays in the foreground, and the browser gets neither the
// program's descriptors nor what it set in its own environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "native/links.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumetra::test::eventually;
using lumetra::test::readFile;
using lumetra::test::writeFile;

TEST(LinkOpener, TheDesktopsBrowserIsStartedAndNeverWaitedFor) {
  lumetra::test::TempDir dir;
  const fs::path record = dir / "opened", pidFile = dir / "browser.pid";
  const fs::path browser = dir / "browser.sh";
  // A browser that wasn't running yet: it stays in the foreground until it is closed.
  writeFile(browser, "#!/bin/sh\necho $$ > '" + pidFile.string() + ".new'\n{ printf '%s\\n' \"$1\"; ls /proc/self/fd;"
                     " echo \"later=${LUMETRA_SET_LATER:-}\"; } > '" + record.string() + ".new'\n"
                     "mv '" + record.string() + ".new' '" + record.string() + "'\nmv '" + pidFile.string() +
                     ".new' '" + pidFile.string() + "'\nexec sleep 60\n");
  fs::permissions(browser, fs::perms::owner_all);
  writeFile(dir / "data/applications/test-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + browser.string() +
                " %u\nMimeType=x-scheme-handler/https;\n");
  writeFile(dir / "config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n");
  // Only these folders: none of the machine's own browsers, and no desktop detected.
  ASSERT_EQ(setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1), 0);
  ASSERT_EQ(setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1), 0);
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1), 0);
  ASSERT_EQ(setenv("XDG_CONFIG_DIRS", (dir / "none").c_str(), 1), 0);
  unsetenv("XDG_CURRENT_DESKTOP");
  ASSERT_EQ(setenv("LUMETRA_SET_LATER", "1", 1), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // held open, without close-on-exec

  auto opened = lumetra::native::launchDefaultHandler("https://svc.example/verify");
  ASSERT_TRUE(opened) << opened.error().text;
  ASSERT_TRUE(eventually([&] { return fs::exists(record) && fs::exists(pidFile); }, 10s));
  const pid_t pid = std::stoi(readFile(pidFile));
  EXPECT_EQ(kill(pid, 0), 0) << "the browser is still open";
  // The link; descriptors 0-2 and the one ls reads the folder with; the start's environment.
  EXPECT_EQ(readFile(record), "https://svc.example/verify\n0\n1\n2\n3\nlater=\n");
  kill(pid, SIGTERM);
  close(pair[0]);
  close(pair[1]);

  // A scheme the desktop has no handler for: the caller falls back to its opener program.
  auto none = lumetra::native::launchDefaultHandler("mailto:ann@example.org");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, lumetra::ErrorKind::notFound) << none.error().text;
}

}  // namespace
