#pragma once
// A logger whose lines a test reads back. The component under test may log from its own
// tasks while the test reads.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace lumetra::test {

class LogLines {
 public:
  // Keeps the records at `min` and above.
  explicit LogLines(LogLevel min = LogLevel::debug) : min_(min) {}

  // A logger that keeps its lines here; `this` must outlive it.
  std::shared_ptr<Logger> logger() {
    return std::make_shared<Logger>(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        min_);
  }

  // Every line so far, each with its "\n".
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // How many lines hold `part`.
  std::size_t count(std::string_view part) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool has(std::string_view part) const { return count(part) > 0; }

 private:
  LogLevel min_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace lumetra::test
