#include "core/log.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/timefmt.h"
#include "core/utf8.h"

namespace lumetra {

namespace {

std::string_view levelName(LogLevel l) {
  switch (l) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warn: return "WARN";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}

bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return !utf8Valid(v);
}

}  // namespace

Logger::Logger(LogLevel min)
    : Logger(
          [](std::string_view line) {
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
          },
          min) {}

Logger::Logger(Sink sink, LogLevel min) : sink_(std::move(sink)), min_(min) {}

std::string Logger::quote(std::string_view v) {
  if (!needsQuote(v)) return std::string(v);
  std::string out = "\"";
  for (std::size_t i = 0; i < v.size();) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n", ++i;
    } else if (c == '\r') {
      out += "\\r", ++i;
    } else if (c == '\t') {
      out += "\\t", ++i;
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c), ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c), ++i;
    } else {
      const std::size_t n = utf8SequenceLength(v, i);
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c), ++i;
      } else {
        out.append(v.substr(i, n)), i += n;
      }
    }
  }
  out += '"';
  return out;
}

std::string Logger::format(std::string_view time, LogLevel level, std::string_view msg,
                           std::initializer_list<LogAttr> attrs) {
  std::string line = fmt::format("time={} level={} msg={}", quote(time), levelName(level), quote(msg));
  for (const auto& [k, v] : attrs) {
    line += ' ';
    line += k;
    line += '=';
    line += quote(v);
  }
  line += '\n';
  return line;
}

void Logger::log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  if (!enabled(level)) return;
  const std::string line = format(formatTime(std::chrono::system_clock::now(), kTimeLog), level, msg, attrs);
  std::lock_guard lock(mu_);
  sink_(line);
}

}  // namespace lumetra
