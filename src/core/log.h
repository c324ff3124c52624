#pragma once
// The text logger: one record per line, key=value pairs: time, level, msg, then the
// record's attributes in order. Records below the logger's level are dropped.
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumetra {

enum class LogLevel { debug = -4, info = 0, warn = 4, error = 8 };

using LogAttr = std::pair<std::string_view, std::string_view>;

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;  // one line, with its "\n"

  // A logger on standard error.
  explicit Logger(LogLevel min = LogLevel::info);
  Logger(Sink sink, LogLevel min);

  void log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { log(LogLevel::debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { log(LogLevel::info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { log(LogLevel::warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { log(LogLevel::error, msg, attrs); }
  bool enabled(LogLevel level) const { return level >= min_; }

  // The line for one record, without the time (for tests and the sink).
  static std::string format(std::string_view time, LogLevel level, std::string_view msg,
                            std::initializer_list<LogAttr> attrs);
  // A value as it appears after "key=": quoted when empty or holding spaces, quotes,
  // "=" or control characters.
  static std::string quote(std::string_view value);

 private:
  Sink sink_;
  LogLevel min_;
  mutable std::mutex mu_;
};

}  // namespace lumetra
