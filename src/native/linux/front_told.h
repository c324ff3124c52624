#pragma once
// What every source told of changes shares, whichever way its desktop tells it (a thread
// of its own waiting on a file descriptor, front_thread.h; the session bus, front_bus.h):
// the memory of the latest front window, which readers read and the watch sleeps on; the
// one naming rule; and the log of the desktop's state, each change said once and not at
// every retry. A desktop's own file holds only what that desktop says and how.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "native/front.h"
#include "native/linux/desktop_apps.h"
#include "native/linux/front_memory.h"
#include "native/linux/front_naming.h"

namespace lumetra::native {

class ToldFront : public FrontSource {
 public:
  // From memory: a reading never waits on the desktop.
  Result<std::optional<FrontWindow>> front(std::stop_token ctx) override;
  // While the desktop answers.
  bool trusted() override;
  std::string name() const override { return name_; }
  std::optional<std::uint64_t> changes() const override;
  void waitChange(std::stop_token ctx, std::uint64_t seen, Clock::time_point until) override;

 protected:
  // `name`: as FrontSource::name(). `dataDirs`: where the application entries are (empty:
  // the XDG folders of the environment). `why`: what readers get until the desktop first
  // answers.
  ToldFront(std::shared_ptr<Logger> log, std::string name, const std::vector<std::filesystem::path>& dataDirs,
            std::string why);

  // What the log last said about the desktop. The states every source says come first; a
  // desktop numbers its own from firstOwnSaid on.
  enum Said : int { saidNothing = 0, saidAnswering, saidDown, saidNoBus, saidNoDesktop, firstOwnSaid };

  // The rest is for the desktop's own thread: the memory's readers are any thread, its
  // writer and the log's state are that thread's.
  // The desktop answers: this window is in front, named by the one rule; or none is.
  void show(const DesktopWindowFacts& facts);
  void showNone();
  // The desktop can't be seen now; `why` is the error text readers get.
  virtual void lose(std::string why);
  bool answering() const { return memory_.answering(); }
  // Says `msg` to the log unless `state` is what it said last.
  void say(int state, LogLevel level, std::string_view msg, std::string_view err = {});
  int said() const { return said_; }
  Logger& log() const { return *log_; }

 private:
  std::shared_ptr<Logger> log_;
  std::string name_;
  FrontMemory memory_;
  DesktopApps apps_;
  int said_ = saidNothing;
};

}  // namespace lumetra::native
