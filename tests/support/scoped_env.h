#pragma once
// An environment variable set (or unset) for one test, put back as it was at its end.
#include <cstdlib>
#include <optional>
#include <string>

namespace lumetra::test {

class ScopedEnv {
 public:
  // `value` empty of a value (std::nullopt): the variable is unset.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ScopedEnv(const char* name, const char* value) : ScopedEnv(name, std::optional<std::string>(value)) {}
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, std::optional<std::string>(value)) {}
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace lumetra::test
