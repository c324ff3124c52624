#pragma once
// A stand-in for the desktop's link opener: it starts a "browser" that keeps the opener's
// output, and exits. The browser runs on until this object ends it.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace lumetra::test {

class BrowserOpener {
 public:
  explicit BrowserOpener(const std::filesystem::path& dir)
      : script_(dir / "browser-opener.sh"), pidFile_(dir / "browser.pid") {
    std::ofstream(script_) << "#!/bin/sh\nsleep 60 &\necho $! > '" << pidFile_.string() << "'\n";
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
  }
  ~BrowserOpener() {
    if (const int pid = browser(); pid > 0) ::kill(pid, SIGKILL);
  }
  BrowserOpener(const BrowserOpener&) = delete;
  BrowserOpener& operator=(const BrowserOpener&) = delete;

  // The opener to give the program.
  std::string path() const { return script_.string(); }
  // The browser's process id; 0 before the opener has run.
  int browser() const {
    int pid = 0;
    std::ifstream in(pidFile_);
    return in >> pid ? pid : 0;
  }

 private:
  std::filesystem::path script_, pidFile_;
};

}  // namespace lumetra::test
