#include "native/linux/front_told.h"

#include <utility>

namespace lumetra::native {

ToldFront::ToldFront(std::shared_ptr<Logger> log, std::string name, const std::vector<std::filesystem::path>& dataDirs,
                     std::string why)
    : log_(std::move(log)),
      name_(std::move(name)),
      memory_(std::move(why)),
      apps_(dataDirs.empty() ? DesktopApps::dataDirsFromEnvironment() : dataDirs) {}

Result<std::optional<FrontWindow>> ToldFront::front(std::stop_token) { return memory_.read(); }

bool ToldFront::trusted() { return memory_.answering(); }

std::optional<std::uint64_t> ToldFront::changes() const { return memory_.changes(); }

void ToldFront::waitChange(std::stop_token ctx, std::uint64_t seen, Clock::time_point until) {
  memory_.waitChange(ctx, seen, until);
}

void ToldFront::show(const DesktopWindowFacts& facts) { memory_.set(nameWindow(apps_, facts)); }

void ToldFront::showNone() { memory_.set(std::nullopt); }

void ToldFront::lose(std::string why) { memory_.lose(std::move(why)); }

void ToldFront::say(int state, LogLevel level, std::string_view msg, std::string_view err) {
  if (said_ == state) return;
  said_ = state;
  if (err.empty()) {
    log_->log(level, msg);
  } else {
    log_->log(level, msg, {{"err", err}});
  }
}

}  // namespace lumetra::native
